// End to end: what a user (or a hostile local user) can do through a
// mounted volume, and the error each attempt meets. A host directory is
// mounted through the front end by the ost_mount_dir program (writable as
// "share", as a share's host files are served); a scratch directory beside
// it stands for everything outside the share. The daemon itself is run for
// the loopback view of real shares and for its start-up messages.
//
// Every test mounts a fresh volume and unmounts it and stops the program
// afterwards, also when it fails.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "util/mount.h"
#include "util/process.h"

namespace OST {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ProcessResult;
using testutil::ReadHostFile;
using testutil::RunProcess;
using testutil::RunShell;
using testutil::TempDir;

// One thing a user runs in the share, and what it must give: the exit
// status 0 and exactly `output`, or a failure whose message is the
// strerror text of `error`.
struct Attempt {
  std::string command;
  int error;           // 0: must succeed
  std::string output;  // checked on success
};

class VolumeSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::FuseAvailable()) {
      GTEST_SKIP() << "/dev/fuse is missing: FUSE volumes cannot be mounted on this machine";
    }
    mount_ = std::make_unique<testutil::MountedProgram>([this](const std::string& mountPoint) {
      return std::vector<std::string>{MOUNT_DIR_PATH, "-D", "103", host_.path(), mountPoint};
    });
    ASSERT_TRUE(mount_->WaitForMount()) << "the volume was not mounted";
    share_ = mount_->MountPoint() + "/share";
  }

  void TearDown() override {
    if (mount_) {
      EXPECT_EQ(mount_->Stop(), 0) << "the mount program did not end cleanly after the unmount";
    }
  }

  std::string Host(const std::string& name) const { return host_.path() + "/" + name; }
  std::string Outside(const std::string& name) const { return outside_.path() + "/" + name; }

  ProcessResult Sh(const std::string& script) { return RunShell(script + " 2>&1", share_, 60); }

  void Expect(const std::vector<Attempt>& attempts) {
    for (const Attempt& a : attempts) {
      const ProcessResult result = Sh(a.command);
      if (a.error == 0) {
        EXPECT_EQ(result.exitStatus, 0) << a.command << ": " << result.output;
        EXPECT_EQ(result.output, a.output) << a.command;
      } else {
        EXPECT_NE(result.exitStatus, 0) << a.command << ": " << result.output;
        EXPECT_THAT(result.output, HasSubstr(std::strerror(a.error))) << a.command;
      }
    }
  }

  TempDir host_;
  TempDir outside_;
  std::unique_ptr<testutil::MountedProgram> mount_;
  std::string share_;
};

TEST_F(VolumeSafetyTest, SymbolicLinksAreFollowedOnlyInsideTheShare) {
  host_.WriteFile("f", "inside\n");
  outside_.WriteFile("secret", "secret\n");
  std::filesystem::create_directory(Outside("dir"));
  outside_.WriteFile("dir/x", "x\n");
  std::filesystem::create_symlink(Host("f"), Outside("back"));
  const std::pair<const char*, std::string> links[] = {
      {"out_file", Outside("secret")}, {"out_dir", Outside("dir")},
      {"chain", Outside("back")},      {"up", ".."},
      {"self", host_.path()},          {"in", "f"},
  };
  for (const auto& [name, target] : links) std::filesystem::create_symlink(target, Host(name));

  Expect({
      {"ls", 0, "chain\nf\nin\nself\n"},
      {"cat out_file", EACCES, ""},
      {"cat out_dir/x", EACCES, ""},
      {"ls out_dir", EACCES, ""},
      {"ls up", EACCES, ""},
      {"stat -c %s up/", EACCES, ""},
      {"echo planted > out_dir/new", EACCES, ""},
      {"mkdir out_dir/sub", EACCES, ""},
      {"rm out_dir/x", EACCES, ""},
      {"mv out_dir/x taken", EACCES, ""},
      {"mv f out_dir/", EACCES, ""},
      {"chmod 777 out_file", EACCES, ""},
      {"touch -d @1 out_file", EACCES, ""},
      {"truncate -s 0 out_file", EACCES, ""},
      // A chain out of the share and back in ends inside: it is the file.
      {"cat chain", 0, "inside\n"},
      // A link to the share root is the root again, one level down.
      {"cat self/f self/self/in", 0, "inside\ninside\n"},
      {"cat in", 0, "inside\n"},
  });
  EXPECT_EQ(ReadHostFile(Outside("secret")), "secret\n");
  EXPECT_EQ(ReadHostFile(Outside("dir/x")), "x\n");
  EXPECT_FALSE(std::filesystem::exists(Outside("dir/new")));
  EXPECT_FALSE(std::filesystem::exists(Outside("dir/sub")));
  EXPECT_FALSE(std::filesystem::exists(Outside("dir/f")));
  EXPECT_TRUE(std::filesystem::exists(Host("f")));
  EXPECT_EQ(std::filesystem::status(Outside("secret")).permissions() & std::filesystem::perms::others_write,
            std::filesystem::perms::none);
}

