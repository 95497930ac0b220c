#include "remote/scripted_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/error.h"
#include "core/serialize.h"
#include "io/string_writer.h"
#include "remote/messages.h"
#include "remote/remote_test_util.h"

namespace OST::testutil {

namespace {

// Reads a string from the front, and tells when it is used up.
class StringSource : public NonCopyable, public virtual ByteSource {
 public:
  // Only a reference is kept, so the string must outlive the source and stay unchanged while it is
  // read; Flush keeps written_ untouched until decoding ends.
  explicit StringSource(const std::string& bytes) : bytes_(bytes) {}
  int64_t ReadTimed(void* buffer, int64_t length, TimeoutMs) override {
    // n never exceeds the bytes left, so position_ never passes size() and the unsigned
    // subtraction cannot wrap.
    const int64_t n = std::min<int64_t>(length, static_cast<int64_t>(bytes_.size() - position_));
    if (n > 0) std::memcpy(buffer, bytes_.data() + position_, n);
    // A negative length yields n below 0; clamping keeps position_ from moving backwards.
    position_ += std::max<int64_t>(n, 0);
    return std::max<int64_t>(n, 0);
  }
  void Stop() override {}
  // Decoding ends only on an exact request boundary; a truncated request makes a Load throw
  // instead.
  bool AtEnd() const { return position_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  size_t position_ = 0;
};

}  // namespace

int64_t ScriptedChannel::ReadTimed(void* buffer, int64_t length, TimeoutMs) {
  // Example: 10 bytes queued, 4 read, length 100 gives n = 6.
  const int64_t n = std::min<int64_t>(length, static_cast<int64_t>(replies_.size() - read_));
  // With nothing queued, 0 is returned instead of waiting, so the proxy's read fails at once.
  if (n <= 0) return 0;
  std::memcpy(buffer, replies_.data() + read_, n);
  read_ += n;
  return n;
}

void ScriptedChannel::Writev(const Iovec* iov, int count) {
  // A request may span several Writev calls; it is decoded only at Flush.
  for (int i = 0; i < count; ++i) written_.append(static_cast<const char*>(iov[i].data), iov[i].length);
}

void ScriptedChannel::Flush() {
  // Counting before decoding numbers the first batch 1.
  ++flushes_;
  StringSource reader(written_);
  std::vector<ScriptedRequest> batch;
  try {
    while (!reader.AtEnd()) {
      ScriptedRequest r;
      r.batch = flushes_;
      Serializer::Load(reader, r.type);
      Serializer::Load(reader, r.tag);
      // The body layout after the header depends on kind_ first and then on the type byte.
      if (kind_ == FILESYSTEM_CHANNEL) {
        switch (r.type) {
          case FS_READ_DIR: {
            ReadDirRequest body;
            body.LoadFrom(reader);
            r.path = body.path;
            break;
          }
          case FS_MAKE_DIR:
          case FS_REMOVE_DIR:
          case FS_DELETE: {
            PathRequest body;
            body.LoadFrom(reader);
            r.path = body.path;
            break;
          }
          case FS_OPEN: {
            OpenRequest body;
            body.LoadFrom(reader);
            r.path = body.path;
            r.mode = body.mode;
            r.access = body.access;
            r.flags = body.flags;
            r.slot = body.slot;
            break;
          }
          case FS_SET_TIMES: {
            SetTimesRequest body;
            body.LoadFrom(reader);
            r.path = body.path;
            r.atime = body.atime;
            r.mtime = body.mtime;
            break;
          }
          case FS_RENAME: {
            RenameRequest body;
            body.LoadFrom(reader);
            r.path = body.oldPath;
            r.newPath = body.newPath;
            r.flags = body.flags;
            break;
          }
          case FS_SET_FLAGS: {
            SetFlagsRequest body;
            body.LoadFrom(reader);
            r.path = body.path;
            r.flags = body.flags;
            break;
          }
          default:
            // Returning here skips clearing written_ and recording the batch, so nothing from this
            // Flush reaches requests_ or answer.
            ADD_FAILURE() << "unknown filesystem request type " << int{r.type};
            return;
        }
      } else {
        switch (r.type) {
          case FILE_SEEK: {
            SeekRequest body;
            body.LoadFrom(reader);
            r.offset = body.offset;
            r.origin = body.origin;
            break;
          }
          case FILE_PAGE: {
            PageRequest body;
            body.LoadFrom(reader);
            r.index = body.index;
            break;
          }
          case FILE_WRITE: {
            WriteRequest body;
            body.LoadFrom(reader);
            r.offset = body.offset;
            r.origin = body.origin;
            r.length = body.length;
            // The payload follows the fixed body and is body.length bytes long; reading it keeps
            // the next request aligned.
            r.payload.resize(static_cast<size_t>(body.length));
            reader.Read(r.payload.data(), body.length);
            break;
          }
          case FILE_TIMES: {
            TimesRequest body;
            body.LoadFrom(reader);
            r.atime = body.atime;
            r.mtime = body.mtime;
            break;
          }
          case FILE_TRUNC: {
            TruncRequest body;
            body.LoadFrom(reader);
            r.length = body.size;
            break;
          }
          case FILE_READ: {
            ReadRequest body;
            body.LoadFrom(reader);
            r.offset = body.offset;
            r.origin = body.origin;
            r.length = body.length;
            break;
          }
          default:
            ADD_FAILURE() << "unknown file request type " << int{r.type};
            return;
        }
      }
      batch.push_back(r);
    }
  } catch (const Error& e) {
    // Requests decoded before the partial one are still recorded below.
    ADD_FAILURE() << "the proxy flushed a partial request: " << e.FullText(',');
  }
  written_.clear();
  for (const ScriptedRequest& r : batch) {
    requests_.push_back(r);
    // answer sees the requests in order, each one after it has been recorded, so its Queue calls
    // line up with the order of the requests.
    if (answer) answer(r);
  }
}

std::vector<ScriptedRequest> ScriptedChannel::TakeRequests() {
  std::vector<ScriptedRequest> taken;
  // Swapping leaves requests_ empty for the next batches.
  taken.swap(requests_);
  return taken;
}

std::string PageReplyBytes(uint64_t tag, uint64_t index, const std::string& contents) {
  PageReply reply;
  reply.index = index;
  reply.contents = contents;
  return HeaderBytes(FILE_PAGE, tag) + Encode(reply);
}

std::string PageErrorReplyBytes(uint64_t tag, uint64_t index, const Error& error) {
  PageReply reply;
  reply.index = index;
  reply.error = std::make_unique<Error>(error);
  return HeaderBytes(FILE_PAGE, tag) + Encode(reply);
}

std::string StatusReplyBytes(uint8_t type, uint64_t tag, const Error* error) {
  StatusReply reply;
  if (error) reply.error = std::make_unique<Error>(*error);
  return HeaderBytes(type, tag) + Encode(reply);
}

std::string ReadReplyBytes(uint64_t tag, const std::string& data) {
  ReadReply reply;
  reply.data = data;
  return HeaderBytes(FILE_READ, tag) + Encode(reply);
}

std::string SeekReplyBytes(uint64_t tag, int64_t position) {
  SeekReply reply;
  reply.position = position;
  return HeaderBytes(FILE_SEEK, tag) + Encode(reply);
}

std::string ListingReplyBytes(const Path& dir, const std::vector<Entry>& entries) {
  ReadDirReply reply;
  reply.path = dir;
  reply.entries = entries;
  // Listing replies carry tag 0, matching listings sent with tag 0.
  return HeaderBytes(FS_READ_DIR, 0) + Encode(reply);
}

std::string ListingErrorReplyBytes(const Path& dir, const Error& error) {
  ReadDirReply reply;
  reply.path = dir;
  reply.error = std::make_unique<Error>(error);
  return HeaderBytes(FS_READ_DIR, 0) + Encode(reply);
}

void AnswerFromFile(ScriptedChannel& channel, std::string& file) {
  // Both captures are references, so channel and file must outlive the callback.
  channel.answer = [&channel, &file](const ScriptedRequest& r) {
    const int64_t size = static_cast<int64_t>(file.size());
    switch (r.type) {
      case FILE_PAGE: {
        // Example: size kPageSize + 1000 and index 1 give at = kPageSize, so substr returns the
        // last 1000 bytes; index 2 gives an empty page.
        const int64_t at = static_cast<int64_t>(r.index) * kPageSize;
        const std::string bytes = at >= size ? "" : file.substr(at, kPageSize);
        channel.Queue(PageReplyBytes(r.tag, r.index, bytes));
        break;
      }
      case FILE_READ: {
        // Example: size 100, offset 90, length 50 gives clamp(10, 0, 50) = 10 bytes; an offset
        // past the end makes size - offset negative, so the count is 0 and the reply is empty.
        const int64_t count = std::clamp<int64_t>(size - r.offset, 0, std::min(r.length, kPageSize));
        channel.Queue(ReadReplyBytes(r.tag, count > 0 ? file.substr(r.offset, count) : ""));
        break;
      }
      case FILE_WRITE: {
        EXPECT_EQ(r.origin, File::ORIGIN_SET) << "the model file serves ORIGIN_SET writes only";
        // A write past the end first zero-fills up to offset + length, so replace then overwrites
        // exactly length bytes.
        if (r.offset + r.length > size) file.resize(r.offset + r.length, '\0');
        file.replace(r.offset, r.length, r.payload);
        channel.Queue(StatusReplyBytes(FILE_WRITE, r.tag));
        break;
      }
      case FILE_TRUNC:
        // Resizing truncates or zero-extends to the requested length.
        file.resize(static_cast<size_t>(r.length), '\0');
        channel.Queue(StatusReplyBytes(FILE_TRUNC, r.tag));
        break;
      case FILE_TIMES:
        channel.Queue(StatusReplyBytes(FILE_TIMES, r.tag));
        break;
      case FILE_SEEK:
        channel.Queue(SeekReplyBytes(
            r.tag, r.origin == File::ORIGIN_END ? static_cast<int64_t>(file.size()) + r.offset : r.offset));
        break;
      default:
        // An unknown type gets no reply queued.
        ADD_FAILURE() << "unexpected request type " << int{r.type};
    }
  };
}

}  // namespace OST::testutil
