// The broker's reading of what phones and agents send, on any bytes: a phone's message reaches
// an agent only as one JSON object of a known type (first byte "{", last "}"), within the size
// limit; an agent's handshake is only read with both a device and a token.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "broker/relay_messages.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tl::fuzz::show;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto forwarded = tl::broker::phoneMessageForAgent(text);
  if (const auto* out = std::get_if<std::string>(&forwarded)) {
    TL_FUZZ_CHECK(out->size() >= 2 && out->front() == '{' && out->back() == '}', show(text));
    TL_FUZZ_CHECK(size <= tl::broker::kMaxPhoneMessage, show(text));
    boost::system::error_code ec;
    auto v = boost::json::parse(*out, ec);
    TL_FUZZ_CHECK(!ec && v.is_object() && v.as_object().contains("type"), show(*out));
  }
  if (auto hello = tl::broker::readAgentHandshake(text)) {
    TL_FUZZ_CHECK(!hello->deviceId.empty() && !hello->token.empty(), show(text));
  }
  tl::broker::isAgentControlMessage(text);
  return 0;
}
