// Connects FUSE 2.x to the bridge filesystem. Each callback turns the kernel's path (through
// KernelPath) or file handle into arguments for a BridgeFilesystem call, reached through Data().
// Each callback also lets FuseAnswer turn anything thrown into a negative errno. RunFuse builds
// argv, stores the PrivateData record in privateData and installs the stop-signal handlers before
// fuse_main_real mounts the volume. ostrel_init then publishes the running fuse object so a stop
// signal can end the loop. The remaining free functions are the small, testable pieces the
// callbacks use: stat and statfs filling, utimens time choice and the chown check.
#define FUSE_USE_VERSION 26
#include "front/ostrelfs.h"

#include <fcntl.h>
#include <fuse.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <iterator>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "front/bridge_fs.h"
#include "fs/fs_native.h"

namespace OST {

// Fallback for Data() when the FUSE context carries no private data. RunFuse sets it just before
// fuse_main_real and clears it after the loop returns.
PrivateData* privateData = nullptr;

namespace {

constexpr int kLogFuse = 105;

// Prefers the context's private_data (what fuse_main_real was given and ostrel_init handed back)
// and then the global. Throws E_FAULT when neither has a bridge. Callbacks call this inside their
// FuseAnswer lambdas, so the throw reaches FUSE as a negated errno, not as an unwinding exception.
PrivateData& Data() {
  auto* data = static_cast<PrivateData*>(fuse_get_context()->private_data);
  if (data == nullptr) data = privateData;
  if (data == nullptr || data->bridge == nullptr) OST_THROW(Error(E_FAULT, "FUSE private data is missing"));
  return *data;
}

BridgeFilesystem& Bridge() {
  return *Data().bridge;
}

Path ToPath(const char* path) {
  return KernelPath(path);
}

// ---- stopping the loop on SIGINT, SIGTERM and SIGHUP ----
//
// FUSE installs its own handlers only once the volume is mounted, so a
// signal in between would end the process with the mount left behind. Ours
// are in place before the mount: a signal before the loop runs is
// remembered and ends the loop as soon as the kernel's first request (init)
// arrives; a later one ends it at once, as FUSE's own handler would. FUSE
// leaves handlers that are not the default alone.

std::atomic<fuse*> runningFuse{nullptr};
// Records a stop signal even when no loop is running yet, so ostrel_init can act on it later. The
// StopSignals constructor clears it so a signal from an earlier run does not end a new one.
volatile sig_atomic_t stopRequested = 0;

// Calls fuse_exit only once ostrel_init has stored the fuse object. Until then, the flag alone
// carries the request.
void StopHandler(int) {
  stopRequested = 1;
  if (fuse* f = runningFuse.load()) fuse_exit(f);
}

// Installs StopHandler for the stop signals that have their default action
// (an ignored SIGHUP stays ignored) and puts the old actions back at the end.
class StopSignals {
 public:
  // Reads each signal's current action first and replaces it only when it is SIG_DFL. If either
  // sigaction call fails, installed_ stays false for that signal and the destructor leaves it
  // untouched.
  StopSignals() {
    stopRequested = 0;
    struct sigaction action {};
    action.sa_handler = StopHandler;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction old {};
      installed_[i] = sigaction(kSignals[i], nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
                      sigaction(kSignals[i], &action, &old_[i]) == 0;
    }
  }
  // runningFuse is cleared first, so a signal arriving after the loop has ended no longer reaches
  // the fuse object the loop used. Then only the actions this object replaced are restored.
  ~StopSignals() {
    runningFuse = nullptr;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      if (installed_[i]) sigaction(kSignals[i], &old_[i], nullptr);
    }
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[std::size(kSignals)] {};
  bool installed_[std::size(kSignals)] = {};
};

// ---- callbacks ----

void* ostrel_init(fuse_conn_info* conn) {
  OST_LOG(kLogFuse, "");
  // With atomic O_TRUNC the kernel passes O_TRUNC to open/create instead of sending a separate
  // truncate. That is why ostrel_create keeps O_TRUNC in its flag mask.
  conn->want |= FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_BIG_WRITES;
  fuse* f = fuse_get_context()->fuse;
  runningFuse = f;
  if (stopRequested) fuse_exit(f);  // a stop signal came before the loop ran
  // The value returned here becomes the context's private_data for every later callback, so
  // handing it back unchanged keeps Data() finding the record.
  return fuse_get_context()->private_data;
}

int ostrel_getattr(const char* path, struct stat* st) {
  OST_LOG(kLogFuse, "path={}", path);
  Stat stat;
  // stat lives outside the lambda so the success log line can read it after FuseAnswer returns.
  const int result = FuseAnswer(__func__, [&] {
    PrivateData& data = Data();
    stat = data.bridge->GetStat(ToPath(path));
    FillStat(stat, data.uid, data.gid, st);
    return 0;
  });
  if (result == 0) {
    OST_LOG(kLogFuse, "flags={},size={},atime={},mtime={}", Stat::FlagsText(stat.flags), stat.size, stat.atime,
            stat.mtime);
  }
  return result;
}

int ostrel_utimens(const char* path, const timespec tv[2]) {
  OST_LOG(kLogFuse, "path={}", path);
  return FuseAnswer(__func__, [&] {
    const Path p = ToPath(path);
    // A null tv (times not given) means both times are set to the current time.
    const timespec now{0, UTIME_NOW};
    const timespec& atime = tv ? tv[0] : now;
    const timespec& mtime = tv ? tv[1] : now;
    Stat existing;
    // The file's own times are fetched only when one of them is omitted. Otherwise existing stays
    // default-constructed and UtimensSeconds never reads it.
    if (atime.tv_nsec == UTIME_OMIT || mtime.tv_nsec == UTIME_OMIT) existing = Bridge().GetStat(p);
    // Example: tv = {{5, UTIME_OMIT}, {100, 0}} keeps the file's access time and sets the modify
    // time to 100 seconds; nanoseconds are dropped.
    const int64_t current = CurrentTime().value;
    Bridge().SetTimes(p, AccessTime(UtimensSeconds(atime, existing.atime.value, current)),
                      ModifyTime(UtimensSeconds(mtime, existing.mtime.value, current)));
    return 0;
  });
}

int ostrel_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*) {
  OST_LOG(kLogFuse, "path={}", path);
  return FuseAnswer(__func__, [&] {
    PrivateData& data = Data();
    const std::vector<Entry> entries = data.bridge->ReadDir(ToPath(path));
    // The zeroed struct serves "." and ".."; FillStat resets it completely for each real entry.
    struct stat st {};
    // The offset argument is ignored and every entry is passed with offset 0, so the whole listing
    // is delivered in one call.
    filler(buf, ".", &st, 0);
    filler(buf, "..", &st, 0);
    for (const Entry& entry : entries) {
      FillStat(entry.stat, data.uid, data.gid, &st);
      filler(buf, entry.name.ToString().c_str(), &st, 0);
    }
    return 0;
  });
}

int ostrel_mkdir(const char* path, mode_t mode) {
  OST_LOG(kLogFuse, "path={} mode={}", path, mode);
  return FuseAnswer(__func__, [&] {
    Bridge().MakeDir(ToPath(path));
    return 0;
  });
}

int ostrel_rmdir(const char* path) {
  OST_LOG(kLogFuse, "path={}", path);
  return FuseAnswer(__func__, [&] {
    Bridge().RemoveDir(ToPath(path));
    return 0;
  });
}

int ostrel_unlink(const char* path) {
  OST_LOG(kLogFuse, "path={}", path);
  return FuseAnswer(__func__, [&] {
    Bridge().Delete(ToPath(path));
    return 0;
  });
}

int ostrel_rename(const char* from, const char* to) {
  OST_LOG(kLogFuse, "from={} to={}", from, to);
  return FuseAnswer(__func__, [&] {
    Bridge().Rename(ToPath(from), ToPath(to), 0);
    return 0;
  });
}

int ostrel_create(const char* path, mode_t mode, fuse_file_info* fi) {
  OST_LOG(kLogFuse, "path={} flags={} mode={}", path, fi->flags, mode);
  const int result = FuseAnswer(__func__, [&] {
    // Only the access mode and the creation bits are passed on. Other open flags such as O_APPEND
    // or O_NONBLOCK are dropped here.
    const int oflags = fi->flags & (O_ACCMODE | O_CREAT | O_TRUNC | O_EXCL);
    fi->fh = Bridge().Open(ToPath(path), OstrelMode(oflags), OstrelAccess(oflags), OstrelFlags(mode));
    return 0;
  });
  if (result == 0) OST_LOG(kLogFuse, "path={} fh={}", path, fi->fh);
  return result;
}

int ostrel_open(const char* path, fuse_file_info* fi) {
  // open goes through the same flag mask and Bridge().Open as create, with mode 0.
  return ostrel_create(path, 0, fi);
}

int ostrel_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  OST_LOG(kLogFuse, "fh={} offset={} size={}", fi->fh, offset, size);
  return FuseAnswer(__func__, [&] {
    // fi->fh holds the handle Open stored, narrowed back to uint32_t. The returned byte count
    // becomes FUSE's answer.
    return static_cast<int>(Bridge().ReadAt(static_cast<uint32_t>(fi->fh), buf, offset, static_cast<int64_t>(size)));
  });
}

