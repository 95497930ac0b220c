// Retry delays of the connect and relay jobs, and the clock they sleep on.
//
// A job that failed waits before its next attempt. The delay starts small
// and grows fourfold in steps: each wait below 64 s is counted, and the wait
// after 33 counted ones is four times as long and starts the count again.
// From 4 s that gives 33 waits of 4 s, 34 of 16 s, then 64 s for good; from
// 1 s, 33 waits of 1 s, then 34 of 4 s, 34 of 16 s and 64 s.
//
// The jobs read the time and sleep through a JobClock, so tests run whole
// retry tables without waiting for them.
//
// Thread contract: a RetryDelay belongs to one job's thread. JobClock
// implementations are safe from any thread; SystemJobClock() is.
#pragma once

#include <cstdint>

#include "core/interface.h"
#include "core/typed_int.h"
#include "io/waiter.h"

namespace OST {

class RetryDelay {
 public:
  // Starts at `first` seconds with the count at 0. Requires: first > 0.
  explicit RetryDelay(int64_t first) : first_(first), delay_(first) {}

  // One back-off step: below 64 s the wait is counted, and the wait after 33
  // counted ones multiplies the delay by 4 and starts the count again.
  // Returns the delay to wait now, in seconds.
  int64_t Step();
  // Back to the first delay with the count at 0.
  void Restart();
  // Back to the first delay; the count stays.
  void RestartDelay() { delay_ = first_; }

  int64_t Seconds() const { return delay_; }

 private:
  const int64_t first_;
  int64_t delay_;
  int32_t counter_ = 0;
};

class JobClock : public virtual Interface {
 public:
  // Milliseconds on a clock that never goes back.
  virtual int64_t NowMs() = 0;
  // Waits `delay`, or less when `waiter` is signalled first (a job's Stop
  // signals it).
  virtual void Sleep(Waiter& waiter, TimeoutMs delay) = 0;
};

// The monotonic clock and Waiter::WaitFor. Never destroyed.
JobClock& SystemJobClock();

}  // namespace OST
