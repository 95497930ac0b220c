// ConfinedFilesystem: the host files beneath one directory, never one step
// outside it.
//
// Paths are taken relative to a fixed root directory of the host, as
// ChrootFilesystem takes them, but the root is a boundary for symbolic links
// too: a link is followed only when the place it leads to lies beneath the
// root. A link that leads outside (to a file or a directory elsewhere, to
// the root's parent) makes every operation through it fail with E_ACCES
// "Path leads outside the shared directory" (detail `path`), whatever the
// host's permissions, and is left out of listings as a dangling link is. A
// link whose target stays inside works as the target itself, also when it
// is absolute or when its chain passes through places outside on the way.
//
// The daemon runs as root and shares directories that local users may fill
// with links, so resolution never checks a name and then uses it again: the
// root is opened as a descriptor and every path is resolved beneath it in
// one step (openat2 with RESOLVE_BENEATH). Where that refuses because the
// resolution steps outside, or where the kernel has no openat2, the object
// is opened without side effects (O_PATH), its real place is read back from
// the descriptor and compared with the root's, and the operation then works
// on that descriptor. A file is created only in a directory that has passed
// the same check, so nothing is ever made outside before the check.
//
// The last component of MakeDir, RemoveDir, Delete and Rename is never
// followed (the link itself is made, removed or moved); GetStat, ReadDir,
// Open, SetTimes and SetFlags follow it. Error texts, codes and the `path`
// detail (the host path) are those of NativeFilesystem.
//
// Thread contract: no state changes after construction; safe from any
// thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/interface.h"
#include "core/raii.h"

namespace OST {

class ConfinedFilesystem : public NonCopyable, public virtual Filesystem {
 public:
  // The host directory `root` (absolute, as Path::ToUnix8 gives it; links
  // in it are followed, it is trusted). The root is opened afresh for every
  // operation, so a missing root fails each operation with the native error
  // ("Could not get file stat" and the like). TEST_withoutOpenat2 makes
  // every resolution take the path a kernel without openat2 takes.
  explicit ConfinedFilesystem(const Path& root, bool TEST_withoutOpenat2 = false);

  // fstat of the resolved object; Errno "Could not get file stat".
  Stat GetStat(const Path& path) override;
  // As NativeFilesystem::ReadDir, and without the links that lead outside.
  std::vector<Entry> ReadDir(const Path& path) override;
  // mkdir with 0777 (the umask applies); Errno "Could not create directory".
  void MakeDir(const Path& path) override;
  // Errno "Could not delete directory".
  void RemoveDir(const Path& path) override;
  // A NativeFile on the resolved object; the caller owns it. Errors as
  // NativeFile's constructor gives them.
  std::unique_ptr<File> Open(const Path& path, File::Mode mode, File::Access access, uint32_t flags) override;
  // Whole seconds; Errno "Could not set file times".
  void SetTimes(const Path& path, AccessTime atime, ModifyTime mtime) override;
  // As NativeFilesystem::Rename (kRenameNoReplace included), with both
  // parents resolved beneath the root.
  void Rename(const Path& oldPath, const Path& newPath, uint32_t flags) override;
  // unlink; Errno "Could not delete file".
  void Delete(const Path& path) override;
  // As NativeFilesystem::SetFlags.
  void SetFlags(const Path& path, uint32_t flags) override;

 private:
  // The directory that holds a path's last component, and that component.
  struct Parent {
    RaiiValue<int> fd;
    std::string name;
  };

  // The root, opened for resolving beneath it; on failure Errno(text,
  // function) with detail `path` (the root's host path).
  RaiiValue<int> OpenRoot(const char* text, const char* function) const;
  // Opens `relative` (host text relative to the root) beneath the root with
  // the open flags and creation mode. Throws E_ACCES "Path leads outside the
  // shared directory" and Errno(text, function) with detail `path`.
  RaiiValue<int> OpenBeneath(int root, const std::string& relative, int oflags, mode_t mode, const char* text,
                             const char* function) const;
  // The parent directory of `path`, resolved beneath the root; the root
  // itself has the root as parent and "." as name.
  Parent OpenParent(int root, const Path& path, const char* text, const char* function) const;
  // The host path of `relative`, for error details.
  std::string HostPath(const std::string& relative) const;

  // Constant after construction.
  const std::string root_;  // the root's host path
  const bool withoutOpenat2_;
};

}  // namespace OST
