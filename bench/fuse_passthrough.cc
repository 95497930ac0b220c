// The FUSE ceiling that bench/volume.sh compares the volume with: one host
// directory shown unchanged through the FUSE 2 high-level interface.
//
//   ost_fuse_passthrough SOURCE_DIR MOUNT_POINT [FUSE options...]
//
// Every operation goes to the host entry of the same relative path below
// SOURCE_DIR, through a descriptor of that directory held open for the whole
// run (the *at system calls), so nothing depends on the working directory.
// Open files and directories keep their host descriptor in the FUSE file
// handle: a read or a write is one pread or pwrite, with no path lookup.
// The program always runs in the foreground with FUSE's multithreaded loop
// and asks for big writes (-o big_writes), the configuration a fast FUSE
// filesystem would choose. It ends when the volume is unmounted (or on
// SIGTERM/SIGINT, which FUSE turns into an unmount) and exits 0; it exits 1
// when FUSE fails and 2 on wrong usage.
//
// Thread contract: the callbacks run on FUSE's threads at once; they share
// only the source directory's descriptor, which is constant after start.
#define FUSE_USE_VERSION 26

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace OST {
namespace {

// Descriptor of SOURCE_DIR; constant after start.
int sourceFd = -1;

// FUSE hands absolute paths ("/", "/a/b"); the *at calls take them relative
// to the source directory.
const char* Relative(const char* path) {
  while (*path == '/') ++path;
  return *path == '\0' ? "." : path;
}

// The FUSE answer for a host call's result: 0, or the negated errno.
int Result(int result) {
  return result < 0 ? -errno : 0;
}

int Getattr(const char* path, struct stat* st) {
  return Result(fstatat(sourceFd, Relative(path), st, AT_SYMLINK_NOFOLLOW));
}

int Fgetattr(const char*, struct stat* st, fuse_file_info* fi) {
  return Result(fstat(static_cast<int>(fi->fh), st));
}

int Access(const char* path, int mask) {
  return Result(faccessat(sourceFd, Relative(path), mask, 0));
}

int Readlink(const char* path, char* buffer, size_t size) {
  if (size == 0) return -EINVAL;
  const ssize_t n = readlinkat(sourceFd, Relative(path), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

int Opendir(const char* path, fuse_file_info* fi) {
  const int fd = openat(sourceFd, Relative(path), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    close(fd);
    return -error;
  }
  fi->fh = reinterpret_cast<uint64_t>(dir);
  return 0;
}

// Lists the whole directory in one call (FUSE's offset-less mode), giving
// each entry's inode number and type so that readers need no further stat.
int Readdir(const char*, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info* fi) {
  DIR* dir = reinterpret_cast<DIR*>(fi->fh);
  rewinddir(dir);
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (filler(buffer, entry->d_name, &st, 0) != 0) return 0;
  }
  return -errno;
}

int Releasedir(const char*, fuse_file_info* fi) {
  closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

int Mknod(const char* path, mode_t mode, dev_t device) {
  if (S_ISFIFO(mode)) return Result(mkfifoat(sourceFd, Relative(path), mode));
  return Result(mknodat(sourceFd, Relative(path), mode, device));
}

int Mkdir(const char* path, mode_t mode) {
  return Result(mkdirat(sourceFd, Relative(path), mode));
}

int Unlink(const char* path) {
  return Result(unlinkat(sourceFd, Relative(path), 0));
}

int Rmdir(const char* path) {
  return Result(unlinkat(sourceFd, Relative(path), AT_REMOVEDIR));
}

int Symlink(const char* target, const char* path) {
  return Result(symlinkat(target, sourceFd, Relative(path)));
}

int Rename(const char* from, const char* to) {
  return Result(renameat(sourceFd, Relative(from), sourceFd, Relative(to)));
}

int Link(const char* from, const char* to) {
  return Result(linkat(sourceFd, Relative(from), sourceFd, Relative(to), 0));
}

int Chmod(const char* path, mode_t mode) {
  return Result(fchmodat(sourceFd, Relative(path), mode, 0));
}

int Chown(const char* path, uid_t uid, gid_t gid) {
  return Result(fchownat(sourceFd, Relative(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int Truncate(const char* path, off_t size) {
  const int fd = openat(sourceFd, Relative(path), O_WRONLY);
  if (fd < 0) return -errno;
  const int result = Result(ftruncate(fd, size));
  close(fd);
  return result;
}

int Ftruncate(const char*, off_t size, fuse_file_info* fi) {
  return Result(ftruncate(static_cast<int>(fi->fh), size));
}

int Utimens(const char* path, const timespec times[2]) {
  return Result(utimensat(sourceFd, Relative(path), times, AT_SYMLINK_NOFOLLOW));
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = openat(sourceFd, Relative(path), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  const int fd = openat(sourceFd, Relative(path), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Statfs(const char*, struct statvfs* st) {
  return Result(fstatvfs(sourceFd, st));
}

// Called at every close(2) of a descriptor of the file: closing a duplicate
// reports the host's delayed write errors there, as a local file would.
int Flush(const char*, fuse_file_info* fi) {
  const int copy = dup(static_cast<int>(fi->fh));
  if (copy < 0) return -errno;
  return Result(close(copy));
}

int Release(const char*, fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

int Fsync(const char*, int dataOnly, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return Result(dataOnly ? fdatasync(fd) : fsync(fd));
}

fuse_operations MakeOperations() {
  fuse_operations operations{};
  operations.getattr = Getattr;
  operations.fgetattr = Fgetattr;
  operations.access = Access;
  operations.readlink = Readlink;
  operations.opendir = Opendir;
  operations.readdir = Readdir;
  operations.releasedir = Releasedir;
  operations.mknod = Mknod;
  operations.mkdir = Mkdir;
  operations.symlink = Symlink;
  operations.unlink = Unlink;
  operations.rmdir = Rmdir;
  operations.rename = Rename;
  operations.link = Link;
  operations.chmod = Chmod;
  operations.chown = Chown;
  operations.truncate = Truncate;
  operations.ftruncate = Ftruncate;
  operations.utimens = Utimens;
  operations.create = Create;
  operations.open = Open;
  operations.read = Read;
  operations.write = Write;
  operations.statfs = Statfs;
  operations.flush = Flush;
  operations.release = Release;
  operations.fsync = Fsync;
  // Calls on open files use only the handle, so FUSE need not look up paths
  // for them (nor keep paths of unlinked open files).
  operations.flag_nullpath_ok = 1;
  operations.flag_nopath = 1;
  operations.flag_utime_omit_ok = 1;
  return operations;
}

int Main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE_DIR MOUNT_POINT [FUSE options...]\n", argv[0]);
    return 2;
  }
  sourceFd = open(argv[1], O_RDONLY | O_DIRECTORY);
  if (sourceFd < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], argv[1], std::strerror(errno));
    return 1;
  }
  // Modes arrive already masked by the caller's umask.
  umask(0);
  std::vector<std::string> arguments{argv[0], argv[2], "-f", "-o", "big_writes", "-o", "fsname=passthrough"};
  for (int i = 3; i < argc; ++i) arguments.emplace_back(argv[i]);
  std::vector<char*> fuseArgv;
  for (std::string& argument : arguments) fuseArgv.push_back(argument.data());
  fuseArgv.push_back(nullptr);
  const fuse_operations operations = MakeOperations();
  const int result = fuse_main(static_cast<int>(arguments.size()), fuseArgv.data(), &operations, nullptr);
  close(sourceFd);
  return result == 0 ? 0 : 1;
}

}  // namespace
}  // namespace OST

int main(int argc, char** argv) {
  return OST::Main(argc, argv);
}
