// The wall clock the features read for creation times, IDs and rate-limit resets. The daemon
// uses the system's; tests hand in their own so times and IDs come out exact.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace tl {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Source = std::function<TimePoint()>;

  Clock() : source_([] { return std::chrono::system_clock::now(); }) {}
  explicit Clock(Source source) : source_(std::move(source)) {}

  TimePoint now() const { return source_(); }
  std::int64_t unixSeconds() const { return since<std::chrono::seconds>(); }
  std::int64_t unixMillis() const { return since<std::chrono::milliseconds>(); }

 private:
  template <typename Unit>
  std::int64_t since() const {
    return std::chrono::duration_cast<Unit>(now().time_since_epoch()).count();
  }

  Source source_;
};

}  // namespace tl
