// Repeated refusal lines: one per address per minute, with the count held back in the next.
#include "core/log_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tl {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, OneLinePerKeyPerWindowThenTheCount) {
  LogThrottle throttle(60s, 2);
  const auto t0 = LogThrottle::Clock::time_point{} + 1h;
  struct Step {
    const char* key;
    std::chrono::seconds at;
    std::optional<std::string> written;
  } steps[] = {
      {"203.0.113.5", 0s, "refused"},
      {"203.0.113.5", 1s, std::nullopt},
      {"203.0.113.5", 59s, std::nullopt},
      {"198.51.100.7", 59s, "refused"},  // another address has a window of its own
      {"203.0.113.5", 60s, "refused (and 2 more from 203.0.113.5 in the last minute)"},
      {"203.0.113.5", 121s, "refused"},  // nothing was held back in between
      // A third address with the map full: the oldest window goes.
      {"192.0.2.1", 122s, "refused"},
      {"192.0.2.1", 123s, std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " at " + std::to_string(s.at.count()) + " s");
    EXPECT_EQ(throttle.admit(s.key, "refused", t0 + s.at), s.written);
  }
}

TEST(LogThrottle, AKeyIsEscapedInTheCount) {
  LogThrottle throttle(60s);
  const auto t0 = LogThrottle::Clock::time_point{} + 1h;
  ASSERT_TRUE(throttle.admit("a\nb", "x", t0));
  EXPECT_FALSE(throttle.admit("a\nb", "x", t0 + 1s));
  EXPECT_EQ(throttle.admit("a\nb", "x", t0 + 61s), "x (and 1 more from a\\nb in the last minute)");
}

}  // namespace
}  // namespace tl
