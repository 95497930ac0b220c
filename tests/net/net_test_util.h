// Fakes for the connection jobs' tests: a clock that only moves when a job
// sleeps, a peer and a registry that record what the jobs hand them, and a
// node on 127.0.0.1 that plays the accepting side for a connect job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/stream.h"
#include "io/socket.h"
#include "link/setup.h"
#include "net/connections.h"
#include "net/retry.h"

namespace OST::nettest {

inline constexpr IpAddr kLoopback{0x7F000001};

// Time moves only by the sleeps, which return at once and are recorded.
// From the `limit`-th sleep on, a sleep waits for the job's stop instead,
// so a job under test never spins.
class FakeClock : public NonCopyable, public virtual JobClock {
 public:
  explicit FakeClock(size_t limit) : limit_(limit) {}

  int64_t NowMs() override;
  void Sleep(Waiter& waiter, TimeoutMs delay) override;

  void Advance(int64_t ms);
  std::vector<uint32_t> Sleeps() const;
  // Waits (bounded) until `count` sleeps were recorded.
  bool WaitForSleeps(size_t count) const;

  // Called on the job's thread with the number of sleeps so far, before the
  // sleep returns. Set before the job starts.
  std::function<void(size_t)> onSleep;

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int64_t now_ = 1000000;         // protected by mutex_
  std::vector<uint32_t> sleeps_;  // protected by mutex_
};

// A peer that records the connections offered to it and takes them or not.
class FakePeer : public NonCopyable, public virtual ConnectionUser {
 public:
  struct Offer {
    std::string key;
    IpAddr address;
    IpPort port;
    std::string name;
    uint32_t hops = 0;
    uint64_t ownerId = 0, ownId = 0, peerId = 0;
  };

  bool UseConnection(std::unique_ptr<Stream> socket, const std::string& key, IpAddr address, IpPort port,
                     const std::string& name, uint32_t hops, uint64_t ownerId, uint64_t ownId,
                     uint64_t peerId) override;
  void DelayConnection(IpAddr address, IpPort port, const std::string& name, uint32_t hops) override;

  std::vector<Offer> Offers() const;
  std::vector<uint32_t> Delays() const;  // the hops of each DelayConnection

  std::atomic<bool> take{true};

 private:
  mutable std::mutex mutex_;
  std::vector<Offer> offers_;                     // protected by mutex_
  std::vector<uint32_t> delays_;                  // protected by mutex_
  std::vector<std::unique_ptr<Stream>> streams_;  // protected by mutex_; the connections taken
};

// A registry whose DispatchSocket runs the real accepting side of the
// set-up (any announced id is accepted) and records each call.
class FakeRegistry : public NonCopyable, public virtual SocketDispatcher {
 public:
  struct Dispatch {
    TimeoutMs firstByteTimeout{0};
    uint32_t hopsBase = 0;
    IpAddr address;
    IpPort port;
    bool done = false;
    std::string error;  // the Error's text when the set-up failed
    LinkSetup link;
    uint32_t hops = 0;  // what the peer would be offered: hopsBase + the connector's hops
  };
  // Replaces the set-up for call number `call` (from 0); returns whether
  // the connection was taken.
  using Behaviour = std::function<bool(size_t call, Stream& stream)>;

  FakeRegistry(std::vector<std::string> secrets, uint64_t ownId) : secrets_(std::move(secrets)), ownId_(ownId) {}

  bool DispatchSocket(std::unique_ptr<Stream> stream, TimeoutMs firstByteTimeout, uint32_t hopsBase, IpAddr address,
                      IpPort port) override;

  std::vector<Dispatch> Dispatches() const;
  size_t Started() const;
  size_t Failed(const std::string& error) const;
  // Waits (bounded) until `done` holds for the records.
  bool WaitFor(const std::function<bool(const std::vector<Dispatch>&)>& done) const;

  Behaviour behaviour;  // set before the job starts; empty: the real set-up

 private:
  const std::vector<std::string> secrets_;
  const uint64_t ownId_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Dispatch> dispatches_;  // protected by mutex_; in call order
};

// The far end of a connect job: a listener on 127.0.0.1 that treats each
// connection as its mode says, one after another on its own thread.
class AcceptingNode {
 public:
  enum Mode {
    CLOSE,      // hang up at once
    SILENT,     // read the connector's opening, keep the connection and never send
    SET_UP,     // the accepting side with `secret`, answering as `id` with `hops`
    WRONG_KEY,  // answer under another key
  };
  AcceptingNode(std::string secret, uint64_t id, uint32_t hops, Mode mode);
  ~AcceptingNode();
  AcceptingNode(const AcceptingNode&) = delete;
  AcceptingNode& operator=(const AcceptingNode&) = delete;

  IpPort Port() const { return port_; }
  std::u32string Address() const;  // "127.0.0.1:port"
  int Accepted() const { return accepted_; }
  int Opened() const { return opened_; }  // openings read in SILENT mode
  std::vector<LinkSetup> Links() const;

  std::atomic<Mode> mode;

 private:
  void Run();
  void Handle(DataSocket& socket);

  const std::string secret_;
  const uint64_t id_;
  const uint32_t hops_;
  ServerSocket server_;
  const IpPort port_;
  std::atomic<int> accepted_{0};
  std::atomic<int> opened_{0};
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<DataSocket>> sockets_;  // protected by mutex_
  std::vector<LinkSetup> links_;                      // protected by mutex_
  std::thread thread_;
};

// A port on 127.0.0.1 where nobody listens (just released).
IpPort ClosedPort();

}  // namespace OST::nettest
