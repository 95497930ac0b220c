// A new connection on its way through SocketDispatcher::DispatchSocket.
//
// The listen and relay jobs hand the registry a stream that forwards to the
// socket, and keep a share of the socket, so that they can still stop it
// while the registry sets the connection up: when the job stops, or when
// the set-up is dropped to make room for newer ones. Once DispatchSocket
// has returned, Finish gives up that share: a stop no longer reaches the
// socket, and the socket closes as soon as the registry no longer holds the
// stream.
//
// Thread contract: Stop and Finish are safe from any thread; TakeStream is
// called once, by the job that dispatches.
#pragma once

#include <memory>
#include <mutex>

#include "core/interface.h"
#include "core/stream.h"
#include "io/socket.h"

namespace OST {

class DispatchedSocket : public NonCopyable {
 public:
  // Requires: socket is not null.
  explicit DispatchedSocket(std::unique_ptr<DataSocket> socket);

  IpAddr PeerAddr() const { return addr_; }
  IpPort PeerPort() const { return port_; }

  // The stream for DispatchSocket; forwards every call to the socket and
  // keeps it alive. Requires: called once, before Finish.
  std::unique_ptr<Stream> TakeStream();
  // Stops the socket (blocked and later reads fail with E_INTR) unless
  // Finish came first. Throws the errors of DataSocket::Stop.
  void Stop();
  // Gives the share of the socket up; Stop does nothing from now on.
  void Finish();

 private:
  const IpAddr addr_;
  const IpPort port_;
  std::mutex mutex_;
  std::shared_ptr<DataSocket> socket_;  // protected by mutex_; null after Finish
};

}  // namespace OST
