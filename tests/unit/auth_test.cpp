// Guards as pure decisions: trusted proxies, client addresses, origins, the failure window.
#include "server/auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "support/temp_dir.h"

namespace tl::http {
namespace {

using test::ScopedEnv;

// Checks the decisions made before a request is served: whose forwarded address counts, which Host
// and Origin are answered, where the token comes from, whether it matches, and when failed logins
// lock an address out. Browser sessions are checked beside them, from opening through expiry to
// saving and restoring. Requests are bare Context objects with headers set by hand, and no server
// runs. The time-based tests install a clock reading a local variable, so hours pass without
// waiting.
TEST(Guards, TrustsNoProxyUnlessListed) {
  // An unset list and an empty one must behave alike, and loopback and private ranges get no
  // exception.
  for (const char* address : {"", "unknown", "localhost", "127.0.0.1", "::1", "10.1.2.3",
                              "192.168.1.1", "fd00::1", "8.8.8.8"}) {
    EXPECT_FALSE(isTrustedProxy(address, std::nullopt)) << address;
    EXPECT_FALSE(isTrustedProxy(address, std::string())) << address;
  }
}

TEST(Guards, TrustsOnlyListedProxiesWhenConfigured) {
  std::optional<std::string> list = " 10.0.0.0/8 , 203.0.113.7,bad/99,::1";
  EXPECT_TRUE(isTrustedProxy("10.9.9.9", list));
  EXPECT_TRUE(isTrustedProxy("203.0.113.7", list));
  EXPECT_TRUE(isTrustedProxy("::1", list));
  EXPECT_FALSE(isTrustedProxy("127.0.0.1", list));  // loopback only when listed
  EXPECT_FALSE(isTrustedProxy("192.168.1.1", list));
  EXPECT_FALSE(isTrustedProxy("203.0.113.8", list));
}

TEST(Guards, ClientAddressFollowsForwardedHeadersOnlyFromListedProxies) {
  struct Case {
    const char* trustedProxies;  // nullptr: unset
    const char* remote;
    const char* forwardedFor;
    const char* realIP;
    const char* want;
  } cases[] = {
      {nullptr, "127.0.0.1:5000", "", "", "127.0.0.1"},
      {nullptr, "127.0.0.1:5000", "8.8.8.8, 10.0.0.5", "9.9.9.9", "127.0.0.1"},
      {"", "127.0.0.1:5000", "8.8.8.8", "", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1:5000", "8.8.8.8, 10.0.0.5", "", "10.0.0.5"},
      {"127.0.0.1,10.0.0.0/8", "127.0.0.1:5000", "8.8.8.8, 10.0.0.5", "", "8.8.8.8"},
      {"127.0.0.1", "127.0.0.1:5000", "unknown", "", "unknown"},
      {"127.0.0.1", "127.0.0.1:5000", " , 127.0.0.1", "9.9.9.9", "9.9.9.9"},
      {"127.0.0.1", "8.8.4.4:5000", "1.2.3.4", "5.6.7.8", "8.8.4.4"},
      {"::1", "[::1]:5000", "2001:db8::1", "", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    Guards g("tok", false,
             c.trustedProxies ? std::optional<std::string>(c.trustedProxies) : std::nullopt);
    Context ctx;
    ctx.remoteAddr = c.remote;
    // An empty string in the table means the header is absent, not present with an empty value.
    if (*c.forwardedFor) ctx.req.set("X-Forwarded-For", c.forwardedFor);
    if (*c.realIP) ctx.req.set("X-Real-IP", c.realIP);
    EXPECT_EQ(g.getClientIP(ctx), c.want) << c.remote << " " << c.forwardedFor;
  }
}

// The Host names a daemon answers, for each kind of bind address.
TEST(HostAllowList, AnswersLoopbackItsAddressAndListedNames) {
  struct Case {
    const char* bind;
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:9090", true},
      {"127.0.0.1", "localhost:9090", true},
      {"127.0.0.1", "LocalHost.", true},
      {"127.0.0.1", "a.b.localhost:1", true},
      {"127.0.0.1", "[::1]:9090", true},
      {"127.0.0.1", "[::ffff:127.0.0.1]:9090", true},
      {"127.0.0.1", "127.9.9.9", true},
      {"127.0.0.1", "", true},
      {"127.0.0.1", "listed.example:9090", true},
      {"127.0.0.1", "LISTED.example", true},
      {"127.0.0.1", "evil.example:9090", false},
      {"127.0.0.1", "localhost.evil.example", false},
      {"127.0.0.1", "192.168.1.5:9090", false},
      {"127.0.0.1", "[::1", false},
      {"192.168.1.5", "192.168.1.5:9090", true},
      {"192.168.1.5", "192.168.1.6:9090", false},
      {"box.lan", "box.lan:9090", true},
      {"0.0.0.0", "192.168.1.6:9090", true},
      {"0.0.0.0", "[fe80::1]:9090", true},
      {"0.0.0.0", "box.lan:9090", false},
      {"", "10.0.0.1", true},
  };
  for (const auto& c : cases) {
    // The empty entry in the list must be harmless: unlisted names are still refused with it
    // there.
    HostAllowList hosts(c.bind, {"listed.example", ""});
    EXPECT_EQ(hosts.allowsHost(c.host), c.allowed) << c.bind << " " << c.host;
  }
  HostAllowList hosts("127.0.0.1", {"listed.example"});
  EXPECT_TRUE(hosts.allowsOrigin("http://listed.example:9090", "listed.example:9090"));
  EXPECT_TRUE(hosts.allowsOrigin("http://localhost:9090", "localhost:9090"));
  // Both names mean loopback, but the origin must also match the Host that was sent. The next line
  // is the reverse: the two match, but the name is not one the daemon answers.
  EXPECT_FALSE(hosts.allowsOrigin("http://localhost:9090", "127.0.0.1:9090"));
  EXPECT_FALSE(hosts.allowsOrigin("http://evil.example:9090", "evil.example:9090"));
  EXPECT_FALSE(hosts.allowsOrigin("null", "127.0.0.1:9090"));
}

// Browser sessions end by age, by idleness, by their owner's bound, by logout or all at once,
// and never count for another owner.
TEST(BrowserSessions, EndByAgeIdlenessBoundAndLogout) {
  BrowserSessions sessions;
  auto now = std::chrono::system_clock::now();
  // The lambda captures now by reference, so each later addition to it moves the time the sessions
  // see.
  sessions.setClock([&] { return now; });
  using std::chrono::hours;

  std::string a = sessions.open("owner");
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return std::isxdigit(c); }));
  EXPECT_EQ(a.size(), 64u);
  EXPECT_TRUE(sessions.use(a, "owner"));
  // A try under the wrong owner is more than refused: it ends the session, which is why the
  // rightful owner fails on the next line.
  EXPECT_FALSE(sessions.use(a, "another owner"));
  EXPECT_FALSE(sessions.use(a, "owner")) << "a session shown under another owner is gone";

