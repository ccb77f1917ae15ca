// Guards as pure decisions: trusted proxies, client addresses, origins, the failure window.
#include "server/auth.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace tl::http {
namespace {

using test::ScopedEnv;

TEST(Guards, TrustsLoopbackAndPrivateProxiesByDefault) {
  struct Case {
    const char* address;
    bool trusted;
  } cases[] = {
      {"", false},           {"unknown", false},    {"localhost", true}, {"127.0.0.1", true},
      {"127.0.0.9", true},   {"::1", true},         {"10.1.2.3", true},  {"172.16.0.1", true},
      {"172.32.0.1", false}, {"192.168.1.1", true}, {"fd00::1", true},   {"8.8.8.8", false},
      {"not-an-ip", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTrustedProxy(c.address, std::nullopt), c.trusted) << c.address;
  }
}

TEST(Guards, TrustsOnlyListedProxiesWhenConfigured) {
  std::optional<std::string> list = " 10.0.0.0/8 , 203.0.113.7,bad/99,";
  EXPECT_TRUE(isTrustedProxy("10.9.9.9", list));
  EXPECT_TRUE(isTrustedProxy("203.0.113.7", list));
  EXPECT_TRUE(isTrustedProxy("127.0.0.1", list));  // loopback always
  EXPECT_FALSE(isTrustedProxy("192.168.1.1", list));
  EXPECT_FALSE(isTrustedProxy("203.0.113.8", list));
}

TEST(Guards, ClientAddressFollowsForwardedHeadersOnlyFromTrustedPeers) {
  struct Case {
    const char* trustedProxies;  // nullptr: unset
    const char* remote;
    const char* forwardedFor;
    const char* realIP;
    const char* want;
  } cases[] = {
      {nullptr, "127.0.0.1:5000", "", "", "127.0.0.1"},
      {nullptr, "127.0.0.1:5000", "8.8.8.8, 10.0.0.5", "", "8.8.8.8"},
      {"", "127.0.0.1:5000", "8.8.8.8, 10.0.0.5", "", "10.0.0.5"},
      {nullptr, "127.0.0.1:5000", "unknown", "", "unknown"},
      {nullptr, "127.0.0.1:5000", " , 127.0.0.1", "9.9.9.9", "9.9.9.9"},
      {nullptr, "8.8.4.4:5000", "1.2.3.4", "5.6.7.8", "8.8.4.4"},
      {nullptr, "[::1]:5000", "2001:db8::1", "", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    Guards g("tok", false,
             c.trustedProxies ? std::optional<std::string>(c.trustedProxies) : std::nullopt);
    Context ctx;
    ctx.remoteAddr = c.remote;
    if (*c.forwardedFor) ctx.req.set("X-Forwarded-For", c.forwardedFor);
    if (*c.realIP) ctx.req.set("X-Real-IP", c.realIP);
    EXPECT_EQ(g.getClientIP(ctx), c.want) << c.remote << " " << c.forwardedFor;
  }
}

TEST(Guards, ExtractsBearerBeforeCookie) {
  struct Case {
    const char* authorization;
    const char* cookie;
    const char* token;
    bool fromCookie;
  } cases[] = {
      {"Bearer  abc ", "", "abc", false},
      {"Bearer x", "tide_loom_session=good", "x", false},
      {"bearer abc", "tide_loom_session=good", "good", true},
      {"", "a=1; tide_loom_session=\"q\"; tide_loom_session=second", "q", true},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    Context ctx;
    if (*c.authorization) ctx.req.set(bhttp::field::authorization, c.authorization);
    if (*c.cookie) ctx.req.set(bhttp::field::cookie, c.cookie);
    auto t = extractToken(ctx);
    EXPECT_EQ(t.token, c.token) << c.authorization << "|" << c.cookie;
    EXPECT_EQ(t.fromCookie, c.fromCookie) << c.authorization << "|" << c.cookie;
  }
}

TEST(Guards, ComparesOriginWithHost) {
  struct Case {
    const char *origin, *host;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:9090", "127.0.0.1:9090", true},
      {"http://LOCALHOST:9090", "localhost:9090", true},
      {"http://127.0.0.1", "127.0.0.1:80", true},
      {"https://example.com", "example.com", true},
      {"http://127.0.0.1:9091", "127.0.0.1:9090", false},
      {"http://evil.example", "127.0.0.1:9090", false},
      {"null", "127.0.0.1:9090", false},
      {"http://[::1]:9090", "[::1]:9090", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(c.origin, c.host), c.same) << c.origin;
}

TEST(Guards, VerifiesTokensAndInsecureMode) {
  EXPECT_TRUE(Guards("secret", false).verifyToken("secret"));
  EXPECT_FALSE(Guards("secret", false).verifyToken("secreT"));
  EXPECT_FALSE(Guards("secret", false).verifyToken("secret2"));
  EXPECT_FALSE(Guards("secret", true).verifyToken(""));
  EXPECT_FALSE(Guards("", false).verifyToken("anything"));
  EXPECT_TRUE(Guards("", true).verifyToken("anything"));
}

TEST(Guards, LocksOutAfterFiveFailuresForSixtySeconds) {
  Guards g("tok", false);
  auto now = std::chrono::steady_clock::now();
  g.setClock([&] { return now; });
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(g.checkLoginRateLimit("1.2.3.4"));
    g.recordLoginFailure("1.2.3.4");
    now += std::chrono::seconds(1);
  }
  EXPECT_FALSE(g.checkLoginRateLimit("1.2.3.4"));
  EXPECT_TRUE(g.checkLoginRateLimit("5.6.7.8"));  // other addresses are unaffected
  now += std::chrono::seconds(55);                // first failure is exactly 60 s old
  EXPECT_TRUE(g.checkLoginRateLimit("1.2.3.4"));
  g.recordLoginFailure("1.2.3.4");  // locked again until the next oldest expires
  EXPECT_FALSE(g.checkLoginRateLimit("1.2.3.4"));
  g.recordLoginSuccess("1.2.3.4");
  EXPECT_TRUE(g.checkLoginRateLimit("1.2.3.4"));
}

}  // namespace
}  // namespace tl::http