int ostrel_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  OST_LOG(kLogFuse, "fh={} offset={} size={} ", fi->fh, offset, size);
  return FuseAnswer(__func__, [&] {
    return static_cast<int>(Bridge().WriteAt(static_cast<uint32_t>(fi->fh), buf, offset, static_cast<int64_t>(size)));
  });
}

int ostrel_release(const char*, fuse_file_info* fi) {
  OST_LOG(kLogFuse, "fh={}", fi->fh);
  return FuseAnswer(__func__, [&] {
    Bridge().Close(static_cast<uint32_t>(fi->fh));
    return 0;
  });
}

int ostrel_chmod(const char* path, mode_t mode) {
  OST_LOG(kLogFuse, "path={}", path);
  return FuseAnswer(__func__, [&] {
    const Path p = ToPath(path);
    // Directories are always shown as 0755; their bits are left alone.
    if (Bridge().GetStat(p).flags & FLAG_DIR) return 0;
    Bridge().SetFlags(p, OstrelFlags(mode));
    return 0;
  });
}

int ostrel_ftruncate(const char*, off_t size, fuse_file_info* fi) {
  OST_LOG(kLogFuse, "fh={} offset={}", fi->fh, size);
  return FuseAnswer(__func__, [&] {
    Bridge().Trunc(static_cast<uint32_t>(fi->fh), size);
    return 0;
  });
}

