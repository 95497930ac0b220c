/*
 * Implements the fourfold back-off counter, and the system JobClock on steady_clock and
 * Waiter::WaitFor.
 */
#include "net/retry.h"

#include <chrono>

namespace OST {
namespace {

// 64 is above this, so growth from 1 or 4 ends at 64.
constexpr int64_t kLargestCountedDelay = 63;
constexpr int32_t kWaitsPerDelay = 33;
constexpr int64_t kGrowth = 4;

class SystemClock : public NonCopyable, public virtual JobClock {
 public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Sleep(Waiter& waiter, TimeoutMs delay) override { waiter.WaitFor(delay); }
};

}  // namespace

int64_t RetryDelay::Step() {
  if (delay_ <= kLargestCountedDelay) {
    // The post-increment tests the old count, so 33 steps stay at the delay and the 34th
    // multiplies it.
    if (counter_++ >= kWaitsPerDelay) {
      delay_ *= kGrowth;
      counter_ = 0;
    }
  }
  return delay_;
}

void RetryDelay::Restart() {
  delay_ = first_;
  counter_ = 0;
}

JobClock& SystemJobClock() {
  static JobClock* clock = new SystemClock;
  return *clock;
}

}  // namespace OST
