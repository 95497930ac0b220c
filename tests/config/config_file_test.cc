// The configuration store over real files: versions are real modification
// times, writes replace files whole, and the network directory load.
#include "config/config_file.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "util/catch_error.h"
#include "util/process.h"
#include "util/test_streams.h"

namespace OST {
namespace {

using testutil::HiddenFiles;

using testutil::CatchError;
using testutil::DetailPairs;

// Snapshot of a host file: exists stays false and both times stay -1 when stat fails, and mode
// keeps only the permission, setuid, setgid and sticky bits.
struct HostFile {
  bool exists = false;
  std::string text;
  int64_t atime = -1;
  int64_t mtime = -1;
  mode_t mode = 0;
};

// stat runs first, so a missing file gives the empty snapshot without being opened; the text is
// then read whole in binary mode.
HostFile ReadHost(const std::string& path) {
  HostFile file;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return file;
  file.exists = true;
  file.atime = info.st_atime;
  file.mtime = info.st_mtime;
  file.mode = info.st_mode & 07777;
  std::ifstream in(path, std::ios::binary);
  file.text.assign(std::istreambuf_iterator<char>(in), {});
  return file;
}

// Whole seconds only: both microsecond fields are 0, which matches the second-resolution checks on
// st_mtime.
void SetHostTimes(const std::string& path, int64_t atime, int64_t mtime) {
  const timeval times[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}


// The constructor enables the kLogVerbose1 entry of LogEnabled before any test body runs, and log_
// collects the lines that Messages() reads.
class ConfigStoreTest : public ::testing::Test {
 protected:
  ConfigStoreTest() { LogEnabled[kLogVerbose1] = 1; }

  std::string HostPath(const std::string& name) const { return temp_.path() + "/" + name; }
  // HostPath feeds POSIX and filesystem calls; StorePath wraps the same text as the Path the store
  // takes.
  Path StorePath(const std::string& name) const { return Path::FromUtf8(HostPath(name)); }
  // A file with the given text and modification time.
  void Write(const std::string& name, const std::string& text, int64_t mtime) {
    temp_.WriteFile(name, text);
    // Both times are set to mtime, which gives the file a known version before the store opens it.
    SetHostTimes(HostPath(name), mtime, mtime);
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const std::string& line : log_.Lines()) {
      // Short form: time stamp, thread number, message.
      const size_t first = line.find(' ');
      const size_t second = line.find(' ', first + 1);
      messages.push_back(line.substr(second + 1));
    }
    return messages;
  }

  testutil::TempDir temp_;
  testutil::CapturedLog log_;
};

TEST_F(ConfigStoreTest, FreshFileAcceptsTheFirstTextAboveVersionZero) {
  // Opened with false on a file that does not exist: version 0 and empty text, and an offer at
  // version 0 is not newer, so nothing is created.
  ConfigFile file(StorePath("peer.json"), false);
  EXPECT_EQ(file.Version(), ModifyTime(0));
  EXPECT_FALSE(ReadHost(HostPath("peer.json")).exists);
  EXPECT_FALSE(file.AcceptNewConfig("{}", ModifyTime(0)));
  EXPECT_FALSE(ReadHost(HostPath("peer.json")).exists);

  // umask has no read-only form, so the mask is read by setting one and putting the old one back;
  // with mask 022 the expected mode is 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_TRUE(file.AcceptNewConfig("{\"id\":\"2\"}", ModifyTime(1700000000)));
  const HostFile host = ReadHost(HostPath("peer.json"));
  EXPECT_EQ(host.text, "{\"id\":\"2\"}");
  EXPECT_EQ(host.mtime, 1700000000);
  EXPECT_EQ(host.atime, 0);
  EXPECT_EQ(host.mode, 0644 & ~mask);
  EXPECT_EQ(file.Text(), "{\"id\":\"2\"}");
  EXPECT_EQ(file.Version(), ModifyTime(1700000000));
  // The first offer differs from the empty text at the same version 0, and that is logged as
  // outdated rather than up-to-date.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Ignored outdated configuration", "Accepted configuration update"}));
  // Temporary files use hidden names in the same directory, so an empty list means none was left
  // behind.
  EXPECT_TRUE(HiddenFiles(temp_.path()).empty());
}

// The table fixes the rules: empty text is refused whatever its version, equal text at an equal
// version is up-to-date, any other offer needs a strictly higher version, and a higher version is
// accepted even with the same text.
TEST_F(ConfigStoreTest, AcceptNewConfigOutcomes) {
  const struct {
    std::string text;
    int64_t version;
    bool accepted;
    const char* message;
  } cases[] = {
      {"", 3000, false, "Ignored empty configuration"},
      {"stored", 2000, false, "Configuration is up-to-date"},
      {"stored", 3000, true, "Accepted configuration update"},
      {"stored", 1999, false, "Ignored outdated configuration"},
      {"other", 2000, false, "Ignored outdated configuration"},
      {"other", 1999, false, "Ignored outdated configuration"},
      {"other", 2001, true, "Accepted configuration update"},
  };
  // Each case rewrites node.json at version 2000 and opens a new store under a new capture, so
  // earlier cases cannot affect it.
  for (const auto& c : cases) {
    Write("node.json", "stored", 2000);
    testutil::CapturedLog log;
    LogEnabled[kLogVerbose1] = 1;
    ConfigFile file(StorePath("node.json"), true);
    ASSERT_EQ(file.Version(), ModifyTime(2000));
    ASSERT_EQ(file.Text(), "stored");
    EXPECT_EQ(file.AcceptNewConfig(c.text, ModifyTime(c.version)), c.accepted) << c.text << " " << c.version;
    // The capture starts before the store is opened, so a single line means opening logs nothing
    // and the offer logs exactly one message.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.HasLineEndingWith(std::string(" ") + c.message)) << log.Lines()[0];
    const HostFile host = ReadHost(HostPath("node.json"));
    // For example, the case other at 2001 is accepted, leaving other with mtime 2001; a refused
    // case leaves stored at 2000 both on disk and in memory.
    const std::string expectText = c.accepted ? c.text : "stored";
    const int64_t expectVersion = c.accepted ? c.version : 2000;
    EXPECT_EQ(host.text, expectText) << c.text << " " << c.version;
    EXPECT_EQ(host.mtime, expectVersion) << c.text << " " << c.version;
    EXPECT_EQ(file.Text(), expectText);
    EXPECT_EQ(file.Version(), ModifyTime(expectVersion));
  }
}

TEST_F(ConfigStoreTest, ReplacedFileKeepsItsPermissionsAndLeavesNoTemporaryFile) {
  Write("secret.json", "old", 100);
  // The replacement must keep this 0600 mode rather than take a new file's default.
  ASSERT_EQ(::chmod(HostPath("secret.json").c_str(), 0600), 0);
  ConfigFile file(StorePath("secret.json"), true);
  EXPECT_TRUE(file.AcceptNewConfig("new", ModifyTime(200)));
  const HostFile host = ReadHost(HostPath("secret.json"));
  EXPECT_EQ(host.text, "new");
  EXPECT_EQ(host.mode, 0600u);
  EXPECT_TRUE(HiddenFiles(temp_.path()).empty());
}

TEST_F(ConfigStoreTest, PathThatIsALinkIsWrittenWhereTheLinkLeads) {
  std::filesystem::create_directories(HostPath("store"));
  std::filesystem::create_directories(HostPath("conf"));
  Write("store/node.json", "old", 100);
  ASSERT_EQ(::chmod(HostPath("store/node.json").c_str(), 0600), 0);
  // A chain: conf/node.json -> ../store/current.json -> node.json.
  std::filesystem::create_symlink("../store/current.json", HostPath("conf/node.json"));
  std::filesystem::create_symlink("node.json", HostPath("store/current.json"));

  // The store follows both relative links: it reads store/node.json, and the write lands there
  // with its 0600 mode while both links stay links.
  ConfigFile file(StorePath("conf/node.json"), true);
  EXPECT_EQ(file.Text(), "old");
  EXPECT_TRUE(file.AcceptNewConfig("new", ModifyTime(200)));
  EXPECT_TRUE(std::filesystem::is_symlink(HostPath("conf/node.json")));
  EXPECT_TRUE(std::filesystem::is_symlink(HostPath("store/current.json")));
  const HostFile target = ReadHost(HostPath("store/node.json"));
  EXPECT_EQ(target.text, "new");
  EXPECT_EQ(target.mtime, 200);
  EXPECT_EQ(target.mode, 0600u);
  // There is no hidden file in either directory: the temporary file is made and renamed without
  // leaving one beside the link or the target.
  EXPECT_TRUE(HiddenFiles(HostPath("store")).empty());
  EXPECT_TRUE(HiddenFiles(HostPath("conf")).empty());
  // Read again through the link, the new text and version are there.
  ConfigFile again(StorePath("conf/node.json"), true);
  EXPECT_EQ(again.Text(), "new");
  EXPECT_EQ(again.Version(), ModifyTime(200));

  // A link that leads nowhere yet: the file is made where it leads.
  std::filesystem::create_symlink("store/later.json", HostPath("later.json"));
  // later.json leads to a file that does not exist yet; the write creates store/later.json and
  // leaves later.json a link.
  ConfigFile later(StorePath("later.json"), false);
  EXPECT_TRUE(later.AcceptNewConfig("made", ModifyTime(300)));
  EXPECT_TRUE(std::filesystem::is_symlink(HostPath("later.json")));
  EXPECT_EQ(ReadHost(HostPath("store/later.json")).text, "made");
}

TEST_F(ConfigStoreTest, TemporaryFilesOfADeadProcessAreRemovedAtTheNextStart) {
  // The number of a process that has ended.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string dead = std::to_string(child);
  const std::string alive = std::to_string(::getpid());

  Write("node.json", "stored", 100);
  // Names of the form .node.json.<pid>.<n>.tmp, with a dead pid and a decimal n, are removed.
  const std::vector<std::string> removed = {".node.json." + dead + ".0.tmp", ".node.json." + dead + ".17.tmp"};
  // These are kept: a live pid, a non-decimal counter, no counter at all, another file's name, and
  // a name without the leading dot.
  const std::vector<std::string> kept = {
      ".node.json." + alive + ".3.tmp",  // a write of this process may be under way
      ".node.json." + dead + ".x.tmp",   // not a name this store makes
      ".node.json." + dead + ".tmp",    ".other.json." + dead + ".0.tmp", "node.json." + dead + ".0.tmp",
  };
  for (const std::string& name : removed) temp_.WriteFile(name, "half");
  for (const std::string& name : kept) temp_.WriteFile(name, "keep");

  testutil::CapturedLog log;
  LogEnabled[kLogVerbose1] = 1;
  // Cleanup happens while the store is opened, and each removal is logged with the full host path.
  ConfigFile file(StorePath("node.json"), true);
  EXPECT_EQ(file.Text(), "stored");
  for (const std::string& name : removed) {
    EXPECT_FALSE(std::filesystem::exists(HostPath(name))) << name;
    EXPECT_TRUE(log.HasLineEndingWith(" Removed leftover temporary file " + HostPath(name))) << name;
  }
  for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(HostPath(name))) << name;

