/*
 * Reads and writes one remote file over a request stream through a cache of fixed-size pages.
 * Small reads after a write go straight to the peer; other reads fetch the page holding the
 * offset, and a run of consecutive misses also requests the next pages in the same batch. Each
 * page request holds one PageBudget reservation until its reply is read. A write, or a truncation
 * that is sent, becomes the write mark and empties the cache, so replies to older page requests
 * are dropped. FastRemoteFileProxy3 runs each call under one mutex and reports changes to its
 * invalidator.
 */
#include "remote/file_proxy.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/serialize.h"
#include "remote/fs_proxy.h"
#include "remote/messages.h"

namespace OST {

// ---- FastRemoteFile::Page ----

FastRemoteFile::Page::Page(BufferAllocator& allocator) : buffer_(allocator.Alloc()) {
  // A buffer shorter than kPageSize could not hold a full page from Load or Writev, so the page
  // refuses it.
  if (buffer_.Size() < kPageSize) {
    OST_THROW(Error(E_INVAL, "Invalid buffer size").Add("length", std::to_string(buffer_.Size())));
  }
}

// The moved-from page's count drops to 0, so ReadPage on it copies nothing: offset 0 gives 0 and
// any other offset throws E_SEEK.
FastRemoteFile::Page::Page(Page&& other) noexcept
    : buffer_(std::move(other.buffer_)), written_(std::exchange(other.written_, 0)) {}

void FastRemoteFile::Page::Writev(const Iovec* iov, int count) try {
  for (int i = 0; i < count; ++i) {
    // Zero and negative lengths are skipped. An entry that does not fit throws after the earlier
    // entries were already copied and counted.
    if (iov[i].length <= 0) continue;
    if (iov[i].length > kPageSize - written_) OST_THROW(Error(E_NOSPC, "Destination buffer is full"));
    std::memcpy(buffer_.Data() + written_, iov[i].data, iov[i].length);
    written_ += iov[i].length;
  }
}
OST_TRAIL

void FastRemoteFile::Page::Load(ByteSource& source) try {
  // Cleared first so that a LoadPageContents that throws leaves an empty page, not the old count
  // over new bytes.
  written_ = 0;
  written_ = LoadPageContents(source, buffer_.Data());
}
OST_TRAIL

int64_t FastRemoteFile::Page::ReadPage(void* dst, int64_t offset, int64_t length) const try {
  if (offset < 0 || offset > written_) OST_THROW(Error(E_SEEK, "Seek outside buffer boundaries"));
  // Copies what lies between offset and written_, at most length: written_ 4096, offset 4000,
  // length 200 gives 96; offset equal to written_ gives 0.
  const int64_t count = std::clamp<int64_t>(written_ - offset, 0, std::max<int64_t>(length, 0));
  if (count > 0) std::memcpy(dst, buffer_.Data() + offset, count);
  return count;
}
OST_TRAIL

// ---- FastRemoteFileProxy ----

FastRemoteFileProxy::FastRemoteFileProxy(std::shared_ptr<PageBudget> pages, PageCache::Clock clock)
    : budget_(std::move(pages)), pages_(kCachedPages, std::move(clock)) {}

FastRemoteFileProxy::~FastRemoteFileProxy() {
  // Each request still counted in outstanding_ holds a budget reservation whose reply was never
  // read; it goes back to the shared budget here.
  for (; outstanding_ > 0; --outstanding_) budget_->Release();
}

// ReadWire drops page replies tagged at or below writeMark_, and the miss history is cleared so
// prediction starts afresh.
void FastRemoteFileProxy::ForgetPages(uint64_t tag) {
  writeMark_ = tag;
  pages_.Clear();
  misses_.clear();
}

std::unique_ptr<Error> FastRemoteFileProxy::StatusExchange(Stream& stream, uint8_t type, uint64_t tag,
                                                           const std::function<void()>& sendBody) {
  // Header, body and flush go out as one batch; the reply with the same type and tag is then
  // awaited and its status returned, null on success.
  return channel_.Exchange([&] {
    SendHeader(stream, type, tag);
    sendBody();
    stream.Flush();
    ReadWire(stream, type, tag);
    return ReceiveStatusError(stream);
  });
}

int64_t FastRemoteFileProxy::DoSeek(Stream& stream, int64_t offset, File::Origin origin) try {
  const uint64_t tag = NextTag();
  int64_t position = 0;
  std::unique_ptr<Error> failure = channel_.Exchange([&] {
    SendHeader(stream, FILE_SEEK, tag);
    SeekRequest{offset, origin}.StoreTo(stream);
    stream.Flush();
    ReadWire(stream, FILE_SEEK, tag);
    std::unique_ptr<Error> error = ReceiveStatusError(stream);
    if (!error) Serializer::Load(stream, position);
    return error;
  });
  if (failure) throw *failure;
  return position;
}
OST_TRAIL

int64_t FastRemoteFileProxy::DoSizeAfterOpen(Stream& stream) try {
  const uint64_t toEnd = NextTag();
  const uint64_t back = NextTag();
  int64_t size = 0;
  int64_t position = 0;
  // Both seeks go out in one flush and their replies are read in order: the first gives the size,
  // the second puts the position back at 0. The first error found is the one thrown.
  std::unique_ptr<Error> failure = channel_.Exchange([&] {
    SendHeader(stream, FILE_SEEK, toEnd);
    SeekRequest{0, File::ORIGIN_END}.StoreTo(stream);
    SendHeader(stream, FILE_SEEK, back);
    SeekRequest{0, File::ORIGIN_SET}.StoreTo(stream);
    stream.Flush();
    ReadWire(stream, FILE_SEEK, toEnd);
    std::unique_ptr<Error> error = ReceiveStatusError(stream);
    if (!error) Serializer::Load(stream, size);
    ReadWire(stream, FILE_SEEK, back);
    std::unique_ptr<Error> rewound = ReceiveStatusError(stream);
    if (!rewound) Serializer::Load(stream, position);
    return error ? std::move(error) : std::move(rewound);
  });
  if (failure) throw *failure;
  // DoTrunc skips its exchange only while counter_ still equals the value recorded here.
  sizeAfterOpen_ = size;
  sizeAfterOpenTag_ = counter_;
  return size;
}
OST_TRAIL

int64_t FastRemoteFileProxy::DoReadAt(Stream& stream, int64_t offset, File::Origin origin, void* buffer,
                                      int64_t length) try {
  if (origin != File::ORIGIN_SET) {
    OST_THROW(Error(E_NOSYS, "Seek origin is not supported").Add("origin", File::OriginText(origin)));
  }
  if (offset < 0 || length < 0) {
    OST_THROW(
        Error(E_INVAL, "Invalid read").Add("offset", std::to_string(offset)).Add("length", std::to_string(length)));
  }
  if (length == 0) return 0;
  // directReadsLeft_ counts the small reads that still bypass the cache; a negative value is never
  // decremented and so allows any number. The first larger read sets it to 0, and from then on
  // every read uses pages until a write sets it again.
  if (length <= kDirectReadLimit && directReadsLeft_ != 0) {
    if (directReadsLeft_ > 0) --directReadsLeft_;
    return DirectRead(stream, offset, buffer, length);
  }
  directReadsLeft_ = 0;
  // Example: offset = 3 * kPageSize + 10 gives index 3 and within 10.
  const uint64_t index = static_cast<uint64_t>(offset) >> kPageShift;
  OST_LOG(kLogRemote, "requesting page={} page_size={}", std::to_string(index), kPageSize);
  const Page& page = FetchPage(stream, index);
  const int64_t within = offset - static_cast<int64_t>(index << kPageShift);
  // At or past the end of the file: the page holds no byte at `within`.
  if (within > page.Size()) return 0;
  // Only one page is consulted, so a read that crosses its end returns just the bytes up to that
  // end.
  return page.ReadPage(buffer, within, length);
}
OST_TRAIL

int64_t FastRemoteFileProxy::DirectRead(Stream& stream, int64_t offset, void* buffer, int64_t length) try {
  const uint64_t tag = NextTag();
  int64_t count = 0;
  std::unique_ptr<Error> failure = channel_.Exchange([&] {
    SendHeader(stream, FILE_READ, tag);
    ReadRequest{offset, File::ORIGIN_SET, length}.StoreTo(stream);
    stream.Flush();
    ReadWire(stream, FILE_READ, tag);
    std::unique_ptr<Error> error = ReceiveStatusError(stream);
    // A count above `length` is refused before any byte is copied.
    if (!error) count = LoadReadData(stream, buffer, length);
    return error;
  });
  if (failure) throw *failure;
  return count;
}
OST_TRAIL

void FastRemoteFileProxy::DoWritevAt(Stream& stream, int64_t offset, File::Origin origin, const Iovec* iovecs,
                                     int count) try {
  // Every length is checked before a tag is drawn or the cache touched, so a negative entry fails
  // with nothing sent; total is the byte count the WriteRequest announces.
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (iovecs[i].length < 0) {
      OST_THROW(Error(E_INVAL, "Invalid write length").Add("length", std::to_string(iovecs[i].length)));
    }
    total += iovecs[i].length;
  }
  const uint64_t tag = NextTag();
  // The cache is emptied before sending, whether or not the write then succeeds, and the
  // direct-read allowance starts again.
  ForgetPages(tag);
  directReadsLeft_ = kDirectReadsAfterWrite;
  std::unique_ptr<Error> failure = StatusExchange(stream, FILE_WRITE, tag, [&] {
    WriteRequest{offset, origin, total}.StoreTo(stream);
    stream.Writev(iovecs, count);
  });
  if (failure) throw *failure;
}
OST_TRAIL

