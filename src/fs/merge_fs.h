// Merge filesystems: several filesystems joined into one tree whose root
// holds one directory per mount point.
//
// A path is read as: the empty path is the root directory; its first
// component names a mount point; the rest (possibly empty) is a path inside
// the filesystem mounted there, which serves every operation below its
// mount point. The root and the mount points themselves cannot be created,
// removed, renamed or changed:
//
//   operation          root                         mount point       inside
//   GetStat            directory, creation times    GetStat(root)     GetStat(rest)
//   ReadDir            one entry per mount          ReadDir(root)     ReadDir(rest)
//   SetTimes           E_NOSYS                      SetTimes(root)    SetTimes(rest)
//   MakeDir/RemoveDir  E_ACCES "Inaccessible directory"               forwarded
//   Delete/SetFlags    E_ACCES "Inaccessible file"                    forwarded
//   Open               E_INVAL                      Open(root)        Open(rest)
//
// A name with nothing mounted under it gives E_NOENT "Mount point not
// found" (detail `path`). Rename needs two components on both sides and one
// common mount point (E_ACCES "Old location is read only" / "New location is
// read only", E_XDEV "Could not move file between different mount points").
//
// One implementation, MergeFilesystemOf, serves both kinds of mount; the
// kind is a policy that says how the table holds a mount and whether it
// needs a lock:
//   BorrowedMounts     a plain reference to a filesystem someone else owns;
//                      the table is filled before other threads use it, so
//                      no lock (MergeFilesystem: shares, the loopback tree)
//   SharedLinkMounts   a shared FilesystemLink; mounts come and go while the
//                      volume runs, so a mutex guards the table and a
//                      forwarded call runs outside it on its own share of
//                      the link (MergeFilesystem2: the volume root)
// Log lines (category 119) differ by kind as they always have: the root
// listing's count and Open's mode and access only for shared links, Mount
// and Umount only for borrowed mounts.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/fs.h"
#include "core/interface.h"
#include "core/link.h"

namespace OST {

struct BorrowedMounts {
  using Handle = Filesystem*;
  // Nothing to guard: the table does not change while it is used.
  struct Mutex {
    void lock() {}
    void unlock() {}
  };
  static constexpr bool kLogsRootCount = false;
  static constexpr bool kLogsOpenMode = false;
  static constexpr bool kLogsMounts = true;
};

struct SharedLinkMounts {
  using Handle = std::shared_ptr<FilesystemLink>;
  using Mutex = std::mutex;
  static constexpr bool kLogsRootCount = true;
  static constexpr bool kLogsOpenMode = true;
  static constexpr bool kLogsMounts = false;
};

template <typename Mounts>
class MergeFilesystemOf : public NonCopyable, public virtual Filesystem {
 public:
  using Handle = typename Mounts::Handle;

  // The creation time is the current time.
  MergeFilesystemOf();

  // The root, the mount points or the mounted filesystems' answers (see the
  // table above). Errors of the mounted filesystems pass through; a cut link
  // fails with its own error (E_BADF "Object doesn't exist").
  Stat GetStat(const Path& path) override;
  // The root lists the mounts in Path order, each with the GetStat of its
  // mounted root; the first failure fails the whole listing.
  std::vector<Entry> ReadDir(const Path& path) override;
  void MakeDir(const Path& path) override;
  void RemoveDir(const Path& path) override;
  // The caller owns the result.
  std::unique_ptr<File> Open(const Path& path, File::Mode mode, File::Access access, uint32_t flags) override;
  void SetTimes(const Path& path, AccessTime atime, ModifyTime mtime) override;
  void Rename(const Path& oldPath, const Path& newPath, uint32_t flags) override;
  void Delete(const Path& path) override;
  void SetFlags(const Path& path, uint32_t flags) override;

  // Removes the entry only; the filesystem behind it is neither stopped nor
  // destroyed (a link's table share is dropped outside the lock). Throws
  // E_INVAL "Mount point name is invalid" (detail `name`) unless `name` has
  // one component, E_INVAL "Unexpected umount count" (detail `count` "0")
  // when nothing is mounted there.
  void Umount(const Path& name);

 protected:
  // Adds a mount: E_INVAL "Mount point name is invalid", E_EXIST "Mount
  // point already exists" (the table is unchanged).
  void MountHandle(const Path& name, Handle handle);
  // The mount under `name`; E_NOENT "Mount point not found".
  Handle Find(const Path& name);

 private:
  // Splits off the first component and looks it up; returns the mount and
  // the rest of the path.
  std::pair<Handle, Path> Resolve(const Path& path);

  // Lock order: taken alone; a mounted root's GetStat runs under it during
  // a root listing and must not call back into this object.
  typename Mounts::Mutex mutex_;
  std::map<Path, Handle> mounts_;  // protected by mutex_
  const UnixTime created_;
};

extern template class MergeFilesystemOf<BorrowedMounts>;
extern template class MergeFilesystemOf<SharedLinkMounts>;

// Thread contract: the mount table is filled before other threads use the
// object and does not change while they do; then as safe from any thread as
// the mounted filesystems.
class MergeFilesystem : public MergeFilesystemOf<BorrowedMounts> {
 public:
  // Requires: `fs` outlives its mount.
  void Mount(const Path& name, Filesystem& fs);
  // The filesystem mounted under `name`; E_NOENT "Mount point not found".
  Filesystem& ResolveFilesystem(const Path& name);
};

// Thread contract: safe from any thread. The mutex guards the table for
// Mount, Umount, every lookup and the whole root listing (including each
// mounted root's GetStat); a forwarded operation runs outside it on a
// shared reference to the link, so an Umount meanwhile cannot free the link
// under it.
class MergeFilesystem2 : public MergeFilesystemOf<SharedLinkMounts> {
 public:
  // The table shares ownership of the link. A null link throws E_INVAL
  // "Mount point link is missing" (detail `name`).
  void Mount(const Path& name, std::shared_ptr<FilesystemLink> link);
  // The link mounted under `name`; E_NOENT "Mount point not found".
  std::shared_ptr<FilesystemLink> ResolveFilesystem(const Path& name);
};

}  // namespace OST
