// The requesting side of the filesystem channel: the Filesystem through
// which this node uses the shares that one connected peer offers it.
//
// The connection's worker creates a FastRemoteFilesystemProxy3 over the
// filesystem channel and mounts it, through the FilesystemLink it makes of
// itself, under the peer's name. It answers GetStat and ReadDir from a
// directory cache: listings that carry every entry's Stat, kept for at most
// 16 seconds, at most 64 directories, failed listings included. A GetStat
// of a/b is answered from the listing of a; the root's Stat is made at
// construction and costs no message. Every other operation is sent to the
// peer's ShareFilesystemJob; every Open creates a new file channel (a server
// slot of this side, named in the request) and returns a
// FastRemoteFileProxy3 over it.
//
// This node's own changes are seen at once. After a change made through the
// proxy or through a file it opened, the cached listing of the parent is
// brought up to date from what was done (a created file added, a deleted
// one removed, a written file's size grown, ...; see EntryChange), or
// dropped where the outcome cannot be told from here: so creating many
// files in a directory does not fetch its growing listing once per file.
// A directory that is made, removed or renamed drops the listings of its
// parent (both parents for a rename), its own and those below it. Changes
// made on the peer by anyone else become visible when the cached listing
// expires, at most 16 seconds after it was fetched: the one designed
// difference from a local filesystem.
//
// A reply that breaks the protocol (a reply nobody waits for, a listing
// that does not parse) fails with E_INVAL and leaves the channel unusable:
// every later operation that needs the peer fails with E_IO "Remote channel
// is unusable". A failure the peer reports is passed on as the peer sent
// it, and leaves the cache as it was.
//
// Log lines: category 110 for the requests sent, 111 for the calls and the
// replies received, 123 for errors dropped during destruction.
//
// Thread contract: FastRemoteFilesystemProxy3 is safe from any thread. One
// mutex serializes every use of the filesystem channel and of the cache and
// is held for the whole exchange. Lock order: an open file's mutex may be
// held while an invalidator takes this mutex; this proxy never takes a
// file's mutex. The dispatcher's link and the proxy's own Link<DirInvalidator>
// are taken shared for the length of one call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/fs.h"
#include "core/link.h"
#include "core/path.h"
#include "core/stream.h"
#include "core/typed_int.h"
#include "io/buffers.h"
#include "mux/dispatcher.h"
#include "remote/fs_fast.h"
#include "remote/key_value_cache.h"
#include "remote/page_budget.h"

namespace OST {

// Listings kept, and for how long (seconds).
inline constexpr int kCachedListings = 64;
inline constexpr int kListingMaxAge = 16;

// A change this node made to one file or directory, as the entry of that
// name in its parent's listing shows it. Instead of dropping a listing after
// every change of its own (so that creating n files in a directory would
// fetch a growing listing n times), the proxy applies the change to the
// cached entry. A change whose outcome cannot be told from here (a write at
// the peer's own position, an open that may have found a file someone else
// made) says so, and the listing is dropped instead. Sizes and names follow
// exactly; times that the peer sets itself (the modification time of a
// write) are this node's clock until the listing is fetched again.
class EntryChange {
 public:
  // Anything: the listing is dropped.
  static EntryChange Unknown();
  // Bytes written at (offset, origin).
  static EntryChange Written(int64_t offset, File::Origin origin, int64_t length);
  static EntryChange Truncated(int64_t size);
  static EntryChange TimesSet(AccessTime atime, ModifyTime mtime);
  static EntryChange FlagsSet(uint32_t flags);
  // An Open that succeeded; `flags` are those given for a file it creates.
  static EntryChange Opened(File::Mode mode, uint32_t flags);
  // A MODE_OPEN_ALWAYS open of a name the listing lacked, with the size the
  // peer reported for the open file afterwards: the file this node created
  // (`flags`), or one made by someone else since the listing was fetched.
  static EntryChange OpenedWithSize(uint32_t flags, int64_t size);
  static EntryChange Deleted();

  // Applies the change at the time `now` to `stat`, the entry's Stat in the
  // cached listing (empty when the listing lacks the name; the change may
  // add it, and leaves it empty to remove it). Returns false, leaving
  // `stat` in any state, when the outcome cannot be told.
  bool Apply(std::optional<Stat>& stat, int64_t now) const;

 private:
  enum Kind : uint8_t { UNKNOWN, WRITTEN, TRUNCATED, TIMES_SET, FLAGS_SET, OPENED, OPENED_WITH_SIZE, DELETED };
  explicit EntryChange(Kind kind) : kind_(kind) {}

