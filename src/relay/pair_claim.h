// The pairing claim at the broker: the request body, the decoder of the broker's answer, and the
// exchange itself (blocking; run it on the blocking pool).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tl::relay {

// The broker's answer is never held beyond this.
inline constexpr std::size_t kClaimAnswerLimit = 64 * 1024;

// "<host name> (<operating system>)", e.g. "desk (linux)": how this machine is listed at the broker by default.
std::string defaultDeviceName();
// A PIN as typed: every "-" removed, then blanks around it trimmed.
std::string normalisePin(std::string_view pin);

// {"device_name":...,"pin":...,"platform":<operating system>}, without a trailing newline.
std::string claimRequestBody(std::string_view deviceName, std::string_view pin);

struct ClaimReply {
  std::string status;
  std::string deviceID;
  std::string token;
};
// The members of a 200 answer. Nullopt when the body is not a JSON object with string members
// (where present) or when the device id or the token is empty.
std::optional<ClaimReply> decodeClaimReply(std::string_view body);

struct ClaimOutcome {
  std::string transportError;  // set when no HTTP answer arrived (the status is 0 then)
  long status = 0;
  std::string body;  // the whole answer, at most kClaimAnswerLimit bytes
};

// POSTs the claim to `brokerURL` + "/api/pair/claim" over https only (redirects included),
// with certificate checks, the environment's proxies and `limit` on the whole exchange.
ClaimOutcome claimPin(const std::string& brokerURL, std::string_view deviceName,
                      std::string_view pin, std::chrono::milliseconds limit);

}  // namespace tl::relay