TEST_F(VolumeSafetyTest, NamesThatWouldAliasOtherNamesAreRefused) {
  std::filesystem::create_directory(Host("a"));
  host_.WriteFile("a/b", "a/b\n");
  Expect({
      {"cat 'a\\b'", EINVAL, ""},
      {"cat 'a\xc0\xaf"
       "b'",
       EINVAL, ""},  // '/' in an overlong form
      {"cat 'a\xe0\x80\xaf"
       "b'",
       EINVAL, ""},
      {"echo x > 'n\\m'", EINVAL, ""},
      {"mkdir 'C:'", EINVAL, ""},
      {"cat a/b", 0, "a/b\n"},
  });
  EXPECT_EQ(std::vector<std::string>{"a"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(host_.path())) names.push_back(e.path().filename());
    return names;
  }());
}

TEST_F(VolumeSafetyTest, NamesAndPathsTooLongForTheVolumeFailWithENAMETOOLONG) {
  const std::string longest(255, 'n');
  std::string deep;  // 31 levels below the share: the volume's 32nd level
  for (int i = 0; i < 31; ++i) deep += (i == 0 ? "" : "/") + std::string("d");
  std::filesystem::create_directories(Host(deep + "/deeper"));
  host_.WriteFile(deep + "/file", "");
  Expect({
      {"echo x > " + longest + " && cat " + longest, 0, "x\n"},
      {"echo x > " + longest + "n", ENAMETOOLONG, ""},
      {"stat " + longest + "n", ENAMETOOLONG, ""},
      // 256 code points are too many, whatever their bytes.
      {"touch " +
           [] {
             std::string name;
             for (int i = 0; i < 256; ++i) name += "\xc3\xa9";
             return name;
           }(),
       ENAMETOOLONG, ""},
      // The host has entries below the volume's deepest level: they are not
      // listed (no "d?????????"), and they cannot be reached or made.
      {"ls -A " + deep, 0, ""},
      {"ls -la " + deep + " | grep -c '?' || true", 0, "0\n"},
      {"stat " + deep + "/deeper", ENAMETOOLONG, ""},
      {"mkdir " + deep + "/new", ENAMETOOLONG, ""},
      {"mkdir " + deep.substr(0, deep.size() - 2) + "/made", 0, ""},
  });
  EXPECT_FALSE(std::filesystem::exists(Host(deep + "/new")));
}

TEST_F(VolumeSafetyTest, DecomposedHostNamesAreListedAsTheyAreAndCanBeOpened) {
  host_.WriteFile("e\xcc\x81", "decomposed\n");
  host_.WriteFile("\xc3\xa9", "composed\n");
  Expect({
      {"LC_ALL=C ls | od -An -tx1 | tr -d ' \\n'", 0, "65cc810ac3a90a"},
      {"cat 'e\xcc\x81' '\xc3\xa9'", 0, "decomposed\ncomposed\n"},
      {"for f in *; do cat \"$f\"; done | LC_ALL=C sort", 0, "composed\ndecomposed\n"},
  });
}

TEST_F(VolumeSafetyTest, AnOpenRefusedForWantOfDescriptorsCreatesNothing) {
  host_.WriteFile("f", "f");
  host_.WriteFile("t", "keep");
  std::vector<int> fds;
  for (int i = 0; i < 255; ++i) {
    const int fd = open((share_ + "/f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << "open " << i + 1 << ": " << std::strerror(errno);
    fds.push_back(fd);
  }
  struct Refused {
    const char* what;
    std::string path;
    int flags;
  };
  const Refused refused[] = {
      {"create", share_ + "/new", O_WRONLY | O_CREAT},
      {"create exclusively", share_ + "/new2", O_RDWR | O_CREAT | O_EXCL},
      {"truncate", share_ + "/t", O_WRONLY | O_TRUNC},
  };
  for (const Refused& r : refused) {
    errno = 0;
    EXPECT_EQ(open(r.path.c_str(), r.flags, 0644), -1) << r.what;
    EXPECT_EQ(errno, EMFILE) << r.what;
  }
  for (int fd : fds) close(fd);
  EXPECT_FALSE(std::filesystem::exists(Host("new")));
  EXPECT_FALSE(std::filesystem::exists(Host("new2")));
  EXPECT_EQ(ReadHostFile(Host("t")), "keep");
}

TEST_F(VolumeSafetyTest, AccessTimesAreShownAndSet) {
  host_.WriteFile("f", "x");
  Expect({
      {"touch -a -d @1000000000 f && stat -c %X f", 0, "1000000000\n"},
      {"touch -a -d @1100000000 f && ls -lu --time-style=+%s f | awk '{print $6}'", 0, "1100000000\n"},
      {"find . -name f -atime +1000", 0, "./f\n"},
  });
}

// The daemon with the loopback view: real shares served as a peer sees them.
class DaemonSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::FuseAvailable()) GTEST_SKIP() << "/dev/fuse is missing: the daemon cannot mount here";
    std::filesystem::create_directory(dir_.path() + "/docs");
    dir_.WriteFile("docs/a.txt", "alpha\n");
    outside_.WriteFile("secret", "secret\n");
    std::filesystem::create_symlink(outside_.path() + "/secret", dir_.path() + "/docs/out");
    std::filesystem::create_symlink(outside_.path(), dir_.path() + "/docs/outdir");
    std::filesystem::create_symlink("a.txt", dir_.path() + "/docs/in");
  }

  std::unique_ptr<testutil::MountedProgram> StartDaemon(const std::string& config) {
    dir_.WriteFile("node.json", config);
    return std::make_unique<testutil::MountedProgram>(
        [](const std::string& mountPoint) {
          return std::vector<std::string>{OSTRELD_PATH, "-f", "-S", "-c", "node.json", "-m", mountPoint};
        },
        dir_.path());
  }

  std::string Sh(const std::string& script) {
    const auto result = RunShell(script + " 2>&1", dir_.path(), 30);
    return result.output + "[exit " + std::to_string(result.exitStatus) + "]";
  }

  TempDir dir_;
  TempDir outside_;
};

