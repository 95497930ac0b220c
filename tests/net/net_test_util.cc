/*
 * Implements the fakes that the connection job tests use. FakeClock moves its time only by the
 * sleeps it records, and from its limit on a sleep blocks in the job's waiter. FakePeer and
 * FakeRegistry record each call under their own mutex; the registry also runs the accepting
 * set-up, or a test's behaviour, and then marks the record done. AcceptingNode accepts loopback
 * connections on its own thread and handles each one as its mode says. The wait helpers sleep on
 * condition variables that are notified after each record change.
 */
#include "net/net_test_util.h"

#include <chrono>

#include "core/error.h"
#include "core/text.h"
#include "link/handshake.h"
#include "link/shastream.h"

namespace OST::nettest {
namespace {
// Bounds every wait helper, so a stuck test fails instead of hanging; on timeout the wait returns
// the predicate's value, so false means the condition never held.
constexpr auto kWaitLimit = std::chrono::seconds(30);
}  // namespace

int64_t FakeClock::NowMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void FakeClock::Sleep(Waiter& waiter, TimeoutMs delay) {
  size_t count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(delay.value);
    now_ += delay.value;
    count = sleeps_.size();
  }
  // The notify and onSleep run after the lock is released, so an onSleep that calls Sleeps or
  // Advance does not deadlock on the non-recursive mutex.
  changed_.notify_all();
  if (onSleep) onSleep(count);
  // With limit 3, sleeps 1 and 2 return at once, and the third and every later one block in
  // waiter.Wait until the job is stopped.
  if (count >= limit_) waiter.Wait();
}

void FakeClock::Advance(int64_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ += ms;
}

std::vector<uint32_t> FakeClock::Sleeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

bool FakeClock::WaitForSleeps(size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kWaitLimit, [&] { return sleeps_.size() >= count; });
}

bool FakePeer::UseConnection(std::unique_ptr<Stream> socket, const std::string& key, IpAddr address, IpPort port,
                             const std::string& name, uint32_t hops, uint64_t ownerId, uint64_t ownId,
                             uint64_t peerId) {
  std::lock_guard<std::mutex> lock(mutex_);
  offers_.push_back({key, address, port, name, hops, ownerId, ownId, peerId});
  // The offer is recorded even when refused; a refused socket is destroyed with its unique_ptr on
  // return, while taken ones stay open in streams_.
  if (!take) return false;
  streams_.push_back(std::move(socket));
  return true;
}

void FakePeer::DelayConnection(IpAddr, IpPort, const std::string&, uint32_t hops) {
  std::lock_guard<std::mutex> lock(mutex_);
  delays_.push_back(hops);
}

std::vector<FakePeer::Offer> FakePeer::Offers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return offers_;
}

std::vector<uint32_t> FakePeer::Delays() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delays_;
}

bool FakeRegistry::DispatchSocket(std::unique_ptr<Stream> stream, TimeoutMs firstByteTimeout, uint32_t hopsBase,
                                  IpAddr address, IpPort port) {
  size_t call;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The index is read before the push so that finish updates this call's own record even if
    // other calls append meanwhile; records are only appended, so the index stays valid.
    call = dispatches_.size();
    Dispatch d;
    d.firstByteTimeout = firstByteTimeout;
    d.hopsBase = hopsBase;
    d.address = address;
    d.port = port;
    dispatches_.push_back(d);
  }
  changed_.notify_all();
  auto finish = [&](const std::string& error, const LinkSetup& link) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Dispatch& d = dispatches_[call];
      d.done = true;
      d.error = error;
      d.link = link;
      d.hops = AddHops(hopsBase, link.peerHops);
    }
    changed_.notify_all();
  };
  try {
    if (behaviour) {
      // Whatever the behaviour did, the record gets an empty error and a default LinkSetup, and
      // the behaviour's result alone decides whether the connection was taken.
      const bool taken = behaviour(call, *stream);
      finish("", LinkSetup());
      return taken;
    }
    const LinkSetup link = RunAcceptingSetup(
        *stream, firstByteTimeout, secrets_, [](uint64_t, size_t) {}, ownId_, hopsBase);
    finish("", link);
    return true;
  } catch (const Error& e) {
    // The record is marked done with the error text before rethrowing, so Failed and WaitFor see
    // the failure.
    finish(e.Text(), LinkSetup());
    throw;
  }
}

