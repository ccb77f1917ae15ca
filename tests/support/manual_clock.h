// A wall clock a test sets: it stands still until the test moves it, so times and IDs the
// daemon derives from it can be compared exactly.
#pragma once

#include <atomic>
#include <chrono>

#include "core/clock.h"

namespace tl::test {

class ManualClock {
 public:
  explicit ManualClock(std::chrono::milliseconds sinceEpoch) : now_(Clock::TimePoint(sinceEpoch)) {}

  // A clock reading this one, for the daemon and for the test; it must not outlive it.
  Clock clock() const {
    return Clock([this] { return now_.load(); });
  }
  void advance(std::chrono::milliseconds by) { now_ = now_.load() + by; }

 private:
  std::atomic<Clock::TimePoint> now_;
};

}  // namespace tl::test
