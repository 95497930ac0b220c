// The messages of the remote filesystem protocol: one home for their bodies,
// shared by the servers, the proxies, the tests and the fuzz targets.
//
// Two kinds of channel run over slot streams of a connection's dispatcher.
// On the filesystem channel a requester asks for namespace operations
// (list, make and remove directories, open, rename, delete, set times and
// flags); on a file channel, one per open file, it asks for operations on
// that file. Every request and reply starts with a header: the type (uint8)
// and the request tag (uint64), written by FastRemote::SendHeader. A reply
// repeats its request's type and tag and carries a status byte: 0 and the
// result, or another value (1 is always sent) and an Error record.
//
// The request and reply structures here hold the bodies that follow the
// header; StoreTo writes a body, LoadFrom reads one. Everything a peer sends
// is untrusted, so the loads validate as they read:
//  - paths must arrive in normal form (Path::LoadFrom), so no request can
//    name a place outside the tree it addresses;
//  - modes, access kinds and seek origins must be known values;
//  - counts and lengths never reserve memory before the bytes arrive: a
//    listing grows entry by entry, contents are bounded to one page;
//  - a negative count or length is refused.
// A load that fails throws, and the channel it came from is then out of
// step and must not be used again. A source that ends inside a body throws
// E_PIPE "End of stream reached".
//
// Thread contract: plain values and pure functions over streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/stream.h"
#include "core/typed_int.h"

