/*
 * JobMain loops on the job's thread: each round calls Attempt, which connects, runs the set-up and
 * offers the socket to the peer, then sleeps the retry delay on waiter_. Stop, from another
 * thread, sets stopped_ and wakes each wait: the waiter, the connector, and the set-up socket that
 * Attempt registers under mutex_ only while the set-up runs.
 */
#include "net/connect_job.h"

#include "core/error.h"
#include "core/log.h"
#include "io/hostname.h"
#include "link/handshake.h"
#include "link/setup.h"

namespace OST {

ConnectJob::ConnectJob(ConnectionUser& peer, uint64_t ownId, uint32_t index, std::u32string address,
                       const PeerCfg& config, JobClock& clock)
    : peer_(peer), ownId_(ownId), index_(index), address_(std::move(address)), config_(config), clock_(clock) {}

void ConnectJob::JobMain() {
  while (!stopped_) {
    try {
      Attempt();
    } catch (const Error& e) {
      OST_LOG(kLogVerbose2, "Connect to {} at {} error: {}", config_.name, address_, e.FullText(','));
    }
    // Checked again so a stop that came during the attempt skips the delay.
    if (stopped_) break;
    const int64_t seconds = delay_.Step();
    OST_LOG(kLogVerbose2, "Delaying next connect attempt for {} seconds", seconds);
    clock_.Sleep(waiter_, TimeoutMs(static_cast<uint32_t>(seconds * 1000)));
  }
  OST_LOG(kLogConnections, "Stopped");
}

void ConnectJob::Attempt() try {
  IpAddr addr;
  IpPort port;
  HostPortToAddrPort(address_, addr, port);
  OST_LOG(kLogVerbose2, "Connecting to {} at {} ({}:{})", config_.name, address_, addr, port);
  std::unique_ptr<DataSocket> socket = connector_.Connect(addr, port, kConnectTimeout);
  OST_LOG(kLogVerbose2, "Connection to {} at {}:{} is established", config_.name, addr, port);
  socket->SetTimeout(kSetupReadTimeout);

  LinkSetup link;
  SetSetupSocket(socket.get());  // from here on Stop ends the set-up's reads
  try {
    link = RunConnectingSetup(*socket, config_.secret, ownId_, index_, config_.id);
  } catch (...) {
    // Cleared on failure too, before the socket is destroyed, so Stop never reaches a destroyed
    // socket.
    SetSetupSocket(nullptr);
    throw;
  }
  SetSetupSocket(nullptr);

  const uint32_t hops = AddHops(link.peerHops, index_);
  if (peer_.UseConnection(std::move(socket), link.key, addr, port, config_.name, hops, ownId_, ownId_, link.peerId)) {
    delay_.Restart();
  }
  peer_.DelayConnection(addr, port, config_.name, hops);
}
OST_TRAIL

void ConnectJob::SetSetupSocket(DataSocket* socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the lock that Stop takes: if Stop already ran, it missed this socket, so the
  // attempt ends here instead of running a set-up that nothing could stop.
  if (socket && stopped_) OST_THROW(Error(E_INTR, "Connect job has been stopped"));
  setupSocket_ = socket;
}

void ConnectJob::Stop() try {
  OST_LOG(kLogConnections, "");
  stopped_ = true;
  waiter_.Signal();
  connector_.Stop();
  // Holding the lock keeps Attempt from clearing and destroying the set-up socket while it is
  // being stopped.
  std::lock_guard<std::mutex> lock(mutex_);
  if (setupSocket_) setupSocket_->Stop();
}
OST_TRAIL

}  // namespace OST