  Kind kind_;
  int64_t offset_ = 0;  // WRITTEN
  int64_t size_ = 0;    // WRITTEN: the length; TRUNCATED, OPENED_WITH_SIZE: the size
  File::Origin origin_ = File::ORIGIN_SET;
  AccessTime atime_;
  ModifyTime mtime_;
  uint32_t flags_ = 0;  // FLAGS_SET, OPENED, OPENED_WITH_SIZE
  File::Mode mode_ = File::MODE_OPEN_EXISTING;
};

// Keeps the cached listings of a filesystem proxy true to this node's own
// changes; reached through a Link<DirInvalidator> by the files it opened.
class DirInvalidator : public virtual Interface {
 public:
  // Drops the cached listing of `dir`, if any.
  virtual void InvalidateDir(const Path& dir) = 0;
  // Applies `change`, just made to `path`, to its entry in the cached
  // listing of its parent, or drops that listing when the outcome cannot be
  // told. A failed listing held for the parent is dropped: it cannot be
  // true any more. Nothing for the root.
  virtual void UpdateEntry(const Path& path, const EntryChange& change) = 0;
};

// What an open remote file holds to keep its parent directory's listing
// true to the changes it makes.
class FastRemoteFilesystemCacheInvalidator : public virtual Interface {
 public:
  // Drops the cached listing of the file's parent directory. Throws E_BADF
  // "Object doesn't exist" once the filesystem proxy is gone.
  virtual void Invalidate() = 0;
  // Throws E_BADF "Object doesn't exist" once the filesystem proxy is gone;
  // nothing otherwise. Called before a change is sent, so that a file of a
  // mount that went away is not changed.
  virtual void Check() = 0;
  // After the peer has answered a change of the file: applies it to the
  // file's cached entry (Unknown() for a change that failed, which may
  // still have written part). Does nothing once the filesystem proxy is
  // gone (its cache went with it). Never throws.
  virtual void Changed(const EntryChange& change) = 0;
};

// The directory cache and the requests of the filesystem channel, over any
// stream. Each Do* call takes the mutex and is one exchange on `stream`;
// the owner passes the same stream every time.
class FastRemoteFilesystemProxy : public FastRemoteFilesystem, public virtual DirInvalidator {
 public:
  using DirCache = KeyValueCache<Path, std::vector<Entry>, kListingMaxAge>;

  // Makes the root Stat (a directory of size 0 with the current time as
  // all three times), the empty cache and the Link<DirInvalidator>.
  // `clock` gives the cache's time (tests step it).
  explicit FastRemoteFilesystemProxy(DirCache::Clock clock = CurrentTime);
  // Cuts the Link<DirInvalidator> (waiting for invalidations in flight), so
  // that invalidators of files still open fail from then on; then the cache
  // and the mutex go.
  ~FastRemoteFilesystemProxy() override;

  // Take the mutex and run DoInvalidateDir, DoUpdateEntry.
  void InvalidateDir(const Path& dir) override;
  void UpdateEntry(const Path& path, const EntryChange& change) override;

  // The Stat of `path` (the root's without any message), from the cached
  // listing of its parent. Throws E_NOENT "File not found" (detail `name`)
  // for a name the listing lacks, and FetchDir's errors.
  Stat DoGetStat(Stream& stream, const Path& path);
  // A copy of the listing of `dir`. Throws FetchDir's errors.
  std::vector<Entry> DoReadDir(Stream& stream, const Path& dir);
  // The changing operations: each sends its request and, once the peer
  // has answered with success, accounts for the change in the cache: Delete,
  // SetTimes and SetFlags update the entry in the parent's listing;
  // MakeDir, RemoveDir and Rename drop the parent's listing (both parents'
  // for Rename) and the listings of the directory and below it. The peer's
  // error passes on and changes nothing here.
  void DoMakeDir(Stream& stream, const Path& path);
  void DoRemoveDir(Stream& stream, const Path& path);
  void DoSetTimes(Stream& stream, const Path& path, AccessTime atime, ModifyTime mtime);
  void DoRename(Stream& stream, const Path& oldPath, const Path& newPath, uint32_t flags);
  void DoDelete(Stream& stream, const Path& path);
  void DoSetFlags(Stream& stream, const Path& path, uint32_t flags);
  // Asks the peer to open `path` and to serve it on the file channel
  // `slot` (a server slot of this side, already created). A file the Open
  // creates or truncates is updated in the parent's listing
  // (EntryChange::Opened). Returns the invalidator that the file proxy
  // holds. The peer's error passes on.
  //
  // A MODE_OPEN_ALWAYS open of a name that the cached listing lacks may
  // have created the file or found one made since: the listing cannot tell
  // its size and is dropped, unless `sizeWanted` is given. Then the listing
  // is left as it is, *sizeWanted is set, and the caller asks the open file
  // for its size and reports it with EntryChange::OpenedWithSize (or
  // Unknown), so that creating many files in one directory does not fetch
  // its growing listing once per file.
  std::unique_ptr<FastRemoteFilesystemCacheInvalidator> DoOpen(Stream& stream, const Path& path, File::Mode mode,
                                                               File::Access access, uint32_t flags, SlotId slot,
                                                               bool* sizeWanted = nullptr);

 protected:
  // The following run with the mutex held.

