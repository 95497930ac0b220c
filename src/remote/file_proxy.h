// The requesting side of a file channel: the File that this node holds for
// a file open on a peer.
//
// FastRemoteFilesystemProxy3::Open creates one FastRemoteFileProxy3 per open
// file, over the file's own channel (a slot stream created for it and named
// in the Open). Its calls become file channel requests:
//  - reads go through a page cache: pages of kPageSize bytes, at most 64
//    held, each for at most 16 seconds; a page that misses is requested,
//    and after consecutive misses of the pages before it up to 11 following
//    pages are requested with it, all in one flushed batch; replies are read
//    only up to the page that is needed. A read returns at most the bytes up
//    to the end of the page that holds its offset. Only ORIGIN_SET is
//    served: a read has no position of its own on the peer;
//  - a write or a truncation drops every cached page and moves the write
//    mark to its request's tag: a page reply whose tag is not above the
//    mark was requested before the change and is dropped when it arrives,
//    so no page from before a change is ever served after it. After a
//    write, the next two small reads (1024 bytes or less) go straight to
//    the peer (Read) instead of fetching whole pages;
//  - writes, time changes and truncations are refused before anything is
//    sent once the filesystem proxy that opened the file is gone, and
//    afterwards update the file's entry in the cached listing of its parent
//    directory, so that this node's next GetStat and ReadDir show the
//    change without fetching the listing again;
//  - a reply that breaks the protocol (a page longer than kPageSize, a read
//    reply longer than asked for, a reply nobody waits for) fails with
//    E_INVAL before any byte of it is copied anywhere, and leaves the
//    channel unusable: every later call fails with E_IO "Remote channel is
//    unusable".
// Closing the file (destroying the object) closes its slot, which ends the
// peer's file server job and closes the file there; no message is sent.
//
// Page memory is bounded across all open files of the node by one
// PageBudget: each page request holds a reservation until its reply is read,
// each cached page holds its buffer. A file refused room first gives up its
// own oldest cached pages; a miss then always requests the page it needs
// (one page over the limit at most per file), while the pages it would read
// ahead are requested only as far as the budget allows. A busy node so
// reads ahead less and caches less instead of growing.
//
// Thread contract: FastRemoteFileProxy3 is safe from any thread: calls are
// serialized by its mutex, which is held for the whole exchange. Lock order:
// the mutex may be held while the invalidator takes the filesystem proxy's
// mutex, never the reverse. FastRemoteFileProxy (the machinery over any
// stream) is used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/fs.h"
#include "core/stream.h"
#include "core/typed_int.h"
#include "io/buffers.h"
#include "mux/dispatcher.h"
#include "remote/fs_fast.h"
#include "remote/key_value_cache.h"
#include "remote/page_budget.h"

namespace OST {

class FastRemoteFilesystemCacheInvalidator;

// Reads of this many bytes or fewer go straight to the peer while the
// direct-read budget lasts.
inline constexpr int64_t kDirectReadLimit = 1024;
// Direct reads allowed after each write.
inline constexpr int kDirectReadsAfterWrite = 2;
// The miss history: how many recent misses are remembered, and so at most
// how many pages one miss requests (the missed page and those after it).
inline constexpr int kMissHistory = 12;
// Pages held per open file, and for how long (seconds).
inline constexpr int kCachedPages = 64;
inline constexpr int kPageMaxAge = 16;

// One page of a remote file: a buffer of kPageSize bytes taken from an
// allocator, and how many of them hold the file's bytes. Movable (the
// source is left empty), not copyable.
class FastRemoteFile::Page : public NonCopyable, public virtual ByteSink {
 public:
  // Takes one buffer from `allocator`, which must outlive the page. Throws
  // the allocator's errors, and E_INVAL "Invalid buffer size" (detail
  // `length`) when its buffers hold fewer than kPageSize bytes.
  explicit Page(BufferAllocator& allocator);
  Page(Page&& other) noexcept;
  Page& operator=(Page&&) = delete;
  // Gives the buffer back.
  ~Page() override = default;

  // Appends to the written part; bytes past kPageSize throw E_NOSPC
  // "Destination buffer is full" and nothing of that element is written.
  void Writev(const Iovec* iov, int count) override;
  void Flush() override {}

