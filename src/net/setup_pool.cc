#include "net/setup_pool.h"

#include <algorithm>

#include "core/error.h"
#include "core/log.h"
#include "io/hostname.h"

namespace OST {

class SetupPool::SetupJob : public NonCopyable, public virtual Job {
 public:
  SetupJob(SetupPool& pool, std::shared_ptr<DispatchedSocket> setup) : pool_(pool), setup_(std::move(setup)) {}

  void JobMain() override {
    try {
      pool_.dispatcher_.DispatchSocket(setup_->TakeStream(), pool_.firstByteTimeout_, pool_.hopsBase_,
                                       setup_->PeerAddr(), setup_->PeerPort());
    } catch (const Error& e) {
      OST_LOG(kLogVerbose2, "Accept error: {}", e.FullText(','));
    }
    setup_->Finish();
    pool_.Finished(setup_.get());
  }

  void Stop() override { setup_->Stop(); }

 private:
  SetupPool& pool_;
  const std::shared_ptr<DispatchedSocket> setup_;
};

SetupPool::SetupPool(SocketDispatcher& dispatcher, TimeoutMs firstByteTimeout, uint32_t hopsBase, int capacity)
    : dispatcher_(dispatcher),
      firstByteTimeout_(firstByteTimeout),
      hopsBase_(hopsBase),
      capacity_(std::max(capacity, 1)) {}

SetupPool::~SetupPool() = default;  // runner_ goes first: it stops the set-ups and waits for them

void SetupPool::Start(std::unique_ptr<DataSocket> socket) try {
  auto setup = std::make_shared<DispatchedSocket>(std::move(socket));
  // Held through Run, so that a Stop cannot slip between the test and the
  // job's start and miss it.
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) OST_THROW(Error(E_INTR, "Connection set-ups have been stopped"));
  if (static_cast<int>(running_.size()) >= capacity_) {
    // The oldest has waited longest; a dropped set-up ends at its next read
    // and its job then only counts itself out.
    std::shared_ptr<DispatchedSocket> oldest = std::move(running_.front());
    running_.pop_front();
    OST_LOG(kLogVerbose2, "Dropping connection set-up from {}:{} to make room", oldest->PeerAddr(), oldest->PeerPort());
    oldest->Stop();
  }
  running_.push_back(setup);
  try {
    runner_.Run(std::make_unique<SetupJob>(*this, setup));
  } catch (...) {
    running_.pop_back();
    throw;
  }
}
OST_TRAIL

void SetupPool::Stop() try {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  runner_.Stop();
}
OST_TRAIL

int SetupPool::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(running_.size());
}

void SetupPool::Finished(const DispatchedSocket* setup) {
  std::lock_guard<std::mutex> lock(mutex_);
  running_.remove_if([setup](const std::shared_ptr<DispatchedSocket>& s) { return s.get() == setup; });
}

}  // namespace OST
