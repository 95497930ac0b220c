#include "net/listen_job.h"

#include "core/error.h"
#include "core/log.h"
#include "io/hostname.h"

namespace OST {

ListenJob::ListenJob(SocketDispatcher& dispatcher, std::unique_ptr<ServerSocket> server, JobClock& clock, int maxSetups)
    : server_(std::move(server)),
      clock_(clock),
      setups_(dispatcher, kListenFirstByteTimeout, kListenHopsBase, maxSetups) {}

void ListenJob::JobMain() {
  while (!stopped_) {
    try {
      OST_LOG(kLogConnections, "Accepting connections");
      std::unique_ptr<DataSocket> socket = server_->Accept();
      OST_LOG(kLogVerbose2, "Accepted connection from {}:{}", socket->PeerAddr(), socket->PeerPort());
      setups_.Start(std::move(socket));
      // No pause here: the set-up runs elsewhere, and a pause per connection
      // would let a burst of connections hold the next ones up.
      continue;
    } catch (const Error& e) {
      if (stopped_) break;
      OST_LOG(kLogVerbose2, "Accept error: {}", e.FullText(','));
    }
    clock_.Sleep(waiter_, kListenPause);
  }
  OST_LOG(kLogConnections, "Stopped");
}

void ListenJob::Stop() try {
  OST_LOG(kLogConnections, "");
  stopped_ = true;
  waiter_.Signal();
  server_->Stop();
  setups_.Stop();
}
OST_TRAIL

}  // namespace OST
