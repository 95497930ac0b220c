/*
 * Serves both channel kinds: DoFilesystem and DoFile each read one request header, dispatch on its
 * type to a handler, and flush once the reply is complete. Each handler loads the request body,
 * writes a reply header that repeats the request's tag, and runs the operation through Attempt. An
 * Error from the operation becomes an error status, so the channel stays in step, while failures
 * in reading the request or writing the reply are thrown. On the file channel, TakeWaitingPages
 * takes page requests already queued behind the current one and hints their runs to the file;
 * later DoFile calls answer them one at a time. A non-page header read on the way is held and
 * dispatched after them.
 */
#include "remote/fs_fast_server.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/serialize.h"
#include "remote/messages.h"

namespace OST {

namespace {

// Runs the operation; the Error it throws is returned, not thrown.
std::unique_ptr<Error> Attempt(const std::function<void()>& operation) {
  // Only Error is caught; any other exception passes on to the caller, and no status is written
  // for it.
  try {
    operation();
    return nullptr;
  } catch (const Error& e) {
    // A copy is needed because `e` ends with the catch block.
    return std::make_unique<Error>(e);
  }
}

// Writes the status of an operation that returns nothing but its status.
void AnswerStatus(Stream& stream, const std::unique_ptr<Error>& failure) {
  if (failure) {
    OST_LOG(kLogRemote, "error={}", failure->FullText(','));
    StoreStatusError(stream, *failure);
    return;
  }
  StoreStatusOk(stream);
}

[[noreturn]] void ThrowUnknownMethod(uint8_t type) {
  OST_THROW(Error(E_INVAL, "Unknown method requested").Add("type", std::to_string(type)));
}

}  // namespace

// ---- Filesystem channel ----

bool FastRemoteFilesystemServer::DoFilesystem(Stream& stream, Filesystem& fs) try {
  OST_LOG(kLogRemote, ">>");
  uint8_t type = 0;
  uint64_t data = 0;
  ReceiveHeader(stream, type, data);
  OST_LOG(kLogRemote, "msgType={} msgData={}", type, std::to_string(data));
  // Every handler echoes `data` in its reply header, which is how the requester matches replies to
  // requests.
  switch (type) {
    case FS_READ_DIR:
      DoReadDir(stream, fs, data);
      break;
    case FS_MAKE_DIR:
      DoMakeDir(stream, fs, data);
      break;
    case FS_REMOVE_DIR:
      DoRemoveDir(stream, fs, data);
      break;
    case FS_OPEN:
      DoOpen(stream, fs, data);
      break;
    case FS_SET_TIMES:
      DoSetTimes(stream, fs, data);
      break;
    case FS_RENAME:
      DoRename(stream, fs, data);
      break;
    case FS_DELETE:
      DoDelete(stream, fs, data);
      break;
    case FS_SET_FLAGS:
      DoSetFlags(stream, fs, data);
      break;
    default:
      // Thrown before any reply byte is written; the body of that request is left unread.
      ThrowUnknownMethod(type);
  }
  // One flush per complete reply, after the handler has written header, status and result.
  stream.Flush();
  OST_LOG(kLogRemote, "<<");
  return true;
}
OST_TRAIL

void FastRemoteFilesystemServer::DoReadDir(Stream& stream, Filesystem& fs, uint64_t data) try {
  OST_LOG(kLogRemote, "");
  ReadDirRequest request;
  request.LoadFrom(stream);
  OST_LOG(kLogRemote, "path={}", request.path);
  SendHeader(stream, FS_READ_DIR, data);
  // The path goes out before the listing is made, so a requester that reads
  // ahead knows which directory a failure belongs to.
  request.path.StoreTo(stream);
  // On failure, the header and path have already been sent, so the error status follows them and
  // no listing does.
  std::vector<Entry> entries;
  std::unique_ptr<Error> failure = Attempt([&] { entries = fs.ReadDir(request.path); });
  if (failure) {
    AnswerStatus(stream, failure);
    return;
  }
  StoreStatusOk(stream);
  StoreListing(stream, entries);
}
OST_TRAIL

void FastRemoteFilesystemServer::DoMakeDir(Stream& stream, Filesystem& fs, uint64_t data) try {
  OST_LOG(kLogRemote, "");
  PathRequest request;
  request.LoadFrom(stream);
  OST_LOG(kLogRemote, "path={}", request.path);
  SendHeader(stream, FS_MAKE_DIR, data);
  // The reply is only the header and a status; the operation's Error becomes that status.
  AnswerStatus(stream, Attempt([&] { fs.MakeDir(request.path); }));
}
OST_TRAIL

void FastRemoteFilesystemServer::DoRemoveDir(Stream& stream, Filesystem& fs, uint64_t data) try {
  OST_LOG(kLogRemote, "");
  PathRequest request;
  request.LoadFrom(stream);
  OST_LOG(kLogRemote, "path={}", request.path);
  SendHeader(stream, FS_REMOVE_DIR, data);
  AnswerStatus(stream, Attempt([&] { fs.RemoveDir(request.path); }));
}
OST_TRAIL

void FastRemoteFilesystemServer::DoOpen(Stream& stream, Filesystem& fs, uint64_t data) try {
  OST_LOG(kLogRemote, "");
  OpenRequest request;
  request.LoadFrom(stream);
  OST_LOG(kLogRemote, "path={} mode={} access={}, slot={}", request.path, request.mode, request.access, request.slot);
  SendHeader(stream, FS_OPEN, data);
  std::unique_ptr<Error> failure = Attempt([&] {
    // Inside Attempt, so an error from BeforeOpen is also reported as the Open's status.
    BeforeOpen();
    // If OnOpen throws, the file it was given is closed on the way out.
    OnOpen(fs.Open(request.path, request.mode, request.access, request.flags), request.slot);
  });
  // A failed Open is flushed by DoFilesystem after the switch instead.
  AnswerStatus(stream, failure);
  // Flushed at once: the requester may start on the file channel as soon
  // as it sees the status.
  if (!failure) stream.Flush();
}
OST_TRAIL

void FastRemoteFilesystemServer::DoSetTimes(Stream& stream, Filesystem& fs, uint64_t data) try {
  OST_LOG(kLogRemote, "");
  SetTimesRequest request;
  request.LoadFrom(stream);
  OST_LOG(kLogRemote, "path={} atime={} mtime={}", request.path, request.atime, request.mtime);
  SendHeader(stream, FS_SET_TIMES, data);
  AnswerStatus(stream, Attempt([&] { fs.SetTimes(request.path, request.atime, request.mtime); }));
}
OST_TRAIL

void FastRemoteFilesystemServer::DoRename(Stream& stream, Filesystem& fs, uint64_t data) try {
  OST_LOG(kLogRemote, "");
  RenameRequest request;
  request.LoadFrom(stream);
  OST_LOG(kLogRemote, "oldPath={} newPath={} flags={}", request.oldPath, request.newPath, request.flags);
  SendHeader(stream, FS_RENAME, data);
  AnswerStatus(stream, Attempt([&] { fs.Rename(request.oldPath, request.newPath, request.flags); }));
}
OST_TRAIL

void FastRemoteFilesystemServer::DoDelete(Stream& stream, Filesystem& fs, uint64_t data) try {
  OST_LOG(kLogRemote, "");
  PathRequest request;
  request.LoadFrom(stream);
  OST_LOG(kLogRemote, "path={}", request.path);
  SendHeader(stream, FS_DELETE, data);
  AnswerStatus(stream, Attempt([&] { fs.Delete(request.path); }));
}
OST_TRAIL

void FastRemoteFilesystemServer::DoSetFlags(Stream& stream, Filesystem& fs, uint64_t data) try {
  OST_LOG(kLogRemote, "");
  SetFlagsRequest request;
  request.LoadFrom(stream);
  OST_LOG(kLogRemote, "path={} flags={}", request.path, Stat::FlagsText(request.flags));
  SendHeader(stream, FS_SET_FLAGS, data);
  AnswerStatus(stream, Attempt([&] { fs.SetFlags(request.path, request.flags); }));
}
OST_TRAIL

// ---- File channel ----

FastRemoteFileServer::FastRemoteFileServer() : lastPage_(std::chrono::steady_clock::now()), buffer_(kPageSize) {}

bool FastRemoteFileServer::DoFile(Stream& stream, File& file) try {
  OST_LOG(kLogRemote, ">>");
  // Queued page requests are answered one per call before any new header is read, which keeps
  // replies in request order.
  if (!waitingPages_.empty()) {
    DoWaitingPage(stream, file);
    stream.Flush();
    OST_LOG(kLogRemote, "<<");
    return true;
  }
  uint8_t type = 0;
  uint64_t data = 0;
  // A header TakeWaitingPages read past the queued pages is dispatched now; its body is still in
  // the stream for the handler to load.
  if (waitingHeader_) {
    type = waitingHeader_->type;
    data = waitingHeader_->data;
    waitingHeader_.reset();
  } else {
    ReceiveHeader(stream, type, data);
  }
  OST_LOG(kLogRemote, "msgType={} msgData={}", type, std::to_string(data));
  switch (type) {
    case FILE_SEEK:
      DoSeek(stream, file, data);
      break;
    case FILE_PAGE:
      DoPage(stream, file, data);
      break;
    case FILE_WRITE:
      DoWrite(stream, file, data);
      break;
    case FILE_TIMES:
      DoTimes(stream, file, data);
      break;
    case FILE_TRUNC:
      DoTrunc(stream, file, data);
      break;
    case FILE_READ:
      DoRead(stream, file, data);
      break;
    default:
      ThrowUnknownMethod(type);
  }
  stream.Flush();
  OST_LOG(kLogRemote, "<<");
  return true;
}
OST_TRAIL

void FastRemoteFileServer::DoSeek(Stream& stream, File& file, uint64_t data) try {
  OST_LOG(kLogRemote, "");
  SeekRequest request;
  request.LoadFrom(stream);
  OST_LOG(kLogRemote, "offset={}", request.offset);
  SendHeader(stream, FILE_SEEK, data);
  int64_t position = 0;
  std::unique_ptr<Error> failure = Attempt([&] { position = file.Seek(request.offset, request.origin); });
  AnswerStatus(stream, failure);
  // The position follows only an OK status; after an error the reply ends at the status.
  if (!failure) Serializer::Store(stream, position);
}
OST_TRAIL

void FastRemoteFileServer::DoPage(Stream& stream, File& file, uint64_t data) try {
  OST_LOG(kLogRemote, "");
  PageRequest request;
  request.LoadFrom(stream);
  OST_LOG(kLogRemote, "idx={}", std::to_string(request.index));
  // Taken before this page is sent, so the hints cover this page and those queued behind it. For
  // example, a request for 5 with 6, 7 and 9 queued gives two runs: WillRead for pages 5 to 7,
  // then for page 9.
  TakeWaitingPages(stream, file, request.index);
  SendPage(stream, file, data, request.index);
}
OST_TRAIL

void FastRemoteFileServer::TakeWaitingPages(Stream& stream, File& file, uint64_t pageIndex) try {
  // A page request is its header (type, tag) and the index.
  constexpr int64_t kPageRequestBytes = sizeof(uint8_t) + 2 * sizeof(uint64_t);
  // Only one header can be held, and it must be dispatched before anything after it is read, so
  // nothing more is taken while a header is held or pages are still queued.
  if (!waitingPages_.empty() || waitingHeader_) return;
  // A request is taken only when a whole page request, 1 + 8 + 8 = 17 bytes, is already queued.
  while (waitingPages_.size() < kMaxWaitingPages && QueuedRequestBytes() >= kPageRequestBytes) {
    Header header;
    ReceiveHeader(stream, header.type, header.data);
    // The loop stops at the first request of another kind, so pages behind it keep their order.
    if (header.type != FILE_PAGE) {
      waitingHeader_ = header;  // its body is read in its turn
      break;
    }
    PageRequest request;
    request.LoadFrom(stream);
    waitingPages_.push_back({header.data, request.index});
  }
  if (waitingPages_.empty()) return;
  // One hint per run of consecutive pages; indexes beyond every file's end
  // hint nothing.
  uint64_t first = pageIndex;
  uint64_t count = 1;
  const auto hint = [&] {
    // Past kMaxPageIndex the shift to a byte offset would not fit an int64.
    if (first > kMaxPageIndex) return;
    // Clamped so that the last page of the run is at most kMaxPageIndex and the length fits as
    // well.
    const uint64_t pages = std::min(count, kMaxPageIndex - first + 1);
    file.WillRead(static_cast<int64_t>(first << kPageShift), static_cast<int64_t>(pages << kPageShift));
  };
  for (const WaitingPage& page : waitingPages_) {
    // The non-zero test keeps a wrap of first + count to 0 from joining page 0 to a run at the top
    // of the range.
    if (page.index == first + count && first + count != 0) {
      ++count;
      continue;
    }
    // A gap ends the current run: it is hinted, and a new run starts at this page.
    hint();
    first = page.index;
    count = 1;
  }
  hint();
}
OST_TRAIL

void FastRemoteFileServer::DoWaitingPage(Stream& stream, File& file) try {
  // Copied out before pop_front destroys the element.
  const WaitingPage page = waitingPages_.front();
  waitingPages_.pop_front();
  // The same lines DoFile and DoPage would log, so queued pages look the same in the log as pages
  // requested directly.
  OST_LOG(kLogRemote, "msgType={} msgData={}", static_cast<uint8_t>(FILE_PAGE), std::to_string(page.data));
  OST_LOG(kLogRemote, "");
  OST_LOG(kLogRemote, "idx={}", std::to_string(page.index));
  SendPage(stream, file, page.data, page.index);
}
OST_TRAIL

void FastRemoteFileServer::SendPage(Stream& stream, File& file, uint64_t data, uint64_t pageIndex) try {
  const auto started = std::chrono::steady_clock::now();
  OST_LOG(kLogRemote, "Sending page={} elapsed={}", std::to_string(pageIndex),
          std::chrono::duration_cast<std::chrono::milliseconds>(started - lastPage_).count());
  // Header and index go out before the read is attempted, so a failure still arrives as the reply
  // to this page.
  SendHeader(stream, FILE_PAGE, data);
  Serializer::Store(stream, pageIndex);
  int64_t length = 0;
  std::unique_ptr<Error> failure = Attempt([&] {
    // An index whose offset does not fit in an int64 lies beyond the end of
    // every file: an empty page.
    if (pageIndex > kMaxPageIndex) return;
    file.Seek(static_cast<int64_t>(pageIndex << kPageShift), File::ORIGIN_SET);
    // ReadAny may return fewer bytes than asked, so reading repeats until the page is full or the
    // file yields nothing more. A page read at or past the end has length 0.
    while (length < kPageSize) {
      const int64_t got = file.ReadAny(buffer_.data() + length, kPageSize - length);
      if (got <= 0) break;
      length += got;
    }
  });
  // An error reply carries no contents, and lastPage_ is left alone.
  if (failure) {
    StoreStatusError(stream, *failure);
    OST_LOG(kLogRemote, "sent error={}", failure->FullText(','));
    return;
  }
  StoreStatusOk(stream);
  StorePageContents(stream, buffer_.data(), length);
  OST_LOG(kLogRemote, "sent page={} len={}", std::to_string(pageIndex), length);
  lastPage_ = std::chrono::steady_clock::now();
}
OST_TRAIL

void FastRemoteFileServer::DoWrite(Stream& stream, File& file, uint64_t data) try {
  OST_LOG(kLogRemote, "");
  WriteRequest request;
  request.LoadFrom(stream);  // refuses a negative length: the payload's end is unknown
  OST_LOG(kLogRemote, "offset={} origin={} len={}", request.offset, request.origin, request.length);
  SendHeader(stream, FILE_WRITE, data);
  // A failed Seek is only recorded: the payload still has to be taken off the channel.
  std::unique_ptr<Error> failure = Attempt([&] { file.Seek(request.offset, request.origin); });
  // The payload is taken from the channel as it arrives, one buffer at a
  // time. Once the file has failed, the rest is read and dropped, so the
  // channel stays in step and the reply below is the next thing sent.
  int64_t left = request.length;
  while (left > 0) {
    // At most one page per step, the size of buffer_.
    const int64_t got = stream.ReadAny(buffer_.data(), std::min(left, kPageSize));
    // A stream that ends inside the payload cannot be answered in step, so this throws instead of
    // becoming a status. The detail `left` gives the bytes still missing.
    if (got <= 0) OST_THROW(Error(E_PIPE, "End of stream reached").Add("left", std::to_string(left)));
    left -= got;
    // After the first failure the writes stop, and that first failure is the one reported.
    if (!failure) failure = Attempt([&] { file.Write(buffer_.data(), got); });
  }
  AnswerStatus(stream, failure);
}
OST_TRAIL

void FastRemoteFileServer::DoTimes(Stream& stream, File& file, uint64_t data) try {
  OST_LOG(kLogRemote, "");
  TimesRequest request;
  request.LoadFrom(stream);
  OST_LOG(kLogRemote, "atime={} mtime={}", request.atime, request.mtime);
  SendHeader(stream, FILE_TIMES, data);
  AnswerStatus(stream, Attempt([&] { file.SetTimes(request.atime, request.mtime); }));
}
OST_TRAIL

void FastRemoteFileServer::DoTrunc(Stream& stream, File& file, uint64_t data) try {
  OST_LOG(kLogRemote, "");
  TruncRequest request;
  request.LoadFrom(stream);
  OST_LOG(kLogRemote, "offset={}", request.size);
  SendHeader(stream, FILE_TRUNC, data);
  AnswerStatus(stream, Attempt([&] { file.Trunc(request.size); }));
}
OST_TRAIL

void FastRemoteFileServer::DoRead(Stream& stream, File& file, uint64_t data) try {
  OST_LOG(kLogRemote, "");
  ReadRequest request;
  request.LoadFrom(stream);
  OST_LOG(kLogRemote, "offset={} origin={} len={}", request.offset, request.origin, request.length);
  SendHeader(stream, FILE_READ, data);
  int64_t count = 0;
  std::unique_ptr<Error> failure = Attempt([&] {
    // Checked inside Attempt, so a negative length becomes an error status; the request body has
    // already been read in full.
    if (request.length < 0) {
      OST_THROW(Error(E_INVAL, "Invalid read length").Add("length", std::to_string(request.length)));
    }
    file.Seek(request.offset, request.origin);
    // A single ReadAny of at most one page, so count can be below the length asked for before the
    // end of the file.
    count = file.ReadAny(buffer_.data(), std::min(request.length, kPageSize));
  });
  AnswerStatus(stream, failure);
  // After an error status no data follows.
  if (failure) return;
  StoreReadData(stream, buffer_.data(), count);
  OST_LOG(kLogRemote, "read len={}", count);
}
OST_TRAIL

}  // namespace OST
