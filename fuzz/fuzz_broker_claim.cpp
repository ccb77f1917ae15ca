// The broker's reading of a pairing claim on any bytes: either a six-digit PIN with a bounded,
// valid UTF-8 device name, or a 400 refusal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "broker/claim_exchange.h"
#include "broker/pin_rules.h"
#include "core/utf8.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tl::fuzz::show;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto read = tl::broker::readClaimRequest(text);
  if (const auto* refused = std::get_if<tl::broker::ClaimReply>(&read)) {
    TL_FUZZ_CHECK(refused->status == 400, show(text));
    return 0;
  }
  const auto& request = std::get<tl::broker::ClaimRequest>(read);
  TL_FUZZ_CHECK(tl::broker::canonicalPin(request.pin) == request.pin, show(text));
  const auto& name = request.deviceName;
  TL_FUZZ_CHECK(!name.empty() && name.size() <= tl::broker::kMaxDeviceName, show(text));
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = tl::validSequenceLength(name, i);
    TL_FUZZ_CHECK(n != 0, show(text));
    i += n;
  }
  return 0;
}
