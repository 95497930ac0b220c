#include "config/config_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "fs/fs_native.h"

namespace OST {
namespace {

constexpr int64_t kReadChunk = 65536;
constexpr int kMaxLinkHops = 40;
constexpr char kTemporarySuffix[] = ".tmp";

// The whole content of a file, refusing more than `maxSize` bytes (when
// `maxSize` is not negative) without reading further.
std::string ReadWhole(File& file, const Path& path, int64_t maxSize) try {
  std::string text;
  for (;;) {
    const size_t used = text.size();
    text.resize(used + kReadChunk);
    const int64_t got = file.ReadAny(text.data() + used, kReadChunk);
    text.resize(used + static_cast<size_t>(got));
    if (got == 0) return text;
    if (maxSize >= 0 && static_cast<int64_t>(text.size()) > maxSize) {
      OST_THROW(Error(E_FBIG, "File is too big").Add("path", path.ToString()));
    }
  }
}
OST_TRAIL

// The directory part of a host path ("." for a bare name, "/" at the top).
std::string DirectoryOf(const std::string& host) {
  const size_t slash = host.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host.substr(0, slash);
}

std::string NameOf(const std::string& host) {
  const size_t slash = host.rfind('/');
  return slash == std::string::npos ? host : host.substr(slash + 1);
}

// The file a configuration path stands for: the path itself, or where its
// chain of symbolic links ends (that place need not exist yet), so that a
// configuration kept behind a link is replaced where it lives and the link
// stays a link.
std::string WrittenFile(const std::string& host) try {
  std::string current = host;
  for (int hops = 0; hops < kMaxLinkHops; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) OST_THROW(Errno("Could not read link", "readlink").Add("path", current));
    target.resize(static_cast<size_t>(n));
    current = target.starts_with('/') ? target : DirectoryOf(current) + "/" + target;
  }
  OST_THROW(Errno("Could not read link", "readlink", ELOOP).Add("path", host));
}
OST_TRAIL

// The permission bits of an existing file, or nothing when there is none.
std::optional<mode_t> ExistingPermissions(const std::string& host) try {
  struct stat info {};
  if (::stat(host.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    OST_THROW(Errno("Could not get file stat", "stat").Add("path", host));
  }
  return info.st_mode & 07777;
}
OST_TRAIL

// The prefix of every temporary name of the file `name`:
// "." + name + "." + process + "." + n + ".tmp".
std::string TemporaryPrefix(const std::string& name) {
  return "." + name + ".";
}

// A fresh hidden name beside `host`.
std::string TemporaryPath(const std::string& host) {
  static std::atomic<uint64_t> counter{0};
  return DirectoryOf(host) + "/" + TemporaryPrefix(NameOf(host)) + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1)) + kTemporarySuffix;
}

// The process number in a temporary name of `name`, or 0 when `entry` is
// not one.
pid_t TemporaryOwner(const std::string& entry, const std::string& name) {
  const std::string prefix = TemporaryPrefix(name);
  if (!entry.starts_with(prefix) || !entry.ends_with(kTemporarySuffix)) return 0;
  const std::string middle = entry.substr(prefix.size(), entry.size() - prefix.size() - (sizeof kTemporarySuffix - 1));
  const size_t dot = middle.find('.');
  if (dot == 0 || dot == std::string::npos || dot + 1 == middle.size()) return 0;
  const std::string pid = middle.substr(0, dot);
  const std::string n = middle.substr(dot + 1);
  const auto digits = [](const std::string& t) { return t.find_first_not_of("0123456789") == std::string::npos; };
  if (!digits(pid) || !digits(n) || pid.size() > 9) return 0;
  return static_cast<pid_t>(std::stol(pid));
}

// Removes the temporary files of `host` that a process left behind when it
// died while writing; those of live processes (this one's included) stay.
// Nothing here fails the caller: a directory that cannot be listed is left
// for the read or write that follows to report.
void RemoveLeftovers(const std::string& host) {
  const std::string directory = DirectoryOf(host);
  const std::string name = NameOf(host);
  RaiiValue<DIR*> dir = OwnedDirPointer(::opendir(directory.c_str()));
  if (!dir.Valid()) return;
  while (const dirent* item = ::readdir(dir.Get())) {
    const pid_t owner = TemporaryOwner(item->d_name, name);
    if (owner <= 0 || owner == ::getpid()) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // still running (or not ours to ask)
    const std::string leftover = directory + "/" + item->d_name;
    if (::unlinkat(dirfd(dir.Get()), item->d_name, 0) == 0) {
      OST_LOG(kLogVerbose1, "Removed leftover temporary file {}", leftover);
    } else {
      const Error e = Errno("Could not delete file", "unlink").Add("path", leftover);
      OST_LOG(kLogDroppedErrors, "Error: {}", e.FullText(','));
    }
  }
}

}  // namespace

ConfigFile::ConfigFile(const Path& path, bool load, int64_t maxSize) try : path_(path) {
  RemoveLeftovers(WrittenFile(path_.ToUnix8()));
  if (!load) return;
  NativeFilesystem fs;
  const Stat stat = fs.GetStat(path_);
  std::unique_ptr<File> file = fs.Open(path_, File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0);
  text_ = ReadWhole(*file, path_, maxSize);
  version_ = stat.mtime;
}
OST_TRAIL

