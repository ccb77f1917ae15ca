// The claim a daemon sends and the broker's replies, as the daemon reads them.
#include "broker/claim_exchange.h"

#include <gtest/gtest.h>

#include "relay/pair_claim.h"

namespace tl::broker {
namespace {

// Runs the broker's half of the pairing exchange against the daemon's own code, with no socket
// between them. Request bodies, one of them built by relay::claimRequestBody, go through
// readClaimRequest, which gives either a ClaimRequest or a ClaimReply that already carries the
// refusing status. Replies made by claimReply and tooManyClaimsReply go the other way, into
// relay::decodeClaimReply, which must accept a grant and reject a refusal.
TEST(ClaimExchange, RequestsAreReadOrRefusedWithAReason) {
  struct Case {
    std::string body;
    std::string pin, name;  // expected when read
    int status;             // 0 when read
  } cases[] = {
      {relay::claimRequestBody("desk (darwin)", "123456"), "123456", "desk (darwin)", 0},
      {R"({"pin":"123-456","device_name":"","platform":"linux"})", "123456", "PC", 0},
      {R"({"pin":"12345","device_name":"x"})", "", "", 400},
      {R"({"pin":123456})", "", "", 400},
      {"not json", "", "", 400},
      {"[]", "", "", 400},
      {R"({"pin":"123456","device_name":")" + std::string(300, 'n') + R"("})", "123456",
       std::string(kMaxDeviceName, 'n'), 0},
      {R"({"pin":"123456","device_name":"\u00e9\u00e9"})", "123456", "\xc3\xa9\xc3\xa9", 0},
  };
  for (const auto& c : cases) {
    auto read = readClaimRequest(c.body);
    if (c.status == 0) {
      // Stops here on the wrong alternative, since std::get below would throw instead of naming
      // the body.
      ASSERT_EQ(read.index(), 0u) << c.body;
      EXPECT_EQ(std::get<ClaimRequest>(read).pin, c.pin);
      // An empty name comes back as "PC", and 300 letters come back cut to kMaxDeviceName.
      EXPECT_EQ(std::get<ClaimRequest>(read).deviceName, c.name);
    } else {
      ASSERT_EQ(read.index(), 1u) << c.body;
      EXPECT_EQ(std::get<ClaimReply>(read).status, c.status) << c.body;
    }
  }
}

TEST(ClaimExchange, TheDaemonReadsEveryReply) {
  ClaimGrant grant;
  grant.device.id = "dev-0123456789abcdef";
  grant.token = std::string(64, 'a');
  auto ok = claimReply(grant);
  EXPECT_EQ(ok.status, 200);
  auto decoded = relay::decodeClaimReply(ok.body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->deviceID, grant.device.id);
  EXPECT_EQ(decoded->token, grant.token);

  struct Case {
    ClaimReply reply;
    int status;
  } refusals[] = {{claimReply(ClaimRefusal::UnknownPin), 404},
                  {claimReply(ClaimRefusal::ExpiredPin), 410},
                  {claimReply(ClaimRefusal::StoreFailed), 503},
                  {tooManyClaimsReply(), 429}};
  for (const auto& r : refusals) {
    EXPECT_EQ(r.reply.status, r.status);
    EXPECT_EQ(r.reply.contentType, "text/plain; charset=utf-8");
    // A refusal must not decode, or the daemon could take it for a grant.
    EXPECT_FALSE(relay::decodeClaimReply(r.reply.body));
    EXPECT_EQ(r.reply.body.find('{'), std::string::npos);  // shown as text by the daemon
  }
}

}  // namespace
}  // namespace tl::broker
