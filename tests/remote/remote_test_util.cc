/*
 * Implements the remote test helpers declared in the header. GuardedSource keeps its shared state
 * under mutex_: each ReadTimed arms a deadline and disarms it on the way out, and its own watchdog
 * thread stops the inner source when an armed read outlasts the limit. RawRequester writes through
 * the stream and reads everything through that guard. RemotePair links a server and a requester
 * dispatcher, then starts share and file servers on opposite slots of new channels.
 * OpenDescriptorsOn counts this process's descriptors by resolving the links in /proc/self/fd.
 */
#include "remote/remote_test_util.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include "core/error.h"
#include "core/serialize.h"
#include "mux/mux_test_util.h"

namespace OST::testutil {

// Type first, then data: the order ExpectHeader loads them back in.
std::string HeaderBytes(uint8_t type, uint64_t data) {
  std::string bytes;
  StringWriter writer(bytes);
  Serializer::Store(writer, type);
  Serializer::Store(writer, data);
  return bytes;
}

// ---- GuardedSource ----

GuardedSource::GuardedSource(ByteSource& inner, std::chrono::milliseconds limit)
    : inner_(inner), limit_(limit), watchdog_([this] { Watch(); }) {}

// quit_ is set under the lock, so the watchdog cannot test it and then start waiting after the
// notify has already gone by.
GuardedSource::~GuardedSource() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  watchdog_.join();
}

// Bumping reads_ lets the watchdog tell this read from an earlier one that had an older deadline.
int64_t GuardedSource::ReadTimed(void* buffer, int64_t length, TimeoutMs timeout) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    ++reads_;
    deadline_ = std::chrono::steady_clock::now() + limit_;
  }
  changed_.notify_all();
  // Runs whether the inner read returns or throws, so a finished read is never timed out later.
  struct Disarm {
    GuardedSource& guard;
    ~Disarm() {
      std::lock_guard<std::mutex> lock(guard.mutex_);
      guard.armed_ = false;
    }
  } disarm{*this};
  return inner_.ReadTimed(buffer, length, timeout);
}

bool GuardedSource::Expired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expired_;
}

// Expiry needs all four tests. A spurious wakeup, a finished read (armed_ false) or a newer read
// (reads_ changed) only restarts the loop. With a 10000 ms limit, a read that returns after 3 s
// leaves the watchdog to wake at the old deadline, find armed_ false and wait again.
void GuardedSource::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    if (!armed_) {
      changed_.wait(lock);
      continue;
    }
    const uint64_t read = reads_;
    if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ && reads_ == read &&
        std::chrono::steady_clock::now() >= deadline_) {
      expired_ = true;
      armed_ = false;
      // Stop runs without the lock, so the reader's Disarm, which takes mutex_ when the stopped
      // read returns, need not wait for it.
      lock.unlock();
      try {
        inner_.Stop();
      } catch (const Error&) {
        // The source is gone: its reads fail on their own.
      }
      lock.lock();
    }
  }
}

// ---- RawRequester ----

RawRequester::RawRequester(Stream& stream, std::chrono::milliseconds limit) : stream_(stream), source_(stream, limit) {}

void RawRequester::SendRaw(const std::string& bytes) {
  stream_.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream_.Flush();
}

void RawRequester::ExpectHeader(uint8_t type, uint64_t tag) {
  uint8_t gotType = 0;
  uint64_t gotTag = 0;
  Serializer::Load(source_, gotType);
  Serializer::Load(source_, gotTag);
  EXPECT_EQ(gotType, type) << "reply type";
  EXPECT_EQ(gotTag, tag) << "reply tag";
}

CaughtError RawRequester::ReadFailure() {
  CaughtError caught = CatchError([&] {
    char byte = 0;
    source_.Read(&byte, 1);
    ADD_FAILURE() << "a byte arrived where the channel should have ended";
  });
  // An error caused by the watchdog's Stop is not the channel ending, so it counts as a failure
  // here.
  EXPECT_FALSE(source_.Expired()) << "the channel did not end in time";
  return caught;
}

StatusReply ReceiveStatusReply(RawRequester& requester, uint8_t type, uint64_t tag) {
  return requester.Receive<StatusReply>(type, tag);
}

// ---- RemotePair ----

RemotePair::RemotePair() {
  auto [a, b] = MakeConnectionPair(true);
  auto server = std::make_unique<Dispatcher>(std::move(a), "server", true);
  auto requester = std::make_unique<Dispatcher>(std::move(b), "requester", false);
  server_ = server->GetLink();
  requester_ = requester->GetLink();
  dispatchers_.Run(std::move(server));
  dispatchers_.Run(std::move(requester));
}

RemotePair::~RemotePair() {
  // The server-side jobs go first (their streams close their slots), then
  // the dispatchers, in the members' destructors.
  serverJobs_.Stop();
  serverJobs_.WaitEmpty();
}

Dispatcher::Stream2 RemotePair::StartShareServer(const std::vector<ShareCfg>& shares, int maxOpenFiles) {
  SlotId slot;
  // The serving end exists before the requester can send anything to it.
  Dispatcher::Stream2 serving = server_->Call([&](Dispatcher& d) { return d.CreateStream(slot); });
  Dispatcher::Stream2 requesting =
      requester_->Call([&](Dispatcher& d) { return d.OpenStream(Dispatcher::OppositeSlot(slot)); });
  serverJobs_.Run(std::make_unique<ShareFilesystemJob>(shares, server_, std::move(serving), serverJobs_, maxOpenFiles));
  return requesting;
}

Dispatcher::Stream2 RemotePair::CreateRequesterSlot(SlotId& slot) {
  return requester_->Call([&](Dispatcher& d) { return d.CreateStream(slot); });
}

// The inverse of StartShareServer: the requester owns the slot, as it does for a file channel.
Dispatcher::Stream2 RemotePair::ServeFile(std::unique_ptr<File> file) {
  SlotId slot;
  Dispatcher::Stream2 requesting = CreateRequesterSlot(slot);
  Dispatcher::Stream2 serving =
      server_->Call([&](Dispatcher& d) { return d.OpenStream(Dispatcher::OppositeSlot(slot)); });
  serverJobs_.Run(std::make_unique<FastRemoteFileServer3>(std::move(file), std::move(serving)));
  return requesting;
}

int OpenDescriptorsOn(const std::string& path) {
  char wanted[PATH_MAX];
  // An unresolvable path, such as a deleted file, counts as 0; a missing /proc gives -1.
  if (realpath(path.c_str(), wanted) == nullptr) return 0;
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[PATH_MAX];
    // readlink does not terminate the string, hence the size minus one and the explicit
    // terminator.
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target) == wanted) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace OST::testutil