  // The same holds for a store made before its file exists.
  temp_.WriteFile(removed[0], "half");
  // When the store is opened with false, the same cleanup still runs.
  ConfigFile fresh(StorePath("node.json"), false);
  EXPECT_FALSE(std::filesystem::exists(HostPath(removed[0])));
}

TEST_F(ConfigStoreTest, LocalConfigIsReadUpTo16MiB) {
  const std::string json = R"({"id":"1"})";
  // Space padding makes the file exactly kMaxLocalConfigSize bytes, which loads; one byte more is
  // refused with E_FBIG.
  Write("big.json", json + std::string(kMaxLocalConfigSize - json.size(), ' '), 100);
  EXPECT_EQ(LocalConfig(StorePath("big.json")).Current().id, 1u);
  Write("big.json", json + std::string(kMaxLocalConfigSize - json.size() + 1, ' '), 100);
  const auto caught = CatchError([&] { LocalConfig(StorePath("big.json")); });
  EXPECT_EQ(caught.code, E_FBIG);
  EXPECT_EQ(caught.text, "File is too big");
}

TEST_F(ConfigStoreTest, FailedWriteChangesNothing) {
  // The file's place holds a directory, so the final rename fails after the
  // text has been written to the temporary file.
  std::filesystem::create_directory(HostPath("node.json"));
  // A directory sits where the file goes, so writing the temporary file succeeds but the rename
  // fails; the store keeps empty text and version 0, and the temporary file is gone.
  ConfigFile file(StorePath("node.json"), false);
  const auto caught = CatchError([&] { file.AcceptNewConfig("text", ModifyTime(10)); });
  ASSERT_TRUE(caught.thrown);
  EXPECT_EQ(caught.text, "Could not rename file");
  EXPECT_EQ(file.Text(), "");
  EXPECT_EQ(file.Version(), ModifyTime(0));
  EXPECT_TRUE(HiddenFiles(temp_.path()).empty());
  EXPECT_TRUE(std::filesystem::is_directory(HostPath("node.json")));

  // A missing directory fails at the first step.
  ConfigFile nowhere(StorePath("missing/node.json"), false);
  // With the directory missing, the temporary file cannot even be opened.
  EXPECT_EQ(CatchError([&] { nowhere.AcceptNewConfig("text", ModifyTime(10)); }).text, "Could not open file");
  EXPECT_EQ(nowhere.Version(), ModifyTime(0));
  // Afterwards a good write still goes through.
  std::filesystem::remove(HostPath("node.json"));
  // The failed offer did not raise the version, so version 10 is still newer than 0 and is
  // accepted.
  EXPECT_TRUE(file.AcceptNewConfig("text", ModifyTime(10)));
  EXPECT_EQ(ReadHost(HostPath("node.json")).text, "text");
}

TEST_F(ConfigStoreTest, ConcurrentOffersKeepTheNewestVersion) {
  ConfigFile file(StorePath("node.json"), false);
  // Versions i * 4 + t are distinct across threads: thread 0 offers 4, 8 and on up to 80, and
  // thread 3 offers 7, 11 and on up to 83, so 20 * 4 + 4 - 1 = 83 is the newest.
  constexpr int kThreads = 4;
  constexpr int kOffers = 20;
  // The latch releases all four threads together, so their offers overlap.
  std::latch start(kThreads);
  std::vector<std::future<int>> accepted;
  for (int t = 0; t < kThreads; ++t) {
    accepted.push_back(std::async(std::launch::async, [&, t] {
      start.arrive_and_wait();
      int count = 0;
      for (int i = 1; i <= kOffers; ++i) {
        const int64_t version = i * kThreads + t;
        count += file.AcceptNewConfig("v" + std::to_string(version), ModifyTime(version));
      }
      return count;
    }));
  }
  int total = 0;
  for (auto& a : accepted) total += a.get();
  // Which offers win depends on timing, but the final file and version must be 83 whatever the
  // order.
  EXPECT_GE(total, 1);
  const int64_t newest = kOffers * kThreads + kThreads - 1;
  EXPECT_EQ(file.Version(), ModifyTime(newest));
  const HostFile host = ReadHost(HostPath("node.json"));
  EXPECT_EQ(host.text, "v" + std::to_string(newest));
  EXPECT_EQ(host.mtime, newest);
  EXPECT_TRUE(HiddenFiles(temp_.path()).empty());
}

TEST_F(ConfigStoreTest, MovedFileKeepsPathTextAndVersion) {
  Write("a.json", "text", 55);
  ConfigFile first(StorePath("a.json"), true);
  // The moved-to store keeps the path, text and version, and it still writes to the same file.
  ConfigFile moved(std::move(first));
  EXPECT_EQ(moved.Text(), "text");
  EXPECT_EQ(moved.Version(), ModifyTime(55));
  EXPECT_EQ(moved.FilePath(), StorePath("a.json"));
  EXPECT_TRUE(moved.AcceptNewConfig("next", ModifyTime(56)));
  EXPECT_EQ(ReadHost(HostPath("a.json")).text, "next");
}

TEST_F(ConfigStoreTest, LocalConfigLoadsAndReloads) {
  Write("me.json", R"({"id":"1","peers":[{"id":"2","name":"bob"}]})", 100);
  LocalConfig local(StorePath("me.json"));
  EXPECT_EQ(local.Current().id, 1u);
  EXPECT_EQ(local.Current().PeerCfgById(2).name, "bob");

  // A new text is parsed only when Load is called.
  ASSERT_TRUE(local.StoredFile().AcceptNewConfig(R"({"id":"1","peers":[{"id":"3"}]})", ModifyTime(200)));
  // Accepting rewrites the file, but Current still holds the parsed peer 2 until Load runs.
  EXPECT_NE(local.Current().FindPeerCfgById(2), nullptr);
  local.Load();
  EXPECT_EQ(local.Current().FindPeerCfgById(2), nullptr);
  // Peer 3 has no name, so it is named by its id in hex, 0x03.
  EXPECT_EQ(local.Current().PeerCfgById(3).name, "0x03");

  // A bad text leaves the old Config and names the file.
  ASSERT_TRUE(local.StoredFile().AcceptNewConfig(R"({"id":"1","bad":1})", ModifyTime(300)));
  // Load throws on a bad text and adds the file path as the last detail, while Current keeps the
  // previous Config.
  const auto caught = CatchError([&] { local.Load(); });
  EXPECT_EQ(caught.text, "Unknown field");
  EXPECT_EQ(caught.details.back(), (std::pair<std::string, std::string>("path", StorePath("me.json").ToString())));
  EXPECT_EQ(local.Current().PeerCfgById(3).name, "0x03");

  // Errors at construction: a missing file, a bad text.
  EXPECT_EQ(CatchError([&] { LocalConfig missing(StorePath("none.json")); }).text, "Could not get file stat");
  Write("bad.json", "{\"id\":", 1);
  const auto parse = CatchError([&] { LocalConfig bad(StorePath("bad.json")); });
  EXPECT_EQ(parse.text, "Could not parse configuration");
  EXPECT_EQ(parse.details.back().first, "path");
}

// Each test starts with an empty net directory; Node writes a file there with modification time
// 1000 unless another is given.
class NetworkConfigTest : public ConfigStoreTest {
 protected:
  NetworkConfigTest() { std::filesystem::create_directory(HostPath("net")); }
  void Node(const std::string& name, const std::string& text, int64_t mtime = 1000) { Write("net/" + name, text, mtime); }
  Path NetDir() const { return StorePath("net"); }
};

TEST_F(NetworkConfigTest, LoadsEveryNodeButTheRootAndSkipsHiddenFilesAndDirectories) {
  // Node 1 is the root passed below, so its own file gives no entry; the hidden file and the sub
  // directory are not parsed, since their invalid text would otherwise throw.
  Node("a.json", R"({"id":"1","peers":[{"id":"2","name":"b","addrs":["h:1"]}]})", 1111);
  Node("b.json", R"({"id":"2","peers":[{"id":"1","name":"a"}]})", 2222);
  Node("c.txt", R"({"id":"3"})", 3333);
  Node(".hidden", "not json at all");
  std::filesystem::create_directory(HostPath("net/sub"));
  temp_.WriteFile("net/sub/x.json", "not json either");

  std::map<uint64_t, ConfigFile> files;
  // An entry already in the map is not replaced: c.txt also has id 3, yet entry 3 still points at
  // kept.json.
  files.emplace(3, ConfigFile(StorePath("kept.json"), false));
  LoadNetworkConfig(NetDir(), 1, files);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.count(1), 0u);
  EXPECT_EQ(files.at(2).Text(), R"({"id":"2","peers":[{"id":"1","name":"a"}]})");
  EXPECT_EQ(files.at(2).Version(), ModifyTime(2222));
  EXPECT_EQ(files.at(2).FilePath(), StorePath("net/b.json"));
  EXPECT_EQ(files.at(3).FilePath(), StorePath("kept.json"));  // an existing entry stays
  // a and b list each other with equal, empty secrets, and a has an address, so no link warning
  // applies.
  EXPECT_TRUE(Messages().empty());
}

