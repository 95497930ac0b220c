// Peer: arbitration, the configuration exchange and the worker, with two
// nodes in this process connected over 127.0.0.1.
#include "net/peer.h"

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
#include "io/hostname.h"
#include "link/shastream.h"
#include "net/test_nodes.h"
#include "util/process.h"
#include "util/test_streams.h"
#include "util/wait.h"

namespace OST {
namespace {

using nettest::OfferPair;
using nettest::TestNode;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr auto kSettle = std::chrono::seconds(30);

TEST(PeerArbitrationTest, TableOfHopsAndOwners) {
  struct Case {
    bool running;
    uint32_t currentHops;
    uint64_t currentOwner;
    uint32_t hops;
    uint64_t owner;
    bool wins;
  };
  const Case cases[] = {
      {false, 0, 0, 5, 1, true},                      // no worker: anything is taken
      {true, 2, 5, 1, 5, true},                       // fewer hops
      {true, 2, 9, 1, 5, true},                       // fewer hops beat a larger owner
      {true, 0, 5, 1, 9, false},                      // more hops lose whatever the owner
      {true, 0, 5, 0, 9, true},                       // equal hops: the larger owner wins
      {true, 0, 9, 0, 5, false},                      // ... and the smaller loses
      {true, 0, 9, 0, 9, false},                      // the same owner again: the running one stays
      {true, 1, 0xFFFFFFFFFFFFFFFFull, 1, 1, false},  // owners compare unsigned
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewConnectionWins(c.running, c.currentHops, c.currentOwner, c.hops, c.owner), c.wins)
        << c.running << " " << c.currentHops << " " << c.currentOwner << " <> " << c.hops << " " << c.owner;
  }
}

TEST(PeerMountNamesTest, SuffixModes) {
  const IpAddr address(0x0A000007);
  const IpPort port(7000);
  EXPECT_THAT(PeerMountNames("alpha", address, port, PLAIN_NAME), ElementsAre(Path(U"alpha")));
  EXPECT_THAT(PeerMountNames("alpha", address, port, ADD_SUFFIX),
              ElementsAre(Path(U"alpha"), Path(U"alpha.10.0.0.7.7000")));
  EXPECT_THAT(PeerMountNames("alpha", address, port, ONLY_SUFFIX), ElementsAre(Path(U"alpha.10.0.0.7.7000")));
  EXPECT_THROW(PeerMountNames("a/b", address, port, PLAIN_NAME), Error);
}

// Two nodes, alice and bob, each holding a Peer for the other (no connect
// jobs: the tests make the connections).
class PeerPairTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kAlice = 5;
  static constexpr uint64_t kBob = 9;

  void SetUp() override {
    TEST_ResetLogSwitches();
    LogEnabled[kLogConnections] = 1;
    LogEnabled[kLogVerbose1] = 1;
    LogEnabled[kLogVerbose2] = 1;
    aliceDocs_ = alice_.MakeShareDir("docs", "a.txt", "from alice");
    bobDocs_ = bob_.MakeShareDir("stuff", "b.txt", "from bob");
    WriteConfigs(alice_, bob_);
  }
  void TearDown() override {
    alicePeer_.reset();
    bobPeer_.reset();
  }

  void WriteConfigs(TestNode& alice, TestNode& bob) {
    alice.WriteConfig(kAlice, 0, {{kBob, "bob", "secret", {}, {{aliceDocs_, true}}}}, 100);
    alice.config = std::make_unique<LocalConfig>(Path::FromUtf8(alice.ConfigPath()));
    bob.WriteConfig(kBob, 0, {{kAlice, "alice", "secret", {}, {{bobDocs_, false}}}}, 100);
    bob.config = std::make_unique<LocalConfig>(Path::FromUtf8(bob.ConfigPath()));
  }

  void MakePeers(bool aliceNeed = false, ConfigFile* aliceHas = nullptr, bool bobNeed = false,
                 ConfigFile* bobHas = nullptr, SuffixMode aliceMode = PLAIN_NAME) {
    alicePeer_ = alice_.MakePeer(0, aliceNeed, aliceHas, aliceMode);
    bobPeer_ = bob_.MakePeer(0, bobNeed, bobHas);
  }

