// Token checks, lock-out, login and cookies, forwarded addresses and origin rules, against the
// real listener.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "api/api_support.h"
#include "server/auth.h"
#include "server/reply.h"
#include "support/server_fixture.h"

namespace tl::test {
namespace {

constexpr const char* kUnauthorized =
    "{\"detail\":\"Unauthorized: Valid authentication token required\"}\n";

class GuardsApi : public ServerFixture {
 protected:
  // Moves the failure window's clock without waiting.
  void useFakeClock() {
    // The base is read once, so the guards' time stands still between calls to advance() and an
    // age in a test is exact to the second.
    auto base = std::chrono::steady_clock::now();
    // The clock keeps a pointer to this fixture and reads offset_ at every call, so it is good
    // only while the test object lives.
    server->guards().setClock([this, base] { return base + std::chrono::seconds(offset_.load()); });
  }
  void advance(int seconds) { offset_ += seconds; }
  // The scheme word is added here; callers pass the bare token, right or wrong.
  Headers withToken(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

 private:
  // Atomic because the test's thread moves it while the server's handlers read it through the
  // clock.
  std::atomic<int> offset_{0};
};

TEST_F(GuardsApi, HealthIsOpenAndStatusNeedsTheToken) {
  auto health = get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  EXPECT_EQ(
      health.body,
      "{\"service\":\"tide-loom-engine-daemon\",\"status\":\"healthy\",\"version\":\"1.3.0\"}\n");

  // HEAD gives the same status as GET, but HTTP allows it no body.
  auto head = httpRequest(port, "HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  auto refused = get("/api/status");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
  // The refusal's text is JSON but goes out as plain text, and nosniff on the next line tells a
  // browser not to second-guess that type.
  EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(refused.body, kUnauthorized);

  auto status = get("/api/status", bearer());
  EXPECT_EQ(status.status, 200);
  // Zero-filled and passed as one byte shorter, so the name ends in a zero byte even when
  // gethostname() has to cut it.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The whole body is compared, so the order of the keys and the closing newline are part of what
  // clients may rely on.
  EXPECT_EQ(status.body, std::string("{\"active_sessions\":0,\"host\":\"") + host +
                             "\",\"service\":\"TideLoom Engine Core\",\"status\":\"online\"}\n");
}

// The scheme word is case-sensitive: "bearer" is not taken as a token, so alone it gives 401, and
// beside a good cookie the cookie decides. Blanks around the token are dropped, so two before it
// and one after it still pass.
TEST_F(GuardsApi, TokenSourcesFollowTheBearerThenCookieOrder) {
  std::string cookie = std::string("tide_loom_session=") + kTestToken;
  struct Case {
    Headers headers;
    int status;
  } cases[] = {
      {{{"Cookie", cookie}}, 200},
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

// In fake seconds, the failures fall at 0, 1, 2, 3 and 4. At 5 and at 59 even the right token is
// refused; at 60 the failure of second 0 leaves the window and four remain, which is below the
// limit.
TEST_F(GuardsApi, FiveFailuresLockTheAddressOutForSixtySeconds) {
  useFakeClock();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(get("/api/status", withToken("wrong")).status, 401);
    advance(1);
  }
  auto locked = get("/api/status", bearer());
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.header("Retry-After"), "60");
  EXPECT_EQ(locked.body,
            "{\"detail\":\"Too many failed authentication attempts. Please wait 60 seconds.\"}\n");

  // The login route obeys the same window but words its own refusal and sends no Retry-After. This
  // attempt must not be counted as a sixth failure, or the window would still hold five at second
  // 60.
  auto login = httpRequest(port, "POST", "/api/auth/login", "{\"token\":\"x\"}");
  EXPECT_EQ(login.status, 429);
  EXPECT_EQ(login.header("Retry-After"), "");
  EXPECT_EQ(login.body,
            "{\"detail\":\"Too many failed login attempts. Please wait 60 seconds.\"}\n");

  advance(54);  // the first failure is now 59 s old
  EXPECT_EQ(get("/api/status", bearer()).status, 429);
  advance(1);
  EXPECT_EQ(get("/api/status", bearer()).status, 200);
  // A successful request does not clear the failures: one more locks again.
  EXPECT_EQ(get("/api/status", withToken("wrong")).status, 401);
  // The new failure at second 60 joins those of seconds 1 to 4, which makes five again.
  EXPECT_EQ(get("/api/status", bearer()).status, 429);
}

// A locked-out address that keeps knocking leaves one refusal line a minute, then the count of
// the rest: a flood cannot grow the log without bound.
TEST_F(GuardsApi, RefusalsOfALockedOutAddressAreCountedNotEachLogged) {
  // With real time the minute could run out while the requests below are still being sent, and the
  // counts would shift.
  useFakeClock();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/api/status", withToken("wrong")).status, 401);
  ::testing::internal::CaptureStderr();
  // At 44 bytes a line, logging each of the 500 refusals would take 22000 bytes, far over the 8000
  // allowed at the end.
  constexpr int kKnocks = 500;
  // ASSERT rather than EXPECT: the first wrong status ends the test instead of being reported up
  // to 500 times.
  for (int i = 0; i < kKnocks; ++i) ASSERT_EQ(get("/api/status", withToken("wrong")).status, 429);
  // Sixty seconds do two things: the five failures leave the window, so the next five wrong tokens
  // get 401 again, and the log's minute ends, so the refusal after them is written out with the
  // count of those held back.
  advance(60);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/api/status", withToken("wrong")).status, 401);
  EXPECT_EQ(get("/api/status", withToken("wrong")).status, 429);
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> refusals;
  // The capture also holds lines for the failed attempts, so only the refusals are picked out.
  for (const auto& m : logMessages(log)) {
    if (m.find("Rate limit exceeded") != std::string::npos) refusals.push_back(m);
  }
  // The size must be asserted before the two elements are read. On failure only the start of the
  // log is shown.
  ASSERT_EQ(refusals.size(), 2u) << log.substr(0, 2000);
  EXPECT_EQ(refusals[0], "[AUDIT] Rate limit exceeded for IP 127.0.0.1");
  // The first of the 500 knocks had a line of its own, so this one reports the other 499.
  EXPECT_EQ(refusals[1], "[AUDIT] Rate limit exceeded for IP 127.0.0.1 (and " +
                             std::to_string(kKnocks - 1) +
                             " more from 127.0.0.1 in the last minute)");
  EXPECT_LT(log.size(), 8000u);
}

// An unreadable body or a token that is not a string gives 400, a wrong or empty token 401, and
// the right one 200 with a cookie for 604800 seconds, which is seven days. A forwarded "https"
// adds Secure. The four refused rows stay below the five failures that would turn the good rows
// into 429.
TEST_F(GuardsApi, LoginSetsTheSessionCookie) {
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
       std::string("tide_loom_session=") + kTestToken +
           "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax"},
      {std::string("{\"token\":\"") + kTestToken + "\"}",
       {{"X-Forwarded-Proto", "https"}},
       200,
       "{\"message\":\"Authentication successful\",\"ok\":true}\n",
       std::string("tide_loom_session=") + kTestToken +
           "; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(port, "POST", "/api/auth/login", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    EXPECT_EQ(r.header("Set-Cookie"), c.cookie) << c.body;
  }
}

// The browser opener's one-time codes: only a token holder gets one; a code signs one page load
// in within a minute; the newest 32 are held.
TEST_F(GuardsApi, SignInCodesWorkOnceWithinAMinute) {
  useFakeClock();
  EXPECT_EQ(httpRequest(port, "POST", "/api/auth/code").status, 401);
  // Fetches a code with the real token and checks the reply's form: 64 lower-case hex digits and a
  // life of 60 seconds.
  auto issue = [&] {
    auto r = httpRequest(port, "POST", "/api/auth/code", "", withToken(kTestToken));
    EXPECT_EQ(r.status, 200);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(
        r.body, m, std::regex(R"re(\{"code":"([0-9a-f]{64})","expires_in":60\}\n)re")))
        << r.body;
    // A failed match leaves no groups, hence the size check. The match points into r.body, so the
    // code is copied out before the reply goes away.
    return m.size() > 1 ? m[1].str() : std::string();
  };
  const std::string cookie = std::string("tide_loom_session=") + kTestToken +
                             "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax";
  // The page answers 200 whether or not the code is good; only the session cookie tells the two
  // apart.
  auto signsIn = [&](const std::string& code) {
    auto r = get("/?code=" + code);
    EXPECT_EQ(r.status, 200);
    return r.header("Set-Cookie") == cookie;
  };

