// Peers: the registry's dispatch of accepted connections, and whole
// registries (and network jobs) of several nodes in this process connected
// over 127.0.0.1.
#include "net/peers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/error.h"
#include "core/log.h"
#include "core/serialize.h"
#include "core/text.h"
#include "link/shastream.h"
#include "net/dispatched_socket.h"
#include "net/net_test_util.h"
#include "net/ostrel_job.h"
#include "net/test_nodes.h"
#include "util/catch_error.h"
#include "util/process.h"
#include "util/secure_link.h"
#include "util/test_streams.h"
#include "util/wait.h"

namespace OST {
namespace {

using nettest::PeerSpec;
using nettest::TestNode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kSettle = std::chrono::seconds(30);

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLogSwitches();
    LogEnabled[kLogConnections] = 1;
    LogEnabled[kLogVerbose1] = 1;
    LogEnabled[kLogVerbose2] = 1;
  }
  void TearDown() override { TEST_ResetLogSwitches(); }

  bool Logged(const std::string& part) {
    for (const std::string& line : log_.Lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  testutil::CapturedLog log_;
};

// What a connecting node that plays along does after its set-up: the
// exchange with no flags, then it keeps the connection until told.
struct DispatchOutcome {
  testutil::CaughtError error;
  bool taken = false;
};

// Connects to a fresh listener with `secret`, announcing `announcedId`,
// and hands the accepted connection to peers.DispatchSocket.
DispatchOutcome Dispatch(Peers& peers, uint64_t ownId, const std::string& secret, uint64_t announcedId) {
  ServerSocket server(nettest::kLoopback, IpPort(0), 1);
  const IpPort port = server.BoundPort();
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
  std::thread connector([&, finished] {
    try {
      testutil::SecureLink link = testutil::ConnectSecureLink(port, secret, announcedId, 0, ownId);
      auto cipher = link.OpenConnection();
      Serializer::Store(*cipher, int8_t{0});
      Serializer::Store(*cipher, int8_t{0});
      cipher->Flush();
      char flags[2];
      cipher->Read(flags, 2);
      finished.wait_for(std::chrono::seconds(30));
    } catch (const Error&) {
    }
  });
  DispatchOutcome outcome;
  std::unique_ptr<DataSocket> socket = server.Accept();
  const IpAddr address = socket->PeerAddr();
  const IpPort peerPort = socket->PeerPort();
  outcome.error = testutil::CatchError([&] {
    outcome.taken =
        peers.DispatchSocket(std::move(socket), kListenFirstByteTimeout, kListenHopsBase, address, peerPort);
  });
  done.set_value();
  connector.join();
  return outcome;
}

// A set-up dropped by the listen job's pool stops its socket; once the
// registry has claimed the stream, that stop must not reach a connection a
// peer is taking into use.
TEST(DispatchedSocketTest, StopReachesTheStreamOnlyUntilItIsClaimed) {
  for (const bool claim : {false, true}) {
    SCOPED_TRACE(claim ? "claimed" : "not claimed");
    ServerSocket server(nettest::kLoopback, IpPort(0), 1);
    ConnectSocket connector;
    std::unique_ptr<DataSocket> client = connector.Connect(nettest::kLoopback, server.BoundPort(), TimeoutMs(5000));
    DispatchedSocket dispatched(server.Accept());
    std::unique_ptr<Stream> stream = dispatched.TakeStream();
    auto* claimable = dynamic_cast<ClaimableStream*>(stream.get());
    ASSERT_NE(claimable, nullptr);
    if (claim) claimable->Claim();
    dispatched.Stop();
    client->Write("x", 1);
    client->Flush();
    char c = 0;
    const testutil::CaughtError error =
        testutil::CatchError([&] { EXPECT_EQ(stream->ReadTimed(&c, 1, TimeoutMs(5000)), 1); });
    if (claim) {
      EXPECT_FALSE(error.thrown) << error.full;
      EXPECT_EQ(c, 'x');
    } else {
      EXPECT_EQ(error.code, E_INTR);
    }
  }
}

TEST_F(PeersTest, DispatchSocketTakesOnlyTheSecretConfiguredForTheAnnouncedId) {
  const std::vector<PeerSpec> specs = {{2, "bob", "bob-secret", {}, {}},
                                       {3, "carol", "carol-secret", {}, {}},
                                       {4, "dave", "shared", {}, {}},
                                       {5, "erin", "shared", {}, {}}};
  TestNode node(1, 0, specs);
  Peers peers(node.root, *node.config, 1, node.restartable, node.peerFiles, node.options);
  const struct {
    std::string secret;
    uint64_t announced;
    std::string error;  // empty: taken
  } cases[] = {
      {"nobody's secret", 2, "Unknown peer or encryption key"},
      {"bob-secret", 0xabc, "Connection from unknown peer has been reset"},
      {"bob-secret", 3, "Connection from unknown peer has been reset"},  // bob passing for carol
      {"carol-secret", 2, "Connection from unknown peer has been reset"},
      {"bob-secret", 2, ""},
      {"shared", 4, ""},  // nodes that share one secret are not affected
      {"shared", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret + " as " + HexToString(c.announced, false));
    const DispatchOutcome outcome = Dispatch(peers, 1, c.secret, c.announced);
    if (c.error.empty()) {
      EXPECT_FALSE(outcome.error.thrown) << outcome.error.full;
      EXPECT_TRUE(outcome.taken);
    } else {
      EXPECT_EQ(outcome.error.code, E_INVAL);
      EXPECT_EQ(outcome.error.text, c.error);
      EXPECT_FALSE(outcome.taken);
      if (c.error != "Unknown peer or encryption key") {
        EXPECT_THAT(outcome.error.details,
                    ElementsAre(std::pair<std::string, std::string>("id", HexToString(c.announced, false))));
      }
    }
  }
  EXPECT_TRUE(Logged("Dispatching connection to 127.0.0.1:"));
  EXPECT_TRUE(Logged("Key match found"));
}

TEST_F(PeersTest, ConnectionArrivingWhileThePeersAreDestroyedFailsInTheCutLink) {
  TestNode node(1, 0, {{2, "bob", "bob-secret", {}, {}}});
  Peers peers(node.root, *node.config, 1, node.restartable, node.peerFiles, node.options);
  peers.TEST_DestroyPeers();
  const DispatchOutcome outcome = Dispatch(peers, 1, "bob-secret", 2);
  EXPECT_EQ(outcome.error.code, E_BADF);
  EXPECT_EQ(outcome.error.text, "Object doesn't exist");
  EXPECT_FALSE(outcome.taken);
}

TEST_F(PeersTest, ConfigServerAttachesNameJsonBesideItsOwnFile) {
  TestNode node(1, 0, {{2, "bob", "s", {}, {}}, {3, std::string(300, 'x'), "s", {}, {}}});
  node.options.isConfigServer = true;
  // A name that makes no file name cannot be served.
  const testutil::CaughtError failed = testutil::CatchError(
      [&] { Peers peers(node.root, *node.config, 1, node.restartable, node.peerFiles, node.options); });
  EXPECT_EQ(failed.code, E_FAULT);
  EXPECT_EQ(failed.text, "Could not attach to peer config file");

  node.WriteConfig(1, 0, {{2, "bob", "s", {}, {}}});
  node.config = std::make_unique<LocalConfig>(Path::FromUtf8(node.ConfigPath()));
  node.peerFiles.clear();
  {
    Peers peers(node.root, *node.config, 1, node.restartable, node.peerFiles, node.options);
    ASSERT_EQ(node.peerFiles.count(2), 1u);
    EXPECT_EQ(node.peerFiles.at(2).FilePath().ToString(), Path::FromUtf8(node.Dir() + "/bob.json").ToString());
  }
}

// Two registries that know each other's listening port.
class TwoRegistriesTest : public PeersTest {
 protected:
  void Start(SuffixMode aliceMode, SuffixMode bobMode) {
    const IpPort alicePort = nettest::ClosedPort();
    const IpPort bobPort = nettest::ClosedPort();
    bobPort_ = bobPort.value;
    alicePort_ = alicePort.value;
    const std::string docs = alice_.MakeShareDir("docs", "a.txt", "alice's");
    const std::string pics = alice_.MakeShareDir("pics", "p.txt", "picture");
    const std::string stuff = bob_.MakeShareDir("stuff", "b.txt", "bob's");
    alice_.WriteConfig(1, alicePort_,
                       {{2, "bob", "s", {"127.0.0.1:" + std::to_string(bobPort_)}, {{docs, true}, {pics, false}}}},
                       100);
    bob_.WriteConfig(2, bobPort_, {{1, "alice", "s", {"127.0.0.1:" + std::to_string(alicePort_)}, {{stuff, true}}}},
                     100);
    alice_.config = std::make_unique<LocalConfig>(Path::FromUtf8(alice_.ConfigPath()));
    bob_.config = std::make_unique<LocalConfig>(Path::FromUtf8(bob_.ConfigPath()));
    alice_.options.suffixMode = aliceMode;
    bob_.options.suffixMode = bobMode;
    alicePeers_ =
        std::make_unique<Peers>(alice_.root, *alice_.config, 1, alice_.restartable, alice_.peerFiles, alice_.options);
    bobPeers_ = std::make_unique<Peers>(bob_.root, *bob_.config, 2, bob_.restartable, bob_.peerFiles, bob_.options);
  }
  void TearDown() override {
    bobPeers_.reset();
    alicePeers_.reset();
    PeersTest::TearDown();
  }

  std::string Read(TestNode& node, const std::string& path) {
    auto file = node.root.Open(Path::FromUtf8(path), File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0);
    std::string text(64, '\0');
    text.resize(file->ReadAt(0, File::ORIGIN_SET, text.data(), static_cast<int64_t>(text.size())));
    return text;
  }
  void Write(TestNode& node, const std::string& path, const std::string& text) {
    auto file = node.root.Open(Path::FromUtf8(path), File::MODE_CREATE_NEW, File::ACCESS_WO, FLAG_WRITE);
    file->Write(text.data(), static_cast<int64_t>(text.size()));
  }

  TestNode alice_{1, 0, {}};
  TestNode bob_{2, 0, {}};
  int alicePort_ = 0, bobPort_ = 0;
  std::unique_ptr<Peers> alicePeers_, bobPeers_;
};

TEST_F(TwoRegistriesTest, EachSeesTheOthersSharesWithTheConfiguredRights) {
  Start(ADD_SUFFIX, ONLY_SUFFIX);
  // Bob's connection (the larger id) is the one both keep: on bob's side it
  // goes to alice's listening port; on alice's side it comes from one of
  // bob's own ports, not from his listening port. Alice's connection to bob
  // may be taken first and mounted under bob's listening port, only to be
  // replaced once bob's arrives: wait for the connection that stays.
  const std::string aliceOnBob = "alice.127.0.0.1." + std::to_string(alicePort_);
  const std::string bobByAlice = "bob.127.0.0.1." + std::to_string(bobPort_);
  std::string bobOnAlice;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        bobOnAlice = alice_.RootNameStartingWith("bob.127.0.0.1.");
        return alice_.RootHas("bob") && !bobOnAlice.empty() && bobOnAlice != bobByAlice;
      },
      kSettle))
      << nettest::JoinedLines(log_.Lines());
  EXPECT_EQ(alice_.RootNames(), (std::vector<std::string>{"bob", bobOnAlice}));
  ASSERT_TRUE(testutil::WaitUntil([&] { return bob_.RootHas(aliceOnBob); }, kSettle))
      << nettest::JoinedLines(log_.Lines());
  EXPECT_EQ(bob_.RootNames(), std::vector<std::string>{aliceOnBob});  // only the suffixed name

  EXPECT_EQ(Read(alice_, "bob/stuff/b.txt"), "bob's");
  EXPECT_EQ(Read(bob_, aliceOnBob + "/docs/a.txt"), "alice's");
  Write(bob_, aliceOnBob + "/docs/from-bob.txt", "written by bob");
  EXPECT_EQ(testutil::ReadHostFile(alice_.Dir() + "/docs/from-bob.txt"), "written by bob");
  const testutil::CaughtError refused =
      testutil::CatchError([&] { Write(bob_, aliceOnBob + "/pics/from-bob.txt", "no"); });
  EXPECT_EQ(refused.code, E_ACCES);
  EXPECT_FALSE(std::filesystem::exists(alice_.Dir() + "/pics/from-bob.txt"));
  Write(alice_, "bob/stuff/from-alice.txt", "written by alice");
  EXPECT_EQ(testutil::ReadHostFile(bob_.Dir() + "/stuff/from-alice.txt"), "written by alice");

  // Cutting the connection (bob's network side goes) removes alice's mounts.
  bobPeers_.reset();
  EXPECT_TRUE(testutil::WaitUntil([&] { return alice_.RootNames().empty(); }, kSettle));
  EXPECT_THAT(bob_.RootNames(), IsEmpty());
}

