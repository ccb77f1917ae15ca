// The broker's side of a pairing claim: the request a daemon sends to POST /api/pair/claim,
// and the reply for each outcome. The daemon shows a refusal's text after "페어링 실패: ", so
// refusals are short plain texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "broker/broker_store.h"

namespace tl::broker {

// Longest device name kept; a longer one is cut at a character boundary.
inline constexpr std::size_t kMaxDeviceName = 128;

struct ClaimRequest {
  std::string pin;  // six digits
  std::string deviceName;
  std::string platform;
};

struct ClaimReply {
  int status = 200;
  std::string contentType;
  std::string body;
};

// The request, or the reply refusing it (400): not a JSON object, or a PIN that is not six
// digits.
std::variant<ClaimRequest, ClaimReply> readClaimRequest(std::string_view body);

// The reply for what the store made of a claim: {"device_id","status","token"} on success.
ClaimReply claimReply(const std::variant<ClaimGrant, ClaimRefusal>& outcome);

// The reply to a claim refused before the store was asked because its address, or everybody,
// used up the claims of the window.
ClaimReply tooManyClaimsReply();

}  // namespace tl::broker