  // A connection made by alice, offered at both ends.
  OfferPair AliceConnects(uint32_t hops = 0) {
    return nettest::OfferToBothEnds(*alicePeer_, kAlice, *bobPeer_, kBob, "secret", hops);
  }
  OfferPair BobConnects(uint32_t hops = 0) {
    return nettest::OfferToBothEnds(*bobPeer_, kBob, *alicePeer_, kAlice, "secret", hops);
  }

  bool Logged(const std::string& message) { return log_.HasLineEndingWith(message); }
  int CountLogged(const std::string& part) {
    int n = 0;
    for (const std::string& line : log_.Lines()) n += line.find(part) != std::string::npos;
    return n;
  }

  testutil::CapturedLog log_;
  TestNode alice_{kAlice, 0, {}};
  TestNode bob_{kBob, 0, {}};
  std::string aliceDocs_, bobDocs_;
  std::unique_ptr<Peer> alicePeer_, bobPeer_;
};

void ExpectTaken(const OfferPair& offers, bool taken) {
  EXPECT_EQ(offers.connector.taken, taken) << offers.connector.error;
  EXPECT_EQ(offers.acceptor.taken, taken) << offers.acceptor.error;
}

TEST_F(PeerPairTest, TakenConnectionMountsEachOthersSharesUnderThePeersName) {
  MakePeers();
  ExpectTaken(AliceConnects(), true);
  ASSERT_TRUE(testutil::WaitUntil([&] { return alice_.RootHas("bob") && bob_.RootHas("alice"); }, kSettle));
  auto file = alice_.root.Open(Path(U"bob/stuff/b.txt"), File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0);
  char buffer[16] = {};
  EXPECT_EQ(file->ReadAt(0, File::ORIGIN_SET, buffer, sizeof buffer), 8);
  EXPECT_EQ(std::string(buffer, 8), "from bob");
  file.reset();
  EXPECT_EQ(CountLogged("bob connected to 127.0.0.1:"), 1);
  EXPECT_EQ(CountLogged("alice connected to 127.0.0.1:"), 1);
  // The end: the mount points go before the disconnection is reported.
  alicePeer_.reset();
  ASSERT_TRUE(testutil::WaitUntil([&] { return !bob_.RootHas("alice"); }, kSettle));
  EXPECT_TRUE(alice_.RootNames().empty());
  ASSERT_TRUE(testutil::WaitUntil([&] { return CountLogged("alice disconnected from") == 1; }, kSettle));
  const auto lines = log_.Lines();
  size_t umounted = lines.size(), disconnected = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].ends_with("Umounted alice")) umounted = i;
    if (lines[i].find("alice disconnected from") != std::string::npos) disconnected = i;
  }
  EXPECT_LT(umounted, disconnected);
}

