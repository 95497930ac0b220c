#include "net/dispatched_socket.h"

#include "core/error.h"

namespace OST {
namespace {

// Forwards to a socket that it shares with the DispatchedSocket.
class SharedSocketStream : public NonCopyable, public virtual Stream {
 public:
  explicit SharedSocketStream(std::shared_ptr<DataSocket> socket) : socket_(std::move(socket)) {}

  int64_t ReadTimed(void* buffer, int64_t length, TimeoutMs timeout) override {
    return socket_->ReadTimed(buffer, length, GetTimeout(timeout));
  }
  void Writev(const Iovec* iov, int count) override { socket_->Writev(iov, count); }
  void Flush() override { socket_->Flush(); }
  void Stop() override { socket_->Stop(); }

 private:
  const std::shared_ptr<DataSocket> socket_;
};

}  // namespace

DispatchedSocket::DispatchedSocket(std::unique_ptr<DataSocket> socket)
    : addr_(socket->PeerAddr()), port_(socket->PeerPort()), socket_(std::move(socket)) {}

std::unique_ptr<Stream> DispatchedSocket::TakeStream() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!socket_) OST_THROW(Error(E_BADF, "Connection has been handed over"));
  return std::make_unique<SharedSocketStream>(socket_);
}

void DispatchedSocket::Stop() try {
  std::lock_guard<std::mutex> lock(mutex_);
  if (socket_) socket_->Stop();
}
OST_TRAIL

void DispatchedSocket::Finish() {
  std::shared_ptr<DataSocket> last;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last.swap(socket_);
  }
  // A socket that nobody else holds is closed here, outside the lock.
}

}  // namespace OST
