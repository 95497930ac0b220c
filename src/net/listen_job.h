// ListenJob: accepts connections on the listening port and has each set up.
//
// Every accepted connection goes to the registry's DispatchSocket with the
// first-byte time-out of a direct connection (16 s) and no extra hop. The
// set-ups run in a SetupPool, each on a job of its own, so the job is back
// at accepting as soon as a connection has been handed on; only after a
// failed accept does it pause (50 ms) before the next one.
//
// Log lines: "Accepting connections", "Stopped" and the empty line of Stop
// (category 120); "Accepted connection from {}:{}" and "Accept error: {}"
// (category 198), the latter also for failed set-ups.
//
// Thread contract: JobMain runs on the job's own thread; Stop is safe from
// any thread and ends the accept, the pause and every set-up at once. The
// job's destruction waits until its set-ups have ended.
#pragma once

#include <atomic>
#include <memory>

#include "core/interface.h"
#include "io/job.h"
#include "io/socket.h"
#include "io/waiter.h"
#include "net/connections.h"
#include "net/retry.h"
#include "net/setup_pool.h"

namespace OST {

// The pause after a failed accept.
inline constexpr TimeoutMs kListenPause{50};

class ListenJob : public NonCopyable, public virtual Job {
 public:
  // Accepts on `server` (the registry makes it with ServerSocket(port,
  // kListenQueueLength)). `dispatcher` and `clock` must outlive the job.
  // `maxSetups` bounds the set-ups running at once. Requires: server is not
  // null.
  ListenJob(SocketDispatcher& dispatcher, std::unique_ptr<ServerSocket> server, JobClock& clock = SystemJobClock(),
            int maxSetups = kMaxConcurrentSetups);

  void JobMain() override;
  void Stop() override;

 private:
  std::unique_ptr<ServerSocket> server_;  // constant after construction
  JobClock& clock_;
  Waiter waiter_;
  std::atomic<bool> stopped_{false};
  SetupPool setups_;
};

}  // namespace OST