  // Reads a page's contents (the uint32 length and the bytes) from `source`
  // straight into the buffer, replacing what it held. Throws E_INVAL "Page
  // is too long" (details `length`, `limit`) before reading any byte of a
  // length above kPageSize, and the source's errors.
  void Load(ByteSource& source);

  // Copies up to `length` bytes of the written part, starting at `offset`,
  // to `dst`; returns the count (0 at the end of the written part). An
  // offset below 0 or past the written part throws E_SEEK "Seek outside
  // buffer boundaries".
  int64_t ReadPage(void* dst, int64_t offset, int64_t length) const;

  // Bytes written.
  int64_t Size() const { return written_; }

 private:
  Buffer buffer_;
  int64_t written_ = 0;
};

// The page machinery and the requests of a file channel, over any stream.
// Each Do* call is one exchange on `stream`; the owner passes the same
// stream every time and serializes the calls.
class FastRemoteFileProxy : public FastRemoteFile {
 public:
  using PageCache = KeyValueCache<uint64_t, FastRemoteFile::Page, kPageMaxAge>;

  // Pages are counted against `pages` (see PageBudget); `clock` gives the
  // page cache's time (tests step it). Requires: pages is not null.
  explicit FastRemoteFileProxy(std::shared_ptr<PageBudget> pages, PageCache::Clock clock = CurrentTime);
  // Gives back the reservations of requests whose replies were never read;
  // the cached pages give back their buffers.
  ~FastRemoteFileProxy() override;

  // Seek on the peer (its file position is separate from the offsets of
  // ReadAt and WritevAt); returns the new position. The peer's error
  // passes on.
  int64_t DoSeek(Stream& stream, int64_t offset, File::Origin origin);
  // Reads up to `length` bytes at `offset` into `buffer` (which holds
  // `length` bytes); returns the count, 0 at or beyond the end of the file.
  // At most the bytes up to the end of the page holding `offset` are
  // returned. Throws E_NOSYS "Seek origin is not supported" (detail
  // `origin`) for an origin other than ORIGIN_SET, E_INVAL "Invalid read"
  // (details `offset`, `length`) for a negative offset or length, the
  // peer's error for the page (code and text, held for up to 16 seconds),
  // or for a direct read the peer's error as sent.
  int64_t DoReadAt(Stream& stream, int64_t offset, File::Origin origin, void* buffer, int64_t length);
  // Drops every cached page, moves the write mark, allows the next two
  // small reads to go straight to the peer, and writes the elements at
  // (offset, origin). The peer's error passes on.
  void DoWritevAt(Stream& stream, int64_t offset, File::Origin origin, const Iovec* iovecs, int count);
  // The file's size on the peer, in one batch of two Seeks (to the end,
  // then back to 0). Requires: the peer's position is 0, as after the
  // open. The peer's error passes on.
  int64_t DoSizeAfterOpen(Stream& stream);
  // Sets the file's times on the peer. The peer's error passes on.
  void DoSetTimes(Stream& stream, AccessTime atime, ModifyTime mtime);
  // Sets the file's size on the peer; drops every cached page and moves the
  // write mark, as a write does. The peer's error passes on. Nothing is sent
  // for the size DoSizeAfterOpen has just reported, when no request has
  // gone out since.
  void DoTrunc(Stream& stream, int64_t size);

  // Requests page `index` unless a request for it is outstanding or the
  // page is held: header and index, not flushed. When the budget is spent,
  // this file's own oldest pages make room; a file that holds none goes
  // one page over the limit.
  void RequestPage(Stream& stream, uint64_t index);
  // The page `index` (owned by the cache; valid until the next call on this
  // object): from the cache, or requested (with read-ahead after sequential
  // misses), flushed, and read from the replies.
  Page& FetchPage(Stream& stream, uint64_t index);
  // Reads replies in order until the one of (type, data): Page replies are
  // stored on the way (unless requested before the latest write or
  // truncation); for type 2 `data` is the awaited page index and the reply
  // is read whole; for any other type the awaited reply's status and
  // result are left in the stream. Throws E_INVAL "Unexpected packet
  // received" (details `type`, `data`) for a reply nobody waits for,
  // E_INVAL "Page is too long" and E_INVAL "Cached item duplicate detected"
  // for broken page replies, and the stream's errors.
  void ReadWire(Stream& stream, uint8_t type, uint64_t data);

