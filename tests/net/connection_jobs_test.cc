// The connect, listen and relay jobs over real sockets on 127.0.0.1, with a
// fake peer and a fake registry, and a fake clock for the retry tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "io/job.h"
#include "link/key_exchange.h"
#include "net/connect_job.h"
#include "net/connections.h"
#include "net/dispatched_socket.h"
#include "net/listen_job.h"
#include "net/net_test_util.h"
#include "net/relay_job.h"
#include "net/retry.h"
#include "util/catch_error.h"
#include "util/memory_pipe.h"
#include "util/secure_link.h"
#include "util/test_streams.h"
#include "util/wait.h"

namespace OST {
namespace {

using nettest::AcceptingNode;
using nettest::FakeClock;
using nettest::FakePeer;
using nettest::FakeRegistry;
using nettest::kLoopback;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kOwnId = 0x11;
constexpr uint64_t kPeerId = 0xA22;

// `count` copies of `ms`, for expected retry tables.
std::vector<uint32_t> Times(size_t count, uint32_t ms) {
  return std::vector<uint32_t>(count, ms);
}

std::vector<uint32_t> Join(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string PortText(IpPort port) {
  return std::to_string(port.value);
}

TEST(RetryDelay, GrowsFourfoldAfterEachRunOfWaits) {
  const struct {
    int64_t first;
    std::vector<int64_t> runs;  // the delay of each run of waits, as long as the run
  } cases[] = {
      {4, {4, 16}},
      {1, {1, 4, 16}},
  };
  for (const auto& c : cases) {
    RetryDelay delay(c.first);
    std::vector<int64_t> steps;
    for (int i = 0; i < 150; ++i) steps.push_back(delay.Step());
    std::vector<int64_t> expected;
    for (size_t r = 0; r < c.runs.size(); ++r) expected.insert(expected.end(), r == 0 ? 33 : 34, c.runs[r]);
    expected.resize(150, 64);
    EXPECT_EQ(steps, expected) << "from " << c.first;
  }
}

TEST(RetryDelay, RestartsWithOrWithoutTheCount) {
  RetryDelay delay(1);
  for (int i = 0; i < 40; ++i) delay.Step();  // 33 of 1 s, 7 of 4 s: the count is at 6
  EXPECT_EQ(delay.Seconds(), 4);
  delay.RestartDelay();
  EXPECT_EQ(delay.Seconds(), 1);
  for (int i = 0; i < 27; ++i) EXPECT_EQ(delay.Step(), 1) << i;
  EXPECT_EQ(delay.Step(), 4);  // the count went on from 6

  delay.Restart();
  for (int i = 0; i < 33; ++i) EXPECT_EQ(delay.Step(), 1) << i;
  EXPECT_EQ(delay.Step(), 4);
}

TEST(AddHops, StopsAtTheLargestValue) {
  EXPECT_EQ(AddHops(1, 1), 2u);
  EXPECT_EQ(AddHops(0xFFFFFFFE, 1), 0xFFFFFFFFu);
  EXPECT_EQ(AddHops(1, 0xFFFFFFFF), 0xFFFFFFFFu);
}

// Which configured peer an accepted connection may be: the announced id
// decides, but only with that peer's own secret.
TEST(AnnouncedPeer, TheMatchedSecretMustBeThePeersOwn) {
  Config config;
  config.peers = {{2, "alice", "s-alice", {}, {}}, {3, "bob", "s-bob", {}, {}}, {4, "carol", "s-alice", {}, {}}};
  config.BuildIndexes();
  const struct {
    uint64_t id;
    std::string secret;
    std::string peer;  // empty: refused
  } cases[] = {
      {2, "s-alice", "alice"}, {3, "s-bob", "bob"}, {3, "s-alice", ""},  // alice's secret announcing bob: impersonation
      {2, "s-bob", ""},                                                  // and the other way round
      {4, "s-alice", "carol"},                                           // one secret for two peers: either may use it
      {0x9f, "s-alice", ""},                                             // not configured
  };
  for (const auto& c : cases) {
    const std::string seen = c.peer.empty() ? "" : AnnouncedPeer(config, c.id, c.secret).name;
    if (!c.peer.empty()) {
      EXPECT_EQ(seen, c.peer) << c.id;
      continue;
    }
    const auto e = testutil::CatchError([&] { AnnouncedPeer(config, c.id, c.secret); });
    EXPECT_EQ(e.code, E_INVAL) << c.id;
    EXPECT_EQ(e.text, "Connection from unknown peer has been reset");
    EXPECT_EQ(e.details, (testutil::DetailPairs{{"id", HexToString(c.id, false)}}));
  }
}

// Forwards to another stream and counts the bytes written through it.
class CountingStream : public NonCopyable, public virtual Stream {
 public:
  explicit CountingStream(Stream& inner) : inner_(inner) {}
  int64_t ReadTimed(void* buffer, int64_t length, TimeoutMs timeout) override {
    return inner_.ReadTimed(buffer, length, GetTimeout(timeout));
  }
  void Writev(const Iovec* iov, int count) override {
    for (int i = 0; i < count; ++i) written += iov[i].length;
    inner_.Writev(iov, count);
  }
  void Flush() override {}
  void Stop() override { inner_.Stop(); }
  int64_t written = 0;

 private:
  Stream& inner_;
};

// The registry's side of the set-up: the peer is found by the secret and
// the announced id together, and a refused connection gets no answer.
TEST(AcceptPeerConnection, FindsThePeerBySecretAndAnnouncedId) {
  Config config;
  config.id = 1;
  config.peers = {{2, "alice", "s-alice", {}, {}}, {3, "bob", "s-bob", {}, {}}, {4, "carol", "s-alice", {}, {}}};
  config.BuildIndexes();
  const struct {
    std::string secret;
    uint64_t announced;
    std::string peer;   // empty: refused
    std::string error;  // the acceptor's error text when refused
  } cases[] = {
      {"s-bob", 3, "bob", ""},
      {"s-alice", 2, "alice", ""},
      {"s-alice", 4, "carol", ""},  // a secret shared by two peers
      {"s-alice", 3, "", "Connection from unknown peer has been reset"},
      {"s-alice", 0x9f, "", "Connection from unknown peer has been reset"},
      {"s-nobody", 2, "", "Unknown peer or encryption key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret + " announcing " + std::to_string(c.announced));
    auto [connectorEnd, acceptorEnd] = testutil::MakeStreamPair(TimeoutMs(10000));
    auto connector = std::async(std::launch::async, [&, end = connectorEnd.get()] {
      return testutil::CatchError([&] {
        const LinkSetup link = RunConnectingSetup(*end, c.secret, c.announced, 1, 1);
        EXPECT_EQ(link.peerHops, 1u);  // the acceptor's hopsBase
      });
    });
    CountingStream counted(*acceptorEnd);
    AcceptedConnection accepted;
    const auto refused =
        testutil::CatchError([&] { accepted = AcceptPeerConnection(counted, TimeoutMs(10000), 1, config); });
    acceptorEnd.reset();  // the connection closes
    const auto connectorOutcome = connector.get();
    if (c.peer.empty()) {
      EXPECT_EQ(refused.text, c.error);
      if (c.announced == 0x9f) {
        EXPECT_EQ(refused.details, (testutil::DetailPairs{{"id", "9f"}}));
      }
      EXPECT_EQ(counted.written, 0) << "a refused connection gets no answer";
      EXPECT_EQ(connectorOutcome.text, "End of stream reached");
      continue;
    }
    ASSERT_FALSE(refused.thrown) << refused.full;
    EXPECT_FALSE(connectorOutcome.thrown) << connectorOutcome.full;
    EXPECT_EQ(accepted.peer->name, c.peer);
    EXPECT_EQ(accepted.link.peerId, c.announced);
    EXPECT_EQ(accepted.hops, 2u);
    EXPECT_TRUE(accepted.link.key.starts_with(c.secret));
  }
}

// A handed-over connection can be stopped until Finish, never after.
TEST(DispatchedSocket, StopReachesTheStreamOnlyUntilFinish) {
  ServerSocket server(kLoopback, IpPort(0), 4);
  ConnectSocket connector;
  auto client = connector.Connect(kLoopback, server.BoundPort(), TimeoutMs(5000));
  DispatchedSocket first(server.Accept());
  std::unique_ptr<Stream> stream = first.TakeStream();
  first.Finish();
  first.Stop();
  client->Write("x", 1);
  char byte;
  EXPECT_EQ(stream->ReadTimed(&byte, 1, TimeoutMs(5000)), 1);

  auto client2 = connector.Connect(kLoopback, server.BoundPort(), TimeoutMs(5000));
  DispatchedSocket second(server.Accept());
  std::unique_ptr<Stream> stream2 = second.TakeStream();
  auto read = std::async(std::launch::async, [&] { return testutil::CatchError([&] { stream2->ReadAny(&byte, 1); }); });
  second.Stop();
  EXPECT_EQ(read.get().text, "Read has been interrupted");
}

// Jobs under test with the log captured; the runner is declared last, so
// its jobs end before the fakes they use go.
class JobTest : public ::testing::Test {
 protected:
  JobTest() {
    LogEnabled[kLogVerbose2] = 1;
    LogEnabled[kLogConnections] = 1;
  }

  bool Logged(const std::string& message) const { return log_.HasLineEndingWith(" " + message); }
  bool LoggedContaining(const std::string& part) const {
    for (const std::string& line : log_.Lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  // Stops the jobs and waits (bounded) until they have ended; returns how long that took.
  Clock::duration StopJobs() {
    const auto start = Clock::now();
    runner_.Stop();
    EXPECT_TRUE(testutil::WaitUntil([&] { return runner_.JobCount() == 0; }, std::chrono::seconds(10)));
    return Clock::now() - start;
  }

  // A fake clock that lives as long as the jobs.
  FakeClock& NewClock(size_t limit) { return *clocks_.emplace_back(std::make_unique<FakeClock>(limit)); }

  testutil::CapturedLog log_;
  FakePeer peer_;
  FakeRegistry registry_{{"s1", "s2"}, kOwnId};
  std::vector<std::unique_ptr<FakeClock>> clocks_;
  SimpleJobRunner runner_;
};

class ConnectJobTest : public JobTest {
 protected:
  void StartJob(const std::u32string& address, uint32_t index, JobClock& clock) {
    StartJob(peer_, address, index, clock);
  }
  void StartJob(ConnectionUser& peer, const std::u32string& address, uint32_t index, JobClock& clock) {
    PeerCfg config;
    config.id = kPeerId;
    config.name = "alice";
    config.secret = "s-alice";
    runner_.Run(std::make_unique<ConnectJob>(peer, kOwnId, index, address, config, clock));
  }
};

// A peer that refuses connections: 4 s for 33 waits, 16 s for 34, then 64 s.
TEST_F(ConnectJobTest, RefusedAddressBacksOffFourSixteenSixtyFour) {
  const IpPort port = nettest::ClosedPort();
  const std::u32string address = string8to32("127.0.0.1:" + PortText(port));
  FakeClock& clock = NewClock(70);
  StartJob(address, 0, clock);
  ASSERT_TRUE(clock.WaitForSleeps(70));
  StopJobs();
  EXPECT_EQ(clock.Sleeps(), Join({Times(33, 4000), Times(34, 16000), Times(3, 64000)}));
  const std::string where = "127.0.0.1:" + PortText(port);
  EXPECT_TRUE(Logged("Connecting to alice at " + where + " (" + where + ")"));
  EXPECT_TRUE(LoggedContaining(" Connect to alice at " + where +
                               " error: Code: E_CONNREFUSED, Text: \"Could not connect socket\""));
  for (int seconds : {4, 16, 64})
    EXPECT_TRUE(Logged("Delaying next connect attempt for " + std::to_string(seconds) + " seconds"));
  EXPECT_TRUE(Logged("Stopped"));
  EXPECT_TRUE(peer_.Offers().empty());
  EXPECT_TRUE(peer_.Delays().empty());
}

// The far end hangs up until the 40th wait, then sets up. A connection the
// peer takes starts the delays again at 4 s; one it drops does not.
TEST_F(ConnectJobTest, TakenConnectionStartsTheDelaysAgain) {
  for (bool take : {true, false}) {
    SCOPED_TRACE(take ? "taken" : "dropped");
    AcceptingNode node("s-alice", kPeerId, 1, AcceptingNode::CLOSE);
    FakePeer peer;
    peer.take = take;
    FakeClock& clock = NewClock(45);
    clock.onSleep = [&](size_t count) {
      if (count == 40) node.mode = AcceptingNode::SET_UP;
    };
    StartJob(peer, node.Address(), 2, clock);
    ASSERT_TRUE(clock.WaitForSleeps(45));
    StopJobs();
    const uint32_t after = take ? 4000 : 16000;
    EXPECT_EQ(clock.Sleeps(), Join({Times(33, 4000), Times(7, 16000), Times(5, after)}));

    const auto offers = peer.Offers();
    ASSERT_FALSE(offers.empty());
    const auto links = node.Links();
    ASSERT_FALSE(links.empty());
    const FakePeer::Offer& offer = offers.front();
    EXPECT_EQ(offer.key, links.front().key);
    EXPECT_EQ(offer.key.size(), std::string("s-alice").size() + kSharedKeySize);
    EXPECT_EQ(offer.address, kLoopback);
    EXPECT_EQ(offer.port, node.Port());
    EXPECT_EQ(offer.name, "alice");
    EXPECT_EQ(offer.hops, 3u);  // the far end's 1 and this job's index 2
    EXPECT_EQ(offer.ownerId, kOwnId);
    EXPECT_EQ(offer.ownId, kOwnId);
    EXPECT_EQ(offer.peerId, kPeerId);
    EXPECT_EQ(links.front().peerId, kOwnId);
    EXPECT_EQ(links.front().peerHops, 2u);  // this job announces its index
    // Every offer, taken or not, is followed by the wait for a better one.
    EXPECT_EQ(peer.Delays(), std::vector<uint32_t>(offers.size(), 3u));
    EXPECT_TRUE(LoggedContaining("Connection to alice at 127.0.0.1:" + PortText(node.Port()) + " is established"));
  }
}

// A set-up that fails is logged with its error, and nothing is offered.
TEST_F(ConnectJobTest, SetUpFailuresAreLoggedAndNothingIsOffered) {
  const struct {
    uint64_t farId;
    AcceptingNode::Mode mode;
    std::string error;
  } cases[] = {
      {0x99, AcceptingNode::SET_UP, "Code: E_INVAL, Text: \"Unexpected peer ID\", id: \"99\""},
      {kPeerId, AcceptingNode::WRONG_KEY, "Code: E_INVAL, Text: \"Invalid encryption key\""},
  };
  for (const auto& c : cases) {
    AcceptingNode node("s-alice", c.farId, 0, c.mode);
    FakeClock& clock = NewClock(1);
    StartJob(node.Address(), 0, clock);
    ASSERT_TRUE(clock.WaitForSleeps(1));
    StopJobs();
    EXPECT_TRUE(LoggedContaining(" Connect to alice at 127.0.0.1:" + PortText(node.Port()) + " error: " + c.error))
        << c.error;
  }
  EXPECT_TRUE(peer_.Offers().empty());
  EXPECT_TRUE(peer_.Delays().empty());
}

// Stop ends the retry wait and a set-up that waits for the far end, at once.
TEST_F(ConnectJobTest, StopEndsEveryWaitAtOnce) {
  {
    const IpPort port = nettest::ClosedPort();
    StartJob(string8to32("127.0.0.1:" + PortText(port)), 0, SystemJobClock());
    ASSERT_TRUE(testutil::WaitUntil([&] { return Logged("Delaying next connect attempt for 4 seconds"); }));
    EXPECT_LT(StopJobs(), std::chrono::seconds(2));
  }
  {
    AcceptingNode node("s-alice", kPeerId, 0, AcceptingNode::SILENT);
    StartJob(node.Address(), 0, SystemJobClock());
    // The opening has come: the job is in the set-up, reading the answer.
    ASSERT_TRUE(testutil::WaitUntil([&] { return node.Opened() == 1; }));
    EXPECT_LT(StopJobs(), std::chrono::seconds(2));  // the set-up's read waits 16 s
    EXPECT_TRUE(LoggedContaining("Text: \"Read has been interrupted\""));
  }
  int stopped = 0;
  for (const std::string& line : log_.Lines()) stopped += line.ends_with(" Stopped");
  EXPECT_EQ(stopped, 2);
}

class ListenJobTest : public JobTest {
 protected:
  // Starts a listen job on 127.0.0.1 with at most `maxSetups` set-ups.
  void StartJob(int maxSetups = kMaxConcurrentSetups) {
    auto server = std::make_unique<ServerSocket>(kLoopback, IpPort(0), kListenQueueLength);
    port_ = server->BoundPort();
    runner_.Run(std::make_unique<ListenJob>(registry_, std::move(server), SystemJobClock(), maxSetups));
  }
  // A connection that never sends anything.
  void ConnectSilent() { silent_.push_back(connector_.Connect(kLoopback, port_, TimeoutMs(8000))); }

  IpPort port_;
  ConnectSocket connector_;
  std::vector<std::unique_ptr<DataSocket>> silent_;
};

TEST_F(ListenJobTest, AcceptedConnectionIsDispatchedAsDirect) {
  StartJob();
  const testutil::SecureLink link = testutil::ConnectSecureLink(port_, "s2", kPeerId, 1, kOwnId);
  ASSERT_TRUE(registry_.WaitFor([](const auto& d) { return d.size() == 1 && d[0].done; }));
  const FakeRegistry::Dispatch d = registry_.Dispatches()[0];
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.firstByteTimeout, TimeoutMs(16000));
  EXPECT_EQ(d.hopsBase, 0u);
  EXPECT_EQ(d.address, kLoopback);
  EXPECT_EQ(d.link.key, link.key);
  EXPECT_EQ(d.hops, 1u);
  EXPECT_EQ(link.peerHops, 0u);
  EXPECT_TRUE(LoggedContaining(" Accepted connection from 127.0.0.1:" + PortText(d.port)));
  StopJobs();
  EXPECT_TRUE(Logged("Stopped"));
}

// Silent clients hold up only their own set-up: after a burst of 100 a real
// peer still gets through at once, and beyond 64 waiting set-ups the oldest
// ones are dropped.
TEST_F(ListenJobTest, SilentBurstDoesNotHoldUpARealPeer) {
  StartJob();
  for (int i = 0; i < 100; ++i) ConnectSilent();
  ASSERT_TRUE(registry_.WaitFor([](const auto& d) { return d.size() == 100; }));
  const auto start = Clock::now();
  const testutil::SecureLink link = testutil::ConnectSecureLink(port_, "s1", kPeerId, 0, kOwnId);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(link.peerId, kOwnId);
  EXPECT_TRUE(registry_.WaitFor([](const auto& d) {
    size_t dropped = 0;
    for (const auto& one : d) dropped += one.done && one.error == "Read has been interrupted";
    return dropped >= 37;  // 100 + 1 set-ups, 64 at most at once
  }));
  EXPECT_TRUE(LoggedContaining(" Dropping connection set-up from 127.0.0.1:"));
  EXPECT_LT(StopJobs(), std::chrono::seconds(5));
}

TEST_F(ListenJobTest, FullPoolDropsTheSetUpThatWaitedLongest) {
  StartJob(2);
  for (size_t i = 1; i <= 3; ++i) {
    ConnectSilent();
    ASSERT_TRUE(registry_.WaitFor([&](const auto& d) { return d.size() == i; }));
  }
  ASSERT_TRUE(registry_.WaitFor([](const auto& d) { return d[0].done; }));
  const auto d = registry_.Dispatches();
  EXPECT_EQ(d[0].error, "Read has been interrupted");
  EXPECT_FALSE(d[1].done);
  EXPECT_FALSE(d[2].done);
  EXPECT_TRUE(LoggedContaining(" Dropping connection set-up from 127.0.0.1:" + PortText(d[0].port) + " to make room"));
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return LoggedContaining(" Accept error: Code: E_INTR, Text: \"Read has been interrupted\""); }));
}

TEST_F(ListenJobTest, StopEndsAcceptAndWaitingSetUpsAtOnce) {
  StartJob();
  for (int i = 0; i < 3; ++i) ConnectSilent();
  ASSERT_TRUE(registry_.WaitFor([](const auto& d) { return d.size() == 3; }));
  EXPECT_LT(StopJobs(), std::chrono::seconds(2));  // each set-up waits 16 s for its first byte
  EXPECT_EQ(registry_.Failed("Read has been interrupted"), 3u);
  EXPECT_TRUE(Logged("Accepting connections"));
  EXPECT_TRUE(Logged("Stopped"));
}

class RelayJobTest : public JobTest {
 protected:
  RelayJobTest()
      : relay_(kLoopback, IpPort(0), 8), address_(string8to32("127.0.0.1:" + PortText(relay_.BoundPort()))) {}
  ~RelayJobTest() override { relay_.Stop(); }

