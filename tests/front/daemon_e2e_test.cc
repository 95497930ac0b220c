// The daemon on one node, end to end: real mounts, real processes, everyday
// tools on the volume.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "util/mount.h"
#include "util/process.h"
#include "util/wait.h"

namespace OST {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::MountedProgram;
using testutil::ReadHostFile;
using testutil::RunProcess;
using testutil::RunShell;
using testutil::TempDir;

// The message part of each short-form log line ("date thread message").
std::vector<std::string> Messages(const std::string& output) {
  // Group 1 keeps what follows the prefix: an eight-digit field, a dash, six digits, a dot, six
  // digits, a space, a five-digit field and a space. Lines without that exact prefix, such as
  // wrapped text, are dropped. The regex is static, so it is compiled once for all calls.
  static const std::regex shortLine(R"(^[0-9]{8}-[0-9]{6}\.[0-9]{6} [0-9]{5} (.*)$)");
  std::vector<std::string> messages;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // regex_match must cover the whole line, so a prefix that sits later in a line does not count.
    if (std::regex_match(line, m, shortLine)) messages.push_back(m[1]);
  }
  return messages;
}

// True when `expected` appear in `messages` in this order (others may come between).
bool InOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected) {
  // `next` is the index of the first expected prefix not yet seen, and the search is greedy. For
  // example, messages {"A1", "X", "B2"} against {"A", "B"}: "A1" moves next to 1, "X" is skipped,
  // and "B2" moves it to 2, so the result is true. An empty `expected` is always true.
  size_t next = 0;
  for (const std::string& m : messages) {
    if (next < expected.size() && m.starts_with(expected[next])) ++next;
  }
  return next == expected.size();
}

// Processes whose command line holds `argument` (the daemon's unique mount point).
std::set<pid_t> ProcessesWithArgument(const std::string& argument) {
  std::set<pid_t> pids;
  // Only all-digit entries under /proc are processes. Entries such as "self" are skipped by the
  // check below.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // cmdline holds the argv as NUL-terminated strings. Each whole argument is compared, so a
    // longer argument that only starts with the mount point does not match.
    const std::string cmdline = ReadHostFile(entry.path().string() + "/cmdline");
    std::string::size_type start = 0;
    // For example, "prog\0-m\0/x\0" yields "prog", "-m" and "/x". Any bytes after the last NUL are
    // never compared.
    for (std::string::size_type end; (end = cmdline.find('\0', start)) != std::string::npos; start = end + 1) {
      if (cmdline.compare(start, end - start, argument) == 0) pids.insert(std::stoi(name));
    }
  }
  return pids;
}

// Each test gets a fresh directory with docs and pics and a node.json for node 1. Peer alice has
// docs with write rights and pics without them. Peer bob has only pics. The assertions below
// depend on exactly these rights.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::FuseAvailable()) GTEST_SKIP() << "/dev/fuse is missing: the daemon cannot mount here";
    for (const char* d : {"docs", "pics"}) std::filesystem::create_directory(dir_.path() + "/" + d);
    dir_.WriteFile("docs/a.txt", "alpha\n");
    dir_.WriteFile("pics/p.txt", "picture\n");
    // The raw strings are joined with dir_.path(), so every share path in the config is absolute.
    dir_.WriteFile("node.json", R"({"id": "1", "peers": [
      {"id": "2", "name": "alice", "secret": "s1",
       "shares": [{"path": ")" + dir_.path() + R"(/docs", "write": true}, {"path": ")" + dir_.path() + R"(/pics"}]},
      {"id": "3", "name": "bob", "secret": "s2", "shares": [{"path": ")" + dir_.path() + R"(/pics"}]}]})");
  }

  // Starts the daemon in the test directory with the options and
  // "-c node.json -m <mount point>".
  std::unique_ptr<MountedProgram> StartDaemon(std::vector<std::string> options) {
    // The builder is called with the mount point that MountedProgram picks, so argv can only be
    // built once that path exists. `options` is captured by value, so the builder holds its own
    // copy instead of a reference to this call's parameter.
    return std::make_unique<MountedProgram>(
        [options](const std::string& mountPoint) {
          std::vector<std::string> argv{OSTRELD_PATH};
          argv.insert(argv.end(), options.begin(), options.end());
          // The options come first, then the fixed "-c node.json -m <mount point>". The relative
          // config name is given together with dir_.path() as the second argument of
          // MountedProgram.
          argv.insert(argv.end(), {"-c", "node.json", "-m", mountPoint});
          return argv;
        },
        dir_.path());
  }

  std::string Sh(const std::string& script) {
    const auto result = RunShell(script, dir_.path(), 30);
    // Appending "[exit N]" lets one string comparison check both the output and the status. For
    // example, "ls" that prints Loopback and succeeds gives "Loopback\n[exit 0]".
    return result.output + "[exit " + std::to_string(result.exitStatus) + "]";
  }

  TempDir dir_;
};

