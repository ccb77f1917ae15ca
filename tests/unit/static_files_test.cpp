// Byte ranges of static files: one range or the whole file, positions as 64-bit decimals.
#include "server/static_files.h"

#include <gtest/gtest.h>

namespace tl::http {
namespace {

TEST(ParseRange, OneRangeInsideTheFile) {
  struct Case {
    const char* header;
    std::size_t size;
    RangeResult result;
    std::size_t start, length;
  } cases[] = {
      {"", 100, RangeResult::none, 0, 0},
      {"items=0-1", 100, RangeResult::none, 0, 0},
      {"bytes=0-1,5-6", 100, RangeResult::none, 0, 0},
      {"bytes=0-9", 100, RangeResult::ok, 0, 10},
      {"bytes=90-", 100, RangeResult::ok, 90, 10},
      {"bytes=-5", 100, RangeResult::ok, 95, 5},
      {"bytes=-500", 100, RangeResult::ok, 0, 100},
      {"bytes=0-9223372036854775807", 100, RangeResult::ok, 0, 100},
      {"bytes=-5", 0, RangeResult::unsatisfiable, 0, 0},  // an empty file has no last bytes
      {"bytes=-0", 100, RangeResult::unsatisfiable, 0, 0},
      {"bytes=100-", 100, RangeResult::unsatisfiable, 0, 0},
      {"bytes=5-2", 100, RangeResult::unsatisfiable, 0, 0},
      {"bytes=a-b", 100, RangeResult::unsatisfiable, 0, 0},
      // Past int64 a position is no number at all.
      {"bytes=0-9223372036854775808", 100, RangeResult::unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 100, RangeResult::unsatisfiable, 0, 0},
      {"bytes=-99999999999999999999999", 100, RangeResult::unsatisfiable, 0, 0},
  };
  for (const auto& c : cases) {
    Range r{};
    EXPECT_EQ(parseRange(c.header, c.size, r), c.result) << c.header << " of " << c.size;
    if (c.result == RangeResult::ok) {
      EXPECT_EQ(r.start, c.start) << c.header;
      EXPECT_EQ(r.length, c.length) << c.header;
    }
  }
}

}  // namespace
}  // namespace tl::http
