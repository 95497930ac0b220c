// Fuzz target for the remote filesystem protocol's decoders. The first byte
// chooses what the rest is fed to:
//   0: the filesystem channel's server, answering against an in-memory
//      filesystem, request after request until one fails;
//   1: a file channel's server, against an in-memory file;
//   2, 3: the requesters' reply decoders of the two channels;
//   4, 5: the proxies of the two channels, running a fixed sequence of
//      calls with the rest as everything the peer answers.
// For requests, every body that decodes must encode to exactly the bytes it
// came from; for replies, what decodes must encode, decode and encode again
// to the same bytes. Any input must end in an Error, never a crash, a hang,
// a write past a caller's buffer or an allocation its bytes do not pay for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/serialize.h"
#include "io/fixed_buffer.h"
#include "io/string_writer.h"
#include "remote/file_proxy.h"
#include "remote/fs_fast_server.h"
#include "remote/fs_proxy.h"
#include "remote/messages.h"

namespace OST {
namespace {

constexpr int64_t kMaxFileSize = 1 << 20;  // the in-memory file stays small

// The input as a stream: reads come from it, writes are dropped (their
// count is kept, so nothing grows).
class InputStream : public NonCopyable, public virtual Stream {
 public:
  InputStream(const uint8_t* data, size_t size) : reader_(data, static_cast<int64_t>(size)) {}
  int64_t ReadTimed(void* buffer, int64_t length, TimeoutMs timeout) override {
    const int64_t got = reader_.ReadTimed(buffer, length, timeout);
    consumed_ += got;
    return got;
  }
  void Stop() override {}
  void Writev(const Iovec* iov, int count) override {
    for (int i = 0; i < count; ++i) written_ += iov[i].length;
  }
  void Flush() override {}
  int64_t Consumed() const { return consumed_; }

 private:
  FixedBufferReader reader_;
  int64_t consumed_ = 0;
  int64_t written_ = 0;
};

class MemoryFile : public NonCopyable, public virtual File {
 public:
  int64_t Seek(int64_t offset, Origin origin) override {
    int64_t base = 0;
    if (origin == ORIGIN_CUR) base = position_;
    if (origin == ORIGIN_END) base = static_cast<int64_t>(contents_.size());
    if (offset < -base || offset > kMaxFileSize - base) OST_THROW(Error(E_INVAL, "Invalid seek"));
    position_ = base + offset;
    return position_;
  }
  int64_t ReadAt(int64_t offset, Origin origin, void* buffer, int64_t size) override {
    Seek(offset, origin);
    if (size < 0) OST_THROW(Error(E_INVAL, "Invalid read size"));
    const int64_t left = std::max<int64_t>(0, static_cast<int64_t>(contents_.size()) - position_);
    const int64_t n = std::min(size, left);
    if (n > 0) std::memcpy(buffer, contents_.data() + position_, n);
    position_ += n;
    return n;
  }
  void WritevAt(int64_t offset, Origin origin, const Iovec* iov, int count) override {
    Seek(offset, origin);
    for (int i = 0; i < count; ++i) {
      if (iov[i].length <= 0) continue;
      if (iov[i].length > kMaxFileSize - position_) OST_THROW(Error(E_FBIG, "File too large"));
      const size_t end = static_cast<size_t>(position_ + iov[i].length);
      if (contents_.size() < end) contents_.resize(end);
      std::memcpy(contents_.data() + position_, iov[i].data, iov[i].length);
      position_ = static_cast<int64_t>(end);
    }
  }
  void SetTimes(AccessTime, ModifyTime) override {}
  void Trunc(int64_t size) override {
    if (size < 0 || size > kMaxFileSize) OST_THROW(Error(E_INVAL, "Invalid size"));
    contents_.resize(size);
  }
  void Flush() override {}
  void Stop() override {}