  std::string code = issue();
  // A code with one digit too many is refused and must not use up the real one, which the next
  // line redeems.
  EXPECT_FALSE(signsIn(code + "0"));
  EXPECT_TRUE(signsIn(code));
  EXPECT_FALSE(signsIn(code)) << "a code works once";

  code = issue();
  advance(59);
  EXPECT_TRUE(signsIn(code));
  code = issue();
  // At 59 seconds the code still worked; at exactly 60 it is gone, so the end of its life is
  // exclusive.
  advance(60);
  EXPECT_FALSE(signsIn(code)) << "a code lasts a minute";

  std::vector<std::string> codes;
  // The "<=" asks for one code more than the limit, 33 for a limit of 32, so the first of them has
  // to go.
  for (std::size_t i = 0; i <= http::SignInCodes::kMaxCodes; ++i) codes.push_back(issue());
  EXPECT_FALSE(signsIn(codes.front())) << "the oldest made room";
  EXPECT_TRUE(signsIn(codes.back()));
}

TEST_F(GuardsApi, SuccessfulLoginClearsEarlierFailures) {
  for (int i = 0; i < 4; ++i) get("/api/status", withToken("wrong"));
  auto ok = httpRequest(port, "POST", "/api/auth/login",
                        std::string("{\"token\":\"") + kTestToken + "\"}");
  ASSERT_EQ(ok.status, 200);
  // Had the login not emptied the window, the first of these would be the fifth failure and the
  // second would get 429.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get("/api/status", withToken("wrong")).status, 401);
  EXPECT_EQ(get("/api/status", bearer()).status, 200);
}

TEST_F(GuardsApi, ForwardedAddressesAreBelievedOnlyFromTrustedProxies) {
  Headers chain = bearer();
  chain.emplace_back("X-Forwarded-For", "203.0.113.9, 10.0.0.5");
  EXPECT_NE(get("/api/auth/me", chain).body.find("\"client_ip\":\"203.0.113.9\""),
            std::string::npos);
  // Without the header the client is the connection's own address.
  auto me = get("/api/auth/me", bearer());
  EXPECT_EQ(me.body, "{\"authenticated\":true,\"client_ip\":\"127.0.0.1\",\"user\":\"pilot\"}\n");
}

// An empty TRUSTED_PROXIES trusts loopback only: private addresses are no longer proxies.
class GuardsApiNoProxies : public GuardsApi {
  void configureEnvironment() override { setEnv("TRUSTED_PROXIES", ""); }
};

TEST_F(GuardsApiNoProxies, ForwardedChainStopsAtTheFirstUntrustedHop) {
  Headers chain = bearer();
  chain.emplace_back("X-Forwarded-For", "203.0.113.9, 10.0.0.5");
  EXPECT_NE(get("/api/auth/me", chain).body.find("\"client_ip\":\"10.0.0.5\""), std::string::npos);
}

TEST_F(GuardsApi, LockOutFollowsTheForwardedClient) {
  Headers wrong = {{"Authorization", "Bearer wrong"}, {"X-Forwarded-For", "198.51.100.1"}};
  for (int i = 0; i < 5; ++i) get("/api/status", wrong);
  Headers sameClient = bearer();
  sameClient.emplace_back("X-Forwarded-For", "198.51.100.1");
  Headers otherClient = bearer();
  otherClient.emplace_back("X-Forwarded-For", "198.51.100.2");
  EXPECT_EQ(get("/api/status", sameClient).status, 429);
  EXPECT_EQ(get("/api/status", otherClient).status, 200);
}

// A write signed in by cookie alone must carry the daemon's own origin, port included, or none at
// all; one with a bearer token may come from anywhere, since a browser does not add that header by
// itself. The 404 shows that the request got past the origin check to the lookup of the session,
// while deleting an unknown session answers 200.
TEST_F(GuardsApi, CookieOnlyWritesFromAnotherOriginAreRefused) {
  std::string cookie = std::string("tide_loom_session=") + kTestToken;
  std::string self = "http://127.0.0.1:" + std::to_string(port);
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
  // A read changes nothing, so the foreign origin does not matter here.
  auto read = get("/api/sessions", {{"Cookie", cookie}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(read.status, 200);
}

TEST_F(GuardsApi, OversizedBodiesAreRefusedUnread) {
  // Only the headers are sent: the answer must not wait for the 2 MiB body.
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  std::string head =
      std::string("POST /api/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") + kTestToken +
      "\r\nContent-Length: 2097152\r\n\r\n";
  boost::asio::write(stream, boost::asio::buffer(head));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::beast::http::read(stream, buffer, res);
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(get("/healthz").status, 200);  // the daemon goes on
}

// Insecure development mode decides when no token is configured.
struct InsecureCase {
  const char* flag;
  int status;
};

// Each flag value runs in a fresh fixture of its own.
class InsecureModeApi : public ServerFixture, public ::testing::WithParamInterface<InsecureCase> {
 protected:
  void configureEnvironment() override {
    setEnv("TIDE_LOOM_AUTH_TOKEN", nullptr);
    setEnv("ALLOW_INSECURE_DEV", GetParam().flag);
  }
};

// When the flag opens the mode, any token passes and any login succeeds; otherwise nothing does,
// as there is no token to compare with.
TEST_P(InsecureModeApi, DecidesWithoutAToken) {
  EXPECT_EQ(get("/api/status", {{"Authorization", "Bearer anything"}}).status, GetParam().status);
  auto login = httpRequest(port, "POST", "/api/auth/login", "{\"token\":\"whatever\"}");
  EXPECT_EQ(login.status, GetParam().status == 200 ? 200 : 401);
}

// Of these values only "TRUE" and "1" open the mode: " 1" is not trimmed and "yes" is not known.
// The cases are named by index because a null or a blank cannot be part of a test name.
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
    auto h = http::Guards::relayCSRFMiddleware([&](http::Context& ctx) {
      reached = true;
      http::replyOk(ctx);
    });
    http::Context ctx;
    ctx.req.method(c.method);
    ctx.path = "/api/relay/pair";
    // An empty text in a row means the header is left out, not sent empty; the row about a
    // required Origin depends on it.
    if (*c.contentType) ctx.req.set(http::bhttp::field::content_type, c.contentType);
    if (*c.origin) ctx.req.set(http::bhttp::field::origin, c.origin);
    h(ctx);
    EXPECT_EQ(ctx.res.result_int(), c.status) << c.origin << " " << c.contentType;
    // The handler must run exactly in the rows that expect 200; a refusal that still called it
    // would fail here.
    EXPECT_EQ(reached, c.status == 200);
    if (c.body) EXPECT_EQ(ctx.res.body(), *c.body ? c.body : ctx.res.body());
  }
}

}  // namespace
}  // namespace tl::test
