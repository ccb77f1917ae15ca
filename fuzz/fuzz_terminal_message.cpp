// Messages a terminal socket reads: the first-message authentication and the resize control
// message. A resize is only ever a braced JSON object of type "resize", and a strictly valid one
// resizes to its numbers modulo 65536; authentication admits only the configured token.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "features/terminal_ws.h"
#include "fuzz_support.h"
#include "server/ws_auth.h"

namespace {

using tl::fuzz::show;

constexpr std::string_view kToken = "0123456789abcdef-fuzz";

// The exact-name members of a strict parse, when all three are present and well typed.
std::optional<std::pair<std::uint16_t, std::uint16_t>> strictResize(std::string_view msg) {
  boost::system::error_code ec;
  auto v = boost::json::parse(msg, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  for (const auto& kv : o) {
    std::string lower(kv.key());
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((lower == "type" || lower == "cols" || lower == "rows") && lower != kv.key()) {
      return std::nullopt;  // a case-folded duplicate could be read instead
    }
  }
  auto type = o.find("type"), cols = o.find("cols"), rows = o.find("rows");
  if (type == o.end() || cols == o.end() || rows == o.end()) return std::nullopt;
  if (!type->value().is_string() || type->value().get_string() != "resize") return std::nullopt;
  if (!cols->value().is_int64() || !rows->value().is_int64()) return std::nullopt;
  return std::make_pair(static_cast<std::uint16_t>(cols->value().get_int64()),
                        static_cast<std::uint16_t>(rows->value().get_int64()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);

  auto resize = tl::parseResizeMessage(msg);
  if (resize) {
    TL_FUZZ_CHECK(msg.size() >= 2 && msg.front() == '{' && msg.back() == '}', show(msg));
  }
  if (auto want = strictResize(msg); want && msg.front() == '{' && msg.back() == '}') {
    TL_FUZZ_CHECK(resize == want, show(msg));
  }

  static const tl::http::Guards withToken{std::string(kToken), false};
  static const tl::http::Guards closed{"", false};
  static const tl::http::Guards insecure{"", true};
  bool accepted = tl::http::acceptsFirstMessage(withToken, msg);
  TL_FUZZ_CHECK(!tl::http::acceptsFirstMessage(closed, msg), show(msg));
  bool wellFormed = tl::http::acceptsFirstMessage(insecure, msg);
  TL_FUZZ_CHECK(!accepted || wellFormed, show(msg));
  if (accepted) {
    // The token reaches the comparison decoded, so only its escaped or literal form gets in.
    TL_FUZZ_CHECK(
        msg.find(kToken) != std::string_view::npos || msg.find('\\') != std::string_view::npos,
        show(msg));
  }
  return 0;
}