// truncate(2) by path reaches here rather than ftruncate: the file is
// opened for writing through the bridge (so ban list, forged names and
// read-only shares apply), truncated and closed.
int ostrel_truncate(const char* path, off_t size) {
  OST_LOG(kLogFuse, "path={} offset={}", path, size);
  return FuseAnswer(__func__, [&] {
    BridgeFilesystem& bridge = Bridge();
    // MODE_OPEN_EXISTING makes a missing file fail instead of being created by the truncate.
    const uint32_t fd = bridge.Open(ToPath(path), File::MODE_OPEN_EXISTING, File::ACCESS_WO, 0);
    try {
      bridge.Trunc(fd, size);
    } catch (const Error&) {
      try {
        bridge.Close(fd);
      } catch (const Error& e) {
        OST_LOG(kLogFuse, "Error: {}", e.FullText(','));
      }
      throw;
    }
    bridge.Close(fd);
    return 0;
  });
}

int ostrel_chown(const char* path, uid_t uid, gid_t gid) {
  OST_LOG(kLogFuse, "path={}", path);
  return FuseAnswer(__func__, [&] {
    const PrivateData& data = Data();
    // Copying tools set the owner they already see; only a real change of
    // owner is refused.
    return ChownKeepsOwner(uid, gid, data.uid, data.gid) ? 0 : -EACCES;
  });
}

