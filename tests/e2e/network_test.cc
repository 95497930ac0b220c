// Real nodes on 127.0.0.1 in the ways they can meet: through ostrel-relay,
// with a direct address beside a relayed one, through a configuration
// server, and when a peer dies, freezes or comes back. Each case starts its
// own daemons.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "io/socket.h"
#include "util/mount.h"
#include "util/nodes.h"
#include "util/process.h"
#include "util/wait.h"

namespace OST {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::LoopbackAddress;
using testutil::ReadHostFile;
using testutil::TestNodes;
using Clock = std::chrono::steady_clock;

// A connect job waits 4 s after a failed or ended connection.
constexpr auto kRetryDelay = seconds(4);
// The multiplexer declares a silent peer dead after at most 16.4 s idle and
// three pings 2.4 s apart (23.6 s); a margin for slow builds on top.
constexpr auto kDeadPeerLimit = seconds(30);

std::string Sh(const std::string& script, const std::string& cwd = "") {
  const auto result = testutil::RunShell(script, cwd, 60);
  return result.output + "[exit " + std::to_string(result.exitStatus) + "]";
}

void WriteHostFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out) << path;
}

// How often `text` occurs in `log`.
size_t Count(const std::string& log, const std::string& text) {
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// The modification time of a host file in whole seconds: a configuration's
// version.
time_t ModifySeconds(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::FuseAvailable()) GTEST_SKIP() << "/dev/fuse is missing: the daemons cannot mount here";
  }
  void TearDown() override {
    if (HasFailure()) nodes_.PrintLogs();
  }

  TestNodes nodes_{OSTRELD_PATH, OSTREL_RELAY_PATH};
};

// gamma does not listen: it only attaches to the relay. alpha reaches it at
// the relay's calling port, and beta, which listens, at its own address and
// through the relay as well. Both of alpha's connections to beta are made;
// the direct one (hops 0) wins over the relayed one (hops 2).
TEST_F(NetworkTest, RelayedNodeSharesBothWaysAndDirectConnectionIsKept) {
  TestNodes& n = nodes_;
  n.AddNode("alpha", 0x1, true, {"-A"});
  n.AddNode("beta", 0x2);
  n.AddNode("gamma", 0x3, false);
  const testutil::RelayPorts toBeta = n.AddRelayPair();
  const testutil::RelayPorts toGamma = n.AddRelayPair();
  n.AttachesTo("beta", toBeta);
  n.AttachesTo("gamma", toGamma);
  n.Knows("alpha", "beta", {LoopbackAddress(n.ListenPort("beta")), LoopbackAddress(toBeta.call)});
  n.Knows("beta", "alpha", {});
  n.Knows("alpha", "gamma", {LoopbackAddress(toGamma.call)});
  n.Knows("gamma", "alpha", {});
  n.Offers("beta", "alpha", "data", false);
  n.Offers("gamma", "alpha", "notes", true);
  n.Offers("alpha", "gamma", "drop", true);
  WriteHostFile(n.ShareDir("beta", "data") + "/b.txt", "beta's data\n");
  WriteHostFile(n.ShareDir("gamma", "notes") + "/g.txt", "gamma's notes\n");

  ASSERT_TRUE(n.StartRelay());
  ASSERT_TRUE(n.Start("beta"));
  ASSERT_TRUE(n.Start("gamma"));
  // Both wait at the relay before alpha calls.
  for (const auto& ports : {toBeta, toGamma}) {
    ASSERT_TRUE(testutil::WaitUntil(
        [&] { return n.RelayLog().find("on port " + std::to_string(ports.wait) + " (") != std::string::npos; },
        seconds(20)));
  }
  ASSERT_TRUE(n.Start("alpha"));

  // alpha and gamma, joined by the relay, each use the other's share.
  ASSERT_TRUE(n.WaitForPeer("alpha", "gamma"));
  ASSERT_TRUE(n.WaitForPeer("gamma", "alpha"));
  EXPECT_THAT(n.RelayLog(), HasSubstr("on port " + std::to_string(toGamma.call) + ": call from "));
  const std::string notes = n.PeerPath("alpha", "gamma") + "/notes";
  EXPECT_EQ(Sh("cat " + notes + "/g.txt"), "gamma's notes\n[exit 0]");
  EXPECT_EQ(Sh("echo 'from alpha' > " + notes + "/a.txt"), "[exit 0]");
  EXPECT_EQ(ReadHostFile(n.ShareDir("gamma", "notes") + "/a.txt"), "from alpha\n");
  const std::string drop = n.PeerPath("gamma", "alpha") + "/drop";
  EXPECT_EQ(Sh("seq 1 20000 > " + drop + "/numbers.txt && wc -l < " + drop + "/numbers.txt"), "20000\n[exit 0]");
  EXPECT_EQ(Sh("seq 1 20000 | cmp - " + n.ShareDir("alpha", "drop") + "/numbers.txt"), "[exit 0]");

  // alpha and beta: the relayed connection was made, and ended, while the
  // direct one is the one in use. With -A alpha also shows each peer under
  // "name.address.port", which tells the two apart.
  const std::string direct = "beta.127.0.0.1." + std::to_string(n.ListenPort("beta"));
  const std::string relayed = "beta.127.0.0.1." + std::to_string(toBeta.call);
  ASSERT_TRUE(n.WaitForPeer("alpha", direct));
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        const std::string log = n.RelayLog();
        const std::string pairing = "on port " + std::to_string(toBeta.call) + " ended:";
        return log.find(pairing) != std::string::npos;
      },
      seconds(20)))
      << "the relayed connection to beta was never made and closed";
  EXPECT_TRUE(n.WaitForPeer("alpha", direct));
  EXPECT_FALSE(std::filesystem::exists(n.Mount("alpha") + "/" + relayed));
  EXPECT_EQ(Sh("ls " + n.Mount("alpha")),
            "beta\n" + direct + "\ngamma\ngamma.127.0.0.1." + std::to_string(toGamma.call) + "\n[exit 0]");
  EXPECT_EQ(Sh("cat " + n.PeerPath("alpha", "beta") + "/data/b.txt"), "beta's data\n[exit 0]");
}

