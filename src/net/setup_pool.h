// SetupPool: the set-ups of accepted connections, each as a job of its own.
//
// The listen job only accepts; the set-up of each accepted connection (the
// registry's DispatchSocket, which waits for the connector's first byte and
// then runs the accepting side) runs on a job of the pool, so a client that
// connects and sends nothing holds up only its own set-up, never the next
// connection. At most `capacity` set-ups run at once; when all are busy, the
// one that has waited longest is dropped (its socket is stopped, so its
// DispatchSocket fails at once) to make room for the new one. The set-ups
// keep every time-out of DispatchSocket.
//
// Log lines: "Accept error: {}" for a failed set-up and "Dropping connection
// set-up from {}:{} to make room" (both category 198).
//
// Thread contract: Start, Stop and Running are safe from any thread. The
// destructor stops every set-up and waits until all have ended.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "core/interface.h"
#include "io/job.h"
#include "io/socket.h"
#include "net/connections.h"
#include "net/dispatched_socket.h"

namespace OST {

// Set-ups of accepted connections that may run at once.
inline constexpr int kMaxConcurrentSetups = 64;

class SetupPool : public NonCopyable {
 public:
  // Each set-up calls dispatcher.DispatchSocket(stream, firstByteTimeout,
  // hopsBase, peer address, peer port). `dispatcher` must outlive the pool.
  // Requires: capacity >= 1.
  SetupPool(SocketDispatcher& dispatcher, TimeoutMs firstByteTimeout, uint32_t hopsBase,
            int capacity = kMaxConcurrentSetups);
  ~SetupPool();

  // Starts the set-up of `socket` on a job of its own, first dropping the
  // oldest set-up when `capacity` are running. Throws E_INTR "Connection
  // set-ups have been stopped" after Stop, and the errors of starting a job;
  // the socket is closed then.
  void Start(std::unique_ptr<DataSocket> socket);
  // Stops every running set-up; later Starts fail.
  void Stop();
  // Set-ups started and neither finished nor dropped.
  int Running() const;

 private:
  class SetupJob;
  // Called by a set-up's job when its DispatchSocket has returned.
  void Finished(const DispatchedSocket* setup);

  // Constant after construction:
  SocketDispatcher& dispatcher_;
  const TimeoutMs firstByteTimeout_;
  const uint32_t hopsBase_;
  const int capacity_;

  // Lock order: mutex_, then the runner's mutex, then a DispatchedSocket's.
  mutable std::mutex mutex_;
  // protected by mutex_
  std::list<std::shared_ptr<DispatchedSocket>> running_;  // oldest first
  bool stopped_ = false;
  // Last, so that it is destroyed first: its destructor waits for the jobs,
  // which use the members above.
  SimpleJobRunner runner_;
};

}  // namespace OST