TEST_F(DaemonTest, LoopbackShowsEachPeersSharesWithItsRights) {
  // Compare with the test below, which runs without -S and gets an empty root. Here the root must
  // hold Loopback, which lists each peer's shares.
  auto daemon = StartDaemon({"-f", "-S"});
  ASSERT_TRUE(daemon->WaitForMount()) << daemon->Output();
  const std::string m = daemon->MountPoint();
  EXPECT_EQ(Sh("ls " + m), "Loopback\n[exit 0]");
  EXPECT_EQ(Sh("ls " + m + "/Loopback"), "alice\nbob\n[exit 0]");
  EXPECT_EQ(Sh("ls " + m + "/Loopback/alice " + m + "/Loopback/bob"),
            m + "/Loopback/alice:\ndocs\npics\n\n" + m + "/Loopback/bob:\npics\n[exit 0]");
  EXPECT_EQ(Sh("cat " + m + "/Loopback/alice/docs/a.txt"), "alpha\n[exit 0]");
  // The write goes through alice's writable docs share. The cat runs in dir_, so the relative
  // docs/b.txt reads the host file.
  EXPECT_EQ(Sh("echo new > " + m + "/Loopback/alice/docs/b.txt && cat docs/b.txt"), "new\n[exit 0]");
  // alice's pics share has no "write": true, so creating a file there is refused. bob's only share
  // is read-only too, so he cannot remove a file.
  EXPECT_THAT(Sh("echo no > " + m + "/Loopback/alice/pics/q.txt"), HasSubstr("Permission denied"));
  EXPECT_THAT(Sh("rm " + m + "/Loopback/bob/pics/p.txt"), HasSubstr("Permission denied"));
  // Checking the host directly confirms that the refused calls changed nothing underneath.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/pics/q.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/pics/p.txt"));
  EXPECT_EQ(daemon->Stop(), 0);
}

TEST_F(DaemonTest, WithoutLoopbackOptionTheRootIsEmpty) {
  auto daemon = StartDaemon({"-f"});
  ASSERT_TRUE(daemon->WaitForMount()) << daemon->Output();
  // With nothing listed, the whole result is just the status marker.
  EXPECT_EQ(Sh("ls -A " + daemon->MountPoint()), "[exit 0]");
  EXPECT_EQ(daemon->Stop(), 0);
}

// These are prefixes: InOrder matches them with starts_with, so "Build " accepts any build text
// after it.
const std::vector<std::string> kStartUp = {"Build ", "LogLevel=2", "Starting filesystem", "Starting network",
                                           "Starting fuse argv=["};
const std::vector<std::string> kShutDown = {"Fuse exited with code 0", "Fuse stopped", "Network stopped",
                                            "Filesystem stopped", "Stopped"};

TEST_F(DaemonTest, VerboseLinesInOrderWhenUnmounted) {
  // Two -v flags raise the log level that the "LogLevel=2" line expects, and they enable the start
  // and stop lines.
  auto daemon = StartDaemon({"-f", "-v", "-v"});
  ASSERT_TRUE(daemon->WaitForMount()) << daemon->Output();
  EXPECT_EQ(daemon->Stop(), 0);
  const auto messages = Messages(daemon->Output());
  std::vector<std::string> all = kStartUp;
  all.insert(all.end(), kShutDown.begin(), kShutDown.end());
  EXPECT_TRUE(InOrder(messages, all)) << daemon->Output();
  // Greedy matching means a line starting with "Stopped" must come after "Peer threads stopped"
  // and before a "Network stopped" line. This is separate from the final "Stopped" checked next.
  EXPECT_TRUE(InOrder(messages, {"Starting peer threads", "Peer threads stopped", "Stopped", "Network stopped"}))
      << daemon->Output();
  EXPECT_EQ(messages.back(), "Stopped");
}

// The signal comes as soon as the mount appears: also while FUSE is still
// setting up its loop, which must not leave the mount behind.
TEST_F(DaemonTest, SigtermAndSigintStopInOrder) {
  // Six runs alternate the two signals, each with a fresh daemon. Each signal is sent right after
  // the mount appears.
  for (int signal : {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT}) {
    auto daemon = StartDaemon({"-f", "-v", "-v"});
    ASSERT_TRUE(daemon->WaitForMount()) << daemon->Output();
    ASSERT_EQ(kill(daemon->Pid(), signal), 0);
    // The test waits for the process to end by itself, so Stop does not do the unmount. Mounted
    // must therefore already be false because the daemon removed its own mount.
    ASSERT_TRUE(testutil::WaitUntil([&] { return !daemon->Running(); })) << daemon->Output();
    EXPECT_FALSE(daemon->Mounted());
    // A stop requested by either signal must still exit with 0. The signal number is printed so a
    // failure names the iteration.
    EXPECT_EQ(daemon->Stop(), 0) << signal;
    EXPECT_TRUE(InOrder(Messages(daemon->Output()), kShutDown)) << daemon->Output();
  }
}

