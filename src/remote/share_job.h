// The jobs that serve this node's shares to one connected peer.
//
// A ShareFilesystemJob answers the peer's filesystem channel against a
// ShareFilesystem of the shares offered to that peer. Every Open that
// succeeds starts a FastRemoteFileServer3 on the same job runner: it owns the
// opened file and answers that file's channel, a slot that the peer created
// and named in the Open. The file server ends when its channel fails (the
// peer closed the file, which resets the slot, or the connection ended) and
// the runner then destroys it, which closes the file and its end of the
// slot.
//
// Each file held open costs the serving node a thread and a host
// descriptor, so one connection may hold at most kMaxOpenFilesPerConnection
// files at a time: an Open beyond that is answered with E_MFILE "Too many
// open files" before anything is opened, and the count drops when a file
// server job ends.
//
// Log lines: category 111 for the protocol, 123 for the error that ends a
// job ("Error: {}").
//
// Thread contract: each job's JobMain runs on its own thread; Stop is safe
// from any thread. Several jobs call the same ShareFilesystem at once, which
// is safe for it. The open-file count is shared by the filesystem job and
// its file jobs under its own mutex, a leaf lock.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "config/config.h"
#include "core/fs.h"
#include "core/link.h"
#include "io/job.h"
#include "mux/dispatcher.h"
#include "remote/fs_fast_server.h"
#include "share/share_fs.h"

namespace OST {

// The most files one connection's peer may hold open at a time.
inline constexpr int kMaxOpenFilesPerConnection = 1024;

// How many files the peer of one connection holds open, against a limit.
class OpenFileCount : public NonCopyable {
 public:
  explicit OpenFileCount(int limit) : limit_(limit) {}

  // Throws E_MFILE "Too many open files" (detail `limit`) when the limit is
  // reached.
  void Check() const;
  // Counts one more file. Throws as Check, counting nothing.
  void Acquire();
  // Counts one file less.
  void Release();
  int Held() const;

 private:
  const int limit_;
  mutable std::mutex mutex_;  // a leaf lock
  int held_ = 0;              // protected by mutex_
};

// One counted open file: counts it on construction and releases it when
// destroyed. Movable; an empty lease counts nothing.
class OpenFileLease {
 public:
  OpenFileLease() = default;
  // Counts one file in `count`; throws E_MFILE "Too many open files" when
  // the limit is reached.
  explicit OpenFileLease(std::shared_ptr<OpenFileCount> count);
  OpenFileLease(OpenFileLease&& other) noexcept = default;
  OpenFileLease(const OpenFileLease&) = delete;
  OpenFileLease& operator=(const OpenFileLease&) = delete;
  OpenFileLease& operator=(OpenFileLease&&) = delete;
  ~OpenFileLease();

 private:
  std::shared_ptr<OpenFileCount> count_;
};

// Serves one open file's channel until the channel fails.
class FastRemoteFileServer3 : public FastRemoteFileServer, public virtual Job {
 public:
  // Takes the file, its channel and the lease that counts it. Requires:
  // file is not null and stream is valid.
  FastRemoteFileServer3(std::unique_ptr<File> file, Dispatcher::Stream2&& stream, OpenFileLease lease = {});
  // Closes the channel's slot end, then the file, then releases the lease.
  ~FastRemoteFileServer3() override = default;

  // Logs ">>", answers requests until one fails, and logs that failure
  // ("Error: {}", category 123).
  void JobMain() override;
  // Stops the channel, so that a blocked read fails and JobMain returns.
  // Logs ">>" and "<<" around it. Does nothing more when the slot stream is
  // already gone (JobMain's reads fail by themselves then).
  void Stop() override;

 protected:
  // What the channel holds unread.
  int64_t QueuedRequestBytes() override { return stream_.Queued(); }

 private:
  // Destroyed in reverse: the stream, the file, then the lease, so the
  // count drops only once the file is closed.
  OpenFileLease lease_;
  std::unique_ptr<File> file_;
  Dispatcher::Stream2 stream_;
};

// Serves the filesystem channel of one connection against the shares
// offered to its peer, and starts a file server job for every open file.
class ShareFilesystemJob : public FastRemoteFilesystemServer, public virtual Job {
 public:
  // Builds the share filesystem from `shares` (its constructor's errors pass
  // through) and takes the channel. File server jobs are started on
  // `runner`, which must outlive this job (normally it runs it).
  // TEST_maxOpenFiles replaces kMaxOpenFilesPerConnection, so that tests
  // reach the limit with a few files.
  ShareFilesystemJob(const std::vector<ShareCfg>& shares, std::shared_ptr<Link<Dispatcher>> dispatcher,
                     Dispatcher::Stream2&& stream, SimpleJobRunner& runner,
                     int TEST_maxOpenFiles = kMaxOpenFilesPerConnection);
  ~ShareFilesystemJob() override = default;

  // Answers requests until one fails; logs that failure ("Error: {}",
  // category 123) and returns.
  void JobMain() override;
  // Stops the channel, so that a blocked read fails and JobMain returns.
  // Does nothing more when the slot stream is already gone (JobMain's reads
  // fail by themselves then).
  void Stop() override;

 protected:
  // Refuses the Open with E_MFILE "Too many open files" when the peer holds
  // the most files allowed.
  void BeforeOpen() override;
  // Opens the file channel (the client slot opposite `slot`) through the
  // dispatcher's link and starts a FastRemoteFileServer3 with the file on
  // the runner. Throws E_BADF "Object doesn't exist" when the dispatcher is
  // gone, the dispatcher's errors for a slot that cannot be opened (E_INVAL
  // "Invalid slot number for client endpoint", E_BUSY "Slot is in use",
  // E_BUSY "Dispatcher is stopped"), E_MFILE "Too many open files", and the
  // runner's errors; the file is closed in each case.
  void OnOpen(std::unique_ptr<File> file, SlotId slot) override;

 private:
  ShareFilesystem shares_;
  const std::shared_ptr<Link<Dispatcher>> dispatcher_;
  Dispatcher::Stream2 stream_;
  SimpleJobRunner& runner_;
  const std::shared_ptr<OpenFileCount> openFiles_;  // shared with the file jobs' leases
};

}  // namespace OST
