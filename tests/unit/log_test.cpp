// logValue: outside values stay on one line and within their bound.
#include "core/log.h"

#include <gtest/gtest.h>

namespace tl {
namespace {

TEST(LogValue, EscapesWhatCouldBreakALine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain/path?x=1", "plain/path?x=1"},
      {"x\n2026/12/15 09:00:00 [AUDIT] forged", "x\\n2026/12/15 09:00:00 [AUDIT] forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"\xc2\x85next-line", "\\u0085next-line"},
      {"line\u2028sep\u2029para", "line\\u2028sep\\u2029para"},
      {"한글 é ✓", "한글 é ✓"},
      {"bad \xff\xc3 utf8", "bad \\xff\\xc3 utf8"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(logValue(c.in), c.want) << c.in;
}

TEST(LogValue, CutsLongValuesAtACharacterBoundary) {
  EXPECT_EQ(logValue(std::string(300, 'a'), 10), "aaaaaaaaaa...(+290 bytes)");
  // "한" is three bytes: a limit of 4 keeps one character and says how much was left.
  EXPECT_EQ(logValue("한한", 4), "한...(+3 bytes)");
  EXPECT_EQ(logValue("abc", 3), "abc");
  std::string huge(64 * 1024, '\n');
  std::string out = logValue(huge);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_LT(out.size(), 2 * kLogValueLimit + 32);
}

}  // namespace
}  // namespace tl