TEST_F(DaemonTest, BackgroundWithLogFileForksAndKeepsLogging) {
  // Without -f the daemon goes to the background. -l chooses the log file, and -s is the circular
  // file size that the "Circular log file" console line reports.
  auto daemon = StartDaemon({"-v", "-v", "-S", "-l", "daemon.log", "-s", "100000"});
  // The started process forks and ends at once: wait for the mount itself.
  ASSERT_TRUE(testutil::WaitUntil([&] { return daemon->Mounted(); })) << daemon->Output();
  const std::string m = daemon->MountPoint();
  // The process that was started is the parent: it has ended with status 0,
  // while the child serves the volume.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !daemon->Running(); }));
  // The serving process is found by the unique mount point in its argv. Exactly one such process
  // must exist, and it must not be the started pid, so it is a separate process.
  const std::set<pid_t> children = ProcessesWithArgument(m);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children.count(daemon->Pid()), 0u);
  // The network side builds the loopback view beside the mount: wait for it.
  EXPECT_TRUE(testutil::WaitUntil([&] { return access((m + "/Loopback/bob/pics/p.txt").c_str(), R_OK) == 0; }));
  EXPECT_EQ(Sh("cat " + m + "/Loopback/bob/pics/p.txt"), "picture\n[exit 0]");

  const std::string log = dir_.path() + "/daemon.log";
  // The test waits until the child has logged its FUSE start to the file, so the shutdown lines
  // checked later must follow it.
  EXPECT_TRUE(testutil::WaitUntil([&] { return ReadHostFile(log).find("Starting fuse argv=") != std::string::npos; }));
  EXPECT_EQ(daemon->Stop(), 0);  // unmounts; the parent's status
  const pid_t child = *children.begin();
  // kill with signal 0 only probes whether the pid still exists, and it fails once the process is
  // gone.
  EXPECT_TRUE(testutil::WaitUntil([&] { return kill(child, 0) != 0; })) << "the child did not end";
  // SIGKILL is used only if the child is still alive after the bounded wait, so a stuck child does
  // not outlive the test.
  if (kill(child, 0) == 0) kill(child, SIGKILL);

  const auto logged = Messages(ReadHostFile(log));
  // In the file, the background switch comes before the network and FUSE start, so those steps run
  // after the switch.
  EXPECT_TRUE(InOrder(logged, {"Switching to background", "Starting network", "Starting fuse argv=["}))
      << ReadHostFile(log);
  EXPECT_TRUE(InOrder(logged, kShutDown)) << ReadHostFile(log);
  // The console saw everything up to the switch, and the file line.
  const auto console = Messages(daemon->Output());
  EXPECT_TRUE(InOrder(console, {"Switching logging to daemon.log", "Circular log file ", "Switching to background"}));
  // A plain value given to EXPECT_THAT acts as an equality matcher: nothing may reach the console
  // after the switch.
  EXPECT_THAT(console.back(), "Switching to background");
}

TEST_F(DaemonTest, BackgroundWithoutLogFileLogsNothingAfterTheSwitch) {
  auto daemon = StartDaemon({"-v", "-v"});
  ASSERT_TRUE(testutil::WaitUntil([&] { return daemon->Mounted(); })) << daemon->Output();
  // The pids are collected before Stop, while the background process is still running with the
  // mount point in its argv.
  const std::set<pid_t> children = ProcessesWithArgument(daemon->MountPoint());
  EXPECT_EQ(daemon->Stop(), 0);
  for (pid_t child : children) {
    EXPECT_TRUE(testutil::WaitUntil([&] { return kill(child, 0) != 0; }));
    if (kill(child, 0) == 0) kill(child, SIGKILL);
  }
  const auto messages = Messages(daemon->Output());
  ASSERT_FALSE(messages.empty());
  // Without -l, the console output ends with the switch, and the background process logs nowhere
  // visible here.
  EXPECT_EQ(messages.back(), "Switching to background") << daemon->Output();
}

