// The file records and the two interfaces every filesystem layer implements.
//
// Stat is the small record kept about a file, Entry a directory entry, File
// an open file (also a byte stream at its current position), Filesystem the
// nine-operation tree interface that the native, chroot, share, snapshot,
// merge and remote layers implement and the FUSE front end calls. Every
// operation reports failure by throwing Error. FilesystemWrapper forwards
// all nine to another filesystem, so that a decorator or a test fake writes
// only what it changes.
//
// The contract below holds for every implementation, and the conformance
// suite (tests/util/fs_conformance.h) checks it on each one. Callers act on
// the code alone; texts and details belong to the layer that threw:
//
//   E_NOENT     the path, or a directory on the way to it, does not exist;
//               also a file where a directory is needed and the reverse
//               (the host's ENOTDIR and EISDIR)
//   E_EXIST     what is to be created exists already
//   E_ACCES     refused: a change through a read-only layer ("Read only
//               filesystem", whether or not the path exists), a fixed
//               directory of a merge filesystem, a link that leads out of a
//               confined directory, or the host's permissions
//   E_NOTEMPTY  a directory to be removed has entries
//   E_XDEV      a rename between two mounts of a merge filesystem
//   E_BADF      a link that was cut (FilesystemLink, FileLink); a read of a
//               file opened ACCESS_WO or a write of one opened ACCESS_RO
//   E_INVAL     an argument the layer cannot take (an unknown mode, Open of
//               a merge filesystem's root)
//   E_MFILE     a path made longer than the level limit by a layer's join
// Other host failures arrive as Errno made them (E_NOSPC, E_IO, ...), and a
// remote layer adds the errors of its connection.
//
// Thread contract: Stat and Entry are plain values. A Filesystem is safe
// from any thread once it is built: FUSE workers and remote servers call it
// at once, so state that can change (a mount table) is guarded, and setup
// that is not (MergeFilesystem::Mount) is finished before other threads use
// the object, as the class says. A File may be called from several threads;
// each *At operation positions and transfers as one step, but a caller that
// relies on the position between calls (Seek, then a stream operation) must
// not interleave with another on the same file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/interface.h"
#include "core/path.h"
#include "core/stream.h"
#include "core/typed_int.h"

namespace OST {

enum StatFlags : uint32_t {
  FLAG_DIR = 1,
  FLAG_EXE = 2,
  FLAG_WRITE = 4,
};

struct Stat : public virtual Serializable {
  uint32_t flags = FLAG_DIR;  // a directory carries FLAG_DIR alone
  int64_t size = 0;
  AccessTime atime;
  ModifyTime mtime;
  ChangeTime ctime;

  Stat() = default;
  Stat(uint32_t flags, int64_t size, AccessTime atime, ModifyTime mtime, ChangeTime ctime)
      : flags(flags), size(size), atime(atime), mtime(mtime), ctime(ctime) {}
  Stat(const Stat&) = default;
  Stat& operator=(const Stat&) = default;

  bool operator==(const Stat& other) const {
    return flags == other.flags && size == other.size && atime == other.atime && mtime == other.mtime &&
           ctime == other.ctime;
  }

  // "DIR" when FLAG_DIR is set, else "FILE_rwx", "FILE_rox", "FILE_rw" or "FILE_ro".
  static std::string FlagsText(uint32_t flags);

  // Wire form, 36 bytes: flags uint32, then size, atime, mtime, ctime as int64.
  void StoreTo(ByteSink& sink) const override;
  void LoadFrom(ByteSource& source) override;
};

struct Entry : public virtual Serializable {
  Path name;  // one component when it comes from a listing
  Stat stat;

  Entry() = default;
  Entry(Path name, Stat stat) : name(std::move(name)), stat(stat) {}
  Entry(const Entry&) = default;
  Entry& operator=(const Entry&) = default;

  bool operator==(const Entry& other) const { return name == other.name && stat == other.stat; }

  // Wire form: the name's form, then the stat's form.
  void StoreTo(ByteSink& sink) const override;
  void LoadFrom(ByteSource& source) override;
};

// Orders entries by name with Path's <.
bool EntryNameLess(const Entry& a, const Entry& b);

std::string ToString(const Stat& stat);    // "FILE_rw 5"
std::string ToString(const Entry& entry);  // "name FILE_rw 5"

// An open file. Its position is used by the stream operations; the *At
// operations position first.
class File : public virtual ByteSource, public virtual ByteSink {
 public:
  enum Mode : uint8_t {
    MODE_OPEN_EXISTING = 0,
    MODE_TRUNCATE_EXISTING = 1,
    MODE_OPEN_ALWAYS = 2,
    MODE_CREATE_ALWAYS = 3,
    MODE_CREATE_NEW = 4,
  };
  enum Access : uint8_t {
    ACCESS_RO = 0,
    ACCESS_WO = 1,
    ACCESS_RW = 2,
  };
  enum Origin : uint8_t {
    ORIGIN_SET = 0,
    ORIGIN_CUR = 1,
    ORIGIN_END = 2,
  };

  // The constant's name; a value outside the enumeration throws E_INVAL
  // "Unknown file mode" / "Unknown file access" / "Unknown seek origin".
  static std::string ModeText(Mode mode);
  static std::string AccessText(Access access);
  static std::string OriginText(Origin origin);

  // WritevAt(0, ORIGIN_CUR, ...).
  void Writev(const Iovec* iov, int count) override;
  // ReadAt(0, ORIGIN_CUR, ...); the time-out is not used.
  int64_t ReadTimed(void* buffer, int64_t length, TimeoutMs timeout) override;

