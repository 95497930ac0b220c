// ostrel-relay as a real process on free ports of 127.0.0.1, with the test
// playing the parked nodes and the callers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "io/socket.h"
#include "util/process.h"
#include "util/wait.h"

namespace OST {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr IpAddr kLoopback{0x7F000001};
constexpr TimeoutMs kReadLimit{10000};

// A port of 127.0.0.1 that was free a moment ago.
IpPort FreePort() {
  ServerSocket probe(kLoopback, IpPort(0), 1);
  return probe.BoundPort();
}

std::string Text(IpPort port) {
  return std::to_string(port.value);
}

// Reads until the other end has ended (or nothing came for 10 s).
std::string ReadToEnd(DataSocket& socket) {
  std::string all;
  char buffer[65536];
  for (;;) {
    const int64_t n = socket.ReadTimed(buffer, sizeof buffer, kReadLimit);
    if (n == 0) return all;
    all.append(buffer, n);
  }
}

// True when the relay closes `socket` (an end, or a reset) within `limit`.
bool ClosedWithin(DataSocket& socket, milliseconds limit) {
  const auto start = Clock::now();
  char byte;
  try {
    if (socket.ReadTimed(&byte, 1, TimeoutMs(static_cast<uint32_t>(limit.count()))) != 0) return false;
  } catch (const Error& e) {
    return e.Code() == E_CONNRESET;
  }
  return Clock::now() - start < limit;
}

class RelayTest : public ::testing::Test {
 protected:
  // Starts the relay on 127.0.0.1 with `options` and one pair of fresh
  // ports; tries other ports when one was taken in the meantime.
  void StartRelay(const std::vector<std::string>& options) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      call_ = FreePort();
      wait_ = FreePort();
      if (call_ == wait_) continue;
      std::vector<std::string> argv{OSTREL_RELAY_PATH, "-b", "127.0.0.1"};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.push_back(Text(call_) + ":" + Text(wait_));
      relay_ = std::make_unique<testutil::BackgroundProgram>(argv);
      if (relay_->WaitForOutput("Relaying calls on port " + Text(call_))) return;
      relay_->WaitForExit(milliseconds(5000));
      ASSERT_EQ(relay_->ExitStatus(), 1) << relay_->Output();  // only a taken port is worth another try
    }
    FAIL() << "the relay did not start";
  }

  std::unique_ptr<DataSocket> Connect(IpPort port) {
    std::unique_ptr<DataSocket> socket = connector_.Connect(kLoopback, port, TimeoutMs(8000));
    socket->SetTimeout(kReadLimit);
    return socket;
  }
  // A connection parked on WAIT; with -v, waits until the relay has parked it.
  std::unique_ptr<DataSocket> Park() {
    auto socket = Connect(wait_);
    EXPECT_TRUE(relay_->WaitForOutput("Parked connection from", ++parked_)) << "parked " << parked_;
    return socket;
  }
  std::unique_ptr<DataSocket> Call() { return Connect(call_); }

  bool Logged(const std::string& text, int count = 1) { return relay_->WaitForOutput(text, count); }

  IpPort call_, wait_;
  std::unique_ptr<testutil::BackgroundProgram> relay_;
  ConnectSocket connector_;
  int parked_ = 0;
};

TEST_F(RelayTest, CallsAreJoinedWithParkedConnectionsFirstInFirstOut) {
  StartRelay({"-v"});
  std::vector<std::unique_ptr<DataSocket>> parked;
  for (int i = 0; i < 3; ++i) parked.push_back(Park());
  std::vector<std::unique_ptr<DataSocket>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(Call());
    const std::string hello = "call " + std::to_string(i);
    calls.back()->Write(hello.data(), static_cast<int64_t>(hello.size()));
    std::string got(hello.size(), '\0');
    parked[i]->Read(got.data(), static_cast<int64_t>(got.size()));
    EXPECT_EQ(got, hello);
    parked[i]->Write("answer", 6);
    char answer[6];
    calls.back()->Read(answer, 6);
    EXPECT_EQ(std::string(answer, 6), "answer");
  }
  EXPECT_TRUE(Logged("Pairing #3 on port " + Text(call_) + ": call from 127.0.0.1:"));
  EXPECT_THAT(relay_->Output(), HasSubstr(" parked on port " + Text(wait_)));
}