TEST_F(PeerPairTest, ConnectionsMadeAtOnceKeepTheLargerIdsOnBothEnds) {
  MakePeers();
  // Both nodes connect at the same time: four offers at once.
  auto fromAlice = std::async(std::launch::async, [&] { return AliceConnects(); });
  auto fromBob = std::async(std::launch::async, [&] { return BobConnects(); });
  fromAlice.get();
  const OfferPair bobs = fromBob.get();
  ExpectTaken(bobs, true);  // bob's connection (owner 9) is never refused
  ASSERT_TRUE(testutil::WaitUntil([&] { return alice_.RootHas("bob") && bob_.RootHas("alice"); }, kSettle));
  // Both ends run bob's connection: another of alice's loses on both ends,
  // and another of bob's is refused as well (same owner, same hops).
  ExpectTaken(AliceConnects(), false);
  ExpectTaken(BobConnects(), false);

  // Alice's connect job, after its attempt, waits while bob's connection
  // runs, and goes on once it has ended.
  auto delay =
      std::async(std::launch::async, [&] { alicePeer_->DelayConnection(IpAddr(0x7F000001), IpPort(1), "bob", 0); });
  EXPECT_EQ(delay.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  bobPeer_.reset();
  EXPECT_EQ(delay.wait_for(kSettle), std::future_status::ready);
  EXPECT_TRUE(Logged("Wait finished as existing workers has changed"));
}

TEST_F(PeerPairTest, FewerHopsReplaceTheWorkerAndMoreHopsDoNot) {
  MakePeers();
  ExpectTaken(AliceConnects(2), true);
  // A connect job that could make a better connection does not wait.
  auto noWait =
      std::async(std::launch::async, [&] { alicePeer_->DelayConnection(IpAddr(0x7F000001), IpPort(1), "bob", 1); });
  EXPECT_EQ(noWait.wait_for(kSettle), std::future_status::ready);
  ExpectTaken(AliceConnects(1), true);  // replaces the worker on both ends
  // The old worker has ended on both ends. Whichever end replaces first
  // closes the old connection, so the other end's old worker may already
  // have ended by itself: that end logs "connected", not "reconnected".
  EXPECT_EQ(CountLogged("bob disconnected from"), 1);
  EXPECT_EQ(CountLogged("alice disconnected from"), 1);
  EXPECT_EQ(CountLogged("bob connected to") + CountLogged("bob reconnected to"), 2);
  EXPECT_EQ(CountLogged("alice connected to") + CountLogged("alice reconnected to"), 2);
  EXPECT_GE(CountLogged("bob reconnected to") + CountLogged("alice reconnected to"), 1);
  ExpectTaken(BobConnects(2), false);  // a larger owner does not make up for more hops
  ExpectTaken(AliceConnects(0), true);
  ExpectTaken(BobConnects(1), false);  // hops 1 does not replace hops 0
  EXPECT_EQ(CountLogged("Keeping existing worker. Dropping new connection"), 4);
}

// The exchange's seven outcomes: each case sets both ends' two flags (need:
// the other end is this node's configuration server; have: this node holds
// a file for the other end) and lists the lines each end writes.
struct ExchangeCase {
  bool aliceNeed, aliceHave, bobNeed, bobHave;
  std::vector<std::string> aliceLines, bobLines;
};

class PeerExchangeTest : public PeerPairTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(PeerExchangeTest, FlagsChooseTheOutcomeAndItsLogLines) {
  const ExchangeCase& c = GetParam();
  ConfigFile aliceFileForBob(Path::FromUtf8(alice_.Dir() + "/bob.json"), false);
  ConfigFile bobFileForAlice(Path::FromUtf8(bob_.Dir() + "/alice.json"), false);
  MakePeers(c.aliceNeed, c.aliceHave ? &aliceFileForBob : nullptr, c.bobNeed, c.bobHave ? &bobFileForAlice : nullptr);
  ExpectTaken(AliceConnects(), true);
  EXPECT_TRUE(
      Logged(Format("Configuration exchange ourNeedCfgFromPeer={} ourHavePeerCfg={} theirNeedCfgFromPeer={} "
                    "theirHavePeerCfg={}",
                    int(c.aliceNeed), int(c.aliceHave), int(c.bobNeed), int(c.bobHave))));
  EXPECT_TRUE(
      Logged(Format("Configuration exchange ourNeedCfgFromPeer={} ourHavePeerCfg={} theirNeedCfgFromPeer={} "
                    "theirHavePeerCfg={}",
                    int(c.bobNeed), int(c.bobHave), int(c.aliceNeed), int(c.aliceHave))));
  // Every exchange line of this run, with the node it names.
  std::vector<std::string> aliceSide, bobSide;
  for (const std::string& line : log_.Lines()) {
    for (const char* message :
         {"Receiving configuration update from node {}", "Node {} is not a configuration server",
          "Serving configuration update to node {}", "Node {} refused to receive configuration update",
          "Node {} expected us to be configuration server", "Ignored configuration sync from node {}"}) {
      if (line.ends_with(" " + Format(message, "bob"))) aliceSide.push_back(message);
      if (line.ends_with(" " + Format(message, "alice"))) bobSide.push_back(message);
    }
  }
  EXPECT_EQ(aliceSide, c.aliceLines);
  EXPECT_EQ(bobSide, c.bobLines);
  EXPECT_EQ(alice_.restartable.requests, 0);
  EXPECT_EQ(bob_.restartable.requests, 0);
  // The copies served were empty; a server keeps the client's current text,
  // which is newer.
  EXPECT_FALSE(std::filesystem::exists(alice_.Dir() + "/bob.json"));
  if (c.aliceNeed && c.bobHave) {
    EXPECT_EQ(testutil::ReadHostFile(bob_.Dir() + "/alice.json"), testutil::ReadHostFile(alice_.ConfigPath()));
  } else {
    EXPECT_FALSE(std::filesystem::exists(bob_.Dir() + "/alice.json"));
  }
}

INSTANTIATE_TEST_SUITE_P(SevenOutcomes, PeerExchangeTest,
                         ::testing::Values(ExchangeCase{true,
                                                        false,
                                                        false,
                                                        true,
                                                        {"Receiving configuration update from node {}"},
                                                        {"Serving configuration update to node {}"}},
                                           ExchangeCase{true,
                                                        false,
                                                        false,
                                                        false,
                                                        {"Node {} is not a configuration server"},
                                                        {"Node {} expected us to be configuration server"}},
                                           ExchangeCase{false,
                                                        true,
                                                        false,
                                                        false,
                                                        {"Node {} refused to receive configuration update"},
                                                        {"Ignored configuration sync from node {}"}},
                                           ExchangeCase{false,
                                                        false,
                                                        true,
                                                        true,
                                                        {"Node {} expected us to be configuration server",
                                                         "Ignored configuration sync from node {}"},
                                                        {"Node {} is not a configuration server"}},
                                           ExchangeCase{false, false, false, false, {}, {}}));

// Bob serves alice's configuration; his copy for her is `copy`, written
// `age` seconds before now (alice's own file is 100 seconds old).
class PeerConfigServerTest : public PeerPairTest {
 protected:
  void ServeCopy(const std::string& copy, int age) {
    const std::string path = bob_.Dir() + "/alice.json";
    bob_.dir_.WriteFile("alice.json", copy);
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age));
    bobCopy_ = std::make_unique<ConfigFile>(Path::FromUtf8(path), true);
    MakePeers(true, nullptr, false, bobCopy_.get());
  }
  std::unique_ptr<ConfigFile> bobCopy_;
};

