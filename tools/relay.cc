#include "tools/relay.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "io/hostname.h"
#include "io/socket.h"
#include "io/waiter.h"

namespace OST {
namespace {

constexpr int64_t kCopyChunk = 65536;
// Pairings that may run at once per pair of ports; a call beyond it is
// closed at once, so a flood of calls cannot make threads without end.
constexpr int kMaxPairingsPerPair = 256;
constexpr int kListenQueue = 64;
constexpr TimeoutMs kAcceptPause{50};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Where(const DataSocket& socket) {
  return Format("{}:{}", socket.PeerAddr(), socket.PeerPort());
}

std::string Duration(TimeoutMs t) {
  return t.value % 1000 == 0 ? Format("{} s", t.value / 1000) : Format("{} ms", t.value);
}

}  // namespace

// One pair of ports: its listeners, its parked connections and waiting
// calls, and the pairings made on it.
class Relay::Pair : public NonCopyable {
 public:
  // A call joined with a parked connection. Each direction is copied by
  // its own job; the one that ends last writes the end line.
  class Pairing : public NonCopyable {
   public:
    Pairing(Pair& pair, int number, std::shared_ptr<DataSocket> caller, std::shared_ptr<DataSocket> parked)
        : pair_(pair), number_(number), caller_(std::move(caller)), parked_(std::move(parked)) {}

    DataSocket& Caller() { return *caller_; }
    DataSocket& Parked() { return *parked_; }

    // Copies `from` to `to` (after `early`, bytes already read from `from`)
    // until `from` ends, then passes the end on as a half-close. A failure
    // ends both directions.
    void Copy(DataSocket& from, DataSocket& to, const std::string& early);
    // Ends both directions at once (a stop, or a failure of one side).
    void Abort(const std::string& reason);

   private:
    void DirectionDone();

    Pair& pair_;
    const int number_;
    const std::shared_ptr<DataSocket> caller_;
    const std::shared_ptr<DataSocket> parked_;
    std::atomic<int64_t> fromCaller_{0};
    std::atomic<int64_t> fromParked_{0};
    std::mutex mutex_;
    std::string reason_;  // protected by mutex_; why the pairing was cut short
    int open_ = 2;        // protected by mutex_; directions still copying
  };

  // A connection that waits for its partner: a parked one, or a call.
  struct Waiting {
    explicit Waiting(std::unique_ptr<DataSocket> s) : socket(std::move(s)), where(Where(*socket)) {}
    const std::shared_ptr<DataSocket> socket;
    const std::string where;
    // protected by the pair's mutex_
    std::shared_ptr<Pairing> pairing;  // set when joined
    bool stopped = false;
  };

  class AcceptJob;
  class ParkedJob;
  class CallJob;

  Pair(const RelaySettings& settings, RelayPorts ports, SimpleJobRunner& runner, std::atomic<int>& numbers)
      : settings_(settings),
        ports_(ports),
        runner_(runner),
        numbers_(numbers),
        callServer_(Listen(settings.bindAddr, ports.call)),
        waitServer_(Listen(settings.bindAddr, ports.wait)) {}

  void Start();

 private:
  static std::unique_ptr<ServerSocket> Listen(IpAddr addr, IpPort port) try {
    return std::make_unique<ServerSocket>(addr, port, kListenQueue);
  } catch (Error& e) {
    e.Add("port", std::to_string(port.value));
    throw;
  }

  // A connection arrived on WAIT, or on CALL.
  void OnParked(std::unique_ptr<DataSocket> socket);
  void OnCall(std::unique_ptr<DataSocket> socket);
  // Under mutex_: joins `call` and `parked`, which have left their queues.
  std::shared_ptr<Pairing> Join(Waiting& call, Waiting& parked);
  void Run(std::unique_ptr<Job> job);
  // Under mutex_: takes `w` out of `queue`; false when it was not there.
  static bool Remove(std::deque<std::shared_ptr<Waiting>>& queue, const std::shared_ptr<Waiting>& w);
  // Ends a waiting connection's job from outside.
  void StopWaiting(Waiting& w);

  // Constant after construction:
  const RelaySettings& settings_;
  const RelayPorts ports_;
  SimpleJobRunner& runner_;
  std::atomic<int>& numbers_;
  const std::unique_ptr<ServerSocket> callServer_;
  const std::unique_ptr<ServerSocket> waitServer_;

  std::mutex mutex_;
  std::condition_variable changed_;  // a waiting call was joined or stopped
  // protected by mutex_
  std::deque<std::shared_ptr<Waiting>> parked_;  // oldest first
  std::deque<std::shared_ptr<Waiting>> calls_;   // oldest first
  int pairings_ = 0;                             // running
};

void Relay::Pair::Pairing::Copy(DataSocket& from, DataSocket& to, const std::string& early) {
  std::atomic<int64_t>& count = &from == caller_.get() ? fromCaller_ : fromParked_;
  try {
    if (!early.empty()) {
      to.Write(early.data(), static_cast<int64_t>(early.size()));
      count += static_cast<int64_t>(early.size());
    }
    std::string buffer(kCopyChunk, '\0');
    for (;;) {
      // The sockets' default time-out is practically none: 0 is the end.
      const int64_t n = from.ReadTimed(buffer.data(), kCopyChunk, kDefaultTimeout);
      if (n == 0) break;
      to.Write(buffer.data(), n);
      count += n;
    }
    to.ShutdownWrite();
  } catch (const Error& e) {
    Abort(e.Text());
  }
  DirectionDone();
}

void Relay::Pair::Pairing::Abort(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reason_.empty()) reason_ = reason;
  }
  try {
    caller_->Stop();
    parked_->Stop();
  } catch (const Error& e) {
    OST_LOG(kLogDroppedErrors, "Error: {}", e.FullText(','));
  }
}