// A node running the network job whose configuration changes while it runs.
TEST_F(PeersTest, RestartAddsAndRemovesPeers) {
  const IpPort bobPort = nettest::ClosedPort();
  const IpPort carolPort = nettest::ClosedPort();
  TestNode alice(1, 0, {{2, "bob", "s2", {"127.0.0.1:" + std::to_string(bobPort.value)}, {}}});
  TestNode bob(2, bobPort.value, {{1, "alice", "s2", {}, {}}});
  TestNode carol(3, carolPort.value, {{1, "alice", "s3", {}, {}}});
  Peers bobPeers(bob.root, *bob.config, 2, bob.restartable, bob.peerFiles, bob.options);
  Peers carolPeers(carol.root, *carol.config, 3, carol.restartable, carol.peerFiles, carol.options);
  {
    SimpleJobRunner network;
    auto job = std::make_unique<OstrelJob>(*alice.config, alice.root, 1, alice.peerFiles, alice.options);
    OstrelJob& jobRef = *job;
    network.Run(std::move(job));
    ASSERT_TRUE(testutil::WaitUntil([&] { return alice.RootHas("bob"); }, kSettle))
        << nettest::JoinedLines(log_.Lines());

    const std::string updated =
        nettest::NodeConfigText(1, 0, {{3, "carol", "s3", {"127.0.0.1:" + std::to_string(carolPort.value)}, {}}});
    ASSERT_TRUE(alice.config->StoredFile().AcceptNewConfig(
        updated, ModifyTime(alice.config->StoredFile().Version().value + 10)));
    jobRef.RequestRestart();
    EXPECT_TRUE(testutil::WaitUntil([&] { return alice.RootNames() == std::vector<std::string>{"carol"}; }, kSettle))
        << nettest::JoinedLines(log_.Lines());
    EXPECT_TRUE(testutil::WaitUntil([&] { return !bob.RootHas("alice"); }, kSettle));
    // Each end mounts on its own worker: carol's may come a moment after alice's.
    EXPECT_TRUE(testutil::WaitUntil([&] { return carol.RootHas("alice"); }, kSettle));
    network.Stop();
    network.WaitEmpty();
  }
  EXPECT_THAT(alice.RootNames(), IsEmpty());
}