ConfigFile::ConfigFile(ConfigFile&& other) noexcept : path_(other.path_) {
  std::lock_guard<std::mutex> lock(other.mutex_);
  version_ = other.version_;
  text_ = std::move(other.text_);
}

ModifyTime ConfigFile::Version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

std::string ConfigFile::Text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

bool ConfigFile::AcceptNewConfig(const std::string& text, ModifyTime version) try {
  std::lock_guard<std::mutex> lock(mutex_);
  if (text.empty()) {
    OST_LOG(kLogVerbose1, "Ignored empty configuration");
    return false;
  }
  if (text == text_ && version == version_) {
    OST_LOG(kLogVerbose1, "Configuration is up-to-date");
    return false;
  }
  if (version_ < version) {
    Replace(text, version);
    text_ = text;
    version_ = version;
    OST_LOG(kLogVerbose1, "Accepted configuration update");
    return true;
  }
  OST_LOG(kLogVerbose1, "Ignored outdated configuration");
  return false;
}
OST_TRAIL

void ConfigFile::Replace(const std::string& text, ModifyTime version) try {
  const std::string target = WrittenFile(path_.ToUnix8());
  const std::optional<mode_t> permissions = ExistingPermissions(target);
  const std::string temporary = TemporaryPath(target);
  const mode_t created = NativePermissions(FLAG_WRITE) & 07777;
  const int fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, created);
  if (fd < 0) OST_THROW(Errno("Could not open file", "open").Add("path", temporary));
  std::optional<NativeFile> file(std::in_place, OwnedFileId(fd));
  try {
    // The permissions are set before any text is written, so a secret never
    // sits in a file more open than the one it replaces.
    if (permissions && ::fchmod(fd, *permissions) != 0) {
      OST_THROW(Errno("Could not change file mode", "chmod").Add("path", temporary));
    }
    file->Write(text.data(), static_cast<int64_t>(text.size()));
    file->SetTimes(AccessTime(0), version);
    // On the device before the rename, and the rename itself after it: a
    // power loss leaves the old text or the new one, never an empty file.
    file->Sync();
    file.reset();
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      OST_THROW(Errno("Could not rename file", "rename").Add("oldPath", temporary).Add("newPath", target));
    }
  } catch (const Error&) {
    file.reset();
    if (::unlink(temporary.c_str()) != 0) {
      const Error e = Errno("Could not delete file", "unlink").Add("path", temporary);
      OST_LOG(kLogDroppedErrors, "Error: {}", e.FullText(','));
    }
    throw;
  }
  SyncHostDirectory(DirectoryOf(target));
}
OST_TRAIL

LocalConfig::LocalConfig(const Path& path, int64_t maxSize) try : path_(path), file_(path, true, maxSize) {
  Load();
}
OST_TRAIL

void LocalConfig::Load() try {
  std::unique_ptr<Config> parsed;
  try {
    parsed = ParseConfig(file_.Text());
  } catch (Error& e) {
    e.Add("path", path_.ToString());
    throw;
  }
  config_ = std::move(parsed);
}
OST_TRAIL

void LoadNetworkConfig(const Path& dir, uint64_t rootNodeId, std::map<uint64_t, ConfigFile>& files) try {
  struct Loaded {
    std::string file;  // the entry name
    std::unique_ptr<LocalConfig> config;
  };
  NativeFilesystem fs;
  std::map<uint64_t, Loaded> loaded;
  for (const Entry& entry : fs.ReadDir(dir)) {
    const std::string name = entry.name.ToString();
    if ((entry.stat.flags & FLAG_DIR) || name.empty() || name[0] == '.') continue;
    if (entry.stat.size > kMaxNetworkConfigSize) OST_THROW(Error(E_FBIG, "File is too big").Add("file", name));
    // The limit holds while reading too, for a file that grew meanwhile.
    auto config = std::make_unique<LocalConfig>(dir.Join(entry.name), kMaxNetworkConfigSize);
    const uint64_t id = config->Current().id;
    if (loaded.count(id) != 0) {
      OST_THROW(Error(E_EXIST, "Duplicate configuration").Add("id", HexToString(id, false)).Add("file", name));
    }
    loaded.emplace(id, Loaded{name, std::move(config)});
  }

  for (const auto& [id, node] : loaded) {
    for (const PeerCfg& peer : node.config->Current().peers) {
      const std::string peerId = HexToString(peer.id, false);
      const auto other = loaded.find(peer.id);
      if (other == loaded.end()) {
        OST_LOG(kLogVerbose1, "{}: external link to node {}:{}", node.file, peer.name, peerId);
        continue;
      }
      const PeerCfg* back = other->second.config->Current().FindPeerCfgById(id);
      if (back == nullptr) {
        OST_LOG(kLogVerbose1, "{}: dead link to node {}:{}", node.file, peer.name, peerId);
        continue;
      }
      if (peer.secret != back->secret) {
        OST_LOG(kLogVerbose1, "{}: secret mismatch with node {}:{}", node.file, peer.name, peerId);
      }
      if (peer.addrs.empty() && back->addrs.empty()) {
        OST_LOG(kLogVerbose1, "{}: no link to node {}:{}", node.file, peer.name, peerId);
      }
    }
  }

  for (auto& [id, node] : loaded) {
    if (id != rootNodeId) files.try_emplace(id, std::move(node.config->StoredFile()));
  }
}
OST_TRAIL

}  // namespace OST