  void StartJob(JobClock& clock) { runner_.Run(std::make_unique<RelayJob>(registry_, address_, clock)); }

  ServerSocket relay_;  // the relay: the test plays the node that calls through it
  const std::u32string address_;
};

// A node that connected through its second address (hops 1) and reached us
// through the relay is offered with hops 2; the relay job dispatched with
// the long first-byte time-out and, the peer having taken the connection,
// attaches again after 1 s.
TEST_F(RelayJobTest, RelayedPeerIsDispatchedWithOneMoreHop) {
  FakeClock& clock = NewClock(1);
  StartJob(clock);
  std::unique_ptr<DataSocket> caller = relay_.Accept();
  caller->SetTimeout(TimeoutMs(10000));
  const LinkSetup link = RunConnectingSetup(*caller, "s1", kPeerId, 1, kOwnId);
  ASSERT_TRUE(clock.WaitForSleeps(1));
  const FakeRegistry::Dispatch d = registry_.Dispatches().at(0);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.firstByteTimeout, TimeoutMs(64000));
  EXPECT_EQ(d.hopsBase, 1u);
  EXPECT_EQ(d.address, kLoopback);
  EXPECT_EQ(d.port, relay_.BoundPort());
  EXPECT_EQ(d.hops, 2u);
  EXPECT_EQ(d.link.key, link.key);
  EXPECT_EQ(link.peerHops, 1u);
  EXPECT_EQ(clock.Sleeps(), Times(1, 1000));
  const std::string where = "127.0.0.1:" + PortText(relay_.BoundPort());
  EXPECT_TRUE(Logged("Connecting to relay " + where));
  EXPECT_TRUE(Logged("Connected to relay " + where + " at " + where));
  EXPECT_TRUE(Logged("Delaying next relay attempt for 1 seconds"));
}

// A relay that refuses at once: 1 s for 33 waits, then 4 s.
TEST_F(RelayJobTest, QuickRefusalsBackOffFromOneSecond) {
  const IpPort closed = nettest::ClosedPort();
  FakeClock& clock = NewClock(36);
  runner_.Run(std::make_unique<RelayJob>(registry_, string8to32("127.0.0.1:" + PortText(closed)), clock));
  ASSERT_TRUE(clock.WaitForSleeps(36));
  StopJobs();
  EXPECT_EQ(clock.Sleeps(), Join({Times(33, 1000), Times(3, 4000)}));
  EXPECT_TRUE(LoggedContaining(" Connect to relay 127.0.0.1:" + PortText(closed) +
                               " failed in 0 seconds with error: Code: E_CONNREFUSED"));
  EXPECT_TRUE(Logged("Delaying next relay attempt for 4 seconds"));
  EXPECT_EQ(registry_.Started(), 0u);
}

// Quick failures count towards the growing delay; a failure that took
// longer than a second (the relay was there, nobody called) goes back to
// 1 s without clearing the count.
TEST_F(RelayJobTest, SlowFailureGoesBackToOneSecond) {
  FakeClock& clock = NewClock(70);
  registry_.behaviour = [&](size_t call, Stream&) -> bool {
    if (call == 40) clock.Advance(64000);  // as long as the first-byte wait
    OST_THROW(Error(E_PIPE, "End of stream reached"));
  };
  std::atomic<bool> done{false};
  std::thread relay([&] {  // the relay takes every attachment and lets it go
    while (!done) {
      try {
        relay_.Accept();
      } catch (const Error&) {
        return;
      }
    }
  });
  StartJob(clock);
  const bool slept = clock.WaitForSleeps(70);
  StopJobs();
  done = true;
  relay_.Stop();
  relay.join();
  ASSERT_TRUE(slept);
  EXPECT_EQ(clock.Sleeps(), Join({Times(33, 1000), Times(7, 4000), Times(1, 1000), Times(27, 1000), Times(2, 4000)}));
  EXPECT_TRUE(LoggedContaining(" failed in 64 seconds with error: Code: E_PIPE"));
}

TEST_F(RelayJobTest, StopEndsTheFirstByteWaitAtOnce) {
  StartJob(SystemJobClock());
  std::unique_ptr<DataSocket> attached = relay_.Accept();
  ASSERT_TRUE(registry_.WaitFor([](const auto& d) { return d.size() == 1; }));
  EXPECT_LT(StopJobs(), std::chrono::seconds(2));  // the wait is 64 s
  EXPECT_EQ(registry_.Failed("Read has been interrupted"), 1u);
  EXPECT_TRUE(Logged("Stopped"));
}

}  // namespace
}  // namespace OST
