// Repeated log lines about one key (an address): the first in each minute is written, the rest
// are counted and reported with the next line written for that key, so a flood of refused
// requests cannot grow the log without bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tl {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration window = std::chrono::minutes(1), std::size_t maxKeys = 1024)
      : window_(window), maxKeys_(maxKeys) {}

  // The line to write now (with the count held back since the last one), or nullopt when this
  // one is held back.
  std::optional<std::string> admit(std::string_view key, std::string line,
                                   Clock::time_point now = Clock::now()) {
    return admit({}, key, std::move(line), now);
  }
  // The same with lines of several kinds about one key: each kind counts on its own, so a flood
  // of one kind of line never holds back the first line of another.
  std::optional<std::string> admit(std::string_view kind, std::string_view key, std::string line,
                                   Clock::time_point now = Clock::now());

 private:
  struct Entry {
    Clock::time_point since;
    std::size_t held = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  const Clock::duration window_;
  const std::size_t maxKeys_;
};

}  // namespace tl
