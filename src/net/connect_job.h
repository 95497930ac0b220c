// ConnectJob: keeps trying one configured address of one peer.
//
// Each attempt resolves the address text afresh, connects within 8 s, runs
// the connecting side of the set-up (keyed with the peer's secret, with the
// address's index in the peer's list as this end's hops) and offers the
// connection to the peer. After every offer it waits in the peer's
// DelayConnection while the peer runs a connection at least as good. Then,
// and after every failure, it waits its retry delay (RetryDelay from 4 s);
// a connection that the peer takes starts the delays again at 4 s. The job
// ends only when stopped.
//
// Log lines: "Connecting to {} at {} ({}:{})", "Connection to {} at {}:{} is
// established", "Connect to {} at {} error: {}", "Delaying next connect
// attempt for {} seconds" (all category 198); "Stopped" and the empty line
// of Stop (category 120).
//
// Thread contract: JobMain runs on the job's own thread; Stop is safe from
// any thread and ends any wait of the job at once: the retry delay, the
// connect, and the reads of the set-up. (DelayConnection is the peer's wait;
// the peer ends it when it stops.)
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "config/config.h"
#include "core/interface.h"
#include "io/job.h"
#include "io/socket.h"
#include "io/waiter.h"
#include "net/connections.h"
#include "net/retry.h"

namespace OST {

class ConnectJob : public NonCopyable, public virtual Job {
 public:
  // The job for address number `index` (from 0) of `config.addrs`, whose
  // text is `address` (a host, optionally ":" and a port). `peer` and
  // `clock` must outlive the job; `config` is copied.
  ConnectJob(ConnectionUser& peer, uint64_t ownId, uint32_t index, std::u32string address, const PeerCfg& config,
             JobClock& clock = SystemJobClock());

  void JobMain() override;
  void Stop() override;

 private:
  // One attempt: resolve, connect, set up, offer, delay. Throws its errors.
  void Attempt();
  // Makes Stop reach `socket` during the set-up (null: no longer).
  // Throws E_INTR "Connect job has been stopped" once stopped.
  void SetSetupSocket(DataSocket* socket);

  // Constant after construction:
  ConnectionUser& peer_;
  const uint64_t ownId_;
  const uint32_t index_;
  const std::u32string address_;
  const PeerCfg config_;
  JobClock& clock_;

  ConnectSocket connector_;
  Waiter waiter_;
  std::atomic<bool> stopped_{false};
  RetryDelay delay_{4};  // the job's thread only

  std::mutex mutex_;
  DataSocket* setupSocket_ = nullptr;  // protected by mutex_; owned by Attempt
};

}  // namespace OST