void Relay::Pair::Pairing::DirectionDone() {
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--open_ > 0) return;
    reason = reason_;
  }
  OST_LOG_ALWAYS("Pairing #{} on port {} ended: {} bytes from the caller, {} bytes from the parked connection{}",
                 number_, pair_.ports_.call, fromCaller_.load(), fromParked_.load(),
                 reason.empty() ? "" : " (" + reason + ")");
  std::lock_guard<std::mutex> lock(pair_.mutex_);
  --pair_.pairings_;
}

class Relay::Pair::AcceptJob : public NonCopyable, public virtual Job {
 public:
  AcceptJob(Pair& pair, ServerSocket& server, IpPort port, bool calls)
      : pair_(pair), server_(server), port_(port), calls_(calls) {}

  void JobMain() override {
    while (!stopped_) {
      try {
        std::unique_ptr<DataSocket> socket = server_.Accept();
        if (calls_) {
          pair_.OnCall(std::move(socket));
        } else {
          pair_.OnParked(std::move(socket));
        }
        continue;
      } catch (const Error& e) {
        if (stopped_) break;
        OST_LOG_ALWAYS("Accept error on port {}: {}", port_, e.FullText(','));
      }
      waiter_.WaitFor(kAcceptPause);
    }
  }
  void Stop() override {
    stopped_ = true;
    waiter_.Signal();
    server_.Stop();
  }

 private:
  Pair& pair_;
  ServerSocket& server_;
  const IpPort port_;
  const bool calls_;
  std::atomic<bool> stopped_{false};
  Waiter waiter_;
};

// A parked connection: waits for a call, and once joined copies what the
// parked node sends to the caller.
class Relay::Pair::ParkedJob : public NonCopyable, public virtual Job {
 public:
  ParkedJob(Pair& pair, std::shared_ptr<Waiting> parked) : pair_(pair), parked_(std::move(parked)) {}

  void JobMain() override {
    std::string early;
    std::shared_ptr<Pairing> pairing = WaitForCall(early);
    if (pairing) pairing->Copy(pairing->Parked(), pairing->Caller(), early);
  }
  void Stop() override { pair_.StopWaiting(*parked_); }

 private:
  // Watches the parked connection until a call joins it (returns the
  // pairing, with bytes already read in `early`) or it is closed unpaired
  // (returns null).
  std::shared_ptr<Pairing> WaitForCall(std::string& early) {
    const int64_t deadline = NowMs() + pair_.settings_.idleLimit.value;
    std::string buffer(kCopyChunk, '\0');
    std::string reason;
    try {
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(pair_.mutex_);
          if (parked_->pairing) return parked_->pairing;
        }
        const int64_t left = deadline - NowMs();
        // Bytes only come after a call has been joined (the parked node
        // answers the caller); a read that returns sees the pairing, or it
        // ends the parked connection.
        const int64_t n =
            left > 0 ? parked_->socket->ReadTimed(buffer.data(), kCopyChunk, TimeoutMs(static_cast<uint32_t>(left)))
                     : 0;
        std::lock_guard<std::mutex> lock(pair_.mutex_);
        if (parked_->pairing) {
          early.assign(buffer.data(), n);
          return parked_->pairing;
        }
        if (n == 0 && NowMs() < deadline) {
          reason = "it left";
        } else if (n == 0) {
          reason = "no call came within " + Duration(pair_.settings_.idleLimit);
        } else {
          reason = "it sent data before a call came";
        }
        Remove(pair_.parked_, parked_);
        break;
      }
    } catch (const Error& e) {
      std::lock_guard<std::mutex> lock(pair_.mutex_);
      if (parked_->pairing) {
        parked_->pairing->Abort(e.Text());
        return parked_->pairing;  // its copy ends at once and counts the direction out
      }
      Remove(pair_.parked_, parked_);
      reason = e.Text();
    }
    OST_LOG(kLogVerbose1, "Closed parked connection from {} on port {}: {}", parked_->where, pair_.ports_.wait, reason);
    return nullptr;
  }

  Pair& pair_;
  const std::shared_ptr<Waiting> parked_;
};

// A call: waits (briefly) for a parked connection, then copies what the
// caller sends to it.
class Relay::Pair::CallJob : public NonCopyable, public virtual Job {
 public:
  CallJob(Pair& pair, std::shared_ptr<Waiting> call) : pair_(pair), call_(std::move(call)) {}

