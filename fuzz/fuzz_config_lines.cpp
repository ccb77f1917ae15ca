// config.env lines: every key and value comes out trimmed and single-line, and writing the parsed
// settings back the way the writers do and reading them again gives the same settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

bool trimmed(std::string_view s) {
  return s.empty() || (kSpace.find(s.front()) == std::string_view::npos &&
                       kSpace.find(s.back()) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tl::fuzz::show;
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto settings = tl::cli::parseConfigLines(content);

  std::string written = std::string(tl::cli::kConfigHeader) + "\n";
  for (const auto& [key, value] : settings) {
    TL_FUZZ_CHECK(trimmed(key) && trimmed(value), show(key) + "=" + show(value));
    TL_FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
                  show(key) + "=" + show(value));
    TL_FUZZ_CHECK(key.find('=') == std::string::npos, show(key));
    TL_FUZZ_CHECK(key.empty() || key.front() != '#', show(key));
    written += key + "=" + value + "\n";
  }
  TL_FUZZ_CHECK(tl::cli::parseConfigLines(written) == settings, show(written));
  return 0;
}
