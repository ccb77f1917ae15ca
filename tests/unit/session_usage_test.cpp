// Turning readings of the process table into per-session figures: processor time between two
// readings over the wall time, resident memory summed over the session's processes.
#include "features/session_usage.h"

#include <gtest/gtest.h>

namespace tl {
namespace {

using std::chrono::seconds;
constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(UsageMeter, FiguresBetweenReadings) {
  UsageMeter meter;
  // First reading: memory at once; processor share only once there is a reading to compare.
  auto first = meter.measure({{10, 10, 5 * kSecond, 3 * kMiB},
                              {11, 10, 1 * kSecond, 2 * kMiB},
                              {20, 20, 9 * kSecond, 1 * kMiB}},
                             seconds(3));
  EXPECT_DOUBLE_EQ(first[10].memoryMb, 5);
  EXPECT_DOUBLE_EQ(first[10].cpuPercent, 0);
  EXPECT_DOUBLE_EQ(first[20].cpuPercent, 0);

  struct Case {
    const char* name;
    std::vector<platform::ProcessUsage> reading;
    int session;
    double cpuPercent, memoryMb;
  } cases[] = {
      // 2 s of processor time in 2 s: one core, whatever process of the session used it.
      {"both processes of a session",
       {{10, 10, 6 * kSecond, 3 * kMiB}, {11, 10, 2 * kSecond, 2 * kMiB}},
       10,
       100,
       5},
      // A child started since the last reading counts from its start.
      {"a new child", {{10, 10, 6 * kSecond, 3 * kMiB}, {12, 10, kSecond / 2, kMiB}}, 10, 25, 4},
      // A pid reused by a younger process that has used less counts from its own start.
      {"a reused pid", {{10, 10, kSecond, kMiB}}, 10, 50, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = meter.measure(c.reading, seconds(2));
    EXPECT_DOUBLE_EQ(f[c.session].cpuPercent, c.cpuPercent);
    EXPECT_DOUBLE_EQ(f[c.session].memoryMb, c.memoryMb);
  }
  // A session that is not in the reading has no figures.
  EXPECT_FALSE(meter.measure({}, seconds(2)).contains(10));
}

}  // namespace
}  // namespace tl