void FastRemoteFileProxy::DoSetTimes(Stream& stream, AccessTime atime, ModifyTime mtime) try {
  // Times do not change contents, so unlike writes and truncations this keeps the cached pages.
  const uint64_t tag = NextTag();
  std::unique_ptr<Error> failure = StatusExchange(stream, FILE_TIMES, tag, [&] {
    TimesRequest{atime, mtime}.StoreTo(stream);
  });
  if (failure) throw *failure;
}
OST_TRAIL

void FastRemoteFileProxy::DoTrunc(Stream& stream, int64_t size) try {
  // The size the peer reported in the last exchange, with nothing sent
  // since: a truncation to it changes nothing there (this is how a create
  // with O_TRUNC arrives: an open that may create, then a truncation to 0).
  // Anyone else's change since that answer is as if made after this
  // truncation.
  if (sizeAfterOpen_ && *sizeAfterOpen_ == size && sizeAfterOpenTag_ == counter_) {
    // Cleared so that a second truncation to the same size goes to the peer.
    sizeAfterOpen_.reset();
    return;
  }
  const uint64_t tag = NextTag();
  // Pages fetched before the new size would show bytes that are gone, or
  // hide the zeros of an extension.
  ForgetPages(tag);
  std::unique_ptr<Error> failure = StatusExchange(stream, FILE_TRUNC, tag, [&] { TruncRequest{size}.StoreTo(stream); });
  if (failure) throw *failure;
}
OST_TRAIL