// leaf takes its configuration from hub (-r); hub serves it (-M) from the
// copy it keeps for leaf beside its own file. hub's copy is newer: it
// replaces leaf's file whole, leaf's network side restarts with it, and hub
// then sees the share that only the new copy offers.
TEST_F(NetworkTest, ConfigurationServerReplacesTheClientsOlderFile) {
  TestNodes& n = nodes_;
  n.AddNode("hub", 0x10, true, {"-M"});
  n.AddNode("leaf", 0x20, false, {"-r", "hub"});
  n.KnowsDirectly("leaf", "hub");
  n.Knows("hub", "leaf", {});
  n.Offers("leaf", "hub", "old", false);
  WriteHostFile(n.ShareDir("leaf", "old") + "/o.txt", "old share\n");
  n.WriteConfig("leaf");
  const auto yesterday = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(n.ConfigPath("leaf"), yesterday);

  n.Offers("leaf", "hub", "new", true);
  WriteHostFile(n.ShareDir("leaf", "new") + "/n.txt", "new share\n");
  const std::string newer = n.ConfigText("leaf");
  // hub keeps its copy for leaf as <leaf's name>.json beside its own file.
  const std::string copy = n.NodeDir("hub") + "/etc/leaf.json";
  WriteHostFile(copy, newer);
  ASSERT_NE(ReadHostFile(n.ConfigPath("leaf")), newer);

  ASSERT_TRUE(n.Start("hub"));
  ASSERT_TRUE(n.WaitForLog("hub", "Loaded 1 peer configurations"));
  ASSERT_TRUE(n.Start("leaf"));

  ASSERT_TRUE(n.WaitForLog("leaf", "Accepted configuration update"));
  ASSERT_TRUE(n.WaitForLog("leaf", "Peer threads stopped"));
  EXPECT_EQ(ReadHostFile(n.ConfigPath("leaf")), newer);
  EXPECT_EQ(ModifySeconds(n.ConfigPath("leaf")), ModifySeconds(copy));
  // After the restart the two connect again and hub sees the new share.
  ASSERT_TRUE(n.WaitForPeer("hub", "leaf/new"));
  EXPECT_EQ(Sh("ls " + n.PeerPath("hub", "leaf")), "new\nold\n[exit 0]");
  EXPECT_EQ(Sh("cat " + n.PeerPath("hub", "leaf") + "/new/n.txt"), "new share\n[exit 0]");
  EXPECT_TRUE(n.WaitForPeer("leaf", "hub"));
  // The second exchange finds leaf's file up to date: no further restart.
  EXPECT_TRUE(n.WaitForLog("leaf", "Configuration is up-to-date"));
  EXPECT_EQ(Count(n.Log("leaf"), "Accepted configuration update"), 1u);
}

