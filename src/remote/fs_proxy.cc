/*
 * Serves a remote filesystem through one stream. Stats come from the parent directory's listing,
 * and the proxy caches those listings. Changes are sent as tagged requests, and the reply is a
 * status. After a change succeeds, the proxy either edits the cached entry through
 * EntryChange::Apply or drops the affected listings. Any listing reply read while waiting for
 * another reply is stored too. Each open file holds an Invalidator that reaches the proxy through
 * a shared Link, which the destructor revokes. FastRemoteFilesystemProxy3 binds all of this to one
 * dispatcher stream and opens each file on a new slot stream.
 */
#include "remote/fs_proxy.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/serialize.h"
#include "core/text.h"
#include "remote/file_proxy.h"
#include "remote/messages.h"

namespace OST {

namespace {

// True when `path` is `top` or lies below it.
bool IsWithin(const Path& path, const Path& top) {
  // A path with fewer levels than `top` cannot lie below it.
  if (path.Levels() < top.Levels()) return false;
  Path head = path;
  // Split keeps the first top.Levels() levels in `head`. For example, path a/b/c with top a/b
  // leaves head a/b, which matches. With equal level counts, head is the whole path, so only the
  // same path matches.
  head.Split(top.Levels());
  return head == top;
}

// The invalidator an open file holds: the proxy's Link<DirInvalidator> and
// the file's path.
class Invalidator : public NonCopyable, public virtual FastRemoteFilesystemCacheInvalidator {
 public:
  Invalidator(std::shared_ptr<Link<DirInvalidator>> link, Path path) : link_(std::move(link)), path_(std::move(path)) {}

  // Drops the listing of the file's parent. The call goes through the link to the proxy's locking
  // InvalidateDir, so it waits for the proxy's mutex.
  void Invalidate() override try {
    link_->Call([&](DirInvalidator& proxy) { proxy.InvalidateDir(path_.Parent()); });
  }
  OST_TRAIL

  void Check() override try {
    // The call does nothing to the cache. It only lets any error raised by the link pass to the
    // caller.
    link_->Call([](DirInvalidator&) {});
  }
  OST_TRAIL

  void Changed(const EntryChange& change) override {
    // Unlike Invalidate and Check, this swallows an Error and logs it, so a failed cache update
    // never passes out of Changed.
    try {
      link_->Call([&](DirInvalidator& proxy) { proxy.UpdateEntry(path_, change); });
    } catch (const Error& e) {
      // Cut: the cache went with the proxy.
      OST_LOG(kLogRemote, "not updated: {}", e.FullText(','));
    }
  }

