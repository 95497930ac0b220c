/*
 * Implements in-memory byte pipes and the stream ends built on them. Put and Take share one deque
 * under a mutex, and each change (bytes added, Close, Stop) wakes every waiter after the lock is
 * released. MakeStreamPair crosses two pipes so that each end's output is the other end's input.
 * An end closes its output pipe when destroyed, so the peer drains what is left and then reads 0.
 */
#include "util/memory_pipe.h"

#include <algorithm>
#include <chrono>

#include "core/error.h"

namespace OST::testutil {

void MemoryPipe::Put(const Iovec* iov, int count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) OST_THROW(Error(E_PIPE, "Pipe is closed"));
    for (int i = 0; i < count; ++i) {
      const auto* data = static_cast<const char*>(iov[i].data);
      bytes_.insert(bytes_.end(), data, data + iov[i].length);
    }
  }
  changed_.notify_all();
}

int64_t MemoryPipe::Take(void* buffer, int64_t length, TimeoutMs timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for ends when the predicate holds or the time runs out; on a time-out with an empty
  // queue, n below is 0, so the call returns 0.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout.value),
                    [&] { return stopped_ || closed_ || !bytes_.empty(); });
  // Stop is checked before the queue, so a stopped pipe throws even while bytes are still queued.
  if (stopped_) OST_THROW(Error(E_INTR, "Read has been interrupted"));
  // With length 10 and 4 bytes queued, this takes 4 and leaves the queue empty; with length 2 it
  // takes 2 and leaves 2.
  const int64_t n = std::min<int64_t>(length, static_cast<int64_t>(bytes_.size()));
  std::copy_n(bytes_.begin(), n, static_cast<char*>(buffer));
  bytes_.erase(bytes_.begin(), bytes_.begin() + n);
  return n;
}

int64_t MemoryPipe::Queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int64_t>(bytes_.size());
}

void MemoryPipe::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void MemoryPipe::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

MemoryStream::MemoryStream(std::shared_ptr<MemoryPipe> in, std::shared_ptr<MemoryPipe> out)
    : in_(std::move(in)), out_(std::move(out)) {}

MemoryStream::~MemoryStream() { out_->Close(); }

int64_t MemoryStream::ReadTimed(void* buffer, int64_t length, TimeoutMs timeout) try {
  // A zero or negative length returns at once, without waiting on the pipe.
  if (length <= 0) return 0;
  return in_->Take(buffer, length, GetTimeout(timeout));
}
OST_TRAIL

void MemoryStream::Writev(const Iovec* iov, int count) try { out_->Put(iov, count); }
OST_TRAIL

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> MakeStreamPair(TimeoutMs timeout) {
  auto ab = std::make_shared<MemoryPipe>();
  auto ba = std::make_shared<MemoryPipe>();
  // a reads from ba and writes to ab, and b does the reverse, so each end hears the other.
  auto a = std::make_unique<MemoryStream>(ba, ab);
  auto b = std::make_unique<MemoryStream>(ab, ba);
  a->SetTimeout(timeout);
  b->SetTimeout(timeout);
  return {std::move(a), std::move(b)};
}

}  // namespace OST::testutil
