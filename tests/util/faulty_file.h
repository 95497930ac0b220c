// FaultyFile: a File decorator for tests that fails its writes after a
// byte budget, like a disk that fills up in the middle of a write.
//
// Thread contract: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/fs.h"
#include "core/interface.h"

namespace OST::testutil {

// A File that fails its writes once `budget` bytes have been written: the
// element that crosses the budget is written up to it and then the write
// throws E_IO "Injected write failure" (detail `injected`). Everything else
// goes to the inner file.
class FaultyFile : public NonCopyable, public virtual File {
 public:
  FaultyFile(std::unique_ptr<File> inner, int64_t budget) : inner_(std::move(inner)), budget_(budget) {}

  int64_t Seek(int64_t offset, Origin origin) override { return inner_->Seek(offset, origin); }
  int64_t ReadAt(int64_t offset, Origin origin, void* buffer, int64_t size) override {
    return inner_->ReadAt(offset, origin, buffer, size);
  }
  void WritevAt(int64_t offset, Origin origin, const Iovec* iov, int count) override;
  void SetTimes(AccessTime atime, ModifyTime mtime) override { inner_->SetTimes(atime, mtime); }
  void Trunc(int64_t size) override { inner_->Trunc(size); }
  void WillRead(int64_t offset, int64_t size) override { inner_->WillRead(offset, size); }
  void Flush() override { inner_->Flush(); }
  void Stop() override { inner_->Stop(); }

 private:
  std::unique_ptr<File> inner_;
  int64_t budget_;  // bytes still allowed
};

}  // namespace OST::testutil