TEST_F(PeerConfigServerTest, ClientAcceptsNewerCopyRequestsRestartAndStartsNoWorker) {
  const std::string copy = nettest::NodeConfigText(kAlice, 0, {{kBob, "bob", "secret", {}, {}}});
  ServeCopy(copy, 10);
  const OfferPair offers = AliceConnects();
  EXPECT_FALSE(offers.connector.taken) << offers.connector.error;
  EXPECT_EQ(offers.connector.error, "");
  EXPECT_EQ(alice_.restartable.requests, 1);
  EXPECT_EQ(testutil::ReadHostFile(alice_.ConfigPath()), copy);
  EXPECT_TRUE(Logged("Accepted configuration update"));
  EXPECT_FALSE(Logged("bob connected to"));
  EXPECT_TRUE(alice_.RootNames().empty());
  // Bob kept his newer copy: alice's old text was offered and ignored.
  EXPECT_EQ(bobCopy_->Text(), copy);
  EXPECT_TRUE(Logged("Ignored outdated configuration"));
}

TEST_F(PeerConfigServerTest, RefusedCopyIsLoggedAndChangesNothing) {
  const struct {
    std::string copy;
    std::string why;
  } cases[] = {
      {"{\"id\": \"5\", \"peers\": [", "Could not parse configuration"},
      {nettest::NodeConfigText(0x77, 0, {}), "Configuration is for another node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string before = testutil::ReadHostFile(alice_.ConfigPath());
    const auto mtime = std::filesystem::last_write_time(alice_.ConfigPath());
    ServeCopy(c.copy, 10);
    ExpectTaken(AliceConnects(), true);  // the connection is used as it is
    EXPECT_EQ(alice_.restartable.requests, 0);
    EXPECT_EQ(testutil::ReadHostFile(alice_.ConfigPath()), before);
    EXPECT_EQ(std::filesystem::last_write_time(alice_.ConfigPath()), mtime);
    bool refused = false;
    for (const std::string& line : log_.Lines()) {
      refused |= line.find("Refused configuration from node bob: ") != std::string::npos &&
                 line.find(c.why) != std::string::npos;
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(Logged("Accepted configuration update"));
    alicePeer_.reset();
    bobPeer_.reset();
  }
}

TEST_F(PeerPairTest, OversizedConfigurationTextEndsTheConnectionBeforeItIsRead) {
  alicePeer_ = alice_.MakePeer(0, true, nullptr);
  nettest::LinkEnds ends = nettest::MakeLinkEnds("secret", kAlice, kBob);
  ASSERT_TRUE(ends.connecting);
  // A server that announces a text one byte over the limit and sends
  // nothing of it.
  std::thread server([&] {
    try {
      const ShaParams& p = kConnectionCipher;
      ShaStream2 cipher(p.saltSize, std::move(ends.accepting), ends.key, p.l1, p.l2, p.l3);
      Serializer::Store(cipher, int8_t{0});
      Serializer::Store(cipher, int8_t{1});
      Serializer::Store(cipher, static_cast<uint32_t>(kMaxExchangedConfigSize + 1));
      cipher.Flush();
      char flags[2];
      cipher.Read(flags, 2);
      std::string text;
      Serializer::Load(cipher, text);  // alice's own text comes first
      int64_t version;
      Serializer::Load(cipher, version);
      char more;
      cipher.ReadTimed(&more, 1, TimeoutMs(20000));  // until alice hangs up
    } catch (const Error&) {
    }
  });
  const IpAddr address = ends.connecting->PeerAddr();
  const IpPort port = ends.connecting->PeerPort();
  try {
    alicePeer_->UseConnection(std::move(ends.connecting), ends.key, address, port, "bob", 0, kAlice, kAlice, kBob);
    ADD_FAILURE() << "an oversized text was read";
  } catch (const Error& e) {
    EXPECT_EQ(e.Code(), E_FBIG);
    EXPECT_EQ(e.Text(), "Configuration is too big");
  }
  server.join();
  EXPECT_EQ(alice_.restartable.requests, 0);
}

TEST_F(PeerPairTest, WorkerFailingAfterItsFirstMountRemovesIt) {
  MakePeers(false, nullptr, false, nullptr, ADD_SUFFIX);
  nettest::LinkEnds ends = nettest::MakeLinkEnds("secret", kBob, kAlice);
  ASSERT_TRUE(ends.connecting);
  // The suffixed name is taken already, so the second mount fails.
  const std::string taken = Format("bob.127.0.0.1.{}", ends.accepting->PeerPort());
  MergeFilesystem2 other;
  auto otherLink = std::make_shared<FilesystemLink>(&other);
  alice_.root.Mount(Path::FromUtf8(taken), otherLink);
  const OfferPair offers = nettest::OfferToBothEnds(*bobPeer_, kBob, *alicePeer_, kAlice, std::move(ends), 0);
  ExpectTaken(offers, true);
  ASSERT_TRUE(testutil::WaitUntil([&] { return CountLogged("Mount point already exists") > 0; }, kSettle));
  EXPECT_THAT(alice_.RootNames(), ElementsAre(taken));
  // Bob's side sees the connection end and unmounts too.
  EXPECT_TRUE(testutil::WaitUntil([&] { return !bob_.RootHas("alice"); }, kSettle));
  alice_.root.Umount(Path::FromUtf8(taken));
  otherLink->Revoke();
}

}  // namespace
}  // namespace OST
