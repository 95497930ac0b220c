// Two real nodes on 127.0.0.1 that list each other's address: each sees the
// other's shares under its name, and everyday tools work on them. The pair
// is started once and shared by every case (the suite runs as one process):
// no case changes what another one looks at.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "util/mount.h"
#include "util/nodes.h"
#include "util/process.h"
#include "util/wait.h"

namespace OST {
namespace {

using ::testing::HasSubstr;
using testutil::ReadHostFile;
using testutil::TempDir;
using testutil::TestNodes;

// The cache time of a remote listing (16 s), plus a second each for the
// whole-second clock and the kernel's own attribute cache.
constexpr auto kListingCacheLimit = std::chrono::seconds(18);

// The output of a shell script and its exit status, for one readable
// comparison.
std::string Sh(const std::string& script, const std::string& cwd = "") {
  const auto result = testutil::RunShell(script, cwd, 120);
  return result.output + "[exit " + std::to_string(result.exitStatus) + "]";
}

void WriteHostFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out) << path;
}

// alpha offers beta a writable inbox; beta offers alpha a writable share
// "work" and a read-only share "archive" whose snapshot "old.snap" shows as
// "archive.old".
class NodePairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::FuseAvailable()) return;
    nodes_ = new TestNodes(OSTRELD_PATH, OSTREL_RELAY_PATH);
    TestNodes& n = *nodes_;
    n.AddNode("alpha", 0xa1);
    n.AddNode("beta", 0xb2);
    n.KnowsDirectly("alpha", "beta");
    n.KnowsDirectly("beta", "alpha");
    n.Offers("alpha", "beta", "inbox", true);
    n.Offers("beta", "alpha", "work", true);
    n.Offers("beta", "alpha", "archive", false);

    WriteHostFile(n.ShareDir("beta", "work") + "/hello.txt", "hello from beta\n");
    const std::string archive = n.ShareDir("beta", "archive");
    std::filesystem::create_directories(archive + "/2025/q4");
    WriteHostFile(archive + "/report.txt", "the report\n");
    WriteHostFile(archive + "/2025/q4/notes.txt", "notes of the quarter\n");
    const auto snap = testutil::RunProcess({OSTREL_SNAP_PATH, archive, archive + "/old.snap"}, "", 60);
    if (snap.exitStatus != 0) {
      failure_ = "ostrel-snap failed: " + snap.output;
      return;
    }

    // alpha starts first, so beta's first attempt finds it listening; the
    // connection beta makes is the one both keep (equal hops, larger id),
    // so once it is in use nothing replaces it while the cases run.
    if (!n.Start("alpha") || !n.Start("beta")) {
      failure_ = "a daemon did not mount its volume";
    } else if (!n.WaitForLog("beta", "connected to " + testutil::LoopbackAddress(n.ListenPort("alpha")) + "\n")) {
      failure_ = "beta's connection to alpha was not taken into use";
    } else if (!n.WaitForPeer("alpha", "beta") || !n.WaitForPeer("beta", "alpha")) {
      failure_ = "the nodes do not show each other";
    }
  }

  static void TearDownTestSuite() {
    delete nodes_;
    nodes_ = nullptr;
  }

  void SetUp() override {
    if (!testutil::FuseAvailable()) GTEST_SKIP() << "/dev/fuse is missing: the daemons cannot mount here";
    ASSERT_EQ(failure_, "") << "the pair of nodes did not come up";
  }

  // The logs, once for a pair that did not come up, else after each failed case.
  void TearDown() override {
    if (!HasFailure() || !nodes_ || (!failure_.empty() && logsPrinted_)) return;
    nodes_->PrintLogs();
    logsPrinted_ = true;
  }

  // beta's share as alpha sees it, and where its bytes are on beta's disk.
  static std::string Remote(const std::string& share) { return nodes_->PeerPath("alpha", "beta") + "/" + share; }
  static std::string ServingDisk(const std::string& share) { return nodes_->ShareDir("beta", share); }

  static TestNodes* nodes_;
  static std::string failure_;
  static bool logsPrinted_;
};

TestNodes* NodePairTest::nodes_ = nullptr;
std::string NodePairTest::failure_;
bool NodePairTest::logsPrinted_ = false;

