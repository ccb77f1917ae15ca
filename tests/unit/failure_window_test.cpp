// The failure window under a flood of addresses: bounded, swept, and unchanged for the clients
// that stay inside its bounds.
#include <gtest/gtest.h>

#include <string>

#include "server/auth.h"

namespace tl::http {
namespace {

using namespace std::chrono_literals;

// An address per number, as a proxy would forward a fresh one for every request.
std::string forwarded(int n) {
  return "198.18." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

class FailureWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    guards.setClock([this] { return now; });
  }
  void fail(const std::string& address, int times = 1) {
    for (int i = 0; i < times; ++i) guards.recordLoginFailure(address);
  }
  // Audit lines are not the point here; each test runs with standard error captured.
  void quiet() { ::testing::internal::CaptureStderr(); }
  void TearDown() override { ::testing::internal::GetCapturedStderr(); }

  Guards guards{"tok", false};
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_F(FailureWindow, HoldsAtMostItsCapacityAndForgetsTheOldestFirst) {
  quiet();
  const int capacity = static_cast<int>(Guards::kMaxFailureEntries);
  fail("203.0.113.1", 5);
  EXPECT_FALSE(guards.checkLoginRateLimit("203.0.113.1"));
  for (int i = 0; i < 2 * capacity; ++i) {
    now += 1ms;  // the whole flood stays inside one window
    fail(forwarded(i));
  }
  EXPECT_EQ(guards.failureWindowSize(), Guards::kMaxFailureEntries);
  // The address whose latest failure is oldest made room first.
  EXPECT_TRUE(guards.checkLoginRateLimit("203.0.113.1"));

  // An address locked out recently stays locked out through a smaller flood.
  fail("203.0.113.2", 5);
  for (int i = 0; i < capacity - 1; ++i) fail(forwarded(2 * capacity + i));
  EXPECT_FALSE(guards.checkLoginRateLimit("203.0.113.2"));
  EXPECT_EQ(guards.failureWindowSize(), Guards::kMaxFailureEntries);
}

TEST_F(FailureWindow, ForgetsAddressesWhoseFailuresExpired) {
  quiet();
  for (int i = 0; i < 1000; ++i) fail(forwarded(i));
  now += 30s;
  fail("203.0.113.3", 5);
  now += 29s;
  EXPECT_TRUE(guards.checkLoginRateLimit("192.0.2.1"));
  EXPECT_EQ(guards.failureWindowSize(), 1001u);  // 59 s: all still counted
  now += 1s;
  EXPECT_TRUE(guards.checkLoginRateLimit("192.0.2.1"));
  EXPECT_EQ(guards.failureWindowSize(), 1u);  // 60 s: the flood is gone, the lock-out is not
  EXPECT_FALSE(guards.checkLoginRateLimit("203.0.113.3"));
  now += 30s;
  EXPECT_TRUE(guards.checkLoginRateLimit("203.0.113.3"));
  EXPECT_EQ(guards.failureWindowSize(), 0u);
}

// What a client sees inside the bounds: five failures within 60 s lock it out, the sixth
// attempt is refused until the oldest failure is 60 s old, a success clears the address.
TEST_F(FailureWindow, LockOutIsUnchangedAmongManyAddresses) {
  quiet();
  for (int i = 0; i < 5000; ++i) fail(forwarded(i));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(guards.checkLoginRateLimit("203.0.113.4")) << i;
    fail("203.0.113.4");
    now += 10s;
  }
  EXPECT_FALSE(guards.checkLoginRateLimit("203.0.113.4"));  // failures at 0..40 s, now 50 s
  now += 9s;
  EXPECT_FALSE(guards.checkLoginRateLimit("203.0.113.4"));
  now += 1s;  // the first failure is 60 s old
  EXPECT_TRUE(guards.checkLoginRateLimit("203.0.113.4"));
  fail("203.0.113.4");
  EXPECT_FALSE(guards.checkLoginRateLimit("203.0.113.4"));
  guards.recordLoginSuccess("203.0.113.4");
  EXPECT_TRUE(guards.checkLoginRateLimit("203.0.113.4"));
}

// Forwarded values that are not addresses cannot make one entry large: only their beginning
// is kept, and values that share it share the entry.
TEST_F(FailureWindow, LongForwardedValuesShareABoundedEntry) {
  quiet();
  std::string prefix(Guards::kMaxAddressKey, 'x');
  for (int i = 0; i < 5; ++i) fail(prefix + std::string(60000, static_cast<char>('a' + i)));
  EXPECT_EQ(guards.failureWindowSize(), 1u);
  EXPECT_FALSE(guards.checkLoginRateLimit(prefix + "anything"));
  EXPECT_TRUE(guards.checkLoginRateLimit(prefix.substr(1)));
}

}  // namespace
}  // namespace tl::http
