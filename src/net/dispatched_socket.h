// A new connection on its way through SocketDispatcher::DispatchSocket.
//
// The listen and relay jobs hand the registry a stream that forwards to the
// socket, and keep a share of the socket, so that they can still stop it
// while the registry sets the connection up: when the job stops, or when
// the set-up is dropped to make room for newer ones. Once DispatchSocket
// has returned, Finish gives up that share: a stop no longer reaches the
// socket, and the socket closes as soon as the registry no longer holds the
// stream. The stream is a ClaimableStream: the registry claims it as soon as
// the set-up has completed, which has the effect of Finish, so that a
// set-up dropped late cannot end a connection that a peer has taken.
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

  // The stream for DispatchSocket (a ClaimableStream); forwards every call
  // to the socket and keeps it alive. Requires: called once, before Finish.
  std::unique_ptr<Stream> TakeStream();
  // Stops the socket (blocked and later reads fail with E_INTR) unless
  // Finish came first. Throws the errors of DataSocket::Stop.
  void Stop();
  // Gives the share of the socket up; Stop does nothing from now on.
  void Finish();

 private:
  // The socket as long as a stop may still reach it; shared with the stream,
  // whose Claim has the effect of Finish.
  struct Reach {
    std::mutex mutex;
    std::shared_ptr<DataSocket> socket;  // protected by mutex; null after Finish or Claim
    void Release();
  };
  class SharedSocketStream;

  const IpAddr addr_;
  const IpPort port_;
  const std::shared_ptr<Reach> reach_;
};

}  // namespace OST
