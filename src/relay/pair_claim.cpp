// The broker is an outside peer: its answer is size-capped, and only a JSON object with a
// device id and a token counts as success.
#include "relay/pair_claim.h"

#include "core/host_name.h"
#include "core/http_client.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "core/version.h"

namespace tl::relay {

std::string defaultDeviceName() {
  return hostName() + " (" + std::string(kOperatingSystem) + ")";
}

// "123-456" becomes "123456". Blanks are trimmed only at the ends, so "12 3456" keeps its inner
// blank and its seven characters, which handleRelayPair() refuses.
std::string normalisePin(std::string_view pin) {
  std::string out;
  for (char c : pin) {
    if (c != '-') out.push_back(c);
  }
  return trimSpace(out);
}

std::string claimRequestBody(std::string_view deviceName, std::string_view pin) {
  json::Writer w;
  w.beginObject()
      .field("device_name", deviceName)
      .field("pin", pin)
      .field("platform", kOperatingSystem)
      .endObject();
  return w.take();
}

std::optional<ClaimReply> decodeClaimReply(std::string_view body) {
  json::DecodeError err;
  auto v = json::parseFirst(body, err);
  if (!v || !v->is_object()) return std::nullopt;
  ClaimReply reply;
  json::ObjectReader r(*v, "claimResponse");
  // Missing members leave their strings empty, so one test covers an absent and an empty device id
  // or token. The status text is read but not judged.
  r.get("status", reply.status).get("device_id", reply.deviceID).get("token", reply.token);
  if (!r.ok() || reply.deviceID.empty() || reply.token.empty()) return std::nullopt;
  return reply;
}

ClaimOutcome claimPin(const std::string& brokerURL, std::string_view deviceName,
                      std::string_view pin, std::chrono::milliseconds limit) {
  cli::HttpRequest req;
  req.method = "POST";
  req.url = brokerURL + "/api/pair/claim";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = claimRequestBody(deviceName, pin);
  req.timeout = limit;
  req.httpsOnly = true;
  req.maxBodyBytes = kClaimAnswerLimit;
  auto result = cli::httpDo(req);
  ClaimOutcome out;
  if (!result.response) {
    // An empty error text would pass for an answer in handleRelayPair(), which tests this string
    // first, so a failure without a message gets "no answer".
    out.transportError = result.error.empty() ? "no answer" : result.error;
    return out;
  }
  // Any HTTP status counts as an answer here; the caller decides what a refusal means.
  out.status = result.response->status;
  out.body = std::move(result.response->body);
  return out;
}

}  // namespace tl::relay