std::vector<FakeRegistry::Dispatch> FakeRegistry::Dispatches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dispatches_;
}

size_t FakeRegistry::Started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dispatches_.size();
}

size_t FakeRegistry::Failed(const std::string& error) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Only finished records count, so Failed("") counts the successful dispatches.
  for (const Dispatch& d : dispatches_) n += d.done && d.error == error;
  return n;
}

bool FakeRegistry::WaitFor(const std::function<bool(const std::vector<Dispatch>&)>& done) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kWaitLimit, [&] { return done(dispatches_); });
}

// thread_ is declared last, so Run starts only after the server, the port and the other members
// exist.
AcceptingNode::AcceptingNode(std::string secret, uint64_t id, uint32_t hops, Mode mode)
    : mode(mode),
      secret_(std::move(secret)),
      id_(id),
      hops_(hops),
      server_(kLoopback, IpPort(0), 8),
      port_(server_.BoundPort()),
      thread_([this] { Run(); }) {}

AcceptingNode::~AcceptingNode() {
  // The server is stopped first so that Accept throws and Run returns; the sockets are then
  // stopped so that a Handle blocked in Read throws. Only after that can join return.
  server_.Stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& socket : sockets_) socket->Stop();
  }
  thread_.join();
}

std::u32string AcceptingNode::Address() const {
  return string8to32("127.0.0.1:" + std::to_string(port_.value));
}

std::vector<LinkSetup> AcceptingNode::Links() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return links_;
}

void AcceptingNode::Run() {
  for (;;) {
    DataSocket* socket;
    try {
      std::unique_ptr<DataSocket> accepted = server_.Accept();
      std::lock_guard<std::mutex> lock(mutex_);
      socket = accepted.get();
      sockets_.push_back(std::move(accepted));
    } catch (const Error&) {
      return;  // stopped
    }
    ++accepted_;
    try {
      Handle(*socket);
    } catch (const Error&) {
      // The connect job hung up, or this end was stopped.
    }
  }
}

void AcceptingNode::Handle(DataSocket& socket) {
  switch (mode.load()) {
    case CLOSE: {
      std::lock_guard<std::mutex> lock(mutex_);
      // Run handles one connection at a time, so the last entry is the socket just accepted;
      // popping it destroys it, which hangs up.
      sockets_.pop_back();
      return;
    }
    case SILENT: {
      socket.SetTimeout(TimeoutMs(10000));
      char opening[128 + kPreambleSize + kHandshakeRecordSize];
      // Reads the fixed-size opening within the 10-second timeout and keeps the socket in
      // sockets_, so the connection stays open without any reply.
      socket.Read(opening, sizeof opening);
      ++opened_;
      return;
    }
    case SET_UP: {
      const LinkSetup link = RunAcceptingSetup(
          socket, TimeoutMs(10000), {secret_}, [](uint64_t, size_t) {}, id_, hops_);
      std::lock_guard<std::mutex> lock(mutex_);
      links_.push_back(link);
      return;
    }
    case WRONG_KEY: {
      socket.SetTimeout(TimeoutMs(10000));
      char opening[128 + kPreambleSize + kHandshakeRecordSize];
      socket.Read(opening, sizeof opening);
      // Answers under the secret with text appended, so the key differs from the connector's.
      ShaStream cipher(kSetupCipher.saltSize, socket, secret_ + " but another", kSetupCipher.l1, kSetupCipher.l2,
                       kSetupCipher.l3);
      Handshake::Send(cipher, kRoleAccepting, id_, hops_);
      return;
    }
  }
}

IpPort ClosedPort() {
  // Binding port 0 gets a free port; the listener closes on return, leaving the port unlistened.
  ServerSocket gone(kLoopback, IpPort(0), 1);
  return gone.BoundPort();
}

}  // namespace OST::nettest
