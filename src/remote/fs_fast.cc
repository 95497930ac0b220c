/*
 * Implements the header, status and reply-reading helpers shared by both channel kinds, and the
 * check behind RequesterChannel. Each body is a function-try-block closed by OST_TRAIL, which adds
 * the function's `in` pair to errors passing through. ReadReplies consumes the stream reply by
 * reply, so whatever it leaves unread belongs to the reply the caller awaited.
 */
#include "remote/fs_fast.h"

#include <string>

#include "core/log.h"
#include "core/serialize.h"

namespace OST {

void FastRemote::SendHeader(Stream& stream, uint8_t type, uint64_t data) try {
  Serializer::Store(stream, type);
  Serializer::Store(stream, data);
}
OST_TRAIL

void FastRemote::ReceiveHeader(Stream& stream, uint8_t& type, uint64_t& data) try {
  Serializer::Load(stream, type);
  Serializer::Load(stream, data);
}
OST_TRAIL

void FastRemote::ReceiveStatus(Stream& stream) try {
  std::unique_ptr<Error> error = ReceiveStatusError(stream);
  if (error) throw *error;  // the trail below adds this function's `in` pair
}
OST_TRAIL

std::unique_ptr<Error> FastRemote::ReceiveStatusError(Stream& stream) try {
  std::unique_ptr<Error> error = LoadStatus(stream);
  if (!error) {
    OST_LOG(kLogRemoteStatus, "status=0");
    return nullptr;
  }
  OST_LOG(kLogRemoteStatus, "status={}", error->FullText(','));
  return error;
}
OST_TRAIL

void RequesterChannel::Check() const try {
  // An empty cause_ is the only usable state. Break stores "unknown" instead of an empty text, so
  // a broken channel can never read as usable again.
  if (!cause_.empty()) OST_THROW(Error(E_IO, "Remote channel is unusable").Add("cause", cause_));
}
OST_TRAIL

void FastRemote::ReadReplies(Stream& stream, uint8_t awaitedType, uint64_t awaitedData, uint8_t cachedType,
                             const std::function<bool(uint64_t data)>& readCached) try {
  for (;;) {
    uint8_t type = 0;
    uint64_t data = 0;
    ReceiveHeader(stream, type, data);
    // The cached type is tested before the awaited pair, so a reply of that type always goes to
    // readCached, even when it matches awaitedType. Only readCached decides when such a wait ends;
    // when it returns false, the next reply is read.
    if (type == cachedType) {
      if (readCached(data)) return;
      continue;
    }
    if (type == awaitedType && data == awaitedData) return;
    OST_THROW(Error(E_INVAL, "Unexpected packet received")
                  .Add("type", std::to_string(type))
                  .Add("data", std::to_string(data)));
  }
}
OST_TRAIL

}  // namespace OST