void FastRemoteFileProxy::SendPageRequest(Stream& stream, uint64_t index) {
  OST_LOG(kLogRemoteRequests, "requesting page={}", std::to_string(index));
  // outstanding_ counts requests whose reply ReadWire has not read yet; each holds the reservation
  // ReservePage made before this call.
  SendHeader(stream, FILE_PAGE, NextTag());
  PageRequest{index}.StoreTo(stream);
  ++outstanding_;
}

bool FastRemoteFileProxy::ReservePage(bool needed) {
  while (!budget_->TryReserve()) {
    // The budget is spent: this file's own oldest page, most likely read
    // already, makes room. A file that holds none gets the page it needs
    // anyway (so each file goes at most one page over the limit), but no
    // page ahead.
    if (pages_.DropOldestItem()) continue;
    // Returns false only for a page ahead (needed false), once the budget is spent and this file
    // holds no page to drop.
    if (!needed) return false;
    budget_->Reserve();
    break;
  }
  return true;
}

void FastRemoteFileProxy::RequestPage(Stream& stream, uint64_t index) try {
  // When Enqueue refuses the index, no reservation is made and no request is sent.
  if (!pages_.Enqueue(index)) return;
  ReservePage(true);
  SendPageRequest(stream, index);
}
OST_TRAIL