TEST_F(NetworkConfigTest, SizeLimitIsExactly256KiB) {
  const std::string body = R"({"id":"5"})";
  // A file of exactly kMaxNetworkConfigSize bytes loads as node 5.
  Node("exact.json", body + std::string(kMaxNetworkConfigSize - body.size(), ' '));
  std::map<uint64_t, ConfigFile> files;
  LoadNetworkConfig(NetDir(), 0, files);
  EXPECT_EQ(files.count(5), 1u);

  Node("big.bin", std::string(kMaxNetworkConfigSize + 1, 'x'));
  std::map<uint64_t, ConfigFile> none;
  // One oversized file refuses the whole directory, whatever its extension: the map stays empty,
  // even of node 5, and the detail names the file.
  const auto caught = CatchError([&] { LoadNetworkConfig(NetDir(), 0, none); });
  EXPECT_EQ(caught.code, E_FBIG);
  EXPECT_EQ(caught.text, "File is too big");
  EXPECT_EQ(caught.details, (DetailPairs{{"file", "big.bin"}}));
  EXPECT_TRUE(none.empty());
}

TEST_F(NetworkConfigTest, RefusedDirectoriesAddNothing) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> nodes;
    uint32_t code;
    const char* text;
    DetailPairs details;  // the first pairs
  } cases[] = {
      {"duplicate",
       {{"a.json", R"({"id":"7"})"}, {"b.json", R"({"id":"7"})"}},
       E_EXIST,
       "Duplicate configuration",
       {{"id", "07"}}},
      {"unparsable", {{"a.json", R"({"id":"1"})"}, {"b.json", R"({"id":)"}}, E_PARSE, "Could not parse configuration", {}},
      {"unknown key", {{"a.json", R"({"id":"1","x":2})"}}, E_INVAL, "Unknown field", {}},
  };
  // Each case starts from an empty net directory and compares only the leading detail pairs; in
  // every case the map stays empty.
  for (const auto& c : cases) {
    std::filesystem::remove_all(HostPath("net"));
    std::filesystem::create_directory(HostPath("net"));
    for (const auto& [name, text] : c.nodes) Node(name, text);
    std::map<uint64_t, ConfigFile> files;
    const auto caught = CatchError([&] { LoadNetworkConfig(NetDir(), 0, files); });
    EXPECT_EQ(caught.code, c.code) << c.what << "\n" << caught.full;
    EXPECT_EQ(caught.text, c.text) << c.what;
    ASSERT_GE(caught.details.size(), c.details.size()) << c.what;
    EXPECT_EQ(DetailPairs(caught.details.begin(), caught.details.begin() + c.details.size()), c.details) << c.what;
    EXPECT_TRUE(files.empty()) << c.what;
  }
  std::map<uint64_t, ConfigFile> files;
  // A missing directory fails when it is opened.
  EXPECT_EQ(CatchError([&] { LoadNetworkConfig(StorePath("nowhere"), 0, files); }).text, "Could not open directory");
}

