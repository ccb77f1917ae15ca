// Token checks, lock-out, login and cookies, forwarded addresses and origin rules, against the
// real listener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <set>

#include "api/api_support.h"
#include "server/auth.h"
#include "server/reply.h"
#include "support/server_fixture.h"
#include "support/wait_until.h"

namespace tl::test {
namespace {

constexpr const char* kUnauthorized =
    "{\"detail\":\"Unauthorized: Valid authentication token required\"}\n";
// A sign-in's cookie: a random session id, never the token.
const std::regex kSessionCookie(
    "tide_loom_session=[0-9a-f]{64}; Path=/; Max-Age=604800; HttpOnly(; Secure)?; SameSite=Lax");

class GuardsApi : public ServerFixture {
 protected:
  // Moves the failure window's clock without waiting.
  void useFakeClock() {
    auto base = std::chrono::steady_clock::now();
    // The start time is fixed once, so time stands still until advance() is called. The offset is
    // atomic because the server may read the clock on another thread than the test's. The function
    // holds a pointer to the fixture, which must outlive its use.
    server->guards().setClock([this, base] { return base + std::chrono::seconds(offset_.load()); });
  }
  void advance(int seconds) { offset_ += seconds; }
  Headers withToken(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

 private:
  std::atomic<int> offset_{0};
};

TEST_F(GuardsApi, HealthIsOpenAndStatusNeedsTheToken) {
  auto health = get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  EXPECT_EQ(
      health.body,
      "{\"service\":\"tide-loom-engine-daemon\",\"status\":\"healthy\",\"version\":\"1.3.0\"}\n");

  auto head = httpRequest(port, "HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  // HEAD gets the status of GET without the body.
  EXPECT_EQ(head.body, "");

  auto refused = get("/api/status");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(refused.body, kUnauthorized);

  auto status = get("/api/status", bearer());
  EXPECT_EQ(status.status, 200);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(status.body, std::string("{\"active_sessions\":0,\"host\":\"") + host +
                             "\",\"service\":\"TideLoom Engine Core\",\"status\":\"online\"}\n");
}

TEST_F(GuardsApi, TokenSourcesFollowTheBearerThenCookieOrder) {
  std::string cookie = signInCookie();
  ASSERT_NE(cookie, std::string("tide_loom_session=") + kTestToken);
  // The scheme name is matched with its case, and blanks around the token are dropped. A wrong
  // bearer token does not spoil a good cookie sent with it: the cookie is tried next.
  struct Case {
    Headers headers;
    int status;
  } cases[] = {
      {{{"Cookie", cookie}}, 200},
      // A cookie that holds the token (as older versions set it) signs nobody in.
      {{{"Cookie", std::string("tide_loom_session=") + kTestToken}}, 401},
      {{{"Authorization", std::string("bearer ") + kTestToken}}, 401},
      {{{"Authorization", std::string("bearer wrong")}, {"Cookie", cookie}}, 200},
      {{{"Authorization", std::string("Bearer  ") + kTestToken + " "}}, 200},
      {{{"Authorization", "Bearer wrong"}}, 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get("/api/auth/me", c.headers).status, c.status);
    server->guards().recordLoginSuccess("127.0.0.1");  // keep the window clear between cases
  }
}

TEST_F(GuardsApi, FiveWrongTokensLockTheAddressOutForSixtySecondsButNeverTheRightOne) {
  useFakeClock();
  // The wrong tokens are sent at seconds 0 to 4, each refused with 401. The sixth, at second 5, is
  // the first to get 429.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(get("/api/status", withToken("wrong")).status, 401);
    advance(1);
  }
  auto locked = get("/api/status", withToken("wrong"));
  EXPECT_EQ(locked.status, 429);
  // A flat 60, although the oldest failure is already 5 seconds old.
  EXPECT_EQ(locked.header("Retry-After"), "60");
  EXPECT_EQ(locked.body,
            "{\"detail\":\"Too many failed authentication attempts. Please wait 60 seconds.\"}\n");
  EXPECT_EQ(get("/api/status", bearer()).status, 200) << "the right token is never refused";

  // Sign-in reads the same failure window, so wrong tokens on other routes lock it too. Its
  // refusal has its own text and no Retry-After header.
  auto login = httpRequest(port, "POST", "/api/auth/login", "{\"token\":\"x\"}");
  EXPECT_EQ(login.status, 429);
  EXPECT_EQ(login.header("Retry-After"), "");
  EXPECT_EQ(login.body,
            "{\"detail\":\"Too many failed login attempts. Please wait 60 seconds.\"}\n");
  // The right token gets through during the lock-out here as well.
  auto rightLogin = httpRequest(port, "POST", "/api/auth/login",
                                std::string("{\"token\":\"") + kTestToken + "\"}");
  EXPECT_EQ(rightLogin.status, 200);

  // The successful sign-in cleared the window; five more wrong guesses lock again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/api/status", withToken("wrong")).status, 401);
  // At 54 seconds all five failures still count, so the address stays locked. Six more seconds
  // make them 60 seconds old, and they no longer count: the next wrong token gets 401 again.
  advance(54);  // they are 54 s old
  EXPECT_EQ(get("/api/status", withToken("wrong")).status, 429);
  advance(6);
  EXPECT_EQ(get("/api/status", withToken("wrong")).status, 401);
}

// What any web page can make the owner's browser send (an <img>, a no-cors fetch, a form
// without the token, a stale cookie) carries no credential: refused, never counted, so no page
// can lock the owner out. Each kind of refusal is logged once, then counted.
TEST_F(GuardsApi, PageShapedFloodLeavesTheOwnerSignedIn) {
  useFakeClock();
  // Taken before the flood, so the end of the test can show that an existing browser session still
  // works.
  const std::string cookie = signInCookie();
  ::testing::internal::CaptureStderr();
  constexpr int kFlood = 60;
  // 60 rounds of three requests, far above the five that would lock the address if they were
  // counted. Each stale cookie has a different value.
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_EQ(get("/api/status").status, 401);
    ASSERT_EQ(
        get("/api/sessions", {{"Cookie", "tide_loom_session=stale" + std::to_string(i)}}).status,
        401);
    ASSERT_EQ(httpRequest(port, "POST", "/api/auth/login", "{\"token\":\"\"}").status, 401);
  }
  EXPECT_EQ(get("/api/status", bearer()).status, 200);
  EXPECT_EQ(get("/api/status", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(server->guards().failureWindowSize(), 0u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t blocked = 0;
  // The fake clock does not move during the flood, so all refusals fall into the same minute of
  // the log's throttling and leave a single line of this kind.
  for (const auto& m : logMessages(log)) {
    if (m.find("Unauthorized access blocked") != std::string::npos) ++blocked;
    EXPECT_EQ(m.find("Authentication failed"), std::string::npos) << m;
  }
  EXPECT_EQ(blocked, 1u) << log.substr(0, 2000);
}

// A locked-out address that keeps knocking leaves one refusal line a minute, then the count of
// the rest: a flood cannot grow the log without bound.
TEST_F(GuardsApi, RefusalsOfALockedOutAddressAreCountedNotEachLogged) {
  useFakeClock();
  // The address is locked before the capture starts, so the log checked below begins with the
  // refusals.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/api/status", withToken("wrong")).status, 401);
  ::testing::internal::CaptureStderr();
  constexpr int kKnocks = 500;
  for (int i = 0; i < kKnocks; ++i) ASSERT_EQ(get("/api/status", withToken("wrong")).status, 429);
  // Does two things: the old failures leave the window, so wrong tokens are counted afresh, and
  // the minute of the throttled log line ends.
  advance(60);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/api/status", withToken("wrong")).status, 401);
  EXPECT_EQ(get("/api/status", withToken("wrong")).status, 429);
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> refusals;
  for (const auto& m : logMessages(log)) {
    if (m.find("Rate limit exceeded") != std::string::npos) refusals.push_back(m);
  }
  ASSERT_EQ(refusals.size(), 2u) << log.substr(0, 2000);
  EXPECT_EQ(refusals[0], "[AUDIT] Rate limit exceeded for IP 127.0.0.1");
  // The first of the 500 refusals was logged when it came. The other 499 were only counted, and
  // the next refusal after the minute carries their number.
  EXPECT_EQ(refusals[1], "[AUDIT] Rate limit exceeded for IP 127.0.0.1 (and " +
                             std::to_string(kKnocks - 1) +
                             " more from 127.0.0.1 in the last minute)");
  // 500 lines of the first form, 44 characters each, would already be 22,000 bytes.
  EXPECT_LT(log.size(), 8000u);
}

TEST_F(GuardsApi, LoginSetsTheSessionCookie) {
  // `cookie` is the wanted end of the Set-Cookie header, and empty means that no cookie may be
  // set. With X-Forwarded-Proto: https the same sign-in also gets the Secure attribute.
  struct Case {
    std::string body;
    Headers headers;
    int status;
    std::string reply;
    std::string cookie;
  } cases[] = {
      {"not json", {}, 400, "{\"detail\":\"Invalid request body\"}\n", ""},
      {"{\"token\":5}", {}, 400, "{\"detail\":\"Invalid request body\"}\n", ""},
      {"{\"token\":\"\"}", {}, 401, "{\"detail\":\"Invalid authentication token\"}\n", ""},
      {"{\"token\":\"wrong\"}", {}, 401, "{\"detail\":\"Invalid authentication token\"}\n", ""},
      {std::string("{\"token\":\"") + kTestToken + "\"}",
       {},
       200,
       "{\"message\":\"Authentication successful\",\"ok\":true}\n",
       "; HttpOnly; SameSite=Lax"},
      {std::string("{\"token\":\"") + kTestToken + "\"}",
       {{"X-Forwarded-Proto", "https"}},
       200,
       "{\"message\":\"Authentication successful\",\"ok\":true}\n",
       "; HttpOnly; Secure; SameSite=Lax"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    auto r = httpRequest(port, "POST", "/api/auth/login", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    const std::string set = r.header("Set-Cookie");
    if (c.cookie.empty()) {
      EXPECT_EQ(set, "") << c.body;
      continue;
    }
    EXPECT_TRUE(std::regex_match(set, kSessionCookie)) << set;
    EXPECT_TRUE(set.ends_with(c.cookie)) << set;
    EXPECT_EQ(set.find(kTestToken), std::string::npos) << "the cookie never holds the token";
    // Cutting at the first semicolon leaves name and value. The two successful sign-ins differ in
    // their attributes, so whole headers would differ even with the same session id.
    ids.insert(set.substr(0, set.find(';')));
  }
  EXPECT_EQ(ids.size(), 2u) << "every sign-in gets its own session";
}

// A restart of the daemon signs no browser out; the table on disk holds no cookie value, and a
// session ended before the restart stays ended.
TEST_F(GuardsApi, BrowsersStaySignedInAcrossRestarts) {
  const std::string kept = signInCookie();
  const std::string ended = signInCookie();
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(httpRequest(port, "POST", "/api/auth/logout", "", {{"Cookie", ended}, {"Origin", self}})
                .status,
            200);
  const std::string file = home / ".tide-loom/browser-sessions.json";
  // The test polls, so the file need not be up to date when the logout is answered. Two entries
  // would be separated by "},{", so an id without that separator means that just one session is
  // left.
  ASSERT_TRUE(waitUntil([&] {
    auto text = readWholeFile(file);
    return text.find("id_sha256") != std::string::npos && text.find("},{") == std::string::npos;
  })) << readWholeFile(file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // What follows the equals sign is the raw session id a browser sends. It must not appear in the
  // file, which has an `id_sha256` field instead.
  EXPECT_EQ(readWholeFile(file).find(kept.substr(kept.find('=') + 1)), std::string::npos);

  restartServer();
  // The restarted server has to take the session from the file, as nothing in memory outlives the
  // restart.
  EXPECT_EQ(get("/api/status", {{"Cookie", kept}}).status, 200);
  EXPECT_EQ(get("/api/status", {{"Cookie", ended}}).status, 401);

  // Another token ends every session opened under the old one.
  restartServer({{"TIDE_LOOM_AUTH_TOKEN", "another-token-0123456789abcdef"}});
  EXPECT_EQ(get("/api/status", {{"Cookie", kept}}).status, 401);
}

// Logging out ends the caller's own session only; other browsers stay signed in.
TEST_F(GuardsApi, LogoutEndsOnlyTheCallersSession) {
  // Both sessions belong to the same token and address, so only the cookie tells them apart.
  const std::string mine = signInCookie();
  const std::string other = signInCookie();
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  auto out =
      httpRequest(port, "POST", "/api/auth/logout", "", {{"Cookie", mine}, {"Origin", self}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  // An empty value with Max-Age=0 makes the browser drop its cookie. The session has to end on the
  // server too, which the request with the old cookie checks next.
  EXPECT_EQ(out.header("Set-Cookie"),
            "tide_loom_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(get("/api/status", {{"Cookie", mine}}).status, 401);
  EXPECT_EQ(get("/api/status", {{"Cookie", other}}).status, 200);
  EXPECT_EQ(httpRequest(port, "POST", "/api/auth/logout").status, 401);
}

// The browser opener's one-time codes: only a token holder gets one; a code signs one page load
// in within a minute; the newest 32 are held.
TEST_F(GuardsApi, SignInCodesWorkOnceWithinAMinute) {
  useFakeClock();
  EXPECT_EQ(httpRequest(port, "POST", "/api/auth/code").status, 401);
  // Asks for a code with the token and returns it, or an empty string if the reply has another
  // form. The match object points into the reply's body, so the code is copied out before the
  // reply goes away.
  auto issue = [&] {
    auto r = httpRequest(port, "POST", "/api/auth/code", "", withToken(kTestToken));
    EXPECT_EQ(r.status, 200);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(
        r.body, m,
        std::regex(R"re(\{"code":"([0-9a-f]{64})","expires_in":60,"page":"[^"]+"\}\n)re")))
        << r.body;
    return m.size() > 1 ? m[1].str() : std::string();
  };
  // The page is served with status 200 whether or not the code is good, so the session cookie is
  // the only sign of success.
  auto signsIn = [&](const std::string& code) {
    auto r = get("/?code=" + code);
    EXPECT_EQ(r.status, 200);
    return std::regex_match(r.header("Set-Cookie"), kSessionCookie);
  };

  std::string code = issue();
  // A wrong code must not use up the right one, which still works on the next line.
  EXPECT_FALSE(signsIn(code + "0"));
  EXPECT_TRUE(signsIn(code));
  EXPECT_FALSE(signsIn(code)) << "a code works once";

  code = issue();
  // The limit itself is outside: a code 59 seconds old is taken, one 60 seconds old is not.
  advance(59);
  EXPECT_TRUE(signsIn(code));
  code = issue();
  advance(60);
  EXPECT_FALSE(signsIn(code)) << "a code lasts a minute";

  std::vector<std::string> codes;
  // The `<=` is meant: one code more than the table holds. The clock does not move while they are
  // issued, so the first is gone because of the limit and not its age.
  for (std::size_t i = 0; i <= http::SignInCodes::kMaxCodes; ++i) codes.push_back(issue());
  EXPECT_FALSE(signsIn(codes.front())) << "the oldest made room";
  EXPECT_TRUE(signsIn(codes.back()));
}

TEST_F(GuardsApi, SuccessfulLoginClearsEarlierFailures) {
  // Four failures, one short of the lock-out. Without the clearing by the sign-in, the first of
  // the next four would be the fifth and the second would get 429.
  for (int i = 0; i < 4; ++i) get("/api/status", withToken("wrong"));
  auto ok = httpRequest(port, "POST", "/api/auth/login",
                        std::string("{\"token\":\"") + kTestToken + "\"}");
  ASSERT_EQ(ok.status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get("/api/status", withToken("wrong")).status, 401);
  EXPECT_EQ(get("/api/status", bearer()).status, 200);
}

// Any local program can connect from loopback: its forwarding headers are not believed unless
// the user listed loopback as a proxy, so rotating X-Forwarded-For never escapes the lock-out.
TEST_F(GuardsApi, ForwardedHeaderRotationIsNotBelievedByDefault) {
  // The right token is sent with a forwarded address, and the reply still names the address of the
  // connection.
  auto me = get("/api/auth/me", {{"Authorization", std::string("Bearer ") + kTestToken},
                                 {"X-Forwarded-For", "203.0.113.9"}});
  EXPECT_EQ(me.body, "{\"authenticated\":true,\"client_ip\":\"127.0.0.1\",\"user\":\"pilot\"}\n");
  std::vector<int> statuses;
  // Each request claims another client in both headers. If either were believed, no address would
  // reach five failures and all 20 would get 401.
  for (int i = 0; i < 20; ++i) {
    statuses.push_back(get("/api/status", {{"Authorization", "Bearer wrong"},
                                           {"X-Forwarded-For", "198.51.100." + std::to_string(i)},
                                           {"X-Real-IP", "198.51.101." + std::to_string(i)}})
                           .status);
  }
  std::vector<int> want(20, 429);
  std::fill(want.begin(), want.begin() + 5, 401);
  EXPECT_EQ(statuses, want);
}

// With loopback listed as a proxy (a reverse proxy on this machine), the forwarded client
// counts: the chain is read from the right up to the first hop that is not a listed proxy.
class GuardsApiLoopbackProxy : public GuardsApi {
  void configureEnvironment() override { setEnv("TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8"); }
};

TEST_F(GuardsApiLoopbackProxy, ForwardedChainStopsAtTheFirstUnlistedHop) {
  Headers chain = bearer();
  chain.emplace_back("X-Forwarded-For", "203.0.113.9, 192.168.1.4, 10.0.0.5");
  EXPECT_NE(get("/api/auth/me", chain).body.find("\"client_ip\":\"192.168.1.4\""),
            std::string::npos);
}

TEST_F(GuardsApiLoopbackProxy, LockOutFollowsTheForwardedClient) {
  Headers wrong = {{"Authorization", "Bearer wrong"}, {"X-Forwarded-For", "198.51.100.1"}};
  for (int i = 0; i < 5; ++i) get("/api/status", wrong);
  EXPECT_EQ(get("/api/status", wrong).status, 429);
  // The second client uses the same loopback connection address but has a window of its own, so
  // its first wrong token gets a plain 401.
  Headers otherClient = {{"Authorization", "Bearer wrong"}, {"X-Forwarded-For", "198.51.100.2"}};
  EXPECT_EQ(get("/api/status", otherClient).status, 401);
}

// The lock-out's lines are throttled per kind of line: a flood of refused API requests does
// not swallow the refused sign-in's own line.
TEST_F(GuardsApi, EachKindOfRefusalIsLoggedOnce) {
  // Locks the address before the capture, so the log holds nothing but the two kinds of refusal,
  // in the order they are caused.
  for (int i = 0; i < 5; ++i) get("/api/status", withToken("wrong"));
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/api/status", withToken("wrong")).status, 429);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(httpRequest(port, "POST", "/api/auth/login", "{\"token\":\"x\"}").status, 429);
  }
  const auto lines = logMessages(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[AUDIT] Rate limit exceeded for IP 127.0.0.1",
                                      "[AUDIT] Login rate limit exceeded for IP 127.0.0.1"}));
}

// DNS rebinding: a page on another name whose address turns into 127.0.0.1 sends its own name
// in Host. Only the daemon's names are answered, on every path, and each refused name is
// logged once.
class GuardsApiHosts : public GuardsApi {
  void configureEnvironment() override {
    setEnv("TIDE_LOOM_BIND", "127.0.0.1");
    // Written with capitals and a blank after the comma on purpose: the list has to match names
    // without regard to case and drop the blanks.
    setEnv("TIDE_LOOM_ALLOWED_HOSTS", "cockpit.example.test, Other.Example.Test");
  }
};

TEST_F(GuardsApiHosts, OnlyTheDaemonsOwnHostNamesAreAnswered) {
  const std::string p = ":" + std::to_string(port);
  // Case, a final dot and the port do not matter, and names under .localhost and other 127.x
  // addresses count as local. A listed name covers itself only: its parent example.test is
  // refused, and so is a name that merely begins with "localhost".
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1" + p, 200},
      {"localhost" + p, 200},
      {"LOCALHOST.", 200},
      {"[::1]" + p, 200},
      {"app.localhost" + p, 200},
      {"127.0.0.2" + p, 200},
      {"cockpit.example.test" + p, 200},
      {"other.example.test", 200},
      {"rebind.attacker.test" + p, 403},
      {"192.168.1.9" + p, 403},
      {"localhost.attacker.test", 403},
      {"example.test" + p, 403},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    // The open /healthz and the page are asked too, because the host check has to come before the
    // choice of route, even where no token is needed.
    for (const char* target : {"/api/status", "/healthz", "/", "/ws/events"}) {
      auto r =
          get(target, {{"Host", c.host}, {"Authorization", std::string("Bearer ") + kTestToken}});
      if (c.status == 200 && std::string(target) == "/ws/events") {
        EXPECT_NE(r.status, 403) << c.host << " " << target;  // not an upgrade: refused later
        continue;
      }
      EXPECT_EQ(r.status, c.status) << c.host << " " << target;
      if (c.status == 403) {
        EXPECT_EQ(r.body,
                  "{\"detail\":\"Forbidden Host: this daemon answers only its own host names "
                  "(see TIDE_LOOM_ALLOWED_HOSTS)\"}\n");
      }
    }
  }
  std::size_t refusals = 0;
  for (const auto& m : logMessages(::testing::internal::GetCapturedStderr())) {
    if (m.find("does not serve refused: host=rebind.attacker.test ") != std::string::npos)
      ++refusals;
  }
  // The same name was refused on four paths, and one line is logged for them.
  EXPECT_EQ(refusals, 1u);
}

// Origin is held against the same list: a cookie write from a rebound page is refused even
// when its Host was let through (a listed name with an origin on another name).
TEST_F(GuardsApiHosts, CookieWritesNeedAnOriginOnTheList) {
  const std::string cookie = signInCookie();
  const std::string p = ":" + std::to_string(port);
  // A 404 means that the guard let the request through and the handler found no session called
  // "none". In the last case both names are on the list, but the origin has to match the request's
  // own Host as well.
  struct Case {
    std::string host, origin;
    int status;
  } cases[] = {
      {"127.0.0.1" + p, "http://127.0.0.1" + p, 404},
      {"cockpit.example.test" + p, "http://cockpit.example.test" + p, 404},
      {"127.0.0.1" + p, "http://rebind.attacker.test" + p, 403},
      {"cockpit.example.test" + p, "http://other.example.test" + p, 403},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(port, "POST", "/api/sessions/none/input", "{}",
                         {{"Host", c.host}, {"Origin", c.origin}, {"Cookie", cookie}});
    EXPECT_EQ(r.status, c.status) << c.host << " " << c.origin;
  }
}

TEST_F(GuardsApi, CookieOnlyWritesFromAnotherOriginAreRefused) {
  std::string cookie = signInCookie();
  std::string self = "http://127.0.0.1:" + std::to_string(port);
  // The target session does not exist, so a request that passes the guard gets 404 from the input
  // route and 200 from the delete route. The same address on another port is a different origin. A
  // cookie write without an Origin header passes, and with the bearer token a foreign origin does
  // not matter.
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
  } cases[] = {
      {"DELETE",
       "/api/sessions/none",
       {{"Cookie", cookie}, {"Origin", "http://evil.example"}},
       403},
      {"POST",
       "/api/sessions/none/input",
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}},
       403},
      {"POST", "/api/sessions/none/input", {{"Cookie", cookie}, {"Origin", self}}, 404},
      {"DELETE", "/api/sessions/none", {{"Cookie", cookie}, {"Origin", self}}, 200},
      {"DELETE", "/api/sessions/none", {{"Cookie", cookie}}, 200},
      {"DELETE",
       "/api/sessions/none",
       {{"Authorization", std::string("Bearer ") + kTestToken}, {"Origin", "http://evil.example"}},
       200},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(port, c.method, c.target, "{}", c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.headers.back().second;
    if (c.status == 403) EXPECT_EQ(r.body, "{\"detail\":\"Forbidden Origin\"}\n");
  }
  // Only writes are held to the origin: a read with the same foreign origin is answered.
  auto read = get("/api/sessions", {{"Cookie", cookie}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(read.status, 200);
}

TEST_F(GuardsApi, OversizedBodiesAreRefusedUnread) {
  // Only the headers are sent: the answer must not wait for the 2 MiB body.
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // Announces 2097152 bytes, which is 2 MiB, and ends after the blank line. A server that reads
  // the body before it decides would never answer.
  std::string head =
      std::string("POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") +
      kTestToken + "\r\nContent-Length: 2097152\r\n\r\n";
  boost::asio::write(stream, boost::asio::buffer(head));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> res;
  // The form without an error code throws, so a closed connection fails the test instead of
  // passing as an empty response.
  boost::beast::http::read(stream, buffer, res);
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(get("/healthz").status, 200);  // the daemon goes on
}

// Insecure development mode decides when no token is configured.
struct InsecureCase {
  const char* flag;
  int status;
};

// The flag has to be set before the server starts. configureEnvironment() can read the parameter
// because GoogleTest sets it before the fixture is set up.
class InsecureModeApi : public ServerFixture, public ::testing::WithParamInterface<InsecureCase> {
 protected:
  void configureEnvironment() override {
    setEnv("TIDE_LOOM_AUTH_TOKEN", nullptr);
    setEnv("ALLOW_INSECURE_DEV", GetParam().flag);
  }
};

TEST_P(InsecureModeApi, DecidesWithoutAToken) {
  // A made-up token and no token at all must get the same answer: the flag alone decides.
  EXPECT_EQ(get("/api/status", {{"Authorization", "Bearer anything"}}).status, GetParam().status);
  EXPECT_EQ(get("/api/status").status, GetParam().status);
  auto login = httpRequest(port, "POST", "/api/auth/login", "{\"token\":\"whatever\"}");
  EXPECT_EQ(login.status, GetParam().status == 200 ? 200 : 401);
}

// "TRUE" and "1" switch the mode on. " 1" does not, so the value is not trimmed, and "yes" is not
// a recognised word. Tests are named by index because GoogleTest allows only letters, digits and
// underscores in these names, which " 1" and a null flag cannot give.
INSTANTIATE_TEST_SUITE_P(Flags, InsecureModeApi,
                         ::testing::Values(InsecureCase{nullptr, 401}, InsecureCase{"TRUE", 200},
                                           InsecureCase{"1", 200}, InsecureCase{" 1", 401},
                                           InsecureCase{"yes", 401}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The relay routes' content-type and origin rules, around a stand-in handler.
TEST(RelayCsrfMiddleware, ChecksContentTypeAndOrigin) {
  struct Case {
    http::bhttp::verb method;
    const char* contentType;
    const char* origin;
    int status;
    // A non-empty text is compared with the whole body. Null and an empty string both leave the
    // body unchecked.
    const char* body;
  } cases[] = {
      {http::bhttp::verb::post, "Application/JSON; charset=utf-8", "http://localhost:3000", 200,
       ""},
      {http::bhttp::verb::post, "text/plain", "http://localhost", 415,
       "{\"detail\":\"Content-Type must be application/json\"}\n"},
      {http::bhttp::verb::post, "application/json", "http://127.0.0.1:9", 200, ""},
      {http::bhttp::verb::post, "application/json", "http://[::1]:9090", 403,
       "{\"detail\":\"Forbidden Origin: Only local cockpit origins (127.0.0.1 or localhost) are "
       "permitted\"}\n"},
      {http::bhttp::verb::post, "application/json", "http://LOCALHOST", 403, nullptr},
      {http::bhttp::verb::post, "application/json", "http://evil.example", 403, nullptr},
      {http::bhttp::verb::post, "application/json", "http://%zz", 403,
       "{\"detail\":\"Invalid Origin header\"}\n"},
      {http::bhttp::verb::post, "application/json", "", 403,
       "{\"detail\":\"Origin header is required for CSRF protection\"}\n"},
      {http::bhttp::verb::get, "", "", 200, ""},
      {http::bhttp::verb::delete_, "", "http://localhost", 200, ""},
  };
  for (const auto& c : cases) {
    bool reached = false;
    // The middleware is called directly on a hand-made context, without a listener. The inner
    // handler only notes that it was reached.
    auto h = http::Guards::relayCSRFMiddleware([&](http::Context& ctx) {
      reached = true;
      http::replyOk(ctx);
    });
    http::Context ctx;
    ctx.req.method(c.method);
    ctx.path = "/api/relay/pair";
    // An empty string in the table leaves the header out, so those cases test a missing header and
    // not an empty one.
    if (*c.contentType) ctx.req.set(http::bhttp::field::content_type, c.contentType);
    if (*c.origin) ctx.req.set(http::bhttp::field::origin, c.origin);
    h(ctx);
    EXPECT_EQ(ctx.res.result_int(), c.status) << c.origin << " " << c.contentType;
    // The status alone would not show whether the handler ran before the refusal was written, so
    // the flag is checked for every case.
    EXPECT_EQ(reached, c.status == 200);
    if (c.body) EXPECT_EQ(ctx.res.body(), *c.body ? c.body : ctx.res.body());
  }
}

}  // namespace
}  // namespace tl::test