bool FastRemoteFileProxy::RequestAhead(Stream& stream, uint64_t index) try {
  // An index already requested counts as success, so FetchPage's prediction goes on past it; only
  // a refused reservation stops it.
  if (pages_.Requested(index)) return true;
  if (!ReservePage(false)) return false;
  pages_.Enqueue(index);
  SendPageRequest(stream, index);
  return true;
}
OST_TRAIL

void FastRemoteFileProxy::ReplyRead() {
  if (outstanding_ == 0) return;
  --outstanding_;
  budget_->Release();
}

FastRemoteFile::Page& FastRemoteFileProxy::FetchPage(Stream& stream, uint64_t index) try {
  if (Page* held = pages_.FindItem(index)) return *held;
  channel_.Exchange([&] {
    RequestPage(stream, index);
    // After misses of index - 1, index - 2, ..., index - k, the pages up to
    // index + k - 1 are wanted soon: request them now, in the same batch,
    // as far as the budget allows.
    for (size_t i = 0; i < misses_.size() && misses_[i] + 1 + i == index; ++i) {
      OST_LOG(kLogRemoteRequests, "predicted page={}", std::to_string(index + i));
      if (!RequestAhead(stream, index + i)) break;
    }
    misses_.push_front(index);
    if (misses_.size() > static_cast<size_t>(kMissHistory)) misses_.pop_back();
    stream.Flush();
    ReadWire(stream, FILE_PAGE, index);
  });
  return pages_.GetItem(index);
}
OST_TRAIL

void FastRemoteFileProxy::ReadWire(Stream& stream, uint8_t type, uint64_t data) try {
  // Here `data` is a tag for a reply of another type but a page index when type is FILE_PAGE. The
  // lambda gets each page reply's tag and returns true only for the page awaited.
  ReadReplies(stream, type, data, FILE_PAGE, [&](uint64_t tag) {
    OST_LOG(kLogRemote, ">> msgType={} msgData={}", FILE_PAGE, std::to_string(tag));
    uint64_t index = 0;
    Serializer::Load(stream, index);
    OST_LOG(kLogRemote, ">> on wire pageId={}", std::to_string(index));
    // Requested before the latest write or truncation: the peer read it
    // before the change, so it is read off the channel and dropped.
    const bool current = tag > writeMark_;
    // Example: after a write tagged 20, writeMark_ is 20; a page reply tagged 18 is then dropped
    // and one tagged 21 is kept.
    std::unique_ptr<Error> error = LoadStatus(stream);
    if (error) {
      // Every page reply releases its request's reservation, whether it carries an error, is kept
      // or is dropped.
      ReplyRead();
      OST_LOG(kLogRemote, "received error page={} error={}", std::to_string(index), error->FullText(','));
      if (current) pages_.PutError(index, std::move(*error));
    } else {
      // The page's buffer takes over the request's reservation.
      Page page(*budget_);
      ReplyRead();
      page.Load(stream);
      OST_LOG(kLogRemote, "received page={} size={}", std::to_string(index), page.Size());
      if (current) pages_.PutItem(index, std::move(page));
    }
    if (type == FILE_PAGE && index == data) {
      OST_LOG(kLogRemote, "<< Got needed page");
      return true;
    }
    return false;
  });
  if (type != FILE_PAGE) OST_LOG(kLogRemote, ">> msgType={} msgData={}", type, std::to_string(data));
}
OST_TRAIL