// A megabyte one way, then the caller's half-close reaches the parked node,
// which answers and hangs up; the caller reads the answer and the end.
TEST_F(RelayTest, BytesPassBothWaysWithAHalfClose) {
  StartRelay({"-v"});
  auto parked = Park();
  auto call = Call();
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  std::string request(1 << 20, '\0');
  for (char& c : request) c = static_cast<char>(random());
  std::string reply(300000, '\0');
  for (char& c : reply) c = static_cast<char>(random());

  auto caller = std::async(std::launch::async, [&] {
    call->Write(request.data(), static_cast<int64_t>(request.size()));
    call->ShutdownWrite();
    return ReadToEnd(*call);
  });
  EXPECT_EQ(ReadToEnd(*parked), request);  // ends with the half-close
  parked->Write(reply.data(), static_cast<int64_t>(reply.size()));
  parked.reset();
  EXPECT_EQ(caller.get(), reply);
  EXPECT_TRUE(Logged("Pairing #1 on port " + Text(call_) +
                     " ended: 1048576 bytes from the caller, 300000 bytes "
                     "from the parked connection\n"));
}

TEST_F(RelayTest, ParkedConnectionsAreBoundedPerPair) {
  StartRelay({"-v", "-n", "2"});
  auto first = Park();
  auto second = Park();
  auto third = Connect(wait_);
  EXPECT_TRUE(ClosedWithin(*third, milliseconds(5000)));
  EXPECT_TRUE(Logged("Refused connection from 127.0.0.1:"));
  EXPECT_TRUE(Logged("2 connections are parked already"));
  for (auto* parked : {&first, &second}) {
    auto call = Call();
    call->Write("x", 1);
    char byte;
    (*parked)->Read(&byte, 1);
    EXPECT_EQ(byte, 'x');
  }
}

TEST_F(RelayTest, IdleParkedConnectionIsClosedAfterTheLimit) {
  StartRelay({"-v", "-i", "1"});
  auto parked = Park();
  const auto start = Clock::now();
  EXPECT_TRUE(ClosedWithin(*parked, milliseconds(6000)));
  EXPECT_GE(Clock::now() - start, milliseconds(900));
  EXPECT_TRUE(Logged("no call came within 1 s"));
}

// A parked connection that leaves, or that sends before any call came, is
// dropped; the next call goes to the one parked after it.
TEST_F(RelayTest, MisbehavingParkedConnectionsAreDropped) {
  StartRelay({"-v"});
  { auto gone = Park(); }
  EXPECT_TRUE(Logged(": it left"));
  auto talker = Park();
  talker->Write("early", 5);
  EXPECT_TRUE(ClosedWithin(*talker, milliseconds(5000)));
  EXPECT_TRUE(Logged(": it sent data before a call came"));

  auto parked = Park();
  auto call = Call();
  call->Write("hi", 2);
  char got[2];
  parked->Read(got, 2);
  EXPECT_EQ(std::string(got, 2), "hi");
}

// A call with nothing parked waits as long as -w says: a connection that
// parks meanwhile is joined with it; otherwise, and at once with -w 0, the
// call is closed.
TEST_F(RelayTest, CallWithNothingParkedWaitsBriefly) {
  {
    StartRelay({"-v", "-w", "0"});
    auto call = Call();
    EXPECT_TRUE(ClosedWithin(*call, milliseconds(2000)));
    EXPECT_TRUE(Logged("no connection is parked"));
  }
  {
    StartRelay({"-v", "-w", "1"});
    auto call = Call();
    const auto start = Clock::now();
    EXPECT_TRUE(ClosedWithin(*call, milliseconds(6000)));
    EXPECT_GE(Clock::now() - start, milliseconds(900));
    EXPECT_TRUE(Logged("no connection was parked within 1 s"));
  }
  {
    StartRelay({"-v", "-w", "10"});
    auto call = Call();
    call->Write("waited", 6);  // sent before anyone is there
    EXPECT_TRUE(Logged("waits for a parked connection"));
    auto parked = Connect(wait_);
    char got[6];
    parked->Read(got, 6);
    EXPECT_EQ(std::string(got, 6), "waited");
    EXPECT_TRUE(Logged("Pairing #1 on port " + Text(call_)));
  }
}

