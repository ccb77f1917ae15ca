// Terminal output frames are valid UTF-8 however the bytes are split across reads.
#include "core/utf8_stream.h"

#include <gtest/gtest.h>

#include <random>

namespace tl {
namespace {

// Checks that Utf8Stream turns arbitrary bytes into valid UTF-8 without the split points changing
// the text. This validator is independent of the decoder, and decodeWhole gives the reference by
// feeding everything at once. Fixed examples cover replacement and carrying; the random test then
// cuts mixed input into chunks and compares both forms of feed with each other and with the
// reference.
bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length: 0xE4 >> 4 is 14, so three bytes. A stray
    // 0x80 fits no pattern and gives 0.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // C0 and C1 could only start overlong forms, and bytes above F4 pass U+10FFFF. The length test
    // must come before the loop reads the following bytes.
    if (n == 0 || (n == 2 && b < 0xC2) || (n == 4 && b > 0xF4) || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    auto b1 = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
    // The second byte has a narrower range after four lead bytes: it rules out overlong forms
    // after E0 and F0, surrogates after ED, and values above U+10FFFF after F4.
    if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) ||
        (b == 0xF4 && b1 > 0x8F))
      return false;
    i += n;
  }
  return true;
}

std::string decodeWhole(std::string_view s) {
  Utf8Stream d;
  std::string out = d.feed(s);
  // However many bytes are pending, the unfinished tail counts as one replacement character.
  if (d.pending()) out += "\xEF\xBF\xBD";  // the decoder's end-of-stream rule
  return out;
}

TEST(Utf8Stream, ReplacesInvalidBytesAsBrowsersDo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"한국어", "한국어"},
      {"\xff", "\xEF\xBF\xBD"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xE4\xB8x", "\xEF\xBF\xBDx"},            // a broken-off sequence is one U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong forms are two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeWhole(c.in), c.out);
}

TEST(Utf8Stream, CarriesSplitCharactersIntoTheNextFrame) {
  Utf8Stream d;
  std::string text = "가나";  // two 3-byte characters
  EXPECT_EQ(d.feed(text.substr(0, 2)), "");
  EXPECT_EQ(d.pending(), 2u);
  // These three bytes finish the first character and begin the second, whose two bytes are held
  // back.
  EXPECT_EQ(d.feed(text.substr(2, 3)), "가");
  EXPECT_EQ(d.feed(text.substr(5)), "나");
  EXPECT_EQ(d.pending(), 0u);
}

TEST(Utf8Stream, AnyChunkingGivesValidFramesAndTheSameText) {
  // The fixed seed repeats the same inputs on each run, so a reported round can be reproduced.
  std::mt19937 rng(20261215);
  // The long ASCII piece puts characters and broken bytes at every offset of the word-wise scan.
  const std::string alphabet[] = {"a",
                                  "\n",
                                  "\x1b[0m",
                                  "한",
                                  "글",
                                  "€",
                                  "😀",
                                  "\xff",
                                  "\x80",
                                  "\xE4\xB8",
                                  "\xF0\x9F",
                                  "\xC3",
                                  "The quick brown fox jumps over the lazy dog 0123456789"};
  for (int round = 0; round < 300; ++round) {
    std::string input;
    int pieces = 1 + static_cast<int>(rng() % 200);
    for (int i = 0; i < pieces; ++i) input += alphabet[rng() % std::size(alphabet)];
    std::string expected = decodeWhole(input);

    // Both forms of feed: the copying one and the one that passes valid chunks through.
    Utf8Stream copying, passing;
    std::string joined, joinedPassing, scratch;
    std::size_t pos = 0;
    while (pos < input.size()) {
      // Odd rounds use chunks of 1 to 24 bytes, even rounds 1 to 160, so both tiny and long pieces
      // occur.
      std::size_t len = 1 + rng() % (round % 2 ? 24 : 160);
      std::string_view piece = std::string_view(input).substr(pos, len);
      std::string frame = copying.feed(piece);
      std::string_view passed = passing.feed(piece, scratch);
      ASSERT_TRUE(isValidUtf8(frame));
      // The view is compared and appended before the next feed is given the same scratch string.
      ASSERT_EQ(frame, passed);
      joined += frame;
      joinedPassing += passed;
      pos += len;
    }
    // The end-of-stream rule is applied here too, since the reference already contains it.
    if (copying.pending()) joined += "\xEF\xBF\xBD";
    ASSERT_EQ(joined, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace tl
