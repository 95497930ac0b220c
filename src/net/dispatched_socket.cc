/*
 * DispatchedSocket and its SharedSocketStream share one Reach. The stream holds its own share of
 * the socket, while Stop uses the share in the Reach. Release, from Finish or Claim, empties the
 * Reach. After that Stop does nothing, and the stream's share alone keeps the socket alive.
 */
#include "net/dispatched_socket.h"

#include "core/error.h"
#include "net/connections.h"

namespace OST {
// Forwards to a socket that it shares with the DispatchedSocket.
class DispatchedSocket::SharedSocketStream : public NonCopyable, public virtual ClaimableStream {
 public:
  SharedSocketStream(std::shared_ptr<DataSocket> socket, std::shared_ptr<Reach> reach)
      : socket_(std::move(socket)), reach_(std::move(reach)) {}

  int64_t ReadTimed(void* buffer, int64_t length, TimeoutMs timeout) override {
    return socket_->ReadTimed(buffer, length, GetTimeout(timeout));
  }
  void Writev(const Iovec* iov, int count) override { socket_->Writev(iov, count); }
  void Flush() override { socket_->Flush(); }
  void Stop() override { socket_->Stop(); }
  void Claim() override { reach_->Release(); }

 private:
  const std::shared_ptr<DataSocket> socket_;
  const std::shared_ptr<Reach> reach_;
};

void DispatchedSocket::Reach::Release() {
  std::shared_ptr<DataSocket> last;
  {
    std::lock_guard<std::mutex> lock(mutex);
    last.swap(socket);
  }
  // A socket that nobody else holds is closed here, outside the lock.
}

DispatchedSocket::DispatchedSocket(std::unique_ptr<DataSocket> socket)
    : addr_(socket->PeerAddr()), port_(socket->PeerPort()), reach_(std::make_shared<Reach>()) {
  reach_->socket = std::move(socket);
}

std::unique_ptr<Stream> DispatchedSocket::TakeStream() {
  std::lock_guard<std::mutex> lock(reach_->mutex);
  // Once the Reach is released, no stream can be taken.
  if (!reach_->socket) OST_THROW(Error(E_BADF, "Connection has been handed over"));
  return std::make_unique<SharedSocketStream>(reach_->socket, reach_);
}

void DispatchedSocket::Stop() try {
  // Holding the lock keeps Release from dropping the socket while it is being stopped.
  std::lock_guard<std::mutex> lock(reach_->mutex);
  if (reach_->socket) reach_->socket->Stop();
}
OST_TRAIL

void DispatchedSocket::Finish() {
  reach_->Release();
}

}  // namespace OST