// Extended attribute writes and removals are accepted and discarded, answering success without
// touching the bridge.
int ostrel_setxattr(const char* path, const char*, const char*, size_t, int) {
  OST_LOG(kLogFuse, "path={}", path);
  return 0;
}

int ostrel_removexattr(const char* path, const char*) {
  OST_LOG(kLogFuse, "path={}", path);
  return 0;
}

int ostrel_statfs(const char* path, struct statvfs* sf) {
  OST_LOG(kLogFuse, "path={}", path);
  // Neither the path nor the private data is consulted; every volume reports the same figures.
  FillStatfs(sf);
  return 0;
}

fuse_operations MakeOperations() {
  fuse_operations ops{};
  ops.init = ostrel_init;
  ops.getattr = ostrel_getattr;
  ops.utimens = ostrel_utimens;
  ops.readdir = ostrel_readdir;
  ops.mkdir = ostrel_mkdir;
  ops.rmdir = ostrel_rmdir;
  ops.unlink = ostrel_unlink;
  ops.create = ostrel_create;
  ops.open = ostrel_open;
  ops.rename = ostrel_rename;
  ops.read = ostrel_read;
  ops.write = ostrel_write;
  ops.release = ostrel_release;
  ops.chmod = ostrel_chmod;
  ops.ftruncate = ostrel_ftruncate;
  ops.truncate = ostrel_truncate;
  ops.chown = ostrel_chown;
  ops.setxattr = ostrel_setxattr;
  ops.removexattr = ostrel_removexattr;
  ops.statfs = ostrel_statfs;
  // Lets FUSE pass UTIME_NOW and UTIME_OMIT through to utimens instead of resolving them itself,
  // which is why ostrel_utimens handles both.
  ops.flag_utime_omit_ok = 1;
  return ops;
}

}  // namespace

int FuseErrorAnswer(const char* function, const Error& error) {
  if (LogOn(kLogFuse)) LogDetailedLine(__FILE_NAME__, __LINE__, function, Format("Error: {}", error.FullText(',')));
  // The log text is built only when category 105 is on. The answer is the negated errno whether or
  // not it is logged.
  return -error.Errno();
}

int FuseExceptionAnswer(const char* function, const char* what) {
  if (LogOn(kLogFuse)) {
    LogDetailedLine(__FILE_NAME__, __LINE__, function, what ? Format("Exception: {}", what) : "Exception: unknown");
  }
  return -EIO;
}

const fuse_operations& OstrelOperations() {
  // A function-local static, so the table is built on the first call and every caller gets the
  // same object.
  static const fuse_operations operations = MakeOperations();
  return operations;
}

std::vector<std::string> FuseArgumentsFor(FusePlatform platform, const std::string& program,
                                          const std::string& mountPoint, bool local) try {
  // "-f" keeps FUSE in the foreground, so RunFuse returns only when the loop ends and the signal
  // handlers stay in this process.
  std::vector<std::string> arguments{program, mountPoint, "-f", "-onoatime"};
  if (platform == FUSE_PLATFORM_LINUX) {
    arguments.push_back("-ofsname=Ostrel");
    return arguments;
  }
  if (local) arguments.push_back("-olocal");
  arguments.push_back("-onoappledouble");
  arguments.push_back("-oiosize=131072");
  arguments.push_back("-ofsname=Ostrel");
  // For example, mount point "/Volumes/Share" gives "-ovolname=Share".
  arguments.push_back(Format("-ovolname={}", Path::FromUtf8(mountPoint).Last().ToString()));
  arguments.push_back("-omodules=iconv,from_code=UTF-8,to_code=UTF-8-MAC");
  return arguments;
}
OST_TRAIL

