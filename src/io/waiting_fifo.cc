/*
 * A byte queue shared between threads under one mutex. Writev appends through writer_ into the
 * shared pages_, adds the new byte count to queued_ and wakes every waiter. ReadTimed sleeps on
 * changed_ until bytes are queued or the fifo is stopped, then reads once through reader_. Stop
 * sets stopped_, which ends every current and later read.
 */
#include "io/waiting_fifo.h"

#include "core/error.h"
#include "core/format.h"

namespace OST {

WaitingFifo::WaitingFifo(BufferAllocator& allocator) : writer_(pages_, allocator), reader_(pages_) {}

WaitingFifo::~WaitingFifo() = default;

int64_t WaitingFifo::ReadTimed(void* buffer, int64_t length, TimeoutMs timeout) {
  const TimeoutMs resolved = GetTimeout(timeout);
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Checked first: a stopped fifo hands out nothing, not even queued data.
      if (stopped_) OST_THROW(Error(E_INTR, "Read has been interrupted"));
      if (length <= 0) return 0;
      if (queued_ > 0) {
        // The read runs with mutex_ held, so no writer can touch pages_ meanwhile; n may be less
        // than length.
        const int64_t n = reader_.ReadTimed(buffer, length, resolved);
        queued_ -= n;
        return n;
      }
      changed_.wait(lock);
    }
  } catch (Error& e) {
    e.AddTrail(__FILE_NAME__, __LINE__, __func__, __PRETTY_FUNCTION__).Add("timeout", ToString(resolved.value));
    throw;
  }
}

void WaitingFifo::Writev(const Iovec* iov, int count) try {
  std::lock_guard<std::mutex> lock(mutex_);
  // The change in Written counts this call's bytes: 10 before and 25 after adds 15 to queued_.
  const int64_t before = writer_.Written();
  try {
    writer_.Writev(iov, count);
  } catch (...) {
    // What was appended before the failure is readable: count it and wake.
    queued_ += writer_.Written() - before;
    changed_.notify_all();
    throw;
  }
  queued_ += writer_.Written() - before;
  changed_.notify_all();
}
OST_TRAIL

void WaitingFifo::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

int64_t WaitingFifo::Queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_;
}

}  // namespace OST
