/*
 * Each SlotStream is one slot of a Dispatcher: bytes the dispatcher delivers for the slot enter a
 * fifo through Dispatch and ReadTimed drains it, while writes pass through a writer onto the
 * dispatcher's sink. Stream2 is the handle for a slot. It runs every call through the slot
 * stream's link, so a call made after the slot stream is gone throws instead of reaching it.
 * Destroying a Stream2 asks the dispatcher to delete its slot.
 */
#include <utility>

#include "core/error.h"
#include "core/log.h"
#include "mux/dispatcher.h"

namespace OST {

// The link points at this object so Stream2 handles can reach it; outgoing data is addressed to
// OppositeSlot(slot), not to slot itself.
Dispatcher::SlotStream::SlotStream(Dispatcher& dispatcher, SlotId slot) try
    : link_(std::make_shared<Link<SlotStream>>(this)),
      dispatcher_(dispatcher),
      fifo_(dispatcher.pages_),
      out_(dispatcher.sink_, OppositeSlot(slot)),
      writer_(out_),
      slot_(slot) {}
OST_TRAIL

Dispatcher::SlotStream::~SlotStream() {
  // Before anything else goes: handle calls in flight finish first, later
  // ones fail with "Object doesn't exist".
  link_->Revoke();
}

int64_t Dispatcher::SlotStream::ReadTimed(void* buffer, int64_t length, TimeoutMs timeout) try {
  return fifo_.ReadTimed(buffer, length, GetTimeout(timeout));
}
OST_TRAIL

void Dispatcher::SlotStream::Writev(const Iovec* iov, int count) try { writer_.Writev(iov, count); }
OST_TRAIL

void Dispatcher::SlotStream::Flush() try { writer_.Flush(); }
OST_TRAIL

void Dispatcher::SlotStream::Stop() {
  fifo_.Stop();
}

void Dispatcher::SlotStream::Dispatch(const char* data, int64_t count) try { fifo_.Write(data, count); }
OST_TRAIL

Dispatcher::Stream2::Stream2(std::shared_ptr<Link<Dispatcher>> dispatcher, std::shared_ptr<Link<SlotStream>> slot)
    : dispatcher_(std::move(dispatcher)), slot_(std::move(slot)) {}

Dispatcher::Stream2::Stream2(Stream2&& other) noexcept
    : dispatcher_(std::move(other.dispatcher_)), slot_(std::move(other.slot_)) {
  // The timeout setting moves along, so the new handle reads with the same default as the old one.
  SetTimeout(other.GetTimeout(kDefaultTimeout));
}

Dispatcher::Stream2::~Stream2() {
  // Moving a shared_ptr leaves it null, so a moved-from handle skips this and the slot is deleted
  // once, by the handle that was moved into.
  if (slot_ == nullptr) return;
  try {
    // The slot stream's link is released before the dispatcher's is taken:
    // deleting the slot stream cuts that link and waits for its holders.
    const SlotId slot = slot_->Call([](SlotStream& stream) { return stream.Slot(); });
    dispatcher_->Call([slot](Dispatcher& dispatcher) { dispatcher.DeleteStream(slot); });
  } catch (Error& e) {
    // A destructor must not throw, so the error is stamped with this place and logged instead.
    e.AddIn(__FILE_NAME__, __LINE__, __func__);
    OST_LOG(kLogDroppedErrors, "Error: {}", e.FullText(','));
  }
}

int64_t Dispatcher::Stream2::ReadTimed(void* buffer, int64_t length, TimeoutMs timeout) try {
  // Resolved here, before the call, so this handle's timeout setting governs the read rather than
  // the slot stream's.
  const TimeoutMs resolved = GetTimeout(timeout);
  if (slot_ == nullptr) ThrowBadObjectException();
  return slot_->Call([&](SlotStream& stream) { return stream.ReadTimed(buffer, length, resolved); });
}
OST_TRAIL

void Dispatcher::Stream2::Writev(const Iovec* iov, int count) try {
  if (slot_ == nullptr) ThrowBadObjectException();
  slot_->Call([&](SlotStream& stream) { stream.Writev(iov, count); });
}
OST_TRAIL

void Dispatcher::Stream2::Flush() try {
  if (slot_ == nullptr) ThrowBadObjectException();
  slot_->Call([](SlotStream& stream) { stream.Flush(); });
}
OST_TRAIL

int64_t Dispatcher::Stream2::Queued() const {
  if (slot_ == nullptr) return 0;
  try {
    return slot_->Call([](SlotStream& stream) { return stream.Queued(); });
  } catch (const Error&) {
    return 0;  // the slot stream is gone
  }
}

void Dispatcher::Stream2::Stop() try {
  if (slot_ == nullptr) ThrowBadObjectException();
  slot_->Call([](SlotStream& stream) { stream.Stop(); });
}
OST_TRAIL

}  // namespace OST
