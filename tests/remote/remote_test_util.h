// Helpers for the remote filesystem tests: message bytes, a requester that
// writes raw messages and reads replies with a bounded wait, and a pair of
// real dispatchers on a 127.0.0.1 connection (with the established cipher)
// on which share servers and file servers run as in the daemon.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/fs.h"
#include "core/link.h"
#include "core/stream.h"
#include "io/job.h"
#include "io/string_writer.h"
#include "mux/dispatcher.h"
#include "remote/fs_fast.h"
#include "remote/messages.h"
#include "remote/share_job.h"
#include "util/catch_error.h"

namespace OST::testutil {

// The bytes StoreTo writes for `body`.
template <typename Body>
std::string Encode(const Body& body) {
  std::string bytes;
  StringWriter writer(bytes);
  body.StoreTo(writer);
  return bytes;
}

// The bytes of a message header.
std::string HeaderBytes(uint8_t type, uint64_t data);

// A source whose every read must complete within a limit: when the time
// runs out, the inner source is stopped (so the read fails) and Expired()
// turns true. Keeps a test that waits for a reply that never comes from
// hanging.
//
// Thread contract: one reader; a watchdog thread of its own.
class GuardedSource : public NonCopyable, public virtual ByteSource {
 public:
  // `inner` must outlive the guard.
  GuardedSource(ByteSource& inner, std::chrono::milliseconds limit);
  ~GuardedSource() override;

  int64_t ReadTimed(void* buffer, int64_t length, TimeoutMs timeout) override;
  void Stop() override { inner_.Stop(); }
  bool Expired() const;

 private:
  void Watch();

  ByteSource& inner_;
  const std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // protected by mutex_
  bool armed_ = false;
  bool quit_ = false;
  bool expired_ = false;
  uint64_t reads_ = 0;  // tells one armed read from the next
  std::chrono::steady_clock::time_point deadline_;
  std::thread watchdog_;  // last: started once everything above exists
};

// Plays the requesting side of a channel: writes requests as raw bytes (so
// tests can send what no proper requester would) and reads replies. Every
// read waits at most the limit.
class RawRequester {
 public:
  // `stream` must outlive the requester.
  explicit RawRequester(Stream& stream, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

  // Header, body, and the extra bytes (a Write's payload); then a flush.
  template <typename Body>
  void Send(uint8_t type, uint64_t tag, const Body& body, const std::string& extra = "") {
    SendRaw(HeaderBytes(type, tag) + Encode(body) + extra);
  }
  // Any bytes, then a flush.
  void SendRaw(const std::string& bytes);

  // Reads a header; a test failure unless it is (type, tag). Read errors
  // pass through.
  void ExpectHeader(uint8_t type, uint64_t tag);
  // A header and then the reply body.
  template <typename Reply>
  Reply Receive(uint8_t type, uint64_t tag) {
    ExpectHeader(type, tag);
    Reply reply;
    reply.LoadFrom(source_);
    return reply;
  }
  // The error a read of one more byte ends with; a test failure when a byte
  // arrives instead or the wait runs out.
  CaughtError ReadFailure();

  ByteSource& Source() { return source_; }
  bool Expired() const { return source_.Expired(); }

 private:
  Stream& stream_;
  GuardedSource source_;
};

// Requests whose whole reply is a status: the reply, or a test failure.
StatusReply ReceiveStatusReply(RawRequester& requester, uint8_t type, uint64_t tag);

// Two dispatchers over a fresh 127.0.0.1 connection wrapped in the
// established cipher, each running as a job: the serving node ("server",
// with `super`) and the requesting node ("requester"). Server-side jobs run
// on ServerJobs(), which is stopped and emptied first on destruction.
//
// Thread contract: one test thread; the jobs run on their own threads.
class RemotePair {
 public:
  RemotePair();
  ~RemotePair();
  RemotePair(const RemotePair&) = delete;
  RemotePair& operator=(const RemotePair&) = delete;

  const std::shared_ptr<Link<Dispatcher>>& Server() const { return server_; }
  const std::shared_ptr<Link<Dispatcher>>& Requester() const { return requester_; }
  SimpleJobRunner& ServerJobs() { return serverJobs_; }

  // Starts a ShareFilesystemJob for `shares` over a new channel (a server
  // slot on the serving side) and returns the requester's end of it.
  Dispatcher::Stream2 StartShareServer(const std::vector<ShareCfg>& shares,
                                       int maxOpenFiles = kMaxOpenFilesPerConnection);
  // A new server slot on the requesting side, as a requester makes for a
  // file channel before it sends Open.
  Dispatcher::Stream2 CreateRequesterSlot(SlotId& slot);
  // Serves `file` with a FastRemoteFileServer3 on a new file channel, as an
  // Open would; returns the requester's end.
  Dispatcher::Stream2 ServeFile(std::unique_ptr<File> file);

 private:
  SimpleJobRunner dispatchers_;  // first: stopped and emptied last
  std::shared_ptr<Link<Dispatcher>> server_;
  std::shared_ptr<Link<Dispatcher>> requester_;
  SimpleJobRunner serverJobs_;  // last: stopped and emptied first
};

// How many of this process's descriptors are open on the host file `path`.
int OpenDescriptorsOn(const std::string& path);

}  // namespace OST::testutil