 private:
  std::string contents_ = std::string(200000, 'c');
  int64_t position_ = 0;
};

// Answers every operation without touching the host: listings for even
// depths, E_NOENT for odd ones.
class MemoryFilesystem : public NonCopyable, public virtual Filesystem {
 public:
  Stat GetStat(const Path&) override { return Stat(); }
  std::vector<Entry> ReadDir(const Path& path) override {
    if (path.Levels() % 2 != 0) OST_THROW(Error(E_NOENT, "Could not open directory").Add("path", path.ToString()));
    return {Entry(Path(U"a"), Stat(FLAG_WRITE, 5, AccessTime(1), ModifyTime(2), ChangeTime(3))),
            Entry(Path(U"d"), Stat())};
  }
  void MakeDir(const Path&) override {}
  void RemoveDir(const Path&) override { OST_THROW(Error(E_NOTEMPTY, "Directory not empty")); }
  std::unique_ptr<File> Open(const Path&, File::Mode mode, File::Access, uint32_t) override {
    if (mode == File::MODE_CREATE_NEW) OST_THROW(Error(E_EXIST, "File exists"));
    return std::make_unique<MemoryFile>();
  }
  void SetTimes(const Path&, AccessTime, ModifyTime) override {}
  void Rename(const Path&, const Path&, uint32_t) override {}
  void Delete(const Path&) override {}
  void SetFlags(const Path&, uint32_t) override {}
};

class DroppingServer : public FastRemoteFilesystemServer {
 protected:
  void OnOpen(std::unique_ptr<File>, SlotId) override {}
};

template <typename Body>
std::string Encode(const Body& body) {
  std::string bytes;
  StringWriter writer(bytes);
  body.StoreTo(writer);
  return bytes;
}

// Decodes one body and checks that it encodes to the bytes it was read
// from, except for `ignored` trailing bytes that are read and not kept.
template <typename Body>
Body CheckRequest(InputStream& stream, const uint8_t* data, size_t ignored = 0) {
  const int64_t start = stream.Consumed();
  Body body;
  body.LoadFrom(stream);
  const std::string read(reinterpret_cast<const char*>(data) + start, stream.Consumed() - start);
  const std::string encoded = Encode(body);
  if (encoded.size() != read.size() || encoded.compare(0, read.size() - ignored, read, 0, read.size() - ignored) != 0) {
    std::abort();
  }
  return body;
}

void CheckRequests(const uint8_t* data, size_t size, bool filesystemChannel) {
  InputStream stream(data, size);
  try {
    for (;;) {
      uint8_t type = 0;
      uint64_t tag = 0;
      Serializer::Load(stream, type);
      Serializer::Load(stream, tag);
      if (filesystemChannel) {
        switch (type) {
          case FS_READ_DIR:
            CheckRequest<ReadDirRequest>(stream, data, 1);
            break;  // the reserved byte
          case FS_MAKE_DIR:
          case FS_REMOVE_DIR:
          case FS_DELETE:
            CheckRequest<PathRequest>(stream, data);
            break;
          case FS_OPEN:
            CheckRequest<OpenRequest>(stream, data);
            break;
          case FS_SET_TIMES:
            CheckRequest<SetTimesRequest>(stream, data);
            break;
          case FS_RENAME:
            CheckRequest<RenameRequest>(stream, data);
            break;
          case FS_SET_FLAGS:
            CheckRequest<SetFlagsRequest>(stream, data);
            break;
          default:
            return;
        }
        continue;
      }
      switch (type) {
        case FILE_SEEK:
          CheckRequest<SeekRequest>(stream, data);
          break;
        case FILE_PAGE:
          CheckRequest<PageRequest>(stream, data);
          break;
        case FILE_WRITE: {
          const WriteRequest write = CheckRequest<WriteRequest>(stream, data);
          std::string payload;
          StringWriter sink(payload);
          if (StreamCopyAny(sink, stream, write.length) < write.length) return;
          break;
        }
        case FILE_TIMES:
          CheckRequest<TimesRequest>(stream, data);
          break;
        case FILE_TRUNC:
          CheckRequest<TruncRequest>(stream, data);
          break;
        case FILE_READ:
          CheckRequest<ReadRequest>(stream, data);
          break;
        default:
          return;
      }
    }
  } catch (const Error&) {
  }
}

void ServeRequests(const uint8_t* data, size_t size, bool filesystemChannel) {
  InputStream stream(data, size);
  try {
    if (filesystemChannel) {
      MemoryFilesystem fs;
      DroppingServer server;
      while (server.DoFilesystem(stream, fs)) {
      }
    } else {
      MemoryFile file;
      FastRemoteFileServer server;
      while (server.DoFile(stream, file)) {
      }
    }
  } catch (const Error&) {
  }
}

// Decodes one reply body, then checks that its encoding is stable.
template <typename Reply>
void CheckReply(ByteSource& source) {
  Reply first;
  first.LoadFrom(source);
  const std::string once = Encode(first);
  FixedBufferReader again(once.data(), static_cast<int64_t>(once.size()));
  Reply second;
  second.LoadFrom(again);
  if (Encode(second) != once) std::abort();
}

void CheckReplies(const uint8_t* data, size_t size, bool filesystemChannel) {
  InputStream stream(data, size);
  try {
    for (;;) {
      uint8_t type = 0;
      uint64_t tag = 0;
      Serializer::Load(stream, type);
      Serializer::Load(stream, tag);
      if (filesystemChannel) {
        if (type == FS_READ_DIR)
          CheckReply<ReadDirReply>(stream);
        else
          CheckReply<StatusReply>(stream);
        continue;
      }
      switch (type) {
        case FILE_SEEK:
          CheckReply<SeekReply>(stream);
          break;
        case FILE_PAGE:
          CheckReply<PageReply>(stream);
          break;
        case FILE_READ:
          CheckReply<ReadReply>(stream);
          break;
        default:
          CheckReply<StatusReply>(stream);
      }
    }
  } catch (const Error&) {
  }
}

// Runs `call`; an Error is the expected way for a hostile reply to end.
template <typename F>
void Attempt(F&& call) {
  try {
    call();
  } catch (const Error&) {
  }
}

// The filesystem proxy: lookups, listings and every change, one after the
// other whatever the earlier ones did.
void DriveFilesystemProxy(const uint8_t* data, size_t size) {
  InputStream peer(data, size);
  FastRemoteFilesystemProxy proxy;
  Attempt([&] { proxy.DoGetStat(peer, Path(U"a/x")); });
  Attempt([&] { proxy.DoReadDir(peer, Path()); });
  Attempt([&] { proxy.DoMakeDir(peer, Path(U"a/n")); });
  Attempt([&] {
    auto invalidator =
        proxy.DoOpen(peer, Path(U"a/x"), File::MODE_CREATE_ALWAYS, File::ACCESS_RW, FLAG_WRITE, SlotId(2));
    invalidator->Changed(EntryChange::Written(0, File::ORIGIN_SET, 10));
  });
  Attempt([&] { proxy.DoGetStat(peer, Path(U"a/x")); });
  Attempt([&] { proxy.DoRename(peer, Path(U"a/x"), Path(U"b/y"), 0); });
  Attempt([&] { proxy.DoDelete(peer, Path(U"b/y")); });
  Attempt([&] { proxy.DoSetTimes(peer, Path(U"a"), AccessTime(1), ModifyTime(2)); });
  Attempt([&] { proxy.DoSetFlags(peer, Path(U"a/z"), FLAG_EXE); });
  Attempt([&] { proxy.DoRemoveDir(peer, Path(U"a/n")); });
  Attempt([&] { proxy.DoReadDir(peer, Path(U"a")); });
}

// The file proxy: a sequential read with read-ahead, a write, the direct
// reads after it, truncation, times and a seek. Every read lands in a
// buffer with a guard behind it that must stay untouched.
void DriveFileProxy(const uint8_t* data, size_t size) {
  InputStream peer(data, size);
  FastRemoteFileProxy proxy(std::make_shared<PageBudget>(kNodePageBudget));
  constexpr int64_t kGuard = 64;
  std::vector<char> buffer(kPageSize + kGuard, 'g');
  const auto read = [&](int64_t offset, int64_t length) {
    std::fill(buffer.begin(), buffer.end(), 'g');
    Attempt([&] {
      const int64_t n = proxy.DoReadAt(peer, offset, File::ORIGIN_SET, buffer.data(), length);
      if (n < 0 || n > length) std::abort();
    });
    for (int64_t i = length; i < length + kGuard; ++i)
      if (buffer[i] != 'g') std::abort();
  };
  for (int64_t page = 0; page < 4; ++page) read(page * kPageSize, kPageSize);
  const Iovec written{"abc", 3};
  Attempt([&] { proxy.DoWritevAt(peer, 5, File::ORIGIN_SET, &written, 1); });
  read(5, 512);
  read(600, 100);
  Attempt([&] { proxy.DoTrunc(peer, 10); });
  Attempt([&] { proxy.DoSetTimes(peer, AccessTime(1), ModifyTime(2)); });
  Attempt([&] { proxy.DoSeek(peer, 0, File::ORIGIN_END); });
  read(0, kPageSize);
}

}  // namespace
}  // namespace OST

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 6;
  ++data;
  --size;
  switch (mode) {
    case 0:
    case 1:
      OST::CheckRequests(data, size, mode == 0);
      OST::ServeRequests(data, size, mode == 0);
      break;
    case 2:
    case 3:
      OST::CheckReplies(data, size, mode == 2);
      break;
    case 4:
      OST::DriveFilesystemProxy(data, size);
      break;
    default:
      OST::DriveFileProxy(data, size);
  }
  return 0;
}
