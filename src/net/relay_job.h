// RelayJob: keeps a connection open to one relay and plays the accepting
// side on it.
//
// A relay is an outside TCP endpoint that passes through, byte for byte in
// both directions, a connection that another node makes to it. The job
// connects to the relay (8 s), sends nothing, and hands the connection to
// the registry's DispatchSocket with the long first-byte time-out of a
// relayed connection (64 s) and one extra hop. Then it waits its retry
// delay and attaches again: 1 s after a connection that a peer took, and
// after a failure that took more than 1 s (the relay was there and nobody
// called); after a quick failure (a refusal) the delay grows as RetryDelay
// describes, from 1 s.
//
// Log lines: "Connecting to relay {}", "Connected to relay {} at {}:{}",
// "Connect to relay {} failed in {} seconds with error: {}", "Delaying next
// relay attempt for {} seconds" (all category 198); "Stopped" and the empty
// line of Stop (category 120).
//
// Thread contract: JobMain runs on the job's own thread; Stop is safe from
// any thread and ends any wait at once: the connect, the set-up's reads and
// the retry delay.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/interface.h"
#include "io/job.h"
#include "io/socket.h"
#include "io/waiter.h"
#include "net/connections.h"
#include "net/dispatched_socket.h"
#include "net/retry.h"

namespace OST {

class RelayJob : public NonCopyable, public virtual Job {
 public:
  // `address` is the relay's "host:port" text. `dispatcher` and `clock`
  // must outlive the job.
  RelayJob(SocketDispatcher& dispatcher, std::u32string address, JobClock& clock = SystemJobClock());

  void JobMain() override;
  void Stop() override;

 private:
  // One attempt: resolve, connect, dispatch. Throws its errors.
  void Attempt();

  // Constant after construction:
  SocketDispatcher& dispatcher_;
  const std::u32string address_;
  JobClock& clock_;

  ConnectSocket connector_;
  Waiter waiter_;
  std::atomic<bool> stopped_{false};
  RetryDelay delay_{1};  // the job's thread only

  std::mutex mutex_;
  std::shared_ptr<DispatchedSocket> current_;  // protected by mutex_; the connection being dispatched
};

}  // namespace OST