std::vector<std::string> FuseArguments(const std::string& program, const std::string& mountPoint, bool local) try {
#ifdef __APPLE__
  return FuseArgumentsFor(FUSE_PLATFORM_MACOS, program, mountPoint, local);
#else
  return FuseArgumentsFor(FUSE_PLATFORM_LINUX, program, mountPoint, local);
#endif
}
OST_TRAIL

int RunFuse(const std::vector<std::string>& arguments, PrivateData& data) {
  // The argv entries point into the strings of `arguments`, which must stay alive through
  // fuse_main_real. The trailing nullptr gives the C convention argv[argc] == NULL.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  privateData = &data;
  // Built before fuse_main_real so the handlers exist before the mount; its destructor restores
  // the old actions when RunFuse returns.
  StopSignals signals;
  const fuse_operations& operations = OstrelOperations();
  const int result =
      fuse_main_real(static_cast<int>(arguments.size()), argv.data(), &operations, sizeof operations, &data);
  privateData = nullptr;
  return result;
}

Path KernelPath(std::string_view text) try {
  const std::u32string path = string8to32(text);
  int levels = 0;
  // Using <= also visits the text after the last '/'. Empty names from a leading or doubled '/'
  // are skipped, so "/" counts zero levels and "/a//b" counts two.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(U'/', start);
    if (end == std::u32string::npos) end = path.size();
    const std::u32string_view name(path.data() + start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    ++levels;
    // The path rules take '\' as a separator: the name a\b would be a/b.
    if (name.find(U'\\') != std::u32string_view::npos) {
      OST_THROW(Error(E_INVAL, "Backslash in a file name").Add("path", std::string(text)));
    }
    // The limit is counted in code points of the UTF-32 form, not in UTF-8 bytes.
    if (name.size() > Path::kMaxComponent) {
      OST_THROW(Error(E_TOOLONG, "File name is too long").Add("path", std::string(text)));
    }
  }
  if (levels > Path::kMaxLevels) OST_THROW(Error(E_TOOLONG, "Path is too deep").Add("path", std::string(text)));
  Path result(path);
  // Anything the path rules changed (a drive-like "C:" as the first name
  // becomes "C") would name another file than the one asked for.
  if (result.ToUnix32() != path) {
    OST_THROW(Error(E_INVAL, "Unsupported character in the path").Add("path", std::string(text)));
  }
  return result;
}
OST_TRAIL

void FillStat(const Stat& stat, uid_t uid, gid_t gid, struct stat* st) {
  *st = {};
  st->st_mode = NativePermissions(stat.flags);
  st->st_nlink = 1;
  st->st_size = stat.size;
  st->st_mtime = stat.mtime.value;
  st->st_ctime = stat.atime.value;
#ifdef __linux__
  // Linux programs (ls -lu, find -atime) read the access time here.
  st->st_atime = stat.atime.value;
#endif
  st->st_uid = uid;
  st->st_gid = gid;
}

void FillStatfs(struct statvfs* sf) {
  sf->f_bsize = 4096;
  sf->f_frsize = 4096;
  sf->f_blocks = 6979280836;
  sf->f_bfree = 4563361732;
  sf->f_bavail = 4563361732;
  sf->f_files = 436205052;
  sf->f_ffree = 285210108;
  sf->f_fsid = kOstrelFsid;
  sf->f_namemax = 255;
}

int64_t UtimensSeconds(const timespec& requested, int64_t existing, int64_t now) {
  // Only tv_nsec selects the case; an ordinary time keeps its seconds and loses its nanoseconds.
  if (requested.tv_nsec == UTIME_NOW) return now;
  if (requested.tv_nsec == UTIME_OMIT) return existing;
  return requested.tv_sec;
}

bool ChownKeepsOwner(uid_t uid, gid_t gid, uid_t shownUid, gid_t shownGid) {
  // Example: with shown uid 501 and gid 20, chown(-1, 20) is true and answers 0, while chown(0,
  // 20) is false and answers -EACCES.
  return (uid == static_cast<uid_t>(-1) || uid == shownUid) && (gid == static_cast<gid_t>(-1) || gid == shownGid);
}

}  // namespace OST
