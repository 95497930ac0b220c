// A requester's channel with the peer played by the test, for the proxies'
// own tests: what the proxy writes is kept and, at each Flush, decoded into
// the requests of one batch; what the proxy reads comes from reply bytes the
// test queued, or that an answering function queues as each request arrives
// (a peer that answers in order, as the real servers do). Nothing blocks:
// a read with no reply queued returns 0, so the proxy's read fails with
// E_PIPE "End of stream reached" instead of waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/stream.h"
#include "core/typed_int.h"

namespace OST::testutil {

// One decoded request. Only the fields of its type are set.
struct ScriptedRequest {
  uint8_t type = 0;
  uint64_t tag = 0;
  int batch = 0;  // the number of the Flush that sent it, from 1
  Path path, newPath;
  File::Mode mode = File::MODE_OPEN_EXISTING;
  File::Access access = File::ACCESS_RO;
  uint32_t flags = 0;
  SlotId slot;
  AccessTime atime;
  ModifyTime mtime;
  uint64_t index = 0;
  int64_t offset = 0;
  File::Origin origin = File::ORIGIN_SET;
  int64_t length = 0;
  std::string payload;  // a Write's bytes
};

class ScriptedChannel : public NonCopyable, public virtual Stream {
 public:
  enum Kind { FILESYSTEM_CHANNEL, FILE_CHANNEL };
  explicit ScriptedChannel(Kind kind) : kind_(kind) {}

  // Hands out queued reply bytes; 0 when none are left.
  int64_t ReadTimed(void* buffer, int64_t length, TimeoutMs timeout) override;
  void Writev(const Iovec* iov, int count) override;
  // Decodes the requests written since the last Flush (a test failure when
  // the bytes do not end with a whole request) and passes each to
  // `answer`, when set.
  void Flush() override;
  void Stop() override {}

  // Appends reply bytes for the proxy to read.
  void Queue(const std::string& bytes) { replies_ += bytes; }
  // The requests decoded since the last call.
  std::vector<ScriptedRequest> TakeRequests();
  // Bytes written and not yet flushed.
  size_t Unflushed() const { return written_.size(); }
  int Flushes() const { return flushes_; }
  // Reply bytes not yet read by the proxy.
  size_t Unread() const { return replies_.size() - read_; }

  std::function<void(const ScriptedRequest&)> answer;

 private:
  const Kind kind_;
  std::string written_;  // since the last Flush
  std::string replies_;
  size_t read_ = 0;
  int flushes_ = 0;
  std::vector<ScriptedRequest> requests_;
};

// Reply bytes, header included.
std::string PageReplyBytes(uint64_t tag, uint64_t index, const std::string& contents);
std::string PageErrorReplyBytes(uint64_t tag, uint64_t index, const Error& error);
std::string StatusReplyBytes(uint8_t type, uint64_t tag, const Error* error = nullptr);
std::string ReadReplyBytes(uint64_t tag, const std::string& data);
std::string SeekReplyBytes(uint64_t tag, int64_t position);
std::string ListingReplyBytes(const Path& dir, const std::vector<Entry>& entries);
std::string ListingErrorReplyBytes(const Path& dir, const Error& error);

// Makes `channel` answer every file channel request in order against
// `file` (the contents of the file on the peer), as a file server would:
// pages and reads from its bytes, writes and truncations applied to it.
void AnswerFromFile(ScriptedChannel& channel, std::string& file);

}  // namespace OST::testutil