TEST_F(NetworkConfigTest, LinkWarnings) {
  // 1 lists 2 (dead: 2 does not list 1), 3 (external), 4 (secret mismatch,
  // addresses on one side) and 5 (secrets equal, no address on either side).
  Node("one.json", R"({"id":"1","peers":[
      {"id":"2","name":"two"},{"id":"9","name":"nine"},
      {"id":"4","name":"four","secret":"x","addrs":["h:1"]},{"id":"5","name":"five","secret":"s"}]})");
  // two.json exists but lists no peer, so 1's link to 2 is dead; 9 has no file, so its link is
  // external.
  Node("two.json", R"({"id":"2"})");
  Node("four.json", R"({"id":"4","peers":[{"id":"1","name":"one","secret":"y"}]})");
  Node("five.json", R"({"id":"5","peers":[{"id":"1","name":"one","secret":"s"}]})");
  std::map<uint64_t, ConfigFile> files;
  LoadNetworkConfig(NetDir(), 1, files);
  // Node 1 is the root, so only 2, 4 and 5 get entries.
  EXPECT_EQ(files.size(), 3u);
  // A secret mismatch or missing address is reported from each file's side; two.json lists
  // nothing, so it adds no line, and each peer shows as its name and two-digit hex id.
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "one.json: dead link to node two:02",
                            "one.json: external link to node nine:09",
                            "one.json: secret mismatch with node four:04",
                            "one.json: no link to node five:05",
                            "four.json: secret mismatch with node one:01",
                            "five.json: no link to node one:01",
                        }));
}

}  // namespace
}  // namespace OST