  // The cached listing of `dir` (owned by the cache; valid while the mutex
  // is held): from the cache, or requested (unless a request is already
  // outstanding) and read from the replies. Throws the listing's stored
  // error (the peer's code and text, detail `key`), E_NOENT "Requested item
  // is not found" when the awaited reply left no entry, and the channel's
  // errors.
  const std::vector<Entry>& FetchDir(Stream& stream, const Path& dir);
  // The root Stat for the root, else StatFromDir in the parent's listing.
  Stat FetchStat(Stream& stream, const Path& path);
  // The Stat of the entry called `name`. Throws E_NOENT "File not found"
  // (detail `name`).
  static Stat StatFromDir(const Path& name, const std::vector<Entry>& listing);
  // Reads replies in order until the awaited one, storing every listing on
  // the way: for type 1 until the listing of `path`, else until the reply
  // of (type, data), whose status and result are left in the stream.
  // Throws E_INVAL "Unexpected packet received" (details `type`, `data`)
  // for a reply nobody waits for, E_INVAL "Cached item duplicate detected"
  // for a listing answered twice, the listing decoder's errors and the
  // stream's.
  void ReadWire(Stream& stream, uint8_t type, uint64_t data, const Path& path);
  // Drops the cached listing of `dir`.
  void DoInvalidateDir(const Path& dir);
  // True when the listing of `path`'s parent is held and lacks its name.
  // Requires: path is not the root.
  bool ListingLacks(const Path& path);
  // Drops the cached listing of the parent of `path`; nothing for the root.
  void DoInvalidateParentDir(const Path& path);
  // Drops the cached listings of `path` and of every directory below it.
  void DoInvalidateTree(const Path& path);
  // See DirInvalidator::UpdateEntry.
  void DoUpdateEntry(const Path& path, const EntryChange& change);

 private:
  uint64_t NextTag() { return ++counter_; }
  // Sends a request whose reply is a status (the body written by
  // `sendBody`), and reads that status. Returns the peer's error (null on
  // success); channel failures throw. Requires: the mutex is held.
  std::unique_ptr<Error> StatusExchange(Stream& stream, uint8_t type, const Path& path,
                                        const std::function<void(uint64_t tag)>& sendBody);

  uint64_t counter_ = 0;      // protected by mutex_: the last request tag taken
  const Stat rootStat_;       // constant after construction
  DirCache cache_;            // protected by mutex_
  RequesterChannel channel_;  // protected by mutex_
  // Serializes the channel and the cache; an open file's mutex may be held
  // while this one is taken, never the reverse.
  std::mutex mutex_;
  // The proxy as DirInvalidator, for the invalidators of the files it
  // opened; made by the constructor, cut first by the destructor.
  const std::shared_ptr<Link<DirInvalidator>> invalidatorLink_;
};

// The Filesystem over one connection's filesystem channel.
class FastRemoteFilesystemProxy3 : public FastRemoteFilesystemProxy, public virtual Filesystem {
 public:
  // Takes the filesystem channel; file channels are created through
  // `dispatcher`. Logs an empty line (category 111). `TEST_clock` replaces
  // the wall clock of the directory cache and of the page caches of the
  // files opened; production code leaves it out.
  FastRemoteFilesystemProxy3(std::shared_ptr<Link<Dispatcher>> dispatcher, Dispatcher::Stream2&& stream,
                             DirCache::Clock TEST_clock = CurrentTime);
  // Stops the channel (so that a call waiting for a reply fails at once),
  // cuts the FilesystemLink (waiting for calls in flight; every holder of
  // the mount fails from then on), releases the channel and the dispatcher
  // link, and then, in the base, cuts the Link<DirInvalidator>. Errors are
  // logged ("Error: {}", category 123), never thrown.
  ~FastRemoteFilesystemProxy3() override;

  // What the worker mounts: a link to this proxy, cut by the destructor.
  std::shared_ptr<FilesystemLink> GetLink() const { return link_; }

  // Each logs its arguments (category 111) and runs the matching Do*
  // operation on the filesystem channel.
  Stat GetStat(const Path& path) override;
  std::vector<Entry> ReadDir(const Path& path) override;
  void MakeDir(const Path& path) override;
  void RemoveDir(const Path& path) override;
  // Creates the file channel through the dispatcher's link (E_BADF "Object
  // doesn't exist" once the dispatcher is gone; its E_NOENT "No more slots
  // available" and E_BUSY "Dispatcher is stopped"), runs DoOpen on it and
  // returns a FastRemoteFileProxy3 over it. When DoOpen fails, the new
  // channel is closed and the error passes on.
  std::unique_ptr<File> Open(const Path& path, File::Mode mode, File::Access access, uint32_t flags) override;
  void SetTimes(const Path& path, AccessTime atime, ModifyTime mtime) override;
  void Rename(const Path& oldPath, const Path& newPath, uint32_t flags) override;
  void Delete(const Path& path) override;
  void SetFlags(const Path& path, uint32_t flags) override;

 private:
  const std::shared_ptr<FilesystemLink> link_;  // cut first by the destructor
  const std::shared_ptr<Link<Dispatcher>> dispatcher_;
  Dispatcher::Stream2 stream_;
  const DirCache::Clock clock_;
  // The node-wide budget that the pages of every file this proxy opens
  // count against; shared with them, since they may outlive the proxy.
  const std::shared_ptr<PageBudget> pages_;
};

}  // namespace OST
