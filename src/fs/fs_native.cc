/*
 * Maps between the host's open flags, seek origins and mode bits and the program's File::Mode,
 * File::Access, File::Origin and Stat flags, and does the host work behind NativeFile and
 * NativeFilesystem. Each operation turns its Path into host text with Path::ToUnix8 and turns a
 * failed call into an Error through Errno, adding the host path as a detail. An open first goes
 * through OpenHostFile without blocking, wraps the descriptor in an owning RaiiValue, and only
 * then lets FinishHostOpen refuse a FIFO and restore blocking mode. ReadDir stats every name with
 * links followed, skips the unusable ones and builds entries through HostEntry and
 * ComposeHostName.
 */
#include "fs/fs_native.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "core/no_destructor.h"
#include "core/text.h"

namespace OST {
namespace {

// Log category for every NativeFilesystem entry and "<<" exit message.
constexpr int kLogNative = 127;

// Formats error details such as oflags and mode in decimal.
std::string Decimal(int64_t value) {
  return std::to_string(value);
}

// Uses stat, which follows links, so a link to a FIFO also counts as a FIFO; a failed stat gives
// false.
bool IsFifo(const std::string& host) {
  struct stat st {};
  return stat(host.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Opens the host file. Opening a FIFO for reading would wait for a writer,
// so the open never blocks: the type is checked on the descriptor and
// blocking mode is restored afterwards.
RaiiValue<int> OpenHostFile(const Path& path, File::Mode mode, File::Access access, uint32_t flags) try {
  // For example MODE_CREATE_ALWAYS with ACCESS_WO gives O_CREAT|O_TRUNC|O_WRONLY.
  const int oflags = NativeMode(mode) | NativeAccess(access);
  const std::string host = path.ToUnix8();
  // The mask drops the type bits that NativePermissions adds: FLAG_WRITE gives S_IFREG|0644, and
  // 0644 reaches open. The umask still applies to it.
  const mode_t permissions = NativePermissions(flags) & 07777;
  const int fd = open(host.c_str(), oflags | O_NONBLOCK | O_CLOEXEC, permissions);
  if (fd < 0) {
    // Kept before IsFifo, because its stat call can overwrite errno.
    const int failure = errno;
    // A non-blocking open of a FIFO for writing fails with ENXIO while no
    // reader has it open.
    if (failure == ENXIO && IsFifo(host)) ThrowFifoBlacklisted(host);
    OST_THROW(Errno("Could not open file", "open", failure).Add("path", host).Add("flags", Decimal(oflags)));
  }
  // Ownership is taken before FinishHostOpen runs, so a throw there (a FIFO, a failed fcntl) still
  // closes the descriptor.
  RaiiValue<int> owned = OwnedFileId(fd);
  FinishHostOpen(fd, host);
  return owned;
}
OST_TRAIL

}  // namespace

// Throws only when close fails; the descriptor is gone either way.
void ReleaseFileId(int fd) try {
  if (close(fd) != 0) OST_THROW(Errno("Failed to close file descriptor", "close"));
}
OST_TRAIL

void ReleaseDirPointer(DIR* dir) try {
  if (closedir(dir) != 0) OST_THROW(Errno("Could not close directory descriptor", "closedir"));
}
OST_TRAIL

RaiiValue<int> OwnedFileId(int fd) {
  // -1 marks an empty holder, so a failed open that returns -1 owns nothing.
  return RaiiValue<int>(fd, -1, ReleaseFileId);
}

// A null stream from a failed opendir owns nothing; callers test Valid() before use.
RaiiValue<DIR*> OwnedDirPointer(DIR* dir) {
  return RaiiValue<DIR*>(dir, nullptr, ReleaseDirPointer);
}

// Only the access bits are masked off. For example O_WRONLY|O_CREAT|O_TRUNC becomes
// O_CREAT|O_TRUNC, which is MODE_CREATE_ALWAYS. An extra bit such as O_APPEND matches no case and
// throws.
File::Mode OstrelMode(int oflags) try {
  switch (oflags & ~O_ACCMODE) {
    case 0:
      return File::MODE_OPEN_EXISTING;
    case O_TRUNC:
      return File::MODE_TRUNCATE_EXISTING;
    case O_CREAT:
      return File::MODE_OPEN_ALWAYS;
    case O_CREAT | O_TRUNC:
      return File::MODE_CREATE_ALWAYS;
    case O_CREAT | O_EXCL:
      return File::MODE_CREATE_NEW;
  }
  // Reached only when no case returned, which includes flag sets outside the five exact
  // combinations.
  OST_THROW(Error(E_INVAL, "Unknown file mode").Add("oflags", Decimal(oflags)));
}
OST_TRAIL

int NativeMode(File::Mode mode) try {
  switch (mode) {
    case File::MODE_OPEN_EXISTING:
      return 0;
    case File::MODE_TRUNCATE_EXISTING:
      return O_TRUNC;
    case File::MODE_OPEN_ALWAYS:
      return O_CREAT;
    case File::MODE_CREATE_ALWAYS:
      return O_CREAT | O_TRUNC;
    case File::MODE_CREATE_NEW:
      return O_CREAT | O_EXCL;
  }
  // Reached only for a value cast into the enumeration from outside its named members.
  OST_THROW(Error(E_INVAL, "Unexpected file mode").Add("mode", Decimal(mode)));
}
OST_TRAIL

File::Access OstrelAccess(int oflags) try {
  // O_RDONLY is 0, so a value with no access bits reads as ACCESS_RO.
  switch (oflags & O_ACCMODE) {
    case O_RDONLY:
      return File::ACCESS_RO;
    case O_WRONLY:
      return File::ACCESS_WO;
    case O_RDWR:
      return File::ACCESS_RW;
  }
  OST_THROW(Error(E_INVAL, "Unsupported file access").Add("oflags", Decimal(oflags)));
}
OST_TRAIL

int NativeAccess(File::Access access) try {
  switch (access) {
    case File::ACCESS_RO:
      return O_RDONLY;
    case File::ACCESS_WO:
      return O_WRONLY;
    case File::ACCESS_RW:
      return O_RDWR;
  }
  OST_THROW(Error(E_INVAL, "Unexpected file access").Add("access", Decimal(access)));
}
OST_TRAIL

File::Origin OstrelOrigin(int whence) try {
  switch (whence) {
    case SEEK_SET:
      return File::ORIGIN_SET;
    case SEEK_CUR:
      return File::ORIGIN_CUR;
    case SEEK_END:
      return File::ORIGIN_END;
  }
  OST_THROW(Error(E_INVAL, "Unknown seek whence").Add("whence", Decimal(whence)));
}
OST_TRAIL

int NativeOrigin(File::Origin origin) try {
  switch (origin) {
    case File::ORIGIN_SET:
      return SEEK_SET;
    case File::ORIGIN_CUR:
      return SEEK_CUR;
    case File::ORIGIN_END:
      return SEEK_END;
  }
  OST_THROW(Error(E_INVAL, "Unexpected seek origin").Add("origin", Decimal(origin)));
}
OST_TRAIL

uint32_t OstrelFlags(unsigned mode) {
  // A directory reports FLAG_DIR alone, whatever its write and execute bits.
  if (S_ISDIR(mode)) return FLAG_DIR;
  uint32_t flags = 0;
  if (mode & S_IWUSR) flags |= FLAG_WRITE;
  // Any one execute bit is enough: 0744, 0654 and 0645 all give FLAG_EXE, while 0640 gives
  // FLAG_WRITE alone.
  if (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) flags |= FLAG_EXE;
  return flags;
}

unsigned NativePermissions(uint32_t flags) {
  if (flags & FLAG_DIR) return S_IFDIR | 0755;
  unsigned mode = S_IFREG | 0444;
  if (flags & FLAG_WRITE) mode |= 0200;
  if (flags & FLAG_EXE) mode |= 0111;
  return mode;
}

std::string HostEntryPath(const std::string& directory, const std::string& name) {
  // Only the one-character root "/" already ends in a separator: "/" and "a" give "/a", while
  // "/srv" and "a" give "/srv/a".
  return directory.size() == 1 ? directory + name : directory + "/" + name;
}

Stat StatFromHost(const struct stat& st) {
  return Stat(OstrelFlags(st.st_mode), st.st_size, AccessTime(st.st_atime), ModifyTime(st.st_mtime),
              ChangeTime(st.st_ctime));
}

std::optional<Entry> HostEntry(const std::string& name, const struct stat& st) {
  // FIFOs are hidden from listings here, just as Open refuses them.
  if (S_ISFIFO(st.st_mode)) return std::nullopt;
  try {
    // A name must stay one component as it is; the path rules would
    // otherwise split it at '\' or shorten a drive-like "C:".
    const std::u32string text = string8to32(ComposeHostName(name));
    Path entryName(text);
    if (entryName.Levels() != 1 || entryName.ToString32() != text) return std::nullopt;
    // The status comes from the target when the name is a link, so a link to a directory is listed
    // as a directory.
    return Entry(std::move(entryName), StatFromHost(st));
  } catch (const Error&) {
    // Not valid UTF-8 or not a valid name: such files are not shown.
    return std::nullopt;
  }
}

mode_t ChangedModeBits(const struct stat& st, uint32_t flags) {
  // Keeps setuid, setgid, sticky and permission bits, and drops the file-type bits.
  mode_t bits = st.st_mode & 07777;
  if (S_ISDIR(st.st_mode) || (flags & FLAG_EXE)) {
    // For example a 0644 file with FLAG_EXE|FLAG_WRITE becomes 0755, and the same file with no
    // flags becomes 0444.
    bits |= 0111;
  } else {
    bits &= ~static_cast<mode_t>(0111);
  }
  if (flags & FLAG_WRITE) {
    bits |= 0200;
  } else {
    // Clears group and other write as well, so 0664 without FLAG_WRITE becomes 0444.
    bits &= ~static_cast<mode_t>(0222);
  }
  return bits;
}

void ThrowFifoBlacklisted(const std::string& host) {
  OST_THROW(Error(E_ACCES, "FIFO is blacklisted").Add("path", host));
}

void FinishHostOpen(int fd, const std::string& host) try {
  struct stat st {};
  // fstat checks the descriptor itself, so the type cannot change between the check and the use.
  if (fstat(fd, &st) != 0) OST_THROW(Errno("Could not get file stat", "fstat").Add("path", host));
  if (S_ISFIFO(st.st_mode)) ThrowFifoBlacklisted(host);
  const int status = fcntl(fd, F_GETFL);
  if (status < 0) OST_THROW(Errno("Could not get file status", "fcntl").Add("path", host));
  // All other status flags are kept, and only O_NONBLOCK is removed so that later reads and writes
  // block as usual.
  if (fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    OST_THROW(Errno("Could not set file status", "fcntl").Add("path", host));
  }
}
OST_TRAIL

void SyncHostDirectory(const std::string& host) try {
  // The directory is opened only to get a descriptor to fsync, so read-only access is enough.
  const int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) OST_THROW(Errno("Could not open directory", "open").Add("path", host));
  RaiiValue<int> owned = OwnedFileId(fd);
  if (fsync(fd) != 0) OST_THROW(Errno("Could not flush directory", "fsync").Add("path", host));
  // Releasing here closes the descriptor inside this call, so a close failure surfaces as this
  // call's error.
  owned.Release();
}
OST_TRAIL

NameConverter::NameConverter(const char* toCode, const char* fromCode)
    : descriptor_(iconv_open(toCode, fromCode)), available_(descriptor_ != reinterpret_cast<iconv_t>(-1)) {}

// When iconv_open failed the descriptor is the -1 marker and must not be closed.
NameConverter::~NameConverter() {
  if (available_) iconv_close(descriptor_);
}

std::string NameConverter::Convert(const std::string& name) {
  // An empty name and a missing converter both return the input unchanged with no locking.
  if (!available_ || name.empty()) return name;
  // The output buffer has only the input's length. A conversion that needs more stops with bytes
  // left over, and the name is then returned as it came.
  std::string out(name.size(), '\0');
  char* in = const_cast<char*>(name.data());
  size_t inLeft = name.size();
  char* to = out.data();
  size_t outLeft = out.size();
  // The lock is taken only now because the buffers above are local to this call; the descriptor's
  // shift state is the shared part.
  std::lock_guard<std::mutex> lock(mutex_);
  iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  // A conversion error and a partial conversion both give back the original name.
  if (iconv(descriptor_, &in, &inLeft, &to, &outLeft) == static_cast<size_t>(-1) || inLeft != 0) return name;
  // Trims the buffer to the bytes iconv actually wrote.
  out.resize(out.size() - outLeft);
  return out;
}

std::string ComposeHostName(const std::string& name) {
#ifdef __APPLE__
  // Never destroyed: listings may run on detached threads until the end.
  static NoDestructor<NameConverter> converter("UTF-8", "UTF-8-MAC");
  // The converter is built on first call; static local initialisation makes that once only across
  // threads.
  return converter->Convert(name);
#else
  // Linux names pass byte for byte, so the listed name opens the same file.
  return name;
#endif
}

NativeFile::NativeFile(const Path& path, Mode mode, Access access, uint32_t flags) try
    : fd_(OpenHostFile(path, mode, access, flags)) {}
OST_TRAIL

NativeFile::NativeFile(RaiiValue<int> fd) : fd_(std::move(fd)) {}

NativeFile::NativeFile(NativeFile&& other) noexcept : fd_(std::move(other.fd_)) {}

int64_t NativeFile::Seek(int64_t offset, Origin origin) try {
  // The same lock is taken again, by the same thread, when ReadAt and WritevAt call Seek.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int whence = NativeOrigin(origin);
  const off_t position = lseek(fd_.Get(), offset, whence);
  if (position < 0) OST_THROW(Errno("Could not seek file", "lseek"));
  return position;
}
OST_TRAIL

int64_t NativeFile::ReadAt(int64_t offset, Origin origin, void* buffer, int64_t size) try {
  if (size < 0) OST_THROW(Error(E_INVAL, "Invalid read size").Add("size", Decimal(size)));
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Offset 0 from ORIGIN_CUR reads at the descriptor's own position without an lseek call.
  if (offset != 0 || origin != ORIGIN_CUR) Seek(offset, origin);
  ssize_t count;
  do {
    // Retries only on EINTR; a short count is returned as it is, not completed.
    count = read(fd_.Get(), buffer, static_cast<size_t>(size));
  } while (count < 0 && errno == EINTR);
  if (count < 0) OST_THROW(Errno("Could not read file", "read"));
  return count;
}
OST_TRAIL

void NativeFile::WritevAt(int64_t offset, Origin origin, const Iovec* iov, int count) try {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Unlike ReadAt, this seeks even for offset 0 from ORIGIN_CUR.
  Seek(offset, origin);
  for (int i = 0; i < count; ++i) {
    const char* data = static_cast<const char*>(iov[i].data);
    int64_t left = iov[i].length;
    while (left > 0) {
      // A short write moves data forward and loops until the element is finished. For example 10
      // bytes written of 16 leave 6 to write from data+10.
      const ssize_t written = write(fd_.Get(), data, static_cast<size_t>(left));
      if (written < 0) {
        if (errno == EINTR) continue;
        OST_THROW(Errno("Could not write file", "write"));
      }
      data += written;
      left -= written;
    }
  }
}
OST_TRAIL

void NativeFile::SetTimes(AccessTime atime, ModifyTime mtime) try {
  // The sub-second parts are zero, so fractions of the given times are lost.
  const timeval times[2] = {{static_cast<time_t>(atime.value), 0}, {static_cast<time_t>(mtime.value), 0}};
  if (futimes(fd_.Get(), times) != 0) OST_THROW(Errno("Could not set file times", "futimes"));
}
OST_TRAIL

void NativeFile::Trunc(int64_t size) try {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (ftruncate(fd_.Get(), size) != 0) OST_THROW(Errno("Could not truncate file", "truncate"));
}
OST_TRAIL

void NativeFile::WillRead(int64_t offset, int64_t size) {
  // An empty or negative range sends no advice at all.
  if (offset < 0 || size <= 0) return;
#ifdef POSIX_FADV_WILLNEED
  // The advice is only a hint: its result changes nothing for the caller.
  (void)posix_fadvise(fd_.Get(), static_cast<off_t>(offset), static_cast<off_t>(size), POSIX_FADV_WILLNEED);
#endif
}

void NativeFile::Sync() try {
  if (fsync(fd_.Get()) != 0) OST_THROW(Errno("Could not flush file", "fsync"));
}
OST_TRAIL

Stat NativeFilesystem::GetStat(const Path& path) try {
  OST_LOG(kLogNative, "path={}", path);
  const std::string host = path.ToUnix8();
  struct stat st {};
  // stat follows links, so the result is the target's status.
  if (stat(host.c_str(), &st) != 0) OST_THROW(Errno("Could not get file stat", "stat").Add("path", host));
  OST_LOG(kLogNative, "<<");
  return StatFromHost(st);
}
OST_TRAIL

std::vector<Entry> NativeFilesystem::ReadDir(const Path& path) try {
  OST_LOG(kLogNative, "path={}", path);
  const std::string host = path.ToUnix8();
  // The stream is wrapped first, so every throw below closes it.
  RaiiValue<DIR*> dir = OwnedDirPointer(opendir(host.c_str()));
  if (!dir.Valid()) OST_THROW(Errno("Could not open directory", "opendir").Add("path", host));
  std::vector<Entry> entries;
  for (;;) {
    // readdir returns null both at the end and on error, and only a reset errno tells the two
    // apart afterwards.
    errno = 0;
    const dirent* item = readdir(dir.Get());
    if (item == nullptr) break;
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = HostEntryPath(host, name);
    struct stat st {};
    // stat follows links, so a link's target decides its type and whether it is listed.
    if (stat(full.c_str(), &st) != 0) {
      const int failure = errno;
      // Vanished meanwhile, or a symbolic link that leads nowhere (dangling
      // or looping): not an entry anyone can use.
      if (failure == ENOENT || failure == ELOOP) continue;
      OST_THROW(Errno("Could not get file stat", "stat", failure).Add("path", full));
    }
    std::optional<Entry> entry = HostEntry(name, st);
    if (entry) entries.push_back(std::move(*entry));
  }
  if (errno != 0) OST_THROW(Errno("Could not read directory", "readdir").Add("path", path.ToString()));
  // Closing here, after the loop, lets a close failure throw from ReadDir and not go unseen in a
  // destructor.
  dir.Release();
  OST_LOG(kLogNative, "<<");
  return entries;
}
OST_TRAIL

void NativeFilesystem::MakeDir(const Path& path) try {
  OST_LOG(kLogNative, "path={}", path);
  const std::string host = path.ToUnix8();
  // The umask, not this mode, decides the permissions that are actually set.
  if (mkdir(host.c_str(), 0777) != 0) OST_THROW(Errno("Could not create directory", "mkdir").Add("path", host));
  OST_LOG(kLogNative, "<<");
}
OST_TRAIL

void NativeFilesystem::RemoveDir(const Path& path) try {
  OST_LOG(kLogNative, "path={}", path);
  const std::string host = path.ToUnix8();
  if (rmdir(host.c_str()) != 0) OST_THROW(Errno("Could not delete directory", "rmdir").Add("path", host));
  OST_LOG(kLogNative, "<<");
}
OST_TRAIL

std::unique_ptr<File> NativeFilesystem::Open(const Path& path, File::Mode mode, File::Access access,
                                             uint32_t flags) try {
  OST_LOG(kLogNative, "path={} mode={} access={}", path, File::ModeText(mode), File::AccessText(access));
  // The NativeFile constructor performs the open, so every open error comes from there.
  return std::make_unique<NativeFile>(path, mode, access, flags);
}
OST_TRAIL

void NativeFilesystem::SetTimes(const Path& path, AccessTime atime, ModifyTime mtime) try {
  OST_LOG(kLogNative, "path={} atime={} mtime={}", path, atime, mtime);
  const std::string host = path.ToUnix8();
  const timeval times[2] = {{static_cast<time_t>(atime.value), 0}, {static_cast<time_t>(mtime.value), 0}};
  // utimes follows links, so the target's times change.
  if (utimes(host.c_str(), times) != 0) OST_THROW(Errno("Could not set file times", "utimes"));
  OST_LOG(kLogNative, "<<");
}
OST_TRAIL

void NativeFilesystem::Rename(const Path& oldPath, const Path& newPath, uint32_t flags) try {
  OST_LOG(kLogNative, "oldPaath={} newPath={}", oldPath, newPath);
  const std::string oldHost = oldPath.ToUnix8();
  const std::string newHost = newPath.ToUnix8();
  // Without this flag every branch below uses plain rename, which replaces an existing target.
  const bool noReplace = flags & kRenameNoReplace;
  bool placeholder = false;
  int result;
  // GetStat follows links and throws when the source is missing, before any placeholder exists.
  if (noReplace && !(GetStat(oldPath).flags & FLAG_DIR)) {
    // Claim the target first: an existing one makes this open fail.
    { NativeFile claim(newPath, File::MODE_CREATE_NEW, File::ACCESS_WO, 0); }
    placeholder = true;
    // The rename replaces the empty placeholder made just above.
    result = rename(oldHost.c_str(), newHost.c_str());
  } else if (noReplace) {
    // Both paths are absolute, so AT_FDCWD leaves them as they are.
    result = renameat2(AT_FDCWD, oldHost.c_str(), AT_FDCWD, newHost.c_str(), RENAME_NOREPLACE);
    // File systems without the no-replace rename refuse the flag itself.
    if (result != 0 && errno == EINVAL) result = rename(oldHost.c_str(), newHost.c_str());
  } else {
    result = rename(oldHost.c_str(), newHost.c_str());
  }
  if (result != 0) {
    // Saved before unlink, which can change errno.
    const int failure = errno;
    // Leave no empty file behind where the caller asked for a move.
    if (placeholder) unlink(newHost.c_str());
    OST_THROW(Errno("Could not rename file", "rename", failure).Add("oldPath", oldHost).Add("newPath", newHost));
  }
  OST_LOG(kLogNative, "<<");
}
OST_TRAIL

void NativeFilesystem::Delete(const Path& path) try {
  OST_LOG(kLogNative, "path={}", path);
  const std::string host = path.ToUnix8();
  if (unlink(host.c_str()) != 0) OST_THROW(Errno("Could not delete file", "unlink").Add("path", host));
  OST_LOG(kLogNative, "<<");
}
OST_TRAIL

void NativeFilesystem::SetFlags(const Path& path, uint32_t flags) try {
  OST_LOG(kLogNative, "path={} flags={}", path, Stat::FlagsText(flags));
  const std::string host = path.ToUnix8();
  struct stat st {};
  // stat follows links, so the target's mode is read and then changed by chmod.
  if (stat(host.c_str(), &st) != 0) OST_THROW(Errno("Could not get file stat", "stat").Add("path", host));
  // For example 0755 with FLAG_WRITE alone gives 0644, and 0444 with FLAG_EXE alone gives 0555.
  const mode_t bits = ChangedModeBits(st, flags);
  if (chmod(host.c_str(), bits) != 0) OST_THROW(Errno("Could not change file mode", "chmod").Add("path", host));
  OST_LOG(kLogNative, "<<");
}
OST_TRAIL

}  // namespace OST
