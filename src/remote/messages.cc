/*
 * Encodes and decodes the bodies of the filesystem-channel and file-channel requests and replies.
 * Each StoreTo writes its fields in a fixed order and the matching LoadFrom reads them back in
 * that same order, so the two must always change together. A reply with a status carries it as one
 * byte: an error is followed by the serialized Error and no payload, while success is followed by
 * the payload. Values that come from the peer (enums, counts, lengths) are checked on load, and
 * bad ones throw E_INVAL before they are used.
 */
#include "remote/messages.h"

#include <algorithm>
#include <string>

#include "core/serialize.h"
#include "io/string_writer.h"

namespace OST {

namespace {

// Reads one byte and refuses anything above MODE_CREATE_NEW, so MODE_CREATE_NEW must stay the
// largest mode; a mode added after it needs this bound moved.
File::Mode LoadMode(ByteSource& source) {
  uint8_t value = 0;
  Serializer::Load(source, value);
  if (value > File::MODE_CREATE_NEW) OST_THROW(Error(E_INVAL, "Unknown file mode").Add("mode", std::to_string(value)));
  return static_cast<File::Mode>(value);
}

// The same check for access, with ACCESS_RW as the largest value accepted.
File::Access LoadAccess(ByteSource& source) {
  uint8_t value = 0;
  Serializer::Load(source, value);
  if (value > File::ACCESS_RW) OST_THROW(Error(E_INVAL, "Unknown file access").Add("access", std::to_string(value)));
  return static_cast<File::Access>(value);
}

// The same check for seek origins, with ORIGIN_END as the largest value accepted.
File::Origin LoadOrigin(ByteSource& source) {
  uint8_t value = 0;
  Serializer::Load(source, value);
  if (value > File::ORIGIN_END) OST_THROW(Error(E_INVAL, "Unknown seek origin").Add("origin", std::to_string(value)));
  return static_cast<File::Origin>(value);
}

// Only the underlying value goes on the wire, so a typed int is encoded exactly like a plain T of
// the same width.
template <typename T, int Kind>
void LoadTyped(ByteSource& source, TypedInt<T, Kind>& value) {
  Serializer::Load(source, value.value);
}

template <typename T, int Kind>
void StoreTyped(ByteSink& sink, TypedInt<T, Kind> value) {
  Serializer::Store(sink, value.value);
}

// Each enum takes one byte, the single byte that LoadMode, LoadAccess and LoadOrigin read back.
void StoreEnum(ByteSink& sink, uint8_t value) {
  Serializer::Store(sink, value);
}

// The count of a read reply, refused unless 0 <= count <= capacity.
int64_t LoadReadCount(ByteSource& source, int64_t capacity) {
  // With capacity kPageSize, a count of -1 or kPageSize + 1 throws with both numbers as details,
  // before any byte is read into the caller's buffer.
  int64_t count = 0;
  Serializer::Load(source, count);
  if (count < 0 || count > capacity) {
    OST_THROW(Error(E_INVAL, "Invalid read reply length")
                  .Add("count", std::to_string(count))
                  .Add("limit", std::to_string(capacity)));
  }
  return count;
}

// The length of a page's contents, refused above kPageSize.
int64_t LoadPageLength(ByteSource& source) {
  // The length is read as uint32_t, so it cannot be negative and only the upper bound needs a
  // check.
  uint32_t length = 0;
  Serializer::Load(source, length);
  if (length > kPageSize) {
    OST_THROW(Error(E_INVAL, "Page is too long")
                  .Add("length", std::to_string(length))
                  .Add("limit", std::to_string(kPageSize)));
  }
  return length;
}

}  // namespace

// ---- Filesystem channel requests ----

void ReadDirRequest::StoreTo(ByteSink& sink) const try {
  path.StoreTo(sink);
  // A zero byte follows the path; LoadFrom reads that byte and ignores it, so any value there is
  // accepted.
  Serializer::Store(sink, uint8_t{0});
}
OST_TRAIL

void ReadDirRequest::LoadFrom(ByteSource& source) try {
  path.LoadFrom(source);
  uint8_t reserved = 0;
  Serializer::Load(source, reserved);
}
OST_TRAIL

void PathRequest::StoreTo(ByteSink& sink) const try { path.StoreTo(sink); }
OST_TRAIL

void PathRequest::LoadFrom(ByteSource& source) try { path.LoadFrom(source); }
OST_TRAIL

void OpenRequest::StoreTo(ByteSink& sink) const try {
  path.StoreTo(sink);
  // Wire order is path, mode byte, access byte, flags, slot; LoadFrom reads them in that order and
  // validates mode and access.
  StoreEnum(sink, mode);
  StoreEnum(sink, access);
  Serializer::Store(sink, flags);
  StoreTyped(sink, slot);
}
OST_TRAIL

void OpenRequest::LoadFrom(ByteSource& source) try {
  path.LoadFrom(source);
  mode = LoadMode(source);
  access = LoadAccess(source);
  Serializer::Load(source, flags);
  LoadTyped(source, slot);
}
OST_TRAIL

void SetTimesRequest::StoreTo(ByteSink& sink) const try {
  path.StoreTo(sink);
  StoreTyped(sink, atime);
  StoreTyped(sink, mtime);
}
OST_TRAIL

void SetTimesRequest::LoadFrom(ByteSource& source) try {
  path.LoadFrom(source);
  LoadTyped(source, atime);
  LoadTyped(source, mtime);
}
OST_TRAIL

void RenameRequest::StoreTo(ByteSink& sink) const try {
  oldPath.StoreTo(sink);
  newPath.StoreTo(sink);
  Serializer::Store(sink, flags);
}
OST_TRAIL

void RenameRequest::LoadFrom(ByteSource& source) try {
  oldPath.LoadFrom(source);
  newPath.LoadFrom(source);
  Serializer::Load(source, flags);
}
OST_TRAIL

void SetFlagsRequest::StoreTo(ByteSink& sink) const try {
  path.StoreTo(sink);
  Serializer::Store(sink, flags);
}
OST_TRAIL

void SetFlagsRequest::LoadFrom(ByteSource& source) try {
  path.LoadFrom(source);
  Serializer::Load(source, flags);
}
OST_TRAIL

// ---- File channel requests ----

void SeekRequest::StoreTo(ByteSink& sink) const try {
  Serializer::Store(sink, offset);
  StoreEnum(sink, origin);
}
OST_TRAIL

void SeekRequest::LoadFrom(ByteSource& source) try {
  Serializer::Load(source, offset);
  origin = LoadOrigin(source);
}
OST_TRAIL

void PageRequest::StoreTo(ByteSink& sink) const try { Serializer::Store(sink, index); }
OST_TRAIL

void PageRequest::LoadFrom(ByteSource& source) try { Serializer::Load(source, index); }
OST_TRAIL

void WriteRequest::StoreTo(ByteSink& sink) const try {
  Serializer::Store(sink, offset);
  StoreEnum(sink, origin);
  Serializer::Store(sink, length);
}
OST_TRAIL

void WriteRequest::LoadFrom(ByteSource& source) try {
  Serializer::Load(source, offset);
  origin = LoadOrigin(source);
  Serializer::Load(source, length);
  // Only the length is checked; offset and origin pass through as sent.
  if (length < 0) OST_THROW(Error(E_INVAL, "Invalid write length").Add("length", std::to_string(length)));
}
OST_TRAIL

void TimesRequest::StoreTo(ByteSink& sink) const try {
  StoreTyped(sink, atime);
  StoreTyped(sink, mtime);
}
OST_TRAIL

void TimesRequest::LoadFrom(ByteSource& source) try {
  LoadTyped(source, atime);
  LoadTyped(source, mtime);
}
OST_TRAIL

void TruncRequest::StoreTo(ByteSink& sink) const try { Serializer::Store(sink, size); }
OST_TRAIL

void TruncRequest::LoadFrom(ByteSource& source) try { Serializer::Load(source, size); }
OST_TRAIL

void ReadRequest::StoreTo(ByteSink& sink) const try {
  Serializer::Store(sink, offset);
  StoreEnum(sink, origin);
  Serializer::Store(sink, length);
}
OST_TRAIL

void ReadRequest::LoadFrom(ByteSource& source) try {
  Serializer::Load(source, offset);
  origin = LoadOrigin(source);
  Serializer::Load(source, length);
}
OST_TRAIL

// ---- Reply pieces ----

void StoreStatusOk(ByteSink& sink) try { Serializer::Store(sink, kStatusOk); }
OST_TRAIL

void StoreStatusError(ByteSink& sink, const Error& error) try {
  Serializer::Store(sink, kStatusError);
  error.StoreTo(sink);
}
OST_TRAIL

std::unique_ptr<Error> LoadStatus(ByteSource& source) try {
  // Any status byte other than kStatusOk is taken as an error whose serialized form follows; a
  // null result means success, which is what callers test.
  uint8_t status = 0;
  Serializer::Load(source, status);
  if (status == kStatusOk) return nullptr;
  // A placeholder that LoadFrom overwrites with the peer's code and text.
  auto error = std::make_unique<Error>(E_OK, std::string());
  error->LoadFrom(source);
  return error;
}
OST_TRAIL

void StoreListing(ByteSink& sink, const std::vector<Entry>& entries) try {
  // The count is written as int64_t whatever the width of size_t, matching the int64_t that
  // LoadListing reads.
  Serializer::Store(sink, static_cast<int64_t>(entries.size()));
  for (const Entry& entry : entries) entry.StoreTo(sink);
}
OST_TRAIL

std::vector<Entry> LoadListing(ByteSource& source) try {
  int64_t count = 0;
  Serializer::Load(source, count);
  // Only negative counts are refused here; a large count is bounded by the entries that actually
  // arrive.
  if (count < 0) OST_THROW(Error(E_INVAL, "Invalid entry count").Add("count", std::to_string(count)));
  // No reserve(count): the count is the peer's word, the entries are bytes
  // that have to arrive.
  std::vector<Entry> entries;
  for (int64_t i = 0; i < count; ++i) {
    Entry entry;
    entry.LoadFrom(source);
    entries.push_back(std::move(entry));
  }
  return entries;
}
OST_TRAIL

void StorePageContents(ByteSink& sink, const void* data, int64_t length) try {
  // Checking before the cast keeps the uint32_t from wrapping: a length of kPageSize + 1 or -1
  // throws instead of being sent as a different length.
  if (length < 0 || length > kPageSize) {
    OST_THROW(Error(E_INVAL, "Page is too long")
                  .Add("length", std::to_string(length))
                  .Add("limit", std::to_string(kPageSize)));
  }
  Serializer::Store(sink, static_cast<uint32_t>(length));
  sink.Write(data, length);
}
OST_TRAIL

int64_t LoadPageContents(ByteSource& source, ByteSink& to) try {
  const int64_t length = LoadPageLength(source);
  // The sink receives exactly the checked length, at most kPageSize bytes.
  StreamCopy(to, source, length);
  return length;
}
OST_TRAIL

int64_t LoadPageContents(ByteSource& source, void* page) try {
  const int64_t length = LoadPageLength(source);
  // `page` must hold kPageSize bytes, the largest length LoadPageLength lets through.
  source.Read(page, length);
  return length;
}
OST_TRAIL

void StoreReadData(ByteSink& sink, const void* data, int64_t count) try {
  // Nothing bounds the count on this side; the reader refuses a count above its capacity, so a
  // sender must not exceed what the requester can take.
  Serializer::Store(sink, count);
  sink.Write(data, count);
}
OST_TRAIL

int64_t LoadReadData(ByteSource& source, void* buffer, int64_t capacity) try {
  // `buffer` must hold `capacity` bytes; the count is checked against it before the read.
  const int64_t count = LoadReadCount(source, capacity);
  source.Read(buffer, count);
  return count;
}
OST_TRAIL

// ---- Whole reply bodies ----

void StatusReply::StoreTo(ByteSink& sink) const try {
  if (error)
    StoreStatusError(sink, *error);
  else
    StoreStatusOk(sink);
}
OST_TRAIL

void StatusReply::LoadFrom(ByteSource& source) try { error = LoadStatus(source); }
OST_TRAIL

void ReadDirReply::StoreTo(ByteSink& sink) const try {
  // The path comes before the status, so a listing or its failure can be matched to its directory
  // even when replies arrive for earlier requests.
  path.StoreTo(sink);
  if (error) {
    StoreStatusError(sink, *error);
    return;
  }
  StoreStatusOk(sink);
  StoreListing(sink, entries);
}
OST_TRAIL

void ReadDirReply::LoadFrom(ByteSource& source) try {
  path.LoadFrom(source);
  // Clearing first means an error reply leaves no entries from an earlier load.
  entries.clear();
  error = LoadStatus(source);
  if (!error) entries = LoadListing(source);
}
OST_TRAIL

void SeekReply::StoreTo(ByteSink& sink) const try {
  if (error) {
    StoreStatusError(sink, *error);
    return;
  }
  StoreStatusOk(sink);
  Serializer::Store(sink, position);
}
OST_TRAIL

void SeekReply::LoadFrom(ByteSource& source) try {
  // Reset so that an error reply leaves position at 0 and not a stale value.
  position = 0;
  error = LoadStatus(source);
  if (!error) Serializer::Load(source, position);
}
OST_TRAIL

void PageReply::StoreTo(ByteSink& sink) const try {
  // The page index comes before the status, so an error can still be matched to its page.
  Serializer::Store(sink, index);
  if (error) {
    StoreStatusError(sink, *error);
    return;
  }
  StoreStatusOk(sink);
  StorePageContents(sink, contents.data(), static_cast<int64_t>(contents.size()));
}
OST_TRAIL

void PageReply::LoadFrom(ByteSource& source) try {
  Serializer::Load(source, index);
  // Emptied first, so an error reply leaves no stale contents.
  contents.clear();
  error = LoadStatus(source);
  if (error) return;
  StringWriter writer(contents);
  LoadPageContents(source, writer);
}
OST_TRAIL

void ReadReply::StoreTo(ByteSink& sink) const try {
  if (error) {
    StoreStatusError(sink, *error);
    return;
  }
  StoreStatusOk(sink);
  StoreReadData(sink, data.data(), static_cast<int64_t>(data.size()));
}
OST_TRAIL

void ReadReply::LoadFrom(ByteSource& source) try {
  data.clear();
  error = LoadStatus(source);
  if (error) return;
  // The bytes are gathered in a local string and moved into data only after all have arrived, so a
  // failed copy leaves data empty (it was cleared above).
  const int64_t count = LoadReadCount(source, kPageSize);
  std::string bytes;
  StringWriter writer(bytes);
  StreamCopy(writer, source, count);  // grows as the bytes arrive
  data = std::move(bytes);
}
OST_TRAIL

}  // namespace OST
