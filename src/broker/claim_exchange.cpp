/*
 * Turns the body of a pairing claim into a checked request, and the store's outcome back into an
 * HTTP reply. A bad body or PIN yields a finished 400 reply in place of a request, so the store
 * sees PINs only in canonical form. Refusals are built in one place as plain text ending in a
 * newline; only a granted claim answers in JSON.
 */
#include "broker/claim_exchange.h"

#include "broker/pin_rules.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/utf8.h"

namespace tl::broker {
namespace {

ClaimReply refusal(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text) + "\n"};
}

// Keeps at most `limit` bytes of valid UTF-8, ending on a character boundary.
std::string boundedName(std::string_view name, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = validSequenceLength(name, i);
    if (n == 0) {
      ++i;  // not UTF-8: left out
      continue;
    }
    // Stops here instead of skipping the character, so the result has no gap from a later, shorter
    // one: with 127 bytes kept and a limit of 128, a three-byte character ends the name at 127.
    if (out.size() + n > limit) break;
    out.append(name.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::variant<ClaimRequest, ClaimReply> readClaimRequest(std::string_view body) {
  std::string pin, name, platform;
  auto err = json::decodeObject(body, "claimRequest", [&](auto& r) {
    r.get("pin", pin).get("device_name", name).get("platform", platform);
  });
  if (err) return refusal(400, "잘못된 요청입니다.");
  auto canonical = canonicalPin(pin);
  if (!canonical) return refusal(400, "PIN 번호는 6자리 숫자여야 합니다.");
  std::string deviceName = boundedName(name, kMaxDeviceName);
  // Covers a missing name and one whose bytes were all dropped as invalid; the platform has no
  // such fallback and may stay empty.
  if (deviceName.empty()) deviceName = "PC";
  return ClaimRequest{*canonical, std::move(deviceName), boundedName(platform, 32)};
}

ClaimReply claimReply(const std::variant<ClaimGrant, ClaimRefusal>& outcome) {
  if (const auto* grant = std::get_if<ClaimGrant>(&outcome)) {
    json::Writer w;
    w.beginObject()
        .field("device_id", grant->device.id)
        .field("status", "paired")
        .field("token", grant->token)
        .endObject();
    return {200, "application/json", w.take()};
  }
  // The grant was ruled out above, so this get cannot throw.
  switch (std::get<ClaimRefusal>(outcome)) {
    case ClaimRefusal::UnknownPin:
      return refusal(404, "PIN 코드가 유효하지 않거나 이미 사용되었습니다.");
    case ClaimRefusal::ExpiredPin:
      return refusal(410, "PIN 코드가 만료되었습니다. 새 PIN을 발급해 주세요.");
    case ClaimRefusal::StoreFailed:
      break;
  }
  // Nothing was used up: the same PIN works once the broker can write again.
  return refusal(503, "중계 브로커가 페어링을 저장하지 못했습니다. 잠시 후 다시 시도해 주세요.");
}

ClaimReply tooManyClaimsReply() {
  return refusal(429, "PIN 입력 시도가 너무 많습니다. 잠시 후 다시 시도해 주세요.");
}

}  // namespace tl::broker
