// The relay's interpreter of broker messages on any bytes: only a whole JSON object is a
// control message, sizes stay within their clamps, typed input never exceeds the control
// limit, and the handshake answer decoder accepts anything without failing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "relay/relay_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tl::fuzz::show;
  using Kind = tl::relay::BrokerCommand::Kind;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cmd = tl::relay::interpretBrokerMessage(text);

  bool objectShaped = !text.empty() && text.front() == '{' && text.back() == '}';
  if (text.empty()) TL_FUZZ_CHECK(cmd.kind == Kind::Ignore, show(text));
  if (!text.empty() && !objectShaped) TL_FUZZ_CHECK(cmd.kind == Kind::Raw, show(text));
  if (cmd.kind == Kind::Resize) {
    TL_FUZZ_CHECK(cmd.cols >= 10 && cmd.cols <= 500, show(text));
    TL_FUZZ_CHECK(cmd.rows >= 5 && cmd.rows <= 200, show(text));
  }
  if (cmd.kind == Kind::Input) {
    TL_FUZZ_CHECK(cmd.data.size() <= tl::relay::kControlMessageLimit, show(text));
  }
  if (cmd.kind == Kind::Select) TL_FUZZ_CHECK(objectShaped, show(text));

  auto answer = tl::relay::decodeHandshakeAnswer(text);
  if (answer.type == "handshake_ok") {
    TL_FUZZ_CHECK(text.find("handshake_ok") != std::string_view::npos ||
                      text.find("\\u") != std::string_view::npos,
                  show(text));
  }
  return 0;
}
