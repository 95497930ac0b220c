// The serving side of the remote filesystem protocol: one request at a time,
// answered against a Filesystem (the filesystem channel) or one open File
// (a file channel).
//
// Each Do* call reads one request, answers it and flushes. A handler reads
// the whole request body first, then writes the reply header (the request's
// type and tag), then performs the operation: an Error the operation throws
// is answered (status 1 and the error, logged as "error={}"); an error while
// reading the request or writing the reply passes out of DoFilesystem or
// DoFile, and the channel must not be used again. Log lines go to category
// 111.
//
// Untrusted requests: bodies are read with the validating loads of
// messages.h (paths only in normal form, known modes, origins and lengths);
// a Write's payload is copied through one page-sized buffer as it arrives
// and never reserved up front; a Write whose file operation fails part-way
// still reads and discards the rest of its payload before the reply, so
// payload bytes are never taken for requests; a Read is served as at most
// one page, and a negative Read length is answered with an error.
//
// A file channel answers page requests in order, but when a requester's
// read-ahead has sent several at once, the server reads those already
// waiting in the channel as it takes the first one and passes their range
// to File::WillRead, so that a file on a disk fetches them all at once
// instead of one page per request. Only pages asked for are hinted.
//
// Thread contract: one thread at a time per server object; the filesystem
// and file it is given are used only from that thread during the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "core/fs.h"
#include "core/stream.h"
#include "core/typed_int.h"
#include "remote/fs_fast.h"

namespace OST {

class FastRemoteFilesystemServer : public FastRemoteFilesystem {
 public:
  // Reads, answers and flushes one request of the filesystem channel;
  // returns true. Throws E_INVAL "Unknown method requested" (detail `type`)
  // for an unknown type, without reading further; the loads' errors for a
  // malformed body; the stream's errors.
  bool DoFilesystem(Stream& stream, Filesystem& fs);

 protected:
  // Called before the filesystem is asked to open a file; throwing refuses
  // the Open with that error, before anything is opened. Does nothing here.
  virtual void BeforeOpen() {}
  // Called when an Open has succeeded; takes the file. Throwing refuses the
  // Open with that error (the file is closed). The success status is sent
  // only after it returns, so the file channel is ready by then.
  virtual void OnOpen(std::unique_ptr<File> file, SlotId slot) = 0;

 private:
  void DoReadDir(Stream& stream, Filesystem& fs, uint64_t data);
  void DoMakeDir(Stream& stream, Filesystem& fs, uint64_t data);
  void DoRemoveDir(Stream& stream, Filesystem& fs, uint64_t data);
  void DoOpen(Stream& stream, Filesystem& fs, uint64_t data);
  void DoSetTimes(Stream& stream, Filesystem& fs, uint64_t data);
  void DoRename(Stream& stream, Filesystem& fs, uint64_t data);
  void DoDelete(Stream& stream, Filesystem& fs, uint64_t data);
  void DoSetFlags(Stream& stream, Filesystem& fs, uint64_t data);
};

class FastRemoteFileServer : public FastRemoteFile {
 public:
  // Takes one page-sized buffer, used for every page, read and write of
  // this channel.
  FastRemoteFileServer();

  // Reads, answers and flushes one request of a file channel; returns true.
  // Errors as DoFilesystem.
  bool DoFile(Stream& stream, File& file);

 protected:
  // Writes a whole Page reply: the header (type 2, `data`), the index, and
  // status 0 with the file's bytes from the page's offset up to kPageSize
  // (fewer only where the file ends; none at or beyond the end, including
  // an index whose offset is not representable), or status 1 with the
  // file's error. Logs "Sending page={} elapsed={}" (milliseconds since the
  // last page sent successfully, or since construction), then "sent page={}
  // len={}" or "sent error={}". Stream errors pass through.
  void SendPage(Stream& stream, File& file, uint64_t data, uint64_t pageIndex);
  // Bytes of the file channel received and not yet read, that a read takes
  // without waiting. 0 (the default) serves every request as it comes.
  virtual int64_t QueuedRequestBytes() { return 0; }

 private:
  // A request header read ahead of its turn.
  struct Header {
    uint8_t type = 0;
    uint64_t data = 0;
  };
  // A page request read ahead of its turn.
  struct WaitingPage {
    uint64_t data = 0;
    uint64_t index = 0;
  };
  // The most page requests read ahead at once: as many as a requester's
  // read-ahead sends in one go.
  static constexpr size_t kMaxWaitingPages = 12;

  // Reads the page requests that have already arrived behind the current
  // one (up to kMaxWaitingPages, stopping at the first other request, whose
  // header alone is kept) and tells the file which pages are coming.
  void TakeWaitingPages(Stream& stream, File& file, uint64_t pageIndex);
  // Serves a page request taken by TakeWaitingPages, logging it as one
  // that has just arrived.
  void DoWaitingPage(Stream& stream, File& file);

  void DoSeek(Stream& stream, File& file, uint64_t data);
  void DoPage(Stream& stream, File& file, uint64_t data);
  void DoWrite(Stream& stream, File& file, uint64_t data);
  void DoTimes(Stream& stream, File& file, uint64_t data);
  void DoTrunc(Stream& stream, File& file, uint64_t data);
  void DoRead(Stream& stream, File& file, uint64_t data);

  std::chrono::steady_clock::time_point lastPage_;  // last page sent successfully
  std::vector<char> buffer_;                        // kPageSize bytes
  std::deque<WaitingPage> waitingPages_;            // served before anything else
  std::optional<Header> waitingHeader_;             // served after waitingPages_
};

}  // namespace OST