// A configuration server (-M) and a client (-r) that meet through their
// registries: the client takes the server's newer copy, its network job
// restarts with it, and the server then sees what the new copy offers.
TEST_F(PeersTest, ClientTakesTheServersNewerCopyAndRestartsWithIt) {
  const IpPort serverPort = nettest::ClosedPort();
  TestNode server(1, serverPort.value, {{2, "client", "s", {}, {}}});
  server.options.isConfigServer = true;
  TestNode client(2, 0, {{1, "server", "s", {"127.0.0.1:" + std::to_string(serverPort.value)}, {}}});
  const std::string extra = client.MakeShareDir("extra", "e.txt", "offered by the new copy");
  const std::string copy = nettest::NodeConfigText(
      2, 0, {{1, "server", "s", {"127.0.0.1:" + std::to_string(serverPort.value)}, {{extra, false}}}});
  server.dir_.WriteFile("client.json", copy);
  LoadNetworkConfig(Path::FromUtf8(server.Dir()), 1, server.peerFiles);
  ASSERT_EQ(server.peerFiles.count(2), 1u);

  Peers serverPeers(server.root, *server.config, 1, server.restartable, server.peerFiles, server.options);
  {
    SimpleJobRunner network;
    network.Run(std::make_unique<OstrelJob>(*client.config, client.root, 1, client.peerFiles, client.options));
    ASSERT_TRUE(testutil::WaitUntil([&] { return testutil::ReadHostFile(client.ConfigPath()) == copy; }, kSettle))
        << nettest::JoinedLines(log_.Lines());
    // After the restart the server sees the share the new copy offers.
    EXPECT_TRUE(testutil::WaitUntil(
        [&] {
          try {
            const auto entries = server.root.ReadDir(Path(U"client"));
            return entries.size() == 1 && entries[0].name == Path(U"extra");
          } catch (const Error&) {
            return false;
          }
        },
        kSettle))
        << nettest::JoinedLines(log_.Lines());
    EXPECT_TRUE(Logged("Receiving configuration update from node server"));
    EXPECT_TRUE(Logged("Serving configuration update to node client"));
    EXPECT_TRUE(Logged("Accepted configuration update"));
    network.Stop();
    network.WaitEmpty();
  }
  EXPECT_EQ(server.restartable.requests, 0);
}

}  // namespace
}  // namespace OST
