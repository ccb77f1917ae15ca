// The broker's answer to a pairing claim on any bytes: a success always carries a device id
// and a token, and the claim body built from any name and PIN is one JSON object that reads
// back the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/utf8.h"
#include "fuzz_support.h"
#include "relay/pair_claim.h"

namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = tl::validSequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tl::fuzz::show;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto reply = tl::relay::decodeClaimReply(text)) {
    TL_FUZZ_CHECK(!reply->deviceID.empty() && !reply->token.empty(), show(text));
  }

  FuzzedDataProvider fdp(data, size);
  std::string name = fdp.ConsumeRandomLengthString(256);
  std::string pin = tl::relay::normalisePin(fdp.ConsumeRemainingBytesAsString());
  TL_FUZZ_CHECK(pin.find('-') == std::string::npos, show(pin));
  std::string body = tl::relay::claimRequestBody(name, pin);
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  TL_FUZZ_CHECK(!ec && v.is_object() && v.as_object().size() == 3, show(body));
  TL_FUZZ_CHECK(v.as_object().at("platform").as_string() == "darwin", show(body));
  if (validUtf8(name)) {
    TL_FUZZ_CHECK(v.as_object().at("device_name").as_string() == name, show(body));
  }
  return 0;
}
