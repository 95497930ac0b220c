/*
 * Counts pages against one limit under one mutex, and keeps returned page buffers in an idle list
 * for reuse. Reserve, TryReserve and Release move only the count; Alloc and Free also hand out or
 * take back a kPageSize buffer, counting it as one page.
 */
#include "remote/page_budget.h"

#include <algorithm>
#include <new>

#include "core/error.h"
#include "core/format.h"
#include "core/no_destructor.h"
#include "remote/messages.h"

namespace OST {

PageBudget::PageBudget(int64_t limit) try : limit_(limit) {
  if (limit <= 0) OST_THROW(Error(E_INVAL, "Invalid page budget").Add("limit", ToString(limit)));
  // With capacity for kIdleBudgetPages reserved here, Free's push_back never reallocates while the
  // lock is held.
  idle_.reserve(kIdleBudgetPages);
}
OST_TRAIL

PageBudget::~PageBudget() {
  for (char* page : idle_) delete[] page;
}

std::shared_ptr<PageBudget> PageBudget::NodeWide() {
  static NoDestructor<std::shared_ptr<PageBudget>> budget(std::make_shared<PageBudget>(kNodePageBudget));
  return *budget;
}

void PageBudget::Count(int64_t delta) {
  inUse_ += delta;
  peak_ = std::max(peak_, inUse_);
}

bool PageBudget::TryReserve() {
  std::lock_guard<std::mutex> lock(mutex_);
  // With limit 1536 and 1536 counted, this refuses; 1535 counted passes and becomes 1536.
  if (inUse_ >= limit_) return false;
  Count(1);
  return true;
}

void PageBudget::Reserve() {
  std::lock_guard<std::mutex> lock(mutex_);
  Count(1);
}

void PageBudget::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  Count(-1);
}

Buffer PageBudget::Alloc() try {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before any memory exists and whatever the limit; a failed allocation below takes the
    // count back with Release.
    Count(1);
    if (!idle_.empty()) {
      char* page = idle_.back();
      idle_.pop_back();
      return Buffer(*this, page, kPageSize);
    }
  }
  // The heap is asked outside the lock.
  char* page = new (std::nothrow) char[kPageSize];
  if (page == nullptr) {
    Release();
    OST_THROW(Error(E_NOMEM, "Could not allocate buffer").Add("length", ToString(kPageSize)));
  }
  return Buffer(*this, page, kPageSize);
}
OST_TRAIL

void PageBudget::Free(char* data) {
  if (data == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Count(-1);
    if (static_cast<int>(idle_.size()) < kIdleBudgetPages) {
      idle_.push_back(data);
      return;
    }
  }
  // Idle list full: the page goes back to the heap, outside the lock.
  delete[] data;
}

int64_t PageBudget::InUse() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inUse_;
}

int64_t PageBudget::Peak() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

}  // namespace OST