  // Returns the new position; E_INVAL for one before the start. A position
  // beyond the end is allowed (a write there leaves zeros in between).
  virtual int64_t Seek(int64_t offset, Origin origin) = 0;
  // Positions, then reads at most `size` bytes (fewer is no sign of the
  // end); 0 at end of file. E_BADF when opened ACCESS_WO.
  // Requires: `buffer` holds `size` bytes.
  virtual int64_t ReadAt(int64_t offset, Origin origin, void* buffer, int64_t size) = 0;
  // Positions, then writes every byte of the elements in order, or throws.
  // E_BADF when opened ACCESS_RO.
  virtual void WritevAt(int64_t offset, Origin origin, const Iovec* iov, int count) = 0;
  virtual void SetTimes(AccessTime atime, ModifyTime mtime) = 0;
  // Cuts the file to `size` bytes or extends it with zeros.
  virtual void Trunc(int64_t size) = 0;
  // A hint that the `size` bytes from `offset` will be read soon, so that a
  // file on a disk can start fetching them. Never fails and leaves the
  // position alone; a file that has no use for the hint ignores it, which
  // is the default.
  virtual void WillRead(int64_t offset, int64_t size) {
    (void)offset;
    (void)size;
  }

  void WriteAt(int64_t offset, Origin origin, const void* data, int64_t size);
};

// The error codes named per operation are those of the contract above; a
// read-only layer answers every change with E_ACCES before it looks at the
// path.
class Filesystem : public virtual Interface {
 public:
  // The Stat of a file or directory (the root path: the top directory).
  // E_NOENT when missing.
  virtual Stat GetStat(const Path& path) = 0;
  // One entry per child, each with its Stat, in an order of the layer's
  // choosing; "." and ".." are never listed. E_NOENT when the directory is
  // missing or is a file.
  virtual std::vector<Entry> ReadDir(const Path& path) = 0;
  // E_EXIST when the name is taken, E_NOENT when the parent is missing.
  virtual void MakeDir(const Path& path) = 0;
  // E_NOTEMPTY when the directory has entries, E_NOENT when it is missing
  // or a file.
  virtual void RemoveDir(const Path& path) = 0;
  // Opens or creates a file by `mode`: MODE_OPEN_EXISTING and
  // MODE_TRUNCATE_EXISTING need the file (E_NOENT), MODE_CREATE_NEW needs it
  // absent (E_EXIST), MODE_OPEN_ALWAYS and MODE_CREATE_ALWAYS take either;
  // the TRUNCATE and CREATE_ALWAYS modes empty an existing file. `flags`
  // (FLAG_EXE, FLAG_WRITE) give the permissions of a file the call creates;
  // they do not limit the returned handle. E_NOENT also for a missing
  // parent. The caller owns the result.
  virtual std::unique_ptr<File> Open(const Path& path, File::Mode mode, File::Access access, uint32_t flags) = 0;
  // Sets both times, in whole seconds. E_NOENT when missing.
  virtual void SetTimes(const Path& path, AccessTime atime, ModifyTime mtime) = 0;
  // Bit 0 of `flags` asks that an existing target not be replaced; every
  // layer passes `flags` on unchanged.
  static constexpr uint32_t kRenameNoReplace = 1;
  // Moves a file or directory, replacing an existing file target unless
  // kRenameNoReplace is given (then E_EXIST, and both stay as they were).
  // E_NOENT when the source or the target's parent is missing, E_XDEV across
  // mounts of a merge filesystem.
  virtual void Rename(const Path& oldPath, const Path& newPath, uint32_t flags) = 0;
  // Removes a file; a directory is refused. E_NOENT when missing.
  virtual void Delete(const Path& path) = 0;
  // Applies FLAG_EXE and FLAG_WRITE to a file's permissions; a directory
  // keeps showing FLAG_DIR alone. E_NOENT when missing.
  virtual void SetFlags(const Path& path, uint32_t flags) = 0;
};

// Forwards every operation to a target filesystem. A decorator or a fake
// derives from it and overrides only what it changes, calling the
// FilesystemWrapper version (or Target()) for the rest. The forwarding adds
// nothing to errors: they pass as the target threw them.
//
// Thread contract: as the target; the reference is constant after
// construction.
class FilesystemWrapper : public NonCopyable, public virtual Filesystem {
 public:
  // Requires: `target` outlives this object (it may be a member of a derived
  // class that is not built yet; it is not used before the first call).
  explicit FilesystemWrapper(Filesystem& target) : target_(target) {}

  Filesystem& Target() const { return target_; }

  Stat GetStat(const Path& path) override { return target_.GetStat(path); }
  std::vector<Entry> ReadDir(const Path& path) override { return target_.ReadDir(path); }
  void MakeDir(const Path& path) override { target_.MakeDir(path); }
  void RemoveDir(const Path& path) override { target_.RemoveDir(path); }
  std::unique_ptr<File> Open(const Path& path, File::Mode mode, File::Access access, uint32_t flags) override {
    return target_.Open(path, mode, access, flags);
  }
  void SetTimes(const Path& path, AccessTime atime, ModifyTime mtime) override { target_.SetTimes(path, atime, mtime); }
  void Rename(const Path& oldPath, const Path& newPath, uint32_t flags) override {
    target_.Rename(oldPath, newPath, flags);
  }
  void Delete(const Path& path) override { target_.Delete(path); }
  void SetFlags(const Path& path, uint32_t flags) override { target_.SetFlags(path, flags); }

 private:
  Filesystem& target_;
};

}  // namespace OST