TEST_F(DaemonSafetyTest, ASharesLinksLeadNowhereOutsideIt) {
  auto daemon = StartDaemon(R"({"id": "1", "peers": [{"id": "2", "name": "alice", "secret": "s",
      "shares": [{"path": ")" +
                            dir_.path() + R"(/docs", "write": true}]}]})");
  ASSERT_TRUE(daemon->WaitForMount()) << daemon->Output();
  const std::string docs = daemon->MountPoint() + "/Loopback/alice/docs";
  EXPECT_EQ(Sh("ls " + docs), "a.txt\nin\n[exit 0]");
  EXPECT_EQ(Sh("cat " + docs + "/in"), "alpha\n[exit 0]");
  EXPECT_THAT(Sh("cat " + docs + "/out"), HasSubstr("Permission denied"));
  EXPECT_THAT(Sh("echo planted > " + docs + "/outdir/new"), HasSubstr("Permission denied"));
  EXPECT_FALSE(std::filesystem::exists(outside_.path() + "/new"));
  EXPECT_EQ(daemon->Stop(), 0);
}

TEST_F(DaemonSafetyTest, SharesWithoutAnAbsolutePathAreNamedInAWarningAtStart) {
  auto daemon = StartDaemon(R"({"id": "1", "peers": [{"id": "2", "name": "alice", "secret": "s",
      "shares": [{"name": "everything"}, {"name": "rel", "path": "srv/data"},
                 {"path": ")" +
                            dir_.path() + R"(/docs"}]}]})");
  ASSERT_TRUE(daemon->WaitForMount()) << daemon->Output();
  EXPECT_EQ(daemon->Stop(), 0);
  const std::string output = daemon->Output();
  EXPECT_THAT(output, HasSubstr(" Warning: Share everything of peer alice has no path: it shares the host root "
                                "directory\n"));
  EXPECT_THAT(output, HasSubstr(" Warning: Share rel of peer alice has a relative path: it shares /srv/data\n"));
  EXPECT_THAT(output, Not(HasSubstr("Share docs")));
}

TEST(DaemonConfigSize, HugeValuesAreCutInTheErrorAndHugeFilesRefusedUnread) {
  TempDir dir;
  const std::string huge(4 * 1024 * 1024, 'v');
  dir.WriteFile("unknown.json", R"({"id": "1", "colour": ")" + huge + R"("})");
  ProcessResult result = RunProcess({OSTRELD_PATH, "-c", "unknown.json", "-m", "mnt"}, dir.path(), 60);
  EXPECT_EQ(result.exitStatus, static_cast<int>(E_INVAL & 0xFF));
  EXPECT_THAT(result.output, HasSubstr("Text: \"Unknown field\", field: \"colour\", value: \"vvv"));
  EXPECT_THAT(result.output, HasSubstr("...[cut, " + std::to_string(huge.size()) + " bytes]\""));
  EXPECT_LT(result.output.size(), 4096u) << "the error line carries the whole value";

  // A file over 16 MiB is refused before it is read whole.
  dir.WriteFile("big.json", R"({"id": "1"})" + std::string(16 * 1024 * 1024, ' '));
  result = RunProcess({OSTRELD_PATH, "-c", "big.json", "-m", "mnt"}, dir.path(), 60);
  EXPECT_EQ(result.exitStatus, static_cast<int>(E_FBIG & 0xFF));
  EXPECT_THAT(result.output, HasSubstr("Code: E_FBIG, Text: \"File is too big\""));
}

}  // namespace
}  // namespace OST