// ---- FastRemoteFileProxy3 ----

namespace {

// Lengths are summed unchecked: it runs only after DoWritevAt returned, which has already refused
// any negative length.
int64_t WrittenLength(const Iovec* iovecs, int count) {
  int64_t total = 0;
  for (int i = 0; i < count; ++i) total += iovecs[i].length;
  return total;
}

}  // namespace

FastRemoteFileProxy3::FastRemoteFileProxy3(Dispatcher::Stream2&& stream,
                                           std::unique_ptr<FastRemoteFilesystemCacheInvalidator> invalidator,
                                           std::shared_ptr<PageBudget> pages, PageCache::Clock clock)
    : FastRemoteFileProxy(std::move(pages), std::move(clock)),
      stream_(std::move(stream)),
      invalidator_(std::move(invalidator)) {}

FastRemoteFileProxy3::~FastRemoteFileProxy3() = default;

int64_t FastRemoteFileProxy3::Seek(int64_t offset, Origin origin) try {
  OST_LOG(kLogRemote, "offset={} origin={}", offset, File::OriginText(origin));
  // Each call holds mutex_ for its whole exchange, so requests and replies of different threads
  // never interleave on stream_.
  std::lock_guard<std::mutex> lock(mutex_);
  return DoSeek(stream_, offset, origin);
}
OST_TRAIL

int64_t FastRemoteFileProxy3::SizeAfterOpen() try {
  std::lock_guard<std::mutex> lock(mutex_);
  return DoSizeAfterOpen(stream_);
}
OST_TRAIL

int64_t FastRemoteFileProxy3::ReadAt(int64_t offset, Origin origin, void* buffer, int64_t length) try {
  OST_LOG(kLogRemote, "offset={} origin={} len={}", offset, File::OriginText(origin), length);
  std::lock_guard<std::mutex> lock(mutex_);
  return DoReadAt(stream_, offset, origin, buffer, length);
}
OST_TRAIL

void FastRemoteFileProxy3::WritevAt(int64_t offset, Origin origin, const Iovec* iovecs, int count) try {
  OST_LOG(kLogRemote, "offset={} origin={} iovecs={}", offset, File::OriginText(origin), IovecsToString(iovecs, count));
  std::lock_guard<std::mutex> lock(mutex_);
  // A write that throws Error is reported as EntryChange::Unknown and rethrown; one that returns
  // is reported with its offset, origin and total length.
  invalidator_->Check();
  try {
    DoWritevAt(stream_, offset, origin, iovecs, count);
  } catch (const Error&) {
    invalidator_->Changed(EntryChange::Unknown());
    throw;
  }
  invalidator_->Changed(EntryChange::Written(offset, origin, WrittenLength(iovecs, count)));
}
OST_TRAIL

void FastRemoteFileProxy3::SetTimes(AccessTime atime, ModifyTime mtime) try {
  OST_LOG(kLogRemote, "atime={} mtime={}", atime, mtime);
  std::lock_guard<std::mutex> lock(mutex_);
  invalidator_->Check();
  try {
    DoSetTimes(stream_, atime, mtime);
  } catch (const Error&) {
    invalidator_->Changed(EntryChange::Unknown());
    throw;
  }
  invalidator_->Changed(EntryChange::TimesSet(atime, mtime));
}
OST_TRAIL

void FastRemoteFileProxy3::Trunc(int64_t size) try {
  OST_LOG(kLogRemote, "offset={}", size);
  std::lock_guard<std::mutex> lock(mutex_);
  // A truncation that DoTrunc skipped as changing nothing is still reported as Truncated(size).
  invalidator_->Check();
  try {
    DoTrunc(stream_, size);
  } catch (const Error&) {
    invalidator_->Changed(EntryChange::Unknown());
    throw;
  }
  invalidator_->Changed(EntryChange::Truncated(size));
}
OST_TRAIL

}  // namespace OST
