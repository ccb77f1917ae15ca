// The UTF-8 frame splitter, with the input cut at points the fuzzer chooses: every frame is valid
// UTF-8, the frames do not depend on where the cuts fall, both feed variants agree, at most three
// bytes are ever held back, and valid input comes out unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8_stream.h"
#include "fuzz_support.h"

namespace {

using tl::fuzz::show;

// RFC 3629 validation, written independently of the splitter.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t len;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  // Chunk lengths come from the end of the input, the bytes themselves from the front.
  std::vector<std::size_t> cuts(fdp.ConsumeIntegralInRange<std::size_t>(0, 16));
  for (auto& c : cuts) c = fdp.ConsumeIntegralInRange<std::size_t>(0, 64);
  const std::string input = fdp.ConsumeRemainingBytesAsString();

  tl::Utf8Stream whole;
  const std::string once = whole.feed(input);
  TL_FUZZ_CHECK(validUtf8(once), show(input) + " -> " + show(once));
  TL_FUZZ_CHECK(whole.pending() <= 3, show(input));

  tl::Utf8Stream copying, viewing;
  std::string joined, scratch;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t n = i < cuts.size() ? std::min(cuts[i], input.size() - at) : input.size() - at;
    std::string_view chunk = std::string_view(input).substr(at, n);
    at += n;
    std::string frame = copying.feed(chunk);
    std::string_view view = viewing.feed(chunk, scratch);
    TL_FUZZ_CHECK(frame == view, show(chunk) + ": " + show(frame) + " vs " + show(view));
    TL_FUZZ_CHECK(validUtf8(frame), show(chunk) + " -> " + show(frame));
    TL_FUZZ_CHECK(copying.pending() <= 3 && copying.pending() == viewing.pending(), show(chunk));
    joined += frame;
  }
  TL_FUZZ_CHECK(joined == once, show(input) + ": chunked " + show(joined) + " whole " + show(once));
  TL_FUZZ_CHECK(copying.pending() == whole.pending(), show(input));
  if (validUtf8(input)) {
    TL_FUZZ_CHECK(once == input && whole.pending() == 0, show(input));
  }
  return 0;
}