namespace OST {

// File contents move in pages: page i covers offsets i << 17 up to
// ((i + 1) << 17) - 1.
inline constexpr int64_t kPageSize = 131072;
inline constexpr int kPageShift = 17;
// The largest page index whose offset is representable as int64.
inline constexpr uint64_t kMaxPageIndex = static_cast<uint64_t>(INT64_MAX) >> kPageShift;

// Log categories of the remote filesystem.
inline constexpr int kLogRemoteRequests = 110;  // requests a proxy sends
inline constexpr int kLogRemote = 111;          // servers, and the proxies' calls and replies
inline constexpr int kLogRemoteStatus = 131;    // every status a requester receives

// Request types of the filesystem channel.
enum FilesystemRequest : uint8_t {
  FS_READ_DIR = 1,
  FS_MAKE_DIR = 2,
  FS_REMOVE_DIR = 3,
  FS_OPEN = 4,
  FS_SET_TIMES = 5,
  FS_RENAME = 6,
  FS_DELETE = 7,
  FS_SET_FLAGS = 8,
};

// Request types of a file channel.
enum FileRequest : uint8_t {
  FILE_SEEK = 1,
  FILE_PAGE = 2,
  FILE_WRITE = 3,
  FILE_TIMES = 4,
  FILE_TRUNC = 5,
  FILE_READ = 6,
};

// The status values. A receiver treats every value but 0 as a failure.
inline constexpr uint8_t kStatusOk = 0;
inline constexpr uint8_t kStatusError = 1;

// ---- Filesystem channel requests ----

// Type 1: list a directory. The reserved byte is sent as 0 and ignored.
struct ReadDirRequest {
  Path path;
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// Types 2 (MakeDir), 3 (RemoveDir) and 7 (Delete): a path alone.
struct PathRequest {
  Path path;
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// Type 4: open a file; `slot` is the file channel's slot as the requester
// numbers it (a server slot it created). `flags` are the Stat flags of a
// file that is created. Loading refuses an unknown mode (E_INVAL "Unknown
// file mode", detail `mode`) or access (E_INVAL "Unknown file access",
// detail `access`).
struct OpenRequest {
  Path path;
  File::Mode mode = File::MODE_OPEN_EXISTING;
  File::Access access = File::ACCESS_RO;
  uint32_t flags = 0;
  SlotId slot;
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// Type 5: set a path's times.
struct SetTimesRequest {
  Path path;
  AccessTime atime;
  ModifyTime mtime;
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// Type 6: rename; `flags` as Filesystem::Rename takes them.
struct RenameRequest {
  Path oldPath;
  Path newPath;
  uint32_t flags = 0;
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// Type 8: set a path's Stat flags.
struct SetFlagsRequest {
  Path path;
  uint32_t flags = 0;
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// ---- File channel requests ----

// Type 1: move the file position. Loading refuses an unknown origin
// (E_INVAL "Unknown seek origin", detail `origin`); so do Write and Read.
struct SeekRequest {
  int64_t offset = 0;
  File::Origin origin = File::ORIGIN_SET;
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// Type 2: one page of contents.
struct PageRequest {
  uint64_t index = 0;
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// Type 3: write; exactly `length` payload bytes follow the body and are not
// part of it. Loading refuses a negative length (E_INVAL "Invalid write
// length", detail `length`): the payload's end could not be found.
struct WriteRequest {
  int64_t offset = 0;
  File::Origin origin = File::ORIGIN_SET;
  int64_t length = 0;
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// Type 4: set the file's times.
struct TimesRequest {
  AccessTime atime;
  ModifyTime mtime;
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// Type 5: set the file's size.
struct TruncRequest {
  int64_t size = 0;
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// Type 6: read up to `length` bytes (served as at most kPageSize). The
// length is taken as it comes; the server refuses a negative one.
struct ReadRequest {
  int64_t offset = 0;
  File::Origin origin = File::ORIGIN_SET;
  int64_t length = 0;
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// ---- Reply pieces ----

// Status 0.
void StoreStatusOk(ByteSink& sink);
// Status 1 and the error record.
void StoreStatusError(ByteSink& sink, const Error& error);
// Reads a status byte: null for 0; for any other value the Error record
// that follows, owned by the caller.
std::unique_ptr<Error> LoadStatus(ByteSource& source);

// The result of a successful listing: int64 count, then the entries.
void StoreListing(ByteSink& sink, const std::vector<Entry>& entries);
// Reads a listing entry by entry; the count reserves nothing. Throws E_INVAL
// "Invalid entry count" (detail `count`) for a negative count.
std::vector<Entry> LoadListing(ByteSource& source);

// The result of a successful page: uint32 length, then the bytes. Throws
// E_INVAL "Page is too long" (details `length`, `limit`) unless
// 0 <= length <= kPageSize, before writing anything.
void StorePageContents(ByteSink& sink, const void* data, int64_t length);
// Reads the length and copies that many bytes into `to`; returns the
// length. Throws E_INVAL "Page is too long" (details `length`, `limit`) for
// a length above kPageSize, before copying anything.
int64_t LoadPageContents(ByteSource& source, ByteSink& to);
// The same straight into `page`, which holds at least kPageSize bytes: the
// one copy a requester makes of a page it receives.
int64_t LoadPageContents(ByteSource& source, void* page);

// The result of a successful read: int64 count, then the bytes.
void StoreReadData(ByteSink& sink, const void* data, int64_t count);
// Reads the count and that many bytes into `buffer`, which holds
// `capacity` bytes; returns the count. Throws E_INVAL "Invalid read reply
// length" (details `count`, `limit`) for a count below 0 or above
// `capacity`, before reading any byte, so a reply can never write past the
// caller's buffer.
int64_t LoadReadData(ByteSource& source, void* buffer, int64_t capacity);

// ---- Whole reply bodies (after the header) ----
// A null `error` means status 0 with the result; otherwise status 1 and the
// error. The servers write the same bytes piece by piece.

// Types 2..8 of the filesystem channel and 3, 4, 5 of a file channel.
struct StatusReply {
  std::unique_ptr<Error> error;
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// Type 1 of the filesystem channel: the path repeated, then the status.
struct ReadDirReply {
  Path path;
  std::unique_ptr<Error> error;
  std::vector<Entry> entries;
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// Type 1 of a file channel.
struct SeekReply {
  std::unique_ptr<Error> error;
  int64_t position = 0;
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// Type 2 of a file channel: the page index repeated, then the status.
struct PageReply {
  uint64_t index = 0;
  std::unique_ptr<Error> error;
  std::string contents;  // at most kPageSize bytes
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

// Type 6 of a file channel.
struct ReadReply {
  std::unique_ptr<Error> error;
  std::string data;  // at most kPageSize bytes when loaded
  void StoreTo(ByteSink& sink) const;
  void LoadFrom(ByteSource& source);
};

}  // namespace OST