  std::string b = sessions.open("owner");
  // Seven steps of 23 hours make 161 hours. Each gap stays under the idle limit, so only the age
  // limit can end this session at 168.
  for (int day = 0; day < 7; ++day) {
    now += hours(23);
    EXPECT_TRUE(sessions.use(b, "owner")) << day;
  }
  now += hours(7);  // 168 hours since sign-in, 7 since the last use
  EXPECT_FALSE(sessions.use(b, "owner")) << "a week after sign-in at most";

  std::string c = sessions.open("owner");
  // Lands exactly on the limit, which already counts as expired.
  now += BrowserSessions::kIdleLimit;
  EXPECT_FALSE(sessions.use(c, "owner")) << "a day unused";

  std::vector<std::string> held;
  for (std::size_t i = 0; i < BrowserSessions::kMaxPerOwner; ++i) {
    held.push_back(sessions.open("owner"));
    // Gives every session a different last use, so which one is the least recently used is never a
    // tie.
    now += std::chrono::seconds(1);
  }
  // This use moves the first session to the back of the queue, leaving held[1] as the oldest when
  // the owner goes one over the limit below.
  EXPECT_TRUE(sessions.use(held.front(), "owner"));  // now the most recently used
  std::string other = sessions.open("other owner");
  std::string extra = sessions.open("owner");
  EXPECT_FALSE(sessions.use(held[1], "owner")) << "the least recently used made room";
  EXPECT_TRUE(sessions.use(held.front(), "owner"));
  EXPECT_TRUE(sessions.use(other, "other owner"));
  EXPECT_EQ(sessions.ownerOf(other), "other owner");
  EXPECT_EQ(sessions.ownerOf(held[1]), std::nullopt);
  // The limit is counted per owner: a full set for "owner" plus the single session of "other
  // owner". The expired sessions from earlier take up no place.
  EXPECT_EQ(sessions.size(), BrowserSessions::kMaxPerOwner + 1);

