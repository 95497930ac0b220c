/*
 * One relay's attach loop: each attempt resolves the relay's "host:port", connects and hands the
 * stream to the dispatcher, then RetryDelay sets the wait before the next. Stop, from any thread,
 * ends each kind of wait through stopped_, the waiter, the connector and current_.
 */
#include "net/relay_job.h"

#include "core/error.h"
#include "core/log.h"
#include "io/hostname.h"

namespace OST {
namespace {
// A failure that took longer than this was no refusal: the relay was there.
constexpr int64_t kQuickFailureMs = 1000;
}  // namespace

RelayJob::RelayJob(SocketDispatcher& dispatcher, std::u32string address, JobClock& clock)
    : dispatcher_(dispatcher), address_(std::move(address)), clock_(clock) {}

void RelayJob::JobMain() {
  while (!stopped_) {
    const int64_t start = clock_.NowMs();
    try {
      Attempt();
    } catch (const Error& e) {
      const int64_t elapsed = clock_.NowMs() - start;
      OST_LOG(kLogVerbose2, "Connect to relay {} failed in {} seconds with error: {}", address_, elapsed / 1000,
              e.FullText(','));
      // Example: a failure after 1500 ms goes back to the first delay and logs "1 seconds"
      // (integer division); one after 300 ms takes a back-off step.
      if (elapsed > kQuickFailureMs) {
        delay_.RestartDelay();
      } else {
        delay_.Step();
      }
    }
    if (stopped_) break;
    OST_LOG(kLogVerbose2, "Delaying next relay attempt for {} seconds", delay_.Seconds());
    clock_.Sleep(waiter_, TimeoutMs(static_cast<uint32_t>(delay_.Seconds() * 1000)));
  }
  OST_LOG(kLogConnections, "Stopped");
}

void RelayJob::Attempt() try {
  OST_LOG(kLogVerbose2, "Connecting to relay {}", address_);
  IpAddr addr;
  IpPort port;
  HostPortToAddrPort(address_, addr, port);
  auto connection = std::make_shared<DispatchedSocket>(connector_.Connect(addr, port, kConnectTimeout));
  OST_LOG(kLogVerbose2, "Connected to relay {} at {}:{}", address_, addr, port);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = connection;
    if (stopped_) connection->Stop();  // Stop came before current_ was set
  }
  bool taken = false;
  try {
    taken = dispatcher_.DispatchSocket(connection->TakeStream(), kRelayFirstByteTimeout, kRelayHopsBase, addr, port);
  } catch (...) {
    connection->Finish();
    throw;
  }
  connection->Finish();
  // A dispatch that returns false leaves the delay as it was; only a taken connection resets it.
  if (taken) delay_.RestartDelay();
}
OST_TRAIL

void RelayJob::Stop() try {
  OST_LOG(kLogConnections, "");
  // stopped_ is set before mutex_ is taken, and Attempt sets current_ and then tests stopped_
  // under that mutex, so the connection being dispatched is stopped by one side or the other.
  stopped_ = true;
  waiter_.Signal();
  connector_.Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_) current_->Stop();
}
OST_TRAIL

}  // namespace OST
