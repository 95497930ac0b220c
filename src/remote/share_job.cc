#include "remote/share_job.h"

#include <string>
#include <utility>

#include "core/log.h"

namespace OST {

namespace {

// Stops a job's channel. A channel that is already gone (the connection
// ended and the dispatcher dropped its slots) leaves nothing to stop: the
// job's read fails by itself. Failing then would make stopping a worker whose
// connection the other end has just closed fail, and with it the better
// connection that replaces that worker.
void StopChannel(Dispatcher::Stream2& stream) {
  try {
    stream.Stop();
  } catch (const Error& e) {
    if (e.Code() != E_BADF) throw;
  }
}

}  // namespace

// ---- Open-file count ----

void OpenFileCount::Check() const try {
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_ >= limit_) OST_THROW(Error(E_MFILE, "Too many open files").Add("limit", std::to_string(limit_)));
}
OST_TRAIL

void OpenFileCount::Acquire() try {
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_ >= limit_) OST_THROW(Error(E_MFILE, "Too many open files").Add("limit", std::to_string(limit_)));
  ++held_;
}
OST_TRAIL

void OpenFileCount::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_ > 0) --held_;
}

int OpenFileCount::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

OpenFileLease::OpenFileLease(std::shared_ptr<OpenFileCount> count) try : count_(std::move(count)) { count_->Acquire(); }
OST_TRAIL

OpenFileLease::~OpenFileLease() {
  if (count_) count_->Release();
}

// ---- File server job ----

FastRemoteFileServer3::FastRemoteFileServer3(std::unique_ptr<File> file, Dispatcher::Stream2&& stream,
                                             OpenFileLease lease)
    : lease_(std::move(lease)), file_(std::move(file)), stream_(std::move(stream)) {}

void FastRemoteFileServer3::JobMain() {
  OST_LOG(kLogRemote, ">>");
  try {
    while (DoFile(stream_, *file_)) {
    }
  } catch (Error& e) {
    e.AddIn(__FILE_NAME__, __LINE__, __func__);
    OST_LOG(kLogDroppedErrors, "Error: {}", e.FullText(','));
  }
}

void FastRemoteFileServer3::Stop() try {
  OST_LOG(kLogRemote, ">>");
  StopChannel(stream_);
  OST_LOG(kLogRemote, "<<");
}
OST_TRAIL

// ---- Share filesystem job ----

ShareFilesystemJob::ShareFilesystemJob(const std::vector<ShareCfg>& shares,
                                       std::shared_ptr<Link<Dispatcher>> dispatcher, Dispatcher::Stream2&& stream,
                                       SimpleJobRunner& runner, int TEST_maxOpenFiles) try
    : shares_(shares),
      dispatcher_(std::move(dispatcher)),
      stream_(std::move(stream)),
      runner_(runner),
      openFiles_(std::make_shared<OpenFileCount>(TEST_maxOpenFiles)) {}
OST_TRAIL

void ShareFilesystemJob::JobMain() {
  try {
    while (DoFilesystem(stream_, shares_)) {
    }
  } catch (Error& e) {
    e.AddIn(__FILE_NAME__, __LINE__, __func__);
    OST_LOG(kLogDroppedErrors, "Error: {}", e.FullText(','));
  }
}

void ShareFilesystemJob::Stop() try { StopChannel(stream_); }
OST_TRAIL

void ShareFilesystemJob::BeforeOpen() try { openFiles_->Check(); }
OST_TRAIL

void ShareFilesystemJob::OnOpen(std::unique_ptr<File> file, SlotId slot) try {
  // Counted first: refusing costs nothing then. Only this thread adds to the
  // count, so after BeforeOpen's check this succeeds.
  OpenFileLease lease(openFiles_);
  // The requester created `slot` on its side; its other end here is the
  // opposite client slot.
  Dispatcher::Stream2 channel =
      dispatcher_->Call([&](Dispatcher& dispatcher) { return dispatcher.OpenStream(Dispatcher::OppositeSlot(slot)); });
  runner_.Run(std::make_unique<FastRemoteFileServer3>(std::move(file), std::move(channel), std::move(lease)));
}
OST_TRAIL

}  // namespace OST