// A peer that dies leaves the volume; one that freezes makes reads through
// its directory fail within the multiplexer's dead-peer limit while the
// volume root still answers at once; one that comes back is shown again
// within one retry delay.
TEST_F(NetworkTest, PeerThatDiesFreezesOrComesBack) {
  TestNodes& n = nodes_;
  n.AddNode("keeper", 0x5);
  n.AddNode("mortal", 0x9);
  n.KnowsDirectly("keeper", "mortal");
  n.KnowsDirectly("mortal", "keeper");
  n.Offers("mortal", "keeper", "files", false);
  n.Offers("keeper", "mortal", "back", false);
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
    WriteHostFile(n.ShareDir("mortal", "files") + "/" + name, std::string(300000, name[1]));
  }
  ASSERT_TRUE(n.Start("keeper"));
  const std::string files = n.PeerPath("keeper", "mortal") + "/files";
  ASSERT_TRUE(n.Start("mortal"));
  // mortal's own connection is the one both keep (larger id), so nothing
  // replaces it later on.
  ASSERT_TRUE(n.WaitForLog("mortal", "connected to " + LoopbackAddress(n.ListenPort("keeper")) + "\n"));
  ASSERT_TRUE(n.WaitForPeer("keeper", "mortal"));
  EXPECT_EQ(Sh("wc -c < " + files + "/one.txt"), "300000\n[exit 0]");

  // SIGKILL: the connection ends with the process, and so does the mount.
  n.Signal("mortal", SIGKILL);
  EXPECT_TRUE(n.WaitForPeer("keeper", "mortal", false, seconds(5)));
  EXPECT_EQ(Sh("ls -A " + n.Mount("keeper")), "[exit 0]");

  // Restarted, it is shown again within one retry delay of its start.
  ASSERT_TRUE(n.Restart("mortal"));
  const auto restarted = Clock::now();
  EXPECT_TRUE(n.WaitForPeer("keeper", "mortal", true, kRetryDelay + seconds(2)));
  EXPECT_LE(Since(restarted), kRetryDelay + seconds(2));
  ASSERT_TRUE(n.WaitForPeer("mortal", "keeper"));
  EXPECT_EQ(Sh("wc -c < " + files + "/two.txt"), "300000\n[exit 0]");

  // SIGSTOP: the connection stays open but nothing answers. The read of a
  // page not yet cached fails once the peer is declared dead; the volume
  // root answers meanwhile.
  n.Signal("mortal", SIGSTOP);
  const auto frozen = Clock::now();
  auto read = std::async(std::launch::async,
                         [&] { return testutil::RunShell("cat " + files + "/three.txt > /dev/null", "", 90); });
  const auto lsStart = Clock::now();
  EXPECT_EQ(Sh("ls " + n.Mount("keeper")), "mortal\n[exit 0]");
  EXPECT_LT(Since(lsStart), seconds(2));
  const auto result = read.get();
  EXPECT_FALSE(result.timedOut);
  EXPECT_NE(result.exitStatus, 0) << result.output;
  EXPECT_LE(Since(frozen), kDeadPeerLimit);
  EXPECT_TRUE(n.WaitForPeer("keeper", "mortal", false, seconds(5)));
  // The cleanup wakes mortal with SIGCONT before it ends anything.
}

// One client that connects and sends nothing holds up only its own set-up:
// a burst of 100 of them does not keep a real peer out.
TEST_F(NetworkTest, BurstOfSilentConnectionsDoesNotKeepAPeerOut) {
  TestNodes& n = nodes_;
  n.AddNode("target", 0x1);
  n.AddNode("caller", 0x2, false);
  n.KnowsDirectly("caller", "target");
  n.Knows("target", "caller", {});
  n.Offers("caller", "target", "pub", false);
  ASSERT_TRUE(n.Start("target"));

  SocketInit sockets;
  ConnectSocket connector;
  std::vector<std::unique_ptr<DataSocket>> silent;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(connector.Connect(IpAddr(0x7F000001), IpPort(n.ListenPort("target")), TimeoutMs(8000)));
  }
  ASSERT_TRUE(
      testutil::WaitUntil([&] { return Count(n.Log("target"), "Accepted connection from") >= 100; }, seconds(10)))
      << "target did not accept the burst";

  const auto start = Clock::now();
  ASSERT_TRUE(n.Start("caller"));
  EXPECT_TRUE(n.WaitForPeer("target", "caller", true, seconds(5) - Since(start)));
  EXPECT_LE(Since(start), seconds(5));
  // The set-ups beyond the pool's 64 made room by dropping the oldest.
  EXPECT_THAT(n.Log("target"), HasSubstr("to make room"));
}

}  // namespace
}  // namespace OST
