#include "fs/merge_fs.h"

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"

namespace OST {
namespace {

constexpr int kLogMerge = 119;

Stat RootStat(UnixTime created) {
  return Stat(FLAG_DIR, 0, AccessTime(created.value), ModifyTime(created.value), ChangeTime(created.value));
}

// The root and the mount points are fixed directories: nothing below a
// merge filesystem's own levels may be created, removed or changed.
void CheckDirectoryAccess(const Path& path) {
  if (path.Levels() < 2) OST_THROW(Error(E_ACCES, "Inaccessible directory"));
}

void CheckFileAccess(const Path& path) {
  if (path.Levels() < 2) OST_THROW(Error(E_ACCES, "Inaccessible file"));
}

void CheckTimesAccess(const Path& path) {
  if (path.Empty()) OST_THROW(Error(E_NOSYS, "File times are not supported at this place"));
}

void CheckRename(const Path& oldPath, const Path& newPath) {
  if (oldPath.Levels() < 2) OST_THROW(Error(E_ACCES, "Old location is read only").Add("path", oldPath.ToString()));
  if (newPath.Levels() < 2) OST_THROW(Error(E_ACCES, "New location is read only").Add("path", newPath.ToString()));
  Path oldMount(oldPath);
  oldMount.Split(1);
  Path newMount(newPath);
  newMount.Split(1);
  if (oldMount != newMount) OST_THROW(Error(E_XDEV, "Could not move file between different mount points"));
}

void CheckMountName(const Path& name) {
  if (name.Levels() != 1) OST_THROW(Error(E_INVAL, "Mount point name is invalid").Add("name", name.ToString()));
}

[[noreturn]] void ThrowNotMounted(const Path& name) {
  OST_THROW(Error(E_NOENT, "Mount point not found").Add("path", name.ToString()));
}

[[noreturn]] void ThrowUmountCount() {
  OST_THROW(Error(E_INVAL, "Unexpected umount count").Add("count", "0"));
}

}  // namespace

// ---- MergeFilesystemOf ----

template <typename Mounts>
MergeFilesystemOf<Mounts>::MergeFilesystemOf() : created_(CurrentTime()) {}

template <typename Mounts>
typename MergeFilesystemOf<Mounts>::Handle MergeFilesystemOf<Mounts>::Find(const Path& name) try {
  std::lock_guard<typename Mounts::Mutex> lock(mutex_);
  const auto found = mounts_.find(name);
  if (found == mounts_.end()) ThrowNotMounted(name);
  return found->second;
}
OST_TRAIL

template <typename Mounts>
std::pair<typename MergeFilesystemOf<Mounts>::Handle, Path> MergeFilesystemOf<Mounts>::Resolve(const Path& path) try {
  Path name(path);
  Path rest = name.Split(1);
  return {Find(name), std::move(rest)};
}
OST_TRAIL

template <typename Mounts>
Stat MergeFilesystemOf<Mounts>::GetStat(const Path& path) try {
  OST_LOG(kLogMerge, "path={}", path);
  if (path.Empty()) return RootStat(created_);
  auto [fs, rest] = Resolve(path);
  return fs->GetStat(rest);
}
OST_TRAIL

template <typename Mounts>
std::vector<Entry> MergeFilesystemOf<Mounts>::ReadDir(const Path& path) try {
  OST_LOG(kLogMerge, "path={}", path);
  if (path.Empty()) {
    std::lock_guard<typename Mounts::Mutex> lock(mutex_);
    std::vector<Entry> entries;
    for (const auto& [name, fs] : mounts_) entries.emplace_back(name, fs->GetStat(Path()));
    if constexpr (Mounts::kLogsRootCount) OST_LOG(kLogMerge, "Returning {} mount points directory", entries.size());
    return entries;
  }
  auto [fs, rest] = Resolve(path);
  return fs->ReadDir(rest);
}
OST_TRAIL

template <typename Mounts>
void MergeFilesystemOf<Mounts>::MakeDir(const Path& path) try {
  OST_LOG(kLogMerge, "path={}", path);
  CheckDirectoryAccess(path);
  auto [fs, rest] = Resolve(path);
  fs->MakeDir(rest);
}
OST_TRAIL

template <typename Mounts>
void MergeFilesystemOf<Mounts>::RemoveDir(const Path& path) try {
  OST_LOG(kLogMerge, "path={}", path);
  CheckDirectoryAccess(path);
  auto [fs, rest] = Resolve(path);
  fs->RemoveDir(rest);
}
OST_TRAIL

template <typename Mounts>
std::unique_ptr<File> MergeFilesystemOf<Mounts>::Open(const Path& path, File::Mode mode, File::Access access,
                                                      uint32_t flags) try {
  if constexpr (Mounts::kLogsOpenMode) {
    OST_LOG(kLogMerge, "path={} mode={} access={}", path, mode, access);
  } else {
    OST_LOG(kLogMerge, "path={}", path);
  }
  auto [fs, rest] = Resolve(path);
  return fs->Open(rest, mode, access, flags);
}
OST_TRAIL

template <typename Mounts>
void MergeFilesystemOf<Mounts>::SetTimes(const Path& path, AccessTime atime, ModifyTime mtime) try {
  OST_LOG(kLogMerge, "path={}", path);
  CheckTimesAccess(path);
  auto [fs, rest] = Resolve(path);
  fs->SetTimes(rest, atime, mtime);
}
OST_TRAIL

template <typename Mounts>
void MergeFilesystemOf<Mounts>::Rename(const Path& oldPath, const Path& newPath, uint32_t flags) try {
  OST_LOG(kLogMerge, "oldPath={} newPath={}", oldPath, newPath);
  CheckRename(oldPath, newPath);
  auto [fs, oldRest] = Resolve(oldPath);
  Path newRest(newPath);
  newRest = newRest.Split(1);
  fs->Rename(oldRest, newRest, flags);
}
OST_TRAIL

template <typename Mounts>
void MergeFilesystemOf<Mounts>::Delete(const Path& path) try {
  OST_LOG(kLogMerge, "path={}", path);
  CheckFileAccess(path);
  auto [fs, rest] = Resolve(path);
  fs->Delete(rest);
}
OST_TRAIL

template <typename Mounts>
void MergeFilesystemOf<Mounts>::SetFlags(const Path& path, uint32_t flags) try {
  OST_LOG(kLogMerge, "path={} flags={}", path, Stat::FlagsText(flags));
  CheckFileAccess(path);
  auto [fs, rest] = Resolve(path);
  fs->SetFlags(rest, flags);
}
OST_TRAIL

template <typename Mounts>
void MergeFilesystemOf<Mounts>::MountHandle(const Path& name, Handle handle) try {
  if constexpr (Mounts::kLogsMounts) OST_LOG(kLogMerge, "path={}", name);
  CheckMountName(name);
  std::lock_guard<typename Mounts::Mutex> lock(mutex_);
  if (!mounts_.emplace(name, std::move(handle)).second) OST_THROW(Error(E_EXIST, "Mount point already exists"));
}
OST_TRAIL

template <typename Mounts>
void MergeFilesystemOf<Mounts>::Umount(const Path& name) try {
  if constexpr (Mounts::kLogsMounts) OST_LOG(kLogMerge, "path={}", name);
  CheckMountName(name);
  [[maybe_unused]] Handle removed;  // for a link: released after the lock
  {
    std::lock_guard<typename Mounts::Mutex> lock(mutex_);
    const auto found = mounts_.find(name);
    if (found == mounts_.end()) ThrowUmountCount();
    removed = std::move(found->second);
    mounts_.erase(found);
  }
  // A link's table share is dropped here, outside the lock.
}
OST_TRAIL

template class MergeFilesystemOf<BorrowedMounts>;
template class MergeFilesystemOf<SharedLinkMounts>;

// ---- the two kinds ----

void MergeFilesystem::Mount(const Path& name, Filesystem& fs) try { MountHandle(name, &fs); }
OST_TRAIL

Filesystem& MergeFilesystem::ResolveFilesystem(const Path& name) try { return *Find(name); }
OST_TRAIL

void MergeFilesystem2::Mount(const Path& name, std::shared_ptr<FilesystemLink> link) try {
  if (!link) {
    CheckMountName(name);
    OST_THROW(Error(E_INVAL, "Mount point link is missing").Add("name", name.ToString()));
  }
  MountHandle(name, std::move(link));
}
OST_TRAIL

std::shared_ptr<FilesystemLink> MergeFilesystem2::ResolveFilesystem(const Path& name) try { return Find(name); }
OST_TRAIL

}  // namespace OST