  void JobMain() override {
    std::shared_ptr<Pairing> pairing;
    {
      std::unique_lock<std::mutex> lock(pair_.mutex_);
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(pair_.settings_.callWait.value);
      pair_.changed_.wait_until(lock, deadline, [&] { return call_->pairing || call_->stopped; });
      pairing = call_->pairing;
      if (!pairing) Remove(pair_.calls_, call_);
    }
    if (!pairing) {
      OST_LOG(kLogVerbose1, "Closed call from {} on port {}: no connection was parked within {}", call_->where,
              pair_.ports_.call, Duration(pair_.settings_.callWait));
      return;
    }
    pairing->Copy(pairing->Caller(), pairing->Parked(), "");
  }
  void Stop() override { pair_.StopWaiting(*call_); }

 private:
  Pair& pair_;
  const std::shared_ptr<Waiting> call_;
};

void Relay::Pair::Start() {
  OST_LOG_ALWAYS("Relaying calls on port {} to connections parked on port {}", ports_.call, ports_.wait);
  runner_.Run(std::make_unique<AcceptJob>(*this, *waitServer_, ports_.wait, false));
  runner_.Run(std::make_unique<AcceptJob>(*this, *callServer_, ports_.call, true));
}

void Relay::Pair::OnParked(std::unique_ptr<DataSocket> socket) {
  auto parked = std::make_shared<Waiting>(std::move(socket));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!calls_.empty()) {
      std::shared_ptr<Waiting> call = std::move(calls_.front());
      calls_.pop_front();
      Join(*call, *parked);
      changed_.notify_all();
    } else if (static_cast<int>(parked_.size()) >= settings_.maxParked) {
      OST_LOG(kLogVerbose1, "Refused connection from {} on port {}: {} connections are parked already", parked->where,
              ports_.wait, parked_.size());
      return;
    } else {
      parked_.push_back(parked);
      OST_LOG(kLogVerbose1, "Parked connection from {} on port {} ({} parked)", parked->where, ports_.wait,
              parked_.size());
    }
  }
  Run(std::make_unique<ParkedJob>(*this, parked));
}

void Relay::Pair::OnCall(std::unique_ptr<DataSocket> socket) {
  auto call = std::make_shared<Waiting>(std::move(socket));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pairings_ >= kMaxPairingsPerPair) {
      OST_LOG(kLogVerbose1, "Refused call from {} on port {}: {} pairings are running already", call->where,
              ports_.call, pairings_);
      return;
    }
    if (!parked_.empty()) {
      std::shared_ptr<Waiting> parked = std::move(parked_.front());
      parked_.pop_front();
      Join(*call, *parked);
    } else if (settings_.callWait.value == 0) {
      OST_LOG(kLogVerbose1, "Closed call from {} on port {}: no connection is parked", call->where, ports_.call);
      return;
    } else if (static_cast<int>(calls_.size()) >= settings_.maxParked) {
      OST_LOG(kLogVerbose1, "Refused call from {} on port {}: {} calls are waiting already", call->where, ports_.call,
              calls_.size());
      return;
    } else {
      calls_.push_back(call);
      OST_LOG(kLogVerbose1, "Call from {} on port {} waits for a parked connection", call->where, ports_.call);
    }
  }
  Run(std::make_unique<CallJob>(*this, call));
}

std::shared_ptr<Relay::Pair::Pairing> Relay::Pair::Join(Waiting& call, Waiting& parked) {
  const int number = ++numbers_;
  ++pairings_;
  call.pairing = parked.pairing = std::make_shared<Pairing>(*this, number, call.socket, parked.socket);
  OST_LOG_ALWAYS("Pairing #{} on port {}: call from {} joined with {} parked on port {}", number, ports_.call,
                 call.where, parked.where, ports_.wait);
  return call.pairing;
}

void Relay::Pair::Run(std::unique_ptr<Job> job) {
  try {
    runner_.Run(std::move(job));
  } catch (const Error& e) {
    // Only while the relay is being taken down; the connection is closed.
    OST_LOG(kLogDroppedErrors, "Error: {}", e.FullText(','));
  }
}

bool Relay::Pair::Remove(std::deque<std::shared_ptr<Waiting>>& queue, const std::shared_ptr<Waiting>& w) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (*it == w) {
      queue.erase(it);
      return true;
    }
  }
  return false;
}

void Relay::Pair::StopWaiting(Waiting& w) {
  std::shared_ptr<Pairing> pairing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    w.stopped = true;
    pairing = w.pairing;
  }
  changed_.notify_all();
  if (pairing) {
    pairing->Abort("relay stopped");
  } else {
    w.socket->Stop();
  }
}

Relay::Relay(const RelaySettings& settings) try : settings_(settings) {
  for (const RelayPorts& ports : settings_.pairs) {
    pairs_.push_back(std::make_unique<Pair>(settings_, ports, runner_, numbers_));
  }
  for (auto& pair : pairs_) pair->Start();
}
OST_TRAIL

Relay::~Relay() = default;  // runner_ goes first: it stops every job and waits

void Relay::Stop() try { runner_.Stop(); }
OST_TRAIL

}  // namespace OST