  // For tests and logs: pages held, and the outstanding and held marks.
  size_t CachedPages() const { return pages_.ItemCount(); }
  bool PageRequested(uint64_t index) const { return pages_.Requested(index); }

 private:
  uint64_t NextTag() { return ++counter_; }
  // Counts one page against the budget, dropping this file's own oldest
  // pages while it is spent. When none are left: a `needed` page is counted
  // anyway, any other is refused (false).
  bool ReservePage(bool needed);
  // Requests page `index` ahead of need, as RequestPage does, if the budget
  // allows (ReservePage); false when it does not (nothing is sent then).
  bool RequestAhead(Stream& stream, uint64_t index);
  void SendPageRequest(Stream& stream, uint64_t index);
  // A page reply has been read: its request's reservation goes back.
  void ReplyRead();
  // Empties the page cache and the miss history; later page replies to
  // requests sent before `tag` are dropped.
  void ForgetPages(uint64_t tag);
  int64_t DirectRead(Stream& stream, int64_t offset, void* buffer, int64_t length);
  // Sends a request whose reply is a status, and reads that status.
  // Returns the peer's error (null on success); channel failures throw.
  std::unique_ptr<Error> StatusExchange(Stream& stream, uint8_t type, uint64_t tag,
                                        const std::function<void()>& sendBody);

  // Declared before the cache: pages give their buffers back into it.
  const std::shared_ptr<PageBudget> budget_;
  uint64_t counter_ = 0;     // the last request tag taken
  int64_t outstanding_ = 0;  // page requests sent whose replies are unread
  // The size DoSizeAfterOpen learnt, and the last tag taken then.
  std::optional<int64_t> sizeAfterOpen_;
  uint64_t sizeAfterOpenTag_ = 0;
  PageCache pages_;
  std::deque<uint64_t> misses_;  // page indices that missed, most recent first
  uint64_t writeMark_ = 0;       // the tag of the latest write or truncation
  int directReadsLeft_ = 0;
  RequesterChannel channel_;
};

// An open file on a peer: FastRemoteFileProxy over the file's channel,
// serialized by a mutex, with the invalidator of its parent directory's
// listing.
class FastRemoteFileProxy3 : public FastRemoteFileProxy, public virtual File {
 public:
  // Takes the file channel and the invalidator. Requires: stream is valid,
  // invalidator is not null.
  FastRemoteFileProxy3(Dispatcher::Stream2&& stream, std::unique_ptr<FastRemoteFilesystemCacheInvalidator> invalidator,
                       std::shared_ptr<PageBudget> pages, PageCache::Clock clock = CurrentTime);
  // The mutex, the invalidator, then the stream go; the stream's end closes
  // the slot and so the file on the peer. Cached pages go back to their
  // allocator.
  ~FastRemoteFileProxy3() override;

  // Each logs its arguments (category 111) and runs the FastRemoteFileProxy
  // operation under the mutex. WritevAt, SetTimes and Trunc first check
  // the invalidator (E_BADF "Object doesn't exist" once the filesystem
  // proxy is gone, with nothing sent), and after the peer's answer tell it
  // what changed.
  int64_t Seek(int64_t offset, Origin origin) override;
  int64_t ReadAt(int64_t offset, Origin origin, void* buffer, int64_t length) override;
  void WritevAt(int64_t offset, Origin origin, const Iovec* iovecs, int count) override;
  void SetTimes(AccessTime atime, ModifyTime mtime) override;
  void Trunc(int64_t size) override;
  // DoSizeAfterOpen under the mutex. Requires: no call has moved the peer's
  // position since the open.
  int64_t SizeAfterOpen();
  // Do nothing.
  void Flush() override {}
  void Stop() override {}

 private:
  Dispatcher::Stream2 stream_;
  const std::unique_ptr<FastRemoteFilesystemCacheInvalidator> invalidator_;
  // Serializes every call; held for the whole exchange. May be held while
  // the invalidator takes the filesystem proxy's mutex.
  std::mutex mutex_;
};

}  // namespace OST