TEST_F(RelayTest, StopSignalsEndEverythingWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    StartRelay({"-v"});
    auto joined = Park();
    auto waiting = Park();
    auto call = Call();
    call->Write("x", 1);
    char byte;
    joined->Read(&byte, 1);
    ASSERT_EQ(kill(relay_->Pid(), signal), 0);
    ASSERT_TRUE(relay_->WaitForExit(milliseconds(10000)));
    EXPECT_EQ(relay_->ExitStatus(), 0) << relay_->Output();
    for (DataSocket* s : {joined.get(), waiting.get(), call.get()}) EXPECT_TRUE(ClosedWithin(*s, milliseconds(5000)));
    const std::string output = relay_->Output();
    EXPECT_THAT(output, HasSubstr(signal == SIGTERM ? "Stopping on SIGTERM" : "Stopping on SIGINT"));
    EXPECT_THAT(output, HasSubstr(" ended: 1 bytes from the caller, 0 bytes from the parked connection"));
    EXPECT_TRUE(output.ends_with(" Stopped\n")) << output;
    parked_ = 0;
  }
}

TEST(RelayCommandLine, UsageErrorsAndStatuses) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{}, 2, "ostrel-relay: no CALL:WAIT port pair given"},
      {{"-x", "1:2"}, 2, "ostrel-relay: unknown option -x"},
      {{"--bind", "1:2"}, 2, "ostrel-relay: unknown option --bind"},
      {{"7000"}, 2, "ostrel-relay: invalid port pair \"7000\": expected CALL:WAIT"},
      {{"70000:1"}, 2, "invalid port pair \"70000:1\""},
      {{"0:1"}, 2, "invalid port pair \"0:1\""},
      {{"5:6", "7:5"}, 2, "ostrel-relay: port 5 is given twice"},
      {{"-n", "0", "1:2"}, 2, "invalid value \"0\" for -n"},
      {{"-i", "x", "1:2"}, 2, "invalid value \"x\" for -i"},
      {{"-w", "-1", "1:2"}, 2, "invalid value \"-1\" for -w"},
      {{"1:2", "-i"}, 2, "ostrel-relay: option -i needs a value"},
      {{"-b", "no.such.host.invalid", "1:2"}, 2, "cannot use \"no.such.host.invalid\" as bind address"},
      {{"-h"}, 0, "Usage: ostrel-relay [-b bindAddress] [-v]"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{OSTREL_RELAY_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const testutil::ProcessResult result = testutil::RunProcess(argv, "", 30);
    EXPECT_EQ(result.exitStatus, c.status) << c.output << "\n" << result.output;
    EXPECT_THAT(result.output, HasSubstr(c.output));
    EXPECT_THAT(result.output, HasSubstr("Usage: ostrel-relay"));
  }
}

TEST(RelayCommandLine, PortInUseEndsWithStatusOne) {
  ServerSocket taken(kLoopback, IpPort(0), 1);
  const std::string port = Text(taken.BoundPort());
  const testutil::ProcessResult result =
      testutil::RunProcess({OSTREL_RELAY_PATH, "-b", "127.0.0.1", Text(FreePort()) + ":" + port}, "", 30);
  EXPECT_EQ(result.exitStatus, 1) << result.output;
  EXPECT_THAT(result.output,
              HasSubstr("ostrel-relay: cannot listen on port " + port + ": Could not bind socket to address"));
}

}  // namespace
}  // namespace OST
