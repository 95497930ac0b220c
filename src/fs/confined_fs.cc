#include "fs/confined_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>

#include "core/error.h"
#include "core/log.h"
#include "fs/fs_native.h"

namespace OST {
namespace {

constexpr int kLogHostFiles = 127;
// openat2 refuses with EAGAIN when a rename or mount races with the
// resolution; it is asked again a few times before the checked way is taken.
constexpr int kRaceRetries = 8;
// The most links a resolution follows when it creates through dangling
// links, as the kernel's own limit.
constexpr int kMaxLinkHops = 40;

// Set once the kernel has said it has no openat2.
std::atomic<bool> openat2Missing{false};

// What a failed host call is reported as.
struct Failure {
  const char* text;
  const char* function;
  std::string path;  // host path, for the detail `path`
};

[[noreturn]] void ThrowFailure(const Failure& failure, int error) {
  if (error == EXDEV) {
    OST_THROW(Error(E_ACCES, "Path leads outside the shared directory").Add("path", failure.path));
  }
  OST_THROW(Errno(failure.text, failure.function, error).Add("path", failure.path));
}

// "/proc/self/fd/N": the object an open descriptor refers to, for the calls
// that have no form taking an O_PATH descriptor (chmod, utimes).
std::string DescriptorPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Where the object of an open descriptor lies now; "" when unknown.
std::string RealPath(int fd) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = readlink(DescriptorPath(fd).c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return "";
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

// True when the real path `place` is `root` or lies beneath it. An unknown
// place, or one the kernel marks as unreachable or deleted, is not.
bool Beneath(const std::string& place, const std::string& root) {
  if (place.empty() || root.empty() || place[0] != '/') return false;
  if (root == "/") return true;
  if (place.compare(0, root.size(), root) != 0) return false;
  return place.size() == root.size() || place[root.size()] == '/';
}

void CloseQuietly(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// One-step resolution beneath `root`; -1 with errno EXDEV when the
// resolution would step outside (for whatever reason, also on the way to an
// inside target).
int Openat2Beneath(int root, const std::string& relative, int oflags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(oflags);
  how.mode = (oflags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && attempt < kRaceRetries)) continue;
    return -1;
  }
}

// Resolution by checking where the object lies: the object is opened
// without side effects, its real path compared with the root's, and only
// that very object is then opened as asked. Creating happens only in a
// parent directory checked the same way; a dangling link in the last place
// is read and its target resolved in turn (at most kMaxLinkHops times).
// `relative` may also be absolute (a link's target): the check decides.
int CheckedBeneath(int root, const std::string& relative, int oflags, mode_t mode, int hops = 0) {
  const int object = openat(root, relative.c_str(), O_PATH | O_CLOEXEC | (oflags & O_DIRECTORY));
  if (object >= 0) {
    if (!Beneath(RealPath(object), RealPath(root))) {
      CloseQuietly(object);
      errno = EXDEV;
      return -1;
    }
    if ((oflags & O_CREAT) && (oflags & O_EXCL)) {
      CloseQuietly(object);
      errno = EEXIST;
      return -1;
    }
    if (oflags & O_PATH) return object;
    const int fd = open(DescriptorPath(object).c_str(), oflags & ~(O_CREAT | O_EXCL), mode);
    CloseQuietly(object);
    return fd;
  }
  if (errno != ENOENT || !(oflags & O_CREAT)) return -1;
  const size_t slash = relative.rfind('/');
  const std::string parentPath = slash == std::string::npos ? "." : slash == 0 ? "/" : relative.substr(0, slash);
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  const int parent = CheckedBeneath(root, parentPath, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (parent < 0) return -1;
  const int fd = openat(parent, name.c_str(), oflags | O_NOFOLLOW, mode);
  if (fd >= 0 || errno != ELOOP) {
    CloseQuietly(parent);
    return fd;
  }
  // A dangling link in the last place: make its target, wherever that is
  // allowed.
  std::string target(PATH_MAX, '\0');
  const ssize_t n = readlinkat(parent, name.c_str(), target.data(), target.size());
  CloseQuietly(parent);
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return -1;
  target.resize(static_cast<size_t>(n));
  if (hops >= kMaxLinkHops) {
    errno = ELOOP;
    return -1;
  }
  const std::string next = target[0] == '/' ? target : parentPath + "/" + target;
  return CheckedBeneath(root, next, oflags, mode, hops + 1);
}

// Opens `relative` beneath `root` as asked; -1 with errno set, EXDEV when
// the object lies outside.
int ResolveBeneath(int root, const std::string& relative, int oflags, mode_t mode, bool withoutOpenat2) {
  if (!withoutOpenat2 && !openat2Missing.load(std::memory_order_relaxed)) {
    const int fd = Openat2Beneath(root, relative, oflags, mode);
    if (fd >= 0 || (errno != EXDEV && errno != ENOSYS && errno != EAGAIN)) return fd;
    if (errno == ENOSYS) openat2Missing = true;
    // EXDEV: the way steps outside, yet the target may lie inside (an
    // absolute link to a place in the share); the check decides. EAGAIN:
    // renames kept racing with the one-step resolution.
  }
  return CheckedBeneath(root, relative, oflags, mode);
}

// The host text of a path relative to the root ("." for the root).
std::string Relative(const Path& path) {
  return path.Empty() ? "." : path.ToString();
}

}  // namespace

ConfinedFilesystem::ConfinedFilesystem(const Path& root, bool TEST_withoutOpenat2)
    : root_(root.ToUnix8()), withoutOpenat2_(TEST_withoutOpenat2) {}

std::string ConfinedFilesystem::HostPath(const std::string& relative) const {
  return relative == "." ? root_ : HostEntryPath(root_, relative);
}

RaiiValue<int> ConfinedFilesystem::OpenRoot(const char* text, const char* function) const try {
  const int fd = open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) OST_THROW(Errno(text, function).Add("path", root_));
  return OwnedFileId(fd);
}
OST_TRAIL

RaiiValue<int> ConfinedFilesystem::OpenBeneath(int root, const std::string& relative, int oflags, mode_t mode,
                                               const char* text, const char* function) const try {
  const int fd = ResolveBeneath(root, relative, oflags | O_CLOEXEC, mode, withoutOpenat2_);
  if (fd < 0) {
    const int failure = errno;
    ThrowFailure(Failure{text, function, HostPath(relative)}, failure);
  }
  return OwnedFileId(fd);
}
OST_TRAIL

ConfinedFilesystem::Parent ConfinedFilesystem::OpenParent(int root, const Path& path, const char* text,
                                                          const char* function) const try {
  if (path.Empty()) return Parent{OpenBeneath(root, ".", O_PATH | O_DIRECTORY, 0, text, function), "."};
  const std::string parent = path.Levels() == 1 ? "." : path.Parent().ToString();
  return Parent{OpenBeneath(root, parent, O_PATH | O_DIRECTORY, 0, text, function), path.Last().ToString()};
}
OST_TRAIL

Stat ConfinedFilesystem::GetStat(const Path& path) try {
  OST_LOG(kLogHostFiles, "path={}", path);
  static constexpr const char* kText = "Could not get file stat";
  RaiiValue<int> root = OpenRoot(kText, "stat");
  RaiiValue<int> object = OpenBeneath(root.Get(), Relative(path), O_PATH, 0, kText, "stat");
  struct stat st {};
  if (fstat(object.Get(), &st) != 0) OST_THROW(Errno(kText, "fstat").Add("path", HostPath(Relative(path))));
  OST_LOG(kLogHostFiles, "<<");
  return StatFromHost(st);
}
OST_TRAIL

std::vector<Entry> ConfinedFilesystem::ReadDir(const Path& path) try {
  OST_LOG(kLogHostFiles, "path={}", path);
  static constexpr const char* kText = "Could not open directory";
  const std::string relative = Relative(path);
  RaiiValue<int> root = OpenRoot(kText, "opendir");
  const int fd = ResolveBeneath(root.Get(), relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, withoutOpenat2_);
  if (fd < 0) {
    const int failure = errno;
    ThrowFailure(Failure{kText, "opendir", HostPath(relative)}, failure);
  }
  // On success the stream owns the descriptor.
  RaiiValue<DIR*> dir = OwnedDirPointer(fdopendir(fd));
  if (!dir.Valid()) {
    const int failure = errno;
    CloseQuietly(fd);
    OST_THROW(Errno(kText, "fdopendir", failure).Add("path", HostPath(relative)));
  }
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* item = readdir(dir.Get());
    if (item == nullptr) break;
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    const std::string inside = relative == "." ? name : relative + "/" + name;
    struct stat st {};
    if (fstatat(dirfd(dir.Get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      OST_THROW(Errno("Could not get file stat", "stat").Add("path", HostPath(inside)));
    }
    if (S_ISLNK(st.st_mode)) {
      const int target = ResolveBeneath(root.Get(), inside, O_PATH | O_CLOEXEC, 0, withoutOpenat2_);
      if (target < 0) {
        // Leads outside, nowhere (dangling or looping) or too far: not an
        // entry anyone can use.
        if (errno == EXDEV || errno == ENOENT || errno == ELOOP || errno == ENAMETOOLONG) continue;
        OST_THROW(Errno("Could not get file stat", "stat").Add("path", HostPath(inside)));
      }
      RaiiValue<int> owned = OwnedFileId(target);
      if (fstat(target, &st) != 0) OST_THROW(Errno("Could not get file stat", "fstat").Add("path", HostPath(inside)));
    }
    std::optional<Entry> entry = HostEntry(name, st);
    if (entry) entries.push_back(std::move(*entry));
  }
  if (errno != 0) OST_THROW(Errno("Could not read directory", "readdir").Add("path", path.ToString()));
  dir.Release();
  OST_LOG(kLogHostFiles, "<<");
  return entries;
}
OST_TRAIL

void ConfinedFilesystem::MakeDir(const Path& path) try {
  OST_LOG(kLogHostFiles, "path={}", path);
  static constexpr const char* kText = "Could not create directory";
  RaiiValue<int> root = OpenRoot(kText, "mkdir");
  const Parent parent = OpenParent(root.Get(), path, kText, "mkdir");
  if (mkdirat(parent.fd.Get(), parent.name.c_str(), 0777) != 0) {
    OST_THROW(Errno(kText, "mkdir").Add("path", HostPath(Relative(path))));
  }
  OST_LOG(kLogHostFiles, "<<");
}
OST_TRAIL

void ConfinedFilesystem::RemoveDir(const Path& path) try {
  OST_LOG(kLogHostFiles, "path={}", path);
  static constexpr const char* kText = "Could not delete directory";
  RaiiValue<int> root = OpenRoot(kText, "rmdir");
  const Parent parent = OpenParent(root.Get(), path, kText, "rmdir");
  if (unlinkat(parent.fd.Get(), parent.name.c_str(), AT_REMOVEDIR) != 0) {
    OST_THROW(Errno(kText, "rmdir").Add("path", HostPath(Relative(path))));
  }
  OST_LOG(kLogHostFiles, "<<");
}
OST_TRAIL

std::unique_ptr<File> ConfinedFilesystem::Open(const Path& path, File::Mode mode, File::Access access,
                                               uint32_t flags) try {
  OST_LOG(kLogHostFiles, "path={} mode={} access={}", path, File::ModeText(mode), File::AccessText(access));
  static constexpr const char* kText = "Could not open file";
  const int oflags = NativeMode(mode) | NativeAccess(access);
  const mode_t permissions = NativePermissions(flags) & 07777;
  const std::string relative = Relative(path);
  const std::string host = HostPath(relative);
  RaiiValue<int> root = OpenRoot(kText, "open");
  // Never blocking: opening a FIFO would wait for its other end.
  const int fd = ResolveBeneath(root.Get(), relative, oflags | O_NONBLOCK | O_CLOEXEC, permissions, withoutOpenat2_);
  if (fd < 0) {
    const int failure = errno;
    if (failure == ENXIO) {
      // A FIFO opened for writing while no reader has it open.
      RaiiValue<int> object = OpenBeneath(root.Get(), relative, O_PATH, 0, kText, "open");
      struct stat st {};
      if (fstat(object.Get(), &st) == 0 && S_ISFIFO(st.st_mode)) ThrowFifoBlacklisted(host);
    }
    if (failure == EXDEV) ThrowFailure(Failure{kText, "open", host}, failure);
    OST_THROW(Errno(kText, "open", failure).Add("path", host).Add("flags", std::to_string(oflags)));
  }
  RaiiValue<int> owned = OwnedFileId(fd);
  FinishHostOpen(fd, host);
  return std::make_unique<NativeFile>(std::move(owned));
}
OST_TRAIL

void ConfinedFilesystem::SetTimes(const Path& path, AccessTime atime, ModifyTime mtime) try {
  OST_LOG(kLogHostFiles, "path={} atime={} mtime={}", path, atime, mtime);
  static constexpr const char* kText = "Could not set file times";
  RaiiValue<int> root = OpenRoot(kText, "utimes");
  RaiiValue<int> object = OpenBeneath(root.Get(), Relative(path), O_PATH, 0, kText, "utimes");
  const timespec times[2] = {{static_cast<time_t>(atime.value), 0}, {static_cast<time_t>(mtime.value), 0}};
  if (utimensat(AT_FDCWD, DescriptorPath(object.Get()).c_str(), times, 0) != 0) {
    OST_THROW(Errno(kText, "utimes"));
  }
  OST_LOG(kLogHostFiles, "<<");
}
OST_TRAIL

void ConfinedFilesystem::Rename(const Path& oldPath, const Path& newPath, uint32_t flags) try {
  OST_LOG(kLogHostFiles, "oldPaath={} newPath={}", oldPath, newPath);
  static constexpr const char* kText = "Could not rename file";
  const std::string oldHost = HostPath(Relative(oldPath));
  const std::string newHost = HostPath(Relative(newPath));
  RaiiValue<int> root = OpenRoot(kText, "rename");
  const Parent from = OpenParent(root.Get(), oldPath, kText, "rename");
  const Parent to = OpenParent(root.Get(), newPath, kText, "rename");
  const bool noReplace = flags & kRenameNoReplace;
  bool placeholder = false;
  int result;
  if (noReplace) {
    struct stat st {};
    if (fstatat(from.fd.Get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      OST_THROW(Errno("Could not get file stat", "stat").Add("path", oldHost));
    }
    if (S_ISDIR(st.st_mode)) {
      result = renameat2(from.fd.Get(), from.name.c_str(), to.fd.Get(), to.name.c_str(), RENAME_NOREPLACE);
      // File systems without the no-replace rename refuse the flag itself.
      if (result != 0 && errno == EINVAL) {
        result = renameat(from.fd.Get(), from.name.c_str(), to.fd.Get(), to.name.c_str());
      }
    } else {
      // Claim the target first: an existing one (also a link) makes this fail.
      const int oflags = O_CREAT | O_EXCL | O_WRONLY;
      const int claim = openat(to.fd.Get(), to.name.c_str(), oflags | O_CLOEXEC, 0444);
      if (claim < 0) {
        OST_THROW(Errno("Could not open file", "open").Add("path", newHost).Add("flags", std::to_string(oflags)));
      }
      OwnedFileId(claim).Release();
      placeholder = true;
      result = renameat(from.fd.Get(), from.name.c_str(), to.fd.Get(), to.name.c_str());
    }
  } else {
    result = renameat(from.fd.Get(), from.name.c_str(), to.fd.Get(), to.name.c_str());
  }
  if (result != 0) {
    const int failure = errno;
    // Leave no empty file behind where the caller asked for a move.
    if (placeholder) unlinkat(to.fd.Get(), to.name.c_str(), 0);
    OST_THROW(Errno(kText, "rename", failure).Add("oldPath", oldHost).Add("newPath", newHost));
  }
  OST_LOG(kLogHostFiles, "<<");
}
OST_TRAIL

void ConfinedFilesystem::Delete(const Path& path) try {
  OST_LOG(kLogHostFiles, "path={}", path);
  static constexpr const char* kText = "Could not delete file";
  RaiiValue<int> root = OpenRoot(kText, "unlink");
  const Parent parent = OpenParent(root.Get(), path, kText, "unlink");
  if (unlinkat(parent.fd.Get(), parent.name.c_str(), 0) != 0) {
    OST_THROW(Errno(kText, "unlink").Add("path", HostPath(Relative(path))));
  }
  OST_LOG(kLogHostFiles, "<<");
}
OST_TRAIL

void ConfinedFilesystem::SetFlags(const Path& path, uint32_t flags) try {
  OST_LOG(kLogHostFiles, "path={} flags={}", path, Stat::FlagsText(flags));
  const std::string host = HostPath(Relative(path));
  RaiiValue<int> root = OpenRoot("Could not get file stat", "stat");
  RaiiValue<int> object = OpenBeneath(root.Get(), Relative(path), O_PATH, 0, "Could not get file stat", "stat");
  struct stat st {};
  if (fstat(object.Get(), &st) != 0) OST_THROW(Errno("Could not get file stat", "fstat").Add("path", host));
  if (chmod(DescriptorPath(object.Get()).c_str(), ChangedModeBits(st, flags)) != 0) {
    OST_THROW(Errno("Could not change file mode", "chmod").Add("path", host));
  }
  OST_LOG(kLogHostFiles, "<<");
}
OST_TRAIL

}  // namespace OST