 private:
  const std::shared_ptr<Link<DirInvalidator>> link_;
  const Path path_;
};

// A file created now with `flags`.
Stat NewFileStat(uint32_t flags, int64_t now) {
  // Only the executable and write bits are kept. The new file is empty, and all three times are
  // `now`.
  return Stat(flags & (FLAG_EXE | FLAG_WRITE), 0, AccessTime(now), ModifyTime(now), ChangeTime(now));
}

// Cuts or extends a file's entry to `size` at `now`.
void Resize(Stat& stat, int64_t size, int64_t now) {
  // Updates size, mtime and ctime; atime is left as it was.
  stat.size = size;
  stat.mtime = ModifyTime(now);
  stat.ctime = ChangeTime(now);
}

bool IsDir(const std::optional<Stat>& stat) {
  // An absent entry counts as not a directory.
  return stat && (stat->flags & FLAG_DIR);
}

// A listing's count and entries. Whatever stops them from loading (bytes
// that are no entries, the end of the stream) means that the bytes after
// the count do not hold what it announced: E_INVAL "Listing does not match
// its count" (detail `cause`, the failure's text).
std::vector<Entry> LoadWholeListing(ByteSource& source) {
  // An E_INVAL from the loader passes unchanged. Any other failure, such as the stream ending, is
  // rethrown as E_INVAL with the original text as `cause`.
  try {
    return LoadListing(source);
  } catch (const Error& e) {
    if (e.Code() == E_INVAL) throw;
    OST_THROW(Error(E_INVAL, "Listing does not match its count").Add("cause", e.Text()));
  }
}

// A directory of size 0 made now.
Stat RootStatNow() {
  // Stamped once when the proxy is built; DoGetStat and FetchStat return it unchanged.
  const int64_t now = CurrentTime().value;
  return Stat(FLAG_DIR, 0, AccessTime(now), ModifyTime(now), ChangeTime(now));
}

}  // namespace

// ---- EntryChange ----

EntryChange EntryChange::Unknown() {
  return EntryChange(UNKNOWN);
}

// The length is kept in size_. Apply can only place the write when the origin is ORIGIN_SET.
EntryChange EntryChange::Written(int64_t offset, File::Origin origin, int64_t length) {
  EntryChange change(WRITTEN);
  change.offset_ = offset;
  change.origin_ = origin;
  change.size_ = length;
  return change;
}

EntryChange EntryChange::Truncated(int64_t size) {
  EntryChange change(TRUNCATED);
  change.size_ = size;
  return change;
}

EntryChange EntryChange::TimesSet(AccessTime atime, ModifyTime mtime) {
  EntryChange change(TIMES_SET);
  change.atime_ = atime;
  change.mtime_ = mtime;
  return change;
}

EntryChange EntryChange::FlagsSet(uint32_t flags) {
  EntryChange change(FLAGS_SET);
  change.flags_ = flags;
  return change;
}

EntryChange EntryChange::Opened(File::Mode mode, uint32_t flags) {
  EntryChange change(OPENED);
  change.mode_ = mode;
  change.flags_ = flags;
  return change;
}

EntryChange EntryChange::OpenedWithSize(uint32_t flags, int64_t size) {
  EntryChange change(OPENED_WITH_SIZE);
  change.flags_ = flags;
  change.size_ = size;
  return change;
}

EntryChange EntryChange::Deleted() {
  return EntryChange(DELETED);
}

// Edits `stat` in place to match the change at `now`; an empty `stat` means the name is absent
// from the listing. Returns false when the result cannot be worked out from the entry alone, and
// DoUpdateEntry then drops the whole listing.
bool EntryChange::Apply(std::optional<Stat>& stat, int64_t now) const {
  switch (kind_) {
    case UNKNOWN:
      return false;
    case WRITTEN:
      // At the peer's own position (ORIGIN_CUR, ORIGIN_END) the end is not
      // known here.
      if (!stat || IsDir(stat) || origin_ != File::ORIGIN_SET || offset_ < 0) return false;
      // For example, size 100 with a write of 50 at offset 80 gives 130. A write of 5 at offset 10
      // keeps 100 but refreshes mtime and ctime. A zero-length write returns true and changes
      // nothing.
      if (size_ > 0) Resize(*stat, std::max(stat->size, offset_ + size_), now);
      return true;
    case TRUNCATED:
      // A negative size cannot be applied, so the listing is dropped.
      if (!stat || IsDir(stat) || size_ < 0) return false;
      Resize(*stat, size_, now);
      return true;
    case TIMES_SET:
      if (!stat) return false;
      stat->atime = atime_;
      stat->mtime = mtime_;
      // The given atime and mtime are stored as they are; only ctime takes `now`.
      stat->ctime = ChangeTime(now);
      return true;
    case FLAGS_SET:
      if (!stat) return false;
      // A directory keeps showing FLAG_DIR alone.
      if (!IsDir(stat)) stat->flags = flags_ & (FLAG_EXE | FLAG_WRITE);
      stat->ctime = ChangeTime(now);
      return true;
    case DELETED:
      // Succeeds whether or not the entry was present.
      stat.reset();
      return true;
    case OPENED_WITH_SIZE:
      // Fails when a directory is at the path or the flags ask for one. Otherwise an absent entry
      // becomes a new file, and then the size is set. For example, absent with size 42 gives an
      // empty new file resized to 42.
      if (IsDir(stat) || (flags_ & FLAG_DIR) || size_ < 0) return false;
      if (!stat) stat = NewFileStat(flags_, now);
      if (stat->size != size_) Resize(*stat, size_, now);
      return true;
    case OPENED:
      if (IsDir(stat)) return false;
      switch (mode_) {
        // Opening an existing file leaves the entry, present or absent, as it is.
        case File::MODE_OPEN_EXISTING:
          return true;
        case File::MODE_OPEN_ALWAYS:
          // Absent here, it may have been made by someone else since the
          // listing was fetched, with contents.
          return stat.has_value();
        // The entry must be present; it is cut to size 0.
        case File::MODE_TRUNCATE_EXISTING:
          if (!stat) return false;
          Resize(*stat, 0, now);
          return true;
        case File::MODE_CREATE_ALWAYS:
          // If the entry is absent, it falls through and is made the same way as CREATE_NEW.
          if (stat) {
            Resize(*stat, 0, now);  // an existing file keeps its flags
            return true;
          }
          [[fallthrough]];
        case File::MODE_CREATE_NEW:
          if (flags_ & FLAG_DIR) return false;
          stat = NewFileStat(flags_, now);
          return true;
      }
      // A mode not listed here cannot be applied.
      return false;
  }
  return false;
}

// ---- FastRemoteFilesystemProxy ----

FastRemoteFilesystemProxy::FastRemoteFilesystemProxy(DirCache::Clock clock)
    : rootStat_(RootStatNow()),
      cache_(kCachedListings, std::move(clock)),
      invalidatorLink_(std::make_shared<Link<DirInvalidator>>(this)) {}

// Revokes the link that open files' invalidators call through.
FastRemoteFilesystemProxy::~FastRemoteFilesystemProxy() {
  invalidatorLink_->Revoke();
}

// The public, locking form; the Do* helpers expect mutex_ to be held already.
void FastRemoteFilesystemProxy::InvalidateDir(const Path& dir) try {
  std::lock_guard<std::mutex> lock(mutex_);
  DoInvalidateDir(dir);
}
OST_TRAIL

void FastRemoteFilesystemProxy::UpdateEntry(const Path& path, const EntryChange& change) try {
  std::lock_guard<std::mutex> lock(mutex_);
  DoUpdateEntry(path, change);
}
OST_TRAIL

void FastRemoteFilesystemProxy::DoUpdateEntry(const Path& path, const EntryChange& change) try {
  // The root has no entry in any listing.
  if (path.Empty()) return;
  Path dir = path;
  // For example, a/b/c gives dir a/b and name c.
  const Path name = dir.Split(path.Levels() - 1);
  // Only a listing that is already held is edited; nothing is fetched.
  std::vector<Entry>* listing = cache_.PeekItem(dir);
  if (listing == nullptr) {
    // A failed listing of the parent, if one is held, is wrong now.
    cache_.Invalidate(dir);
    return;
  }
  auto entry = std::find_if(listing->begin(), listing->end(), [&](const Entry& e) { return e.name == name; });
  std::optional<Stat> stat;
  if (entry != listing->end()) stat = entry->stat;
  // Apply works on a copy of the entry's stat, which is empty when the name is absent. If it
  // fails, the whole listing is dropped so that the next lookup fetches it again.
  if (!change.Apply(stat, CurrentTime().value)) {
    OST_LOG(kLogRemote, "dropping dir={} after a change of {}", dir, name);
    cache_.Invalidate(dir);
    return;
  }
  // Writes the result back: the entry is updated, erased, or, if it was absent, appended.
  if (entry != listing->end()) {
    if (stat)
      entry->stat = *stat;
    else
      listing->erase(entry);
  } else if (stat) {
    listing->emplace_back(name, *stat);
  }
}
OST_TRAIL

bool FastRemoteFilesystemProxy::ListingLacks(const Path& path) {
  // True only when the parent's listing is held and has no entry of that name. Without a held
  // listing, the answer is false.
  Path dir = path;
  const Path name = dir.Split(path.Levels() - 1);
  const std::vector<Entry>* listing = cache_.PeekItem(dir);
  return listing != nullptr &&
         std::none_of(listing->begin(), listing->end(), [&](const Entry& e) { return e.name == name; });
}

void FastRemoteFilesystemProxy::DoInvalidateDir(const Path& dir) {
  cache_.Invalidate(dir);
}

// The root has no parent listing to drop.
void FastRemoteFilesystemProxy::DoInvalidateParentDir(const Path& path) try {
  if (!path.Empty()) DoInvalidateDir(path.Parent());
}
OST_TRAIL

void FastRemoteFilesystemProxy::DoInvalidateTree(const Path& path) {
  // Drops the listing of `path` itself and of every directory below it.
  cache_.InvalidateWhere([&](const Path& dir) { return IsWithin(dir, path); });
}

Stat FastRemoteFilesystemProxy::DoGetStat(Stream& stream, const Path& path) try {
  // The root's stat is fixed, so it needs no lock: the volume root lists this
  // peer (asking each mount for its root's stat) at once even while a request
  // holds the mutex and waits for a peer that has stopped answering.
  if (path.Empty()) return rootStat_;
  std::lock_guard<std::mutex> lock(mutex_);
  return FetchStat(stream, path);
}
OST_TRAIL

std::vector<Entry> FastRemoteFilesystemProxy::DoReadDir(Stream& stream, const Path& dir) try {
  std::lock_guard<std::mutex> lock(mutex_);
  return FetchDir(stream, dir);
}
OST_TRAIL

const std::vector<Entry>& FastRemoteFilesystemProxy::FetchDir(Stream& stream, const Path& dir) try {
  // A listing already held is returned without any exchange.
  if (const std::vector<Entry>* listing = cache_.FindItem(dir)) return *listing;
  channel_.Exchange([&] {
    // A request is sent only when Enqueue returns true. Either way, replies are then read until
    // this directory's listing arrives (tag 0).
    if (cache_.Enqueue(dir)) {
      OST_LOG(kLogRemoteRequests, "requesting dir={}", dir);
      SendHeader(stream, FS_READ_DIR, 0);
      ReadDirRequest{dir}.StoreTo(stream);
      stream.Flush();
    }
    ReadWire(stream, FS_READ_DIR, 0, dir);
  });
  return cache_.GetItem(dir);
}
OST_TRAIL

Stat FastRemoteFilesystemProxy::FetchStat(Stream& stream, const Path& path) try {
  // The root has no parent listing to look in.
  if (path.Empty()) return rootStat_;
  Path parent = path;
  // For example, a/b is looked up as b in the listing of a.
  const Path name = parent.Split(path.Levels() - 1);
  return StatFromDir(name, FetchDir(stream, parent));
}
OST_TRAIL

Stat FastRemoteFilesystemProxy::StatFromDir(const Path& name, const std::vector<Entry>& listing) try {
  for (const Entry& entry : listing)
    if (entry.name == name) return entry.stat;
  // A name missing from the listing is answered with E_NOENT.
  OST_THROW(Error(E_NOENT, "File not found").Add("name", name.ToString()));
}
OST_TRAIL

void FastRemoteFilesystemProxy::ReadWire(Stream& stream, uint8_t type, uint64_t data, const Path& path) try {
  // Each listing reply is stored whatever request it answers. The wait ends only when the awaited
  // request is FS_READ_DIR and the reply is for `path`, so listings alone never end a wait for
  // another request type.
  ReadReplies(stream, type, data, FS_READ_DIR, [&](uint64_t) {
    Path dir;
    dir.LoadFrom(stream);
    std::unique_ptr<Error> error = LoadStatus(stream);
    if (error) {
      OST_LOG(kLogRemote, "received error dir={}", dir);
      // An error reply is stored as that directory's listing in the cache.
      cache_.PutError(dir, std::move(*error));
    } else {
      std::vector<Entry> listing = LoadWholeListing(stream);
      OST_LOG(kLogRemote, "received dir={}", dir);
      cache_.PutItem(dir, std::move(listing));
    }
    return type == FS_READ_DIR && dir == path;
  });
}
OST_TRAIL

std::unique_ptr<Error> FastRemoteFilesystemProxy::StatusExchange(Stream& stream, uint8_t type, const Path& path,
                                                                 const std::function<void(uint64_t tag)>& sendBody) {
  // Listing replies that arrive before this request's reply are stored by ReadWire; then the
  // status is read. Returns null on success.
  return channel_.Exchange([&] {
    const uint64_t tag = NextTag();
    SendHeader(stream, type, tag);
    sendBody(tag);
    stream.Flush();
    ReadWire(stream, type, tag, path);
    return ReceiveStatusError(stream);
  });
}

void FastRemoteFilesystemProxy::DoMakeDir(Stream& stream, const Path& path) try {
  std::lock_guard<std::mutex> lock(mutex_);
  OST_LOG(kLogRemoteRequests, "path={}", path);
  std::unique_ptr<Error> failure =
      StatusExchange(stream, FS_MAKE_DIR, path, [&](uint64_t) { PathRequest{path}.StoreTo(stream); });
  // On failure the error is thrown, and the cache is left untouched.
  if (failure) throw *failure;
  // The parent's listing now lacks the new directory, so it is dropped.
  DoInvalidateParentDir(path);
  // A failed listing of the new directory may be held.
  DoInvalidateTree(path);
}
OST_TRAIL

void FastRemoteFilesystemProxy::DoRemoveDir(Stream& stream, const Path& path) try {
  std::lock_guard<std::mutex> lock(mutex_);
  OST_LOG(kLogRemoteRequests, "path={}", path);
  std::unique_ptr<Error> failure =
      StatusExchange(stream, FS_REMOVE_DIR, path, [&](uint64_t) { PathRequest{path}.StoreTo(stream); });
  if (failure) throw *failure;
  DoInvalidateParentDir(path);
  DoInvalidateTree(path);
}
OST_TRAIL

void FastRemoteFilesystemProxy::DoSetTimes(Stream& stream, const Path& path, AccessTime atime, ModifyTime mtime) try {
  std::lock_guard<std::mutex> lock(mutex_);
  OST_LOG(kLogRemoteRequests, "path={} atime={} mtime={}", path, atime, mtime);
  std::unique_ptr<Error> failure = StatusExchange(stream, FS_SET_TIMES, path, [&](uint64_t) {
    SetTimesRequest{path, atime, mtime}.StoreTo(stream);
  });
  if (failure) throw *failure;
  // Edits the cached entry instead of dropping the listing.
  DoUpdateEntry(path, EntryChange::TimesSet(atime, mtime));
}
OST_TRAIL

void FastRemoteFilesystemProxy::DoRename(Stream& stream, const Path& oldPath, const Path& newPath, uint32_t flags) try {
  std::lock_guard<std::mutex> lock(mutex_);
  OST_LOG(kLogRemoteRequests, "oldPath={} newPath={} flags={}", oldPath, newPath, flags);
  std::unique_ptr<Error> failure = StatusExchange(stream, FS_RENAME, oldPath, [&](uint64_t) {
    RenameRequest{oldPath, newPath, flags}.StoreTo(stream);
  });
  if (failure) throw *failure;
  // The name leaves one listing and enters another, so both parents are dropped.
  DoInvalidateParentDir(oldPath);
  DoInvalidateParentDir(newPath);
  // A directory moved: its listings, and those below it, are under other
  // names now; a failed listing of the new name may be held.
  DoInvalidateTree(oldPath);
  DoInvalidateTree(newPath);
}
OST_TRAIL

void FastRemoteFilesystemProxy::DoDelete(Stream& stream, const Path& path) try {
  std::lock_guard<std::mutex> lock(mutex_);
  OST_LOG(kLogRemoteRequests, "path={}", path);
  std::unique_ptr<Error> failure =
      StatusExchange(stream, FS_DELETE, path, [&](uint64_t) { PathRequest{path}.StoreTo(stream); });
  if (failure) throw *failure;
  // Removes the entry from its parent's listing, if that listing is held.
  DoUpdateEntry(path, EntryChange::Deleted());
}
OST_TRAIL

void FastRemoteFilesystemProxy::DoSetFlags(Stream& stream, const Path& path, uint32_t flags) try {
  std::lock_guard<std::mutex> lock(mutex_);
  OST_LOG(kLogRemoteRequests, "path={} flags={}", path, Stat::FlagsText(flags));
  std::unique_ptr<Error> failure = StatusExchange(stream, FS_SET_FLAGS, path, [&](uint64_t) {
    SetFlagsRequest{path, flags}.StoreTo(stream);
  });
  if (failure) throw *failure;
  DoUpdateEntry(path, EntryChange::FlagsSet(flags));
}
OST_TRAIL

std::unique_ptr<FastRemoteFilesystemCacheInvalidator> FastRemoteFilesystemProxy::DoOpen(
    Stream& stream, const Path& path, File::Mode mode, File::Access access, uint32_t flags, SlotId slot,
    bool* sizeWanted) try {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared first, so it stays false if anything below throws.
  if (sizeWanted != nullptr) *sizeWanted = false;
  OST_LOG(kLogRemoteRequests, "mode={} access={} flags={} slot={} path={}", File::ModeText(mode),
          File::AccessText(access), Stat::FlagsText(flags), slot, path);
  // Built before the exchange; it holds the proxy's link and the path.
  auto invalidator = std::make_unique<Invalidator>(invalidatorLink_, path);
  std::unique_ptr<Error> failure = StatusExchange(stream, FS_OPEN, path, [&](uint64_t) {
    OpenRequest{path, mode, access, flags, slot}.StoreTo(stream);
  });
  if (failure) throw *failure;
  // With OPEN_ALWAYS and a name missing from the held listing, Apply would fail and drop the
  // listing. Instead the caller is asked to fetch the file's size and add the entry.
  if (sizeWanted != nullptr && mode == File::MODE_OPEN_ALWAYS && !path.Empty() && ListingLacks(path)) {
    *sizeWanted = true;
    return invalidator;
  }
  // Any other open is applied to the cached entry, or its listing is dropped.
  DoUpdateEntry(path, EntryChange::Opened(mode, flags));
  return invalidator;
}
OST_TRAIL

// ---- FastRemoteFilesystemProxy3 ----

FastRemoteFilesystemProxy3::FastRemoteFilesystemProxy3(std::shared_ptr<Link<Dispatcher>> dispatcher,
                                                       Dispatcher::Stream2&& stream, DirCache::Clock TEST_clock)
    : FastRemoteFilesystemProxy(TEST_clock),
      link_(std::make_shared<FilesystemLink>(this)),
      dispatcher_(std::move(dispatcher)),
      stream_(std::move(stream)),
      clock_(std::move(TEST_clock)),
      pages_(PageBudget::NodeWide()) {
  OST_LOG(kLogRemote, "");
}

FastRemoteFilesystemProxy3::~FastRemoteFilesystemProxy3() {
  try {
    // Errors are logged, not thrown, because this runs in a destructor.
    stream_.Stop();
  } catch (const Error& e) {
    // The slot stream is gone already: nothing waits on it.
    OST_LOG(kLogDroppedErrors, "Error: {}", e.FullText(','));
  }
  // Revoked after the stream stops, so no file can reach this object through the link afterwards.
  link_->Revoke();
}

Stat FastRemoteFilesystemProxy3::GetStat(const Path& path) try {
  OST_LOG(kLogRemote, "path={}", path);
  // The root is answered without taking the mutex; any other path waits for it.
  return DoGetStat(stream_, path);
}
OST_TRAIL

std::vector<Entry> FastRemoteFilesystemProxy3::ReadDir(const Path& path) try {
  OST_LOG(kLogRemote, "path={}", path);
  return DoReadDir(stream_, path);
}
OST_TRAIL

void FastRemoteFilesystemProxy3::MakeDir(const Path& path) try {
  OST_LOG(kLogRemote, "path={}", path);
  DoMakeDir(stream_, path);
}
OST_TRAIL

void FastRemoteFilesystemProxy3::RemoveDir(const Path& path) try {
  OST_LOG(kLogRemote, "path={}", path);
  DoRemoveDir(stream_, path);
}
OST_TRAIL

std::unique_ptr<File> FastRemoteFilesystemProxy3::Open(const Path& path, File::Mode mode, File::Access access,
                                                       uint32_t flags) try {
  OST_LOG(kLogRemote, "path={} mode={} access={}", path, File::ModeText(mode), File::AccessText(access));
  SlotId slot;
  // The slot's stream is created before the open request, because the request carries the slot.
  Dispatcher::Stream2 channel = dispatcher_->Call([&](Dispatcher& d) { return d.CreateStream(slot); });
  bool sizeWanted = false;
  std::unique_ptr<FastRemoteFilesystemCacheInvalidator> invalidator =
      DoOpen(stream_, path, mode, access, flags, slot, &sizeWanted);
  // Every file opened here shares the node-wide page budget.
  auto file = std::make_unique<FastRemoteFileProxy3>(std::move(channel), std::move(invalidator), pages_, clock_);
  if (sizeWanted) {
    // One round trip on the new file's channel instead of the parent's
    // whole listing at the next lookup. Should it fail, the open fails (and
    // the file closes) after the listing is dropped.
    try {
      // Goes through the locking UpdateEntry, because DoOpen's lock has been released by this
      // point.
      UpdateEntry(path, EntryChange::OpenedWithSize(flags, file->SizeAfterOpen()));
    } catch (const Error&) {
      // Unknown always fails to apply, so the parent's listing is dropped.
      UpdateEntry(path, EntryChange::Unknown());
      throw;
    }
  }
  return file;
}
OST_TRAIL

void FastRemoteFilesystemProxy3::SetTimes(const Path& path, AccessTime atime, ModifyTime mtime) try {
  OST_LOG(kLogRemote, "path={}", path);
  DoSetTimes(stream_, path, atime, mtime);
}
OST_TRAIL

void FastRemoteFilesystemProxy3::Rename(const Path& oldPath, const Path& newPath, uint32_t flags) try {
  OST_LOG(kLogRemote, "oldPath={} newPath={}", oldPath, newPath);
  DoRename(stream_, oldPath, newPath, flags);
}
OST_TRAIL

void FastRemoteFilesystemProxy3::Delete(const Path& path) try {
  OST_LOG(kLogRemote, "path={}", path);
  DoDelete(stream_, path);
}
OST_TRAIL

void FastRemoteFilesystemProxy3::SetFlags(const Path& path, uint32_t flags) try {
  OST_LOG(kLogRemote, "path={} flags={}", path, Stat::FlagsText(flags));
  DoSetFlags(stream_, path, flags);
}
OST_TRAIL

}  // namespace OST