TEST_F(DaemonTest, ArgumentFileStartsTheDaemon) {
  // The program gets no arguments. The builder writes ostrel.args into dir_ first, because only
  // the builder knows the mount point. The test expects the daemon to read its arguments from that
  // file.
  auto daemon = std::make_unique<MountedProgram>(
      [this](const std::string& mountPoint) {
        dir_.WriteFile("ostrel.args", "-f -S -c node.json -m " + mountPoint + "\n");
        return std::vector<std::string>{OSTRELD_PATH};
      },
      dir_.path());
  ASSERT_TRUE(daemon->WaitForMount()) << daemon->Output();
  EXPECT_EQ(Sh("ls " + daemon->MountPoint()), "Loopback\n[exit 0]");
  EXPECT_EQ(daemon->Stop(), 0);
}

TEST_F(DaemonTest, MountFailureStopsInOrderWithStatusOne) {
  // "no-such-dir" is a relative mount point that does not exist, so the mount fails. The run must
  // still go through the same ordered shutdown and exit with 1.
  const auto result = RunProcess({OSTRELD_PATH, "-f", "-v", "-v", "-c", "node.json", "-m", "no-such-dir"},
                                 dir_.path(), 30);
  EXPECT_EQ(result.exitStatus, 1) << result.output;
  const auto messages = Messages(result.output);
  EXPECT_TRUE(InOrder(messages, {"Fuse exited with code 1", "Fuse stopped", "Network stopped", "Filesystem stopped",
                                 "Stopped"}))
      << result.output;
}

// Start-up refusals: exit status (the code's low 8 bits) and the logged error.
TEST(DaemonStartUp, RefusalsWithStatusAndMessage) {
  // There is no fixture and no FUSE check here, because every case is refused before a mount is
  // attempted.
  TempDir dir;
  dir.WriteFile("node.json", R"({"id": "1", "peers": [{"id": "2", "name": "alice"}]})");
  dir.WriteFile("broken.json", "{\"id\": \"1\",\n  \"peers\" []}");
  // Each case gives the arguments after the program name, the expected exit status and a substring
  // of the logged error.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"-m", "mnt"}, 250, "Text: \"Config file is not specified\""},
      {{"-c", "missing.json", "-m", "mnt"}, 234, "Text: \"Could not get file stat\""},
      {{"-c", "node.json"}, 250, "Text: \"Mount point is not specified\""},
      {{"-M", "-r", "alice", "-c", "node.json", "-m", "mnt"}, 250,
       "Text: \"Either serving or syncing of configuration should be selected\""},
      {{"-r", "99", "-c", "node.json", "-m", "mnt"}, 250, "Text: \"Unknown root node\", id: \"99\""},
      {{"-r", "carol", "-c", "node.json", "-m", "mnt"}, 250, "Text: \"Hex value is invalid\", hex: \"carol\""},
      {{"-c", "broken.json", "-m", "mnt"}, 3001 % 256,
       "Code: E_PARSE, Text: \"Could not parse configuration\", what: \"Expected colon\", offset: \"22\", "
       "line: \"2\", column: \"11\""},
      {{"-s-5", "-l", "x.log", "-c", "node.json", "-m", "mnt"}, 250,
       "Text: \"Circular file size is too small\""},
  };
  // Each case runs in the temporary directory, so "node.json", "broken.json" and "missing.json"
  // resolve there.
  for (const auto& c : cases) {
    std::vector<std::string> argv{OSTRELD_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = RunProcess(argv, dir.path(), 30);
    // The exit status keeps only the low 8 bits of the code. For example, 3001 % 256 is 185, which
    // is the status expected for the parse error.
    EXPECT_EQ(result.exitStatus, c.status) << result.output;
    EXPECT_THAT(result.output, HasSubstr("Error: ")) << c.message;
    EXPECT_THAT(result.output, HasSubstr(c.message));
  }
}

TEST(DaemonStartUp, ConfigPathIsAbsoluteWithSlashAndRelativeOtherwise) {
  TempDir dir;
  // A path that starts with '/' is logged unchanged. A relative one is joined to the working
  // directory and normalized: "sub/../node.json" becomes "<dir>/node.json" even though sub does
  // not exist.
  const auto absolute = RunProcess({OSTRELD_PATH, "-c", "/no-such-dir/node.json", "-m", "mnt"}, dir.path(), 30);
  EXPECT_THAT(absolute.output, HasSubstr("path: \"/no-such-dir/node.json\""));
  const auto relative = RunProcess({OSTRELD_PATH, "-c", "sub/../node.json", "-m", "mnt"}, dir.path(), 30);
  // canonical() resolves the temporary directory the same way, so both sides compare the resolved
  // path.
  EXPECT_THAT(relative.output, HasSubstr("path: \"" + std::filesystem::canonical(dir.path()).string() + "/node.json\""));
}

}  // namespace
}  // namespace OST
