#include "link/setup.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <string>

#include "core/log.h"
#include "io/socket.h"
#include "link/handshake.h"
#include "link/key_exchange.h"
#include "link/shastream.h"
#include "link_test_util.h"
#include "util/memory_pipe.h"
#include "util/secure_link.h"
#include "util/test_streams.h"

namespace OST {
namespace {

using testutil::AcceptingNode;
using testutil::ConnectingNode;
using testutil::RunSecureLinkSetup;

constexpr uint64_t kConnectorId = 0xC0FFEE0000000001;
constexpr uint64_t kAcceptorId = 0x5A;

// The full set-up over 127.0.0.1 with the right secret; the connection key
// then carries data both ways under the connection cipher.
TEST(SecureLinkSetup, RightSecretConnectsBothEnds) {
  testutil::CapturedLog log;
  LogEnabled[120] = 1;
  auto ends = RunSecureLinkSetup({"second secret", kConnectorId, 1, kAcceptorId},
                                 {{"first secret", "second secret", "third secret"}, kAcceptorId, 0});
  ASSERT_TRUE(ends.connecting.link) << ends.connecting.errorFull;
  ASSERT_TRUE(ends.accepting.link) << ends.accepting.errorFull;
  testutil::SecureLink& c = *ends.connecting.link;
  testutil::SecureLink& s = *ends.accepting.link;
  EXPECT_EQ(c.peerId, kAcceptorId);
  EXPECT_EQ(c.peerHops, 0u);
  EXPECT_EQ(s.peerId, kConnectorId);
  EXPECT_EQ(s.peerHops, 1u);
  EXPECT_EQ(s.secret, "second secret");
  EXPECT_EQ(c.key, s.key);
  ASSERT_EQ(c.key.size(), std::string("second secret").size() + kSharedKeySize);
  EXPECT_EQ(c.key.substr(0, 13), "second secret");
  EXPECT_TRUE(log.HasLineEndingWith("Key match found"));

  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  std::string data(1 << 20, '\0');
  for (char& ch : data) ch = static_cast<char>(random());
  auto cStream = c.OpenConnection();
  auto sStream = s.OpenConnection();
  cStream->SetTimeout(TimeoutMs{10000});
  sStream->SetTimeout(TimeoutMs{10000});
  auto sent = std::async(std::launch::async, [&] { cStream->Write(data.data(), static_cast<int64_t>(data.size())); });
  std::string received(data.size(), '\0');
  sStream->Read(received.data(), static_cast<int64_t>(received.size()));
  sent.get();
  EXPECT_EQ(received, data);
  sStream->Write("back", 4);
  char back[4];
  cStream->Read(back, 4);
  EXPECT_EQ(std::string(back, 4), "back");
}

TEST(SecureLinkSetup, WrongSecretIsRefusedBeforeAnyRecord) {
  auto ends = RunSecureLinkSetup({"guessed secret", kConnectorId, 0, kAcceptorId},
                                 {{"first secret", "second secret"}, kAcceptorId, 0});
  EXPECT_FALSE(ends.accepting.link);
  EXPECT_EQ(ends.accepting.errorCode, E_INVAL);
  EXPECT_EQ(ends.accepting.errorText, "Unknown peer or encryption key");
  // The acceptor hangs up; the connector sees the end (or a reset).
  EXPECT_FALSE(ends.connecting.link);
  EXPECT_TRUE(ends.connecting.errorCode == E_PIPE || ends.connecting.errorCode == E_CONNRESET)
      << ends.connecting.errorFull;
}

TEST(SecureLinkSetup, AnotherNodeAtTheAddressIsRefused) {
  auto ends = RunSecureLinkSetup({"secret", kConnectorId, 0, 0x99}, {{"secret"}, kAcceptorId, 0});
  EXPECT_FALSE(ends.connecting.link);
  EXPECT_EQ(ends.connecting.errorText, "Unexpected peer ID");
  EXPECT_NE(ends.connecting.errorFull.find("id: \"5a\""), std::string::npos) << ends.connecting.errorFull;
  EXPECT_FALSE(ends.accepting.link);
}

// An acceptor that answers under another key: the connector finds no
// preamble and stops there.
TEST(SecureLinkSetup, ReplyUnderAnotherKeyIsInvalid) {
  ServerSocket server(IpPort{0}, 4);
  auto rogue = std::async(std::launch::async, [&] {
    std::unique_ptr<DataSocket> socket = server.Accept();
    socket->SetTimeout(TimeoutMs{10000});
    char opening[128 + kPreambleSize + kHandshakeRecordSize];
    socket->Read(opening, sizeof opening);
    // The whole reply in one write, so the connector's early hang-up cannot
    // cut it.
    linktest::BufferStream reply;
    ShaStream cipher(128, reply, "other secret", 23, 29, 31);
    Handshake::Send(cipher, kRoleAccepting, kAcceptorId, 0);
    socket->Write(reply.output.data(), static_cast<int64_t>(reply.output.size()));
    char end;
    try {
      return socket->ReadAny(&end, 1) == 0;  // the connector hangs up
    } catch (const Error& e) {
      return e.Code() == E_CONNRESET;  // with the reply partly unread
    }
  });
  const Error e = linktest::CatchError(
      [&] { testutil::ConnectSecureLink(server.BoundPort(), "secret", kConnectorId, 0, kAcceptorId); });
  EXPECT_EQ(e.Code(), E_INVAL);
  EXPECT_EQ(e.Text(), "Invalid encryption key");
  EXPECT_TRUE(rogue.get());
}

// What a connector sent once, played back to the acceptor, passes the
// secret and the handshake but not the replay check.
TEST(SecureLinkSetup, RecordedConnectionPlayedBackFails) {
  // A tap that keeps a copy of everything the connector sends.
  struct Tap : public NonCopyable, public virtual Stream {
    explicit Tap(Stream& inner) : inner(inner) {}
    int64_t ReadTimed(void* buffer, int64_t length, TimeoutMs timeout) override {
      return inner.ReadTimed(buffer, length, GetTimeout(timeout));
    }
    void Writev(const Iovec* iov, int count) override {
      for (int i = 0; i < count; ++i) tape.append(static_cast<const char*>(iov[i].data), iov[i].length);
      inner.Writev(iov, count);
    }
    void Flush() override {}
    void Stop() override { inner.Stop(); }
    Stream& inner;
    std::string tape;
  };
  const std::vector<std::string> secrets = {"secret"};
  std::string tape;
  {
    auto [a, b] = testutil::MakeStreamPair(TimeoutMs{10000});
    Tap tap(*a);
    auto acceptor =
        std::async(std::launch::async, [&] { return testutil::RunAcceptingSide(*b, secrets, kAcceptorId, 0).key; });
    const std::string key = testutil::RunConnectingSide(tap, "secret", kConnectorId, 0, kAcceptorId).key;
    EXPECT_EQ(acceptor.get(), key);
    tape = tap.tape;
  }
  // The recording, up to the end of the replay check: salt, preamble and
  // record, the connector's challenge and its echo of the old challenge.
  const size_t recorded = 128 + kPreambleSize + kHandshakeRecordSize + 2 * kChallengeSize;
  ASSERT_GT(tape.size(), recorded);
  linktest::BufferStream replay(tape.substr(0, recorded));
  const Error e = linktest::CatchError([&] { testutil::RunAcceptingSide(replay, secrets, kAcceptorId, 0); });
  EXPECT_EQ(e.Code(), E_INVAL);
  EXPECT_EQ(e.Text(), "Replay connection check failed");
}

// What a connector sends before it waits for an answer: its salt block, the
// encrypted preamble and its role-0 record.
std::string ConnectorOpening(const std::string& secret, uint64_t id, uint32_t hops) {
  linktest::BufferStream silent;  // answers nothing: the connector stops at its first read
  const Error e = linktest::CatchError([&] { RunConnectingSetup(silent, secret, id, hops, kAcceptorId); });
  EXPECT_EQ(e.Code(), E_PIPE);
  EXPECT_EQ(silent.output.size(), size_t{128 + kPreambleSize + kHandshakeRecordSize});
  return silent.output;
}

// The accepting side in steps: the secret by trial in the given order, the
// connector's record, and only then, after the owner had its say, the reply.
TEST(AcceptingSetupSteps, SecretIndexAndRecordComeBeforeAnyReply) {
  linktest::BufferStream in(ConnectorOpening("third", kConnectorId, 2));
  AcceptingSetup setup(in, TimeoutMs{500});
  EXPECT_EQ(in.position, size_t{128 + kPreambleSize});
  EXPECT_EQ(setup.MatchSecret({"first", "second", "third", "third"}), 2u);
  EXPECT_EQ(setup.SecretIndex(), 2u);
  const Handshake record = setup.ReceiveHandshake();
  EXPECT_EQ(record.id, kConnectorId);
  EXPECT_EQ(record.hops, 2u);
  EXPECT_TRUE(in.output.empty()) << "nothing goes back before Complete";
  EXPECT_TRUE(in.Unread().empty());
}

TEST(AcceptingSetupSteps, UnknownSecretReadsNothingBeyondThePreamble) {
  linktest::BufferStream in(ConnectorOpening("guess", kConnectorId, 0));
  AcceptingSetup setup(in, TimeoutMs{500});
  const Error e = linktest::CatchError([&] { setup.MatchSecret({"first", "second"}); });
  EXPECT_EQ(e.Code(), E_INVAL);
  EXPECT_EQ(e.Text(), "Unknown peer or encryption key");
  EXPECT_EQ(in.Unread().size(), size_t{kHandshakeRecordSize});
  EXPECT_TRUE(in.output.empty());
}

// The first byte waits as long as the caller says, the rest of the opening
// the set-up time-out.
TEST(AcceptingSetupSteps, FirstByteHasItsOwnTimeout) {
  const std::string opening = ConnectorOpening("s", kConnectorId, 0);
  linktest::ScriptedStream in({opening.substr(0, 1), opening.substr(1, 100), opening.substr(101)});
  AcceptingSetup setup(in, TimeoutMs{64000});
  ASSERT_EQ(in.timeouts.size(), 4u);
  EXPECT_EQ(in.timeouts[0], TimeoutMs{64000});
  for (size_t i = 1; i < in.timeouts.size(); ++i) EXPECT_EQ(in.timeouts[i], kSetupReadTimeout) << i;

  // A connection that stays silent fails after the first byte's time-out.
  linktest::ScriptedStream silent;
  const Error e = linktest::CatchError([&] { AcceptingSetup never(silent, TimeoutMs{16000}); });
  EXPECT_EQ(e.Code(), E_PIPE);
  EXPECT_EQ(silent.timeouts, std::vector<TimeoutMs>{TimeoutMs{16000}});
}

// The owner's check sees the announced id and the matched secret's index;
// when it refuses, nothing is sent back and no key is agreed.
TEST(AcceptingSetupSteps, RefusingCheckEndsBeforeTheReply) {
  linktest::BufferStream in(ConnectorOpening("second", 0xABCDEF, 0));
  uint64_t seenId = 0;
  size_t seenIndex = 99;
  const Error e = linktest::CatchError([&] {
    RunAcceptingSetup(
        in, TimeoutMs{500}, {"first", "second"},
        [&](uint64_t id, size_t index) {
          seenId = id;
          seenIndex = index;
          OST_THROW(Error(E_INVAL, "refused by the owner"));
        },
        kAcceptorId, 0);
  });
  EXPECT_EQ(e.Text(), "refused by the owner");
  EXPECT_EQ(seenId, 0xABCDEFu);
  EXPECT_EQ(seenIndex, 1u);
  EXPECT_TRUE(in.output.empty());
}

// Both sides through the production functions over 127.0.0.1: the accepting
// side sends its own hop count, and both agree on the key.
TEST(AcceptingSetupSteps, WholeSetupOverLoopbackAgreesOnTheKey) {
  ServerSocket server(IpPort{0}, 4);
  auto accepting = std::async(std::launch::async, [&] {
    std::unique_ptr<DataSocket> socket = server.Accept();
    return RunAcceptingSetup(
        *socket, TimeoutMs{10000}, {"a", "b"}, [](uint64_t, size_t) {}, kAcceptorId, 1);
  });
  ConnectSocket connector;
  std::unique_ptr<DataSocket> socket = connector.Connect(IpAddr{0x7F000001}, server.BoundPort(), TimeoutMs{8000});
  socket->SetTimeout(kSetupReadTimeout);
  const LinkSetup c = RunConnectingSetup(*socket, "b", kConnectorId, 3, kAcceptorId);
  const LinkSetup s = accepting.get();
  EXPECT_EQ(c.key, s.key);
  EXPECT_TRUE(c.key.starts_with("b"));
  EXPECT_EQ(c.key.size(), 1u + kSharedKeySize);
  EXPECT_EQ(c.peerId, kAcceptorId);
  EXPECT_EQ(c.peerHops, 1u);
  EXPECT_EQ(s.peerId, kConnectorId);
  EXPECT_EQ(s.peerHops, 3u);
}

}  // namespace
}  // namespace OST