  EXPECT_TRUE(sessions.close(extra));
  EXPECT_FALSE(sessions.use(extra, "owner"));
  sessions.closeAll();
  EXPECT_FALSE(sessions.use(other, "other owner"));
  EXPECT_EQ(sessions.size(), 0u);
}

// The saved table holds hashes of the ids, and a table read back honours the same ends.
TEST(BrowserSessions, SavedTableHoldsNoIdAndComesBackWithItsTimes) {
  auto now = std::chrono::system_clock::now();
  BrowserSessions before;
  before.setClock([&] { return now; });
  int changes = 0;
  before.setOnChange([&] { ++changes; });
  const std::string kept = before.open("owner");
  const std::string idle = before.open("owner");
  // Each opening reports a change, one per session.
  EXPECT_EQ(changes, 2);
  now += std::chrono::hours(23);
  EXPECT_TRUE(before.use(kept, "owner"));
  EXPECT_EQ(changes, 3) << "a use more than an hour after the saved one asks for a save";
  EXPECT_TRUE(before.use(kept, "owner"));
  EXPECT_EQ(changes, 3) << "a use within the hour does not";

  const std::string text = BrowserSessions::encode(before.snapshot());
  EXPECT_EQ(text.find(kept), std::string::npos);
  EXPECT_EQ(text.find(idle), std::string::npos);
  auto records = BrowserSessions::decode(text);
  // Decoding yields an empty optional on bad input, so this must hold before the records are read.
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);

  // The kept session was last used 2 hours ago and opened 25 hours ago, inside both limits.
  // Restoring must bring back the old times; if it stamped records with the present, the idle
  // session would revive.
  now += std::chrono::hours(2);  // `idle` is now 25 hours unused
  BrowserSessions after;
  after.setClock([&] { return now; });
  after.restore(*records);
  EXPECT_TRUE(after.use(kept, "owner"));
  EXPECT_FALSE(after.use(idle, "owner"));
  // Empty text, an object instead of an array, an element that is no object, and a hash of the
  // wrong type each reject the table.
  for (const char* bad : {"", "{}", "[1]", R"([{"id_sha256":5}])"}) {
    EXPECT_FALSE(BrowserSessions::decode(bad)) << bad;
  }
}

TEST(Guards, ExtractsBearerBeforeCookie) {
  // Blanks around the bearer token are trimmed. The scheme is matched with its capital, so "bearer
  // abc" is passed over and the cookie is used. Of two cookies with the same name the first wins,
  // and its quotes are stripped.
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
  // Insecure mode does not switch off a token that is set: the empty string still fails. It
  // matters only when no token is configured, where everything is refused without it and accepted
  // with it.
  EXPECT_FALSE(Guards("secret", true).verifyToken(""));
  EXPECT_FALSE(Guards("", false).verifyToken("anything"));
  EXPECT_TRUE(Guards("", true).verifyToken("anything"));
}

TEST(Guards, LocksOutAfterFiveFailuresForSixtySeconds) {
  Guards g("tok", false);
  auto now = std::chrono::steady_clock::now();
  g.setClock([&] { return now; });
  // Failures fall at seconds 0 to 4 and the clock ends at 5. Each check comes before its failure
  // is recorded, so the fifth attempt is still let through.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(g.checkLoginRateLimit("1.2.3.4"));
    g.recordLoginFailure("1.2.3.4");
    now += std::chrono::seconds(1);
  }
  EXPECT_FALSE(g.checkLoginRateLimit("1.2.3.4"));
  EXPECT_TRUE(g.checkLoginRateLimit("5.6.7.8"));  // other addresses are unaffected
  now += std::chrono::seconds(55);                // first failure is exactly 60 s old
  EXPECT_TRUE(g.checkLoginRateLimit("1.2.3.4"));
  // At second 60 the failure from second 0 has left the window and four remain; this one makes
  // five again.
  g.recordLoginFailure("1.2.3.4");  // locked again until the next oldest expires
  EXPECT_FALSE(g.checkLoginRateLimit("1.2.3.4"));
  // A successful login clears the address's failures at once, without waiting for the window to
  // pass.
  g.recordLoginSuccess("1.2.3.4");
  EXPECT_TRUE(g.checkLoginRateLimit("1.2.3.4"));
}

}  // namespace
}  // namespace tl::http