TEST_F(NodePairTest, EachNodeShowsTheOtherUnderItsName) {
  EXPECT_EQ(Sh("ls " + nodes_->Mount("alpha")), "beta\n[exit 0]");
  EXPECT_EQ(Sh("ls " + nodes_->Mount("beta")), "alpha\n[exit 0]");
  EXPECT_EQ(Sh("ls " + nodes_->PeerPath("alpha", "beta")), "archive\narchive.old\nwork\n[exit 0]");
  EXPECT_EQ(Sh("ls " + nodes_->PeerPath("beta", "alpha")), "inbox\n[exit 0]");
  EXPECT_EQ(Sh("cat " + Remote("work") + "/hello.txt"), "hello from beta\n[exit 0]");
  // The other way round: beta writes into the inbox alpha offers it.
  const std::string inbox = nodes_->PeerPath("beta", "alpha") + "/inbox";
  EXPECT_EQ(Sh("echo 'from beta' > " + inbox + "/letter.txt && cat " + inbox + "/letter.txt"), "from beta\n[exit 0]");
  EXPECT_EQ(ReadHostFile(nodes_->ShareDir("alpha", "inbox") + "/letter.txt"), "from beta\n");
}

// Each tool copies one local tree into beta's writable share through alpha's
// volume; the copy must match the tree both through the volume and on
// beta's disk.
TEST_F(NodePairTest, EverydayToolsInAWritableShareLandOnTheServingDisk) {
  TempDir local;
  const std::string tree = local.path() + "/tree";
  std::filesystem::create_directories(tree + "/nested/deeper");
  std::filesystem::create_directories(tree + "/empty-dir");
  WriteHostFile(tree + "/text.txt", "some text\nover two lines\n");
  WriteHostFile(tree + "/empty.txt", "");
  WriteHostFile(tree + "/nested/deeper/deep.txt", "deep down\n");
  WriteHostFile(tree + "/run.sh", "#!/bin/sh\necho run\n");
  std::filesystem::permissions(tree + "/run.sh", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  // Larger than the remote page (131072 bytes) and not a multiple of it.
  std::string bytes(700001, '\0');
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  for (char& c : bytes) c = static_cast<char>(random());
  WriteHostFile(tree + "/blob.bin", bytes);
  ASSERT_EQ(Sh("touch -d '2001-02-03 04:05:06' text.txt", tree), "[exit 0]");

  const std::string work = Remote("work");
  const std::string disk = ServingDisk("work");
  const std::string git =
      "git -c user.name=Tester -c user.email=tester@example.invalid -c init.defaultBranch=main "
      "-c safe.directory='*'";
  const struct {
    const char* tool;
    std::string script;  // copies the tree to <work>/<tool>
  } cases[] = {
      {"cp", "cp -a tree " + work + "/cp"},
      {"tar", "tar cf tree.tar -C tree . && mkdir " + work + "/tar && tar xf tree.tar -C " + work + "/tar"},
      {"rsync", "rsync -a tree/ " + work + "/rsync/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    ASSERT_EQ(Sh(c.script, local.path()), "[exit 0]");
    const std::string copy = std::string("/") + c.tool;
    EXPECT_EQ(Sh("diff -r tree " + work + copy, local.path()), "[exit 0]");
    EXPECT_EQ(Sh("diff -r tree " + disk + copy, local.path()), "[exit 0]");
    EXPECT_EQ(Sh("test -x " + disk + copy + "/run.sh && " + work + copy + "/run.sh"), "run\n[exit 0]");
    EXPECT_EQ(Sh("test -d " + disk + copy + "/empty-dir"), "[exit 0]");
  }
  // cp -a and rsync -a keep the modification time, and it reaches the disk.
  for (const char* tool : {"cp", "rsync"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(Sh("stat -c %Y " + disk + "/" + tool + "/text.txt"), Sh("stat -c %Y tree/text.txt", local.path()));
  }

  // git: a repository made in the peer's share, committed to, cloned out.
  const std::string repo = work + "/repo";
  ASSERT_EQ(Sh("export HOME=" + local.path() + " GIT_CONFIG_NOSYSTEM=1 && " + git + " init -q " + repo + " && cp " +
                   tree + "/text.txt " + tree + "/blob.bin " + repo + " && " + git + " -C " + repo + " add . && " +
                   git + " -C " + repo + " commit -q -m 'first commit' && " + git + " clone -q " + repo + " clone",
               local.path()),
            "[exit 0]");
  EXPECT_EQ(Sh("cmp tree/text.txt clone/text.txt && cmp tree/blob.bin clone/blob.bin", local.path()), "[exit 0]");
  EXPECT_EQ(Sh("export HOME=" + local.path() + " GIT_CONFIG_NOSYSTEM=1 && " + git + " -C " + disk +
               "/repo log --format=%s && " + git + " -C " + disk + "/repo fsck --no-progress"),
            "first commit\n[exit 0]");
}

TEST_F(NodePairTest, ReadOnlyShareRefusesChangesWithEacces) {
  const std::string archive = Remote("archive");
  const struct {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"open an existing file for writing", [&] { return open((archive + "/report.txt").c_str(), O_WRONLY); }},
      {"create a file", [&] { return open((archive + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0644); }},
      {"truncate a file", [&] { return truncate((archive + "/report.txt").c_str(), 0); }},
      {"make a directory", [&] { return mkdir((archive + "/newdir").c_str(), 0755); }},
      {"remove a file", [&] { return unlink((archive + "/report.txt").c_str()); }},
      {"remove a directory", [&] { return rmdir((archive + "/2025/q4").c_str()); }},
      {"rename a file", [&] { return rename((archive + "/report.txt").c_str(), (archive + "/moved.txt").c_str()); }},
      {"change a mode", [&] { return chmod((archive + "/report.txt").c_str(), 0600); }},
      {"write into the snapshot", [&] { return open((Remote("archive.old") + "/report.txt").c_str(), O_WRONLY); }},
  };
  for (const auto& c : cases) {
    errno = 0;
    const int result = c.call();
    if (result >= 0 && std::string(c.what).starts_with("open")) close(result);
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_EQ(errno, EACCES) << c.what << ": " << std::strerror(errno);
  }
  EXPECT_EQ(ReadHostFile(ServingDisk("archive") + "/report.txt"), "the report\n");
  EXPECT_EQ(Sh("ls " + ServingDisk("archive")), "2025\nold.snap\nreport.txt\n[exit 0]");
  // Reading is granted.
  EXPECT_EQ(Sh("cat " + archive + "/2025/q4/notes.txt"), "notes of the quarter\n[exit 0]");
}

TEST_F(NodePairTest, SnapshotFileInAPeersShareShowsAsItsTree) {
  EXPECT_EQ(Sh("cd " + Remote("archive.old") + " && find . | sort"),
            ".\n./2025\n./2025/q4\n./2025/q4/notes.txt\n./report.txt\n[exit 0]");
  EXPECT_EQ(Sh("cat " + Remote("archive.old") + "/2025/q4/notes.txt"), "notes of the quarter\n[exit 0]");
  EXPECT_THAT(Sh("touch " + Remote("archive.old") + "/new.txt"), HasSubstr("Permission denied"));
}

TEST_F(NodePairTest, FileMadeOnTheServingDiskAppearsWithinTheCacheTime) {
  // Made through the volume, so alpha knows it at once; its empty listing is
  // then cached on alpha's side.
  const std::string dir = "fresh";
  ASSERT_EQ(Sh("mkdir " + Remote("work") + "/" + dir + " && ls -A " + Remote("work") + "/" + dir), "[exit 0]");
  const auto start = std::chrono::steady_clock::now();
  WriteHostFile(ServingDisk("work") + "/" + dir + "/late.txt", "made on beta's disk\n");
  const std::string seen = Remote("work") + "/" + dir + "/late.txt";
  EXPECT_TRUE(testutil::WaitUntil([&] { return std::filesystem::exists(seen); }, kListingCacheLimit));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(waited, kListingCacheLimit);
  EXPECT_EQ(ReadHostFile(seen), "made on beta's disk\n");
}

}  // namespace
}  // namespace OST
