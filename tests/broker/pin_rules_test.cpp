// The PIN rules: the forms a claim may send, fresh PINs, and the claim limits.
#include "broker/pin_rules.h"

#include <gtest/gtest.h>

#include <set>

namespace tl::broker {
namespace {

TEST(PinRules, ClaimFormsAreSixDigitsWithHyphensOrBlanks) {
  struct Case {
    std::string text;
    std::optional<std::string> pin;
  } cases[] = {
      {"123456", "123456"},       {"123-456", "123456"},    {" 123 456 ", "123456"},
      {"1-2-3-4-5-6", "123456"},  {"12345", std::nullopt},  {"1234567", std::nullopt},
      {"12345a", std::nullopt},   {"١٢٣٤٥٦", std::nullopt}, {"", std::nullopt},
      {"123456\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalPin(c.text), c.pin) << c.text;
}

TEST(PinRules, FreshPinsAreSixDigitsAndVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto pin = freshPin();
    ASSERT_EQ(canonicalPin(pin), pin);
    EXPECT_NE(pin[0], '0');
    seen.insert(pin);
  }
  EXPECT_GT(seen.size(), 190u);
  EXPECT_EQ(displayPin("123456"), "123-456");
}

TEST(PinRules, ClaimsAreLimitedPerAddressAndOverall) {
  ClaimLimiter limiter;
  const auto t0 = ClaimLimiter::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < kClaimsPerAddress; ++i) EXPECT_TRUE(limiter.allow("198.51.100.1", t0));
  EXPECT_FALSE(limiter.allow("198.51.100.1", t0));
  // Another address still has its own allowance, until everybody's is used up.
  int allowed = kClaimsPerAddress;
  for (int a = 2; allowed < kClaimsOverall; ++a) {
    const std::string address = "198.51.100." + std::to_string(a);
    for (int i = 0; i < kClaimsPerAddress && allowed < kClaimsOverall; ++i, ++allowed) {
      EXPECT_TRUE(limiter.allow(address, t0));
    }
  }
  EXPECT_FALSE(limiter.allow("203.0.113.9", t0));
  // The window slides: a claim older than the window no longer counts.
  EXPECT_FALSE(limiter.allow("198.51.100.1", t0 + kClaimWindow - std::chrono::seconds(1)));
  EXPECT_TRUE(limiter.allow("198.51.100.1", t0 + kClaimWindow + std::chrono::seconds(1)));
}

TEST(PinRules, AMillionGuessesTakeFarLongerThanADay) {
  const double perDay = kClaimsOverall * (86400.0 / kClaimWindow.count());
  EXPECT_LT(perDay, 1e6 / 10);
}

}  // namespace
}  // namespace tl::broker
