// The events socket against a live daemon: the three ways to authenticate, refusals and the
// lock-out, exact event messages on every client, and slow clients losing events alone.
#include <gtest/gtest.h>

#include <thread>

#include "api/api_support.h"

namespace tl::test {
namespace {

class EventsTest : public ApiFixture {};

const std::string kAuthOk = "{\"type\":\"auth_ok\"}\n";

std::string authMessage(const std::string& token) {
  return jsonText({{"type", "auth"}, {"token", token}});
}

std::string percentEncodeAll(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

std::string deletedEvent(const std::string& id) {
  return R"({"data":{"session_id":")" + id + R"("},"type":"session_deleted"})";
}

TEST_F(EventsTest, StateChangeReachesEveryClientExactly) {
  WsClient first, second;
  connectEvents(first);
  ASSERT_TRUE(second.connect(port, "/ws/events", "tide-loom-v1", {{"Cookie", cookieHeader()}}));
  waitForSubscribers(2);

  auto res = authed("POST", "/api/sessions",
                    jsonText({{"command", "sh"},
                              {"args",
                               {"-c",
                                "read -r x; printf 'Do you want to go on? '; "
                                "sleep 60"}}}));
  ASSERT_EQ(res.status, 200);
  std::string id = str(parseJson(res.body), "id");
  std::string created =
      R"({"data":)" + res.body.substr(0, res.body.size() - 1) + R"(,"type":"session_created"})";
  ASSERT_EQ(authed("POST", "/api/sessions/" + id + "/input", R"({"data":"\n"})").status, 200);

  const std::string stateChange =
      R"({"data":{"auth_url":"","detail":"Action confirmation required","session_id":")" + id +
      R"(","state":"waiting_approval"},"type":"state_change"})";
  for (WsClient* ws : {&first, &second}) {
    std::vector<std::string> got;
    while (got.size() < 2) {
      auto msg = ws->read(10s);
      ASSERT_TRUE(msg) << "after " << got.size() << " messages";
      EXPECT_TRUE(ws->lastWasText());
      got.push_back(*msg);
    }
    // The creation is answered before the program is given the line that makes it ask.
    EXPECT_EQ(got[0], created);
    EXPECT_EQ(got[1], stateChange);
  }
}

TEST_F(EventsTest, EndedProgramReportsDone) {
  WsClient ws;
  connectEvents(ws);
  auto id = startShell("read -r x; exit 0");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(authed("POST", "/api/sessions/" + id + "/input", R"({"data":"\n"})").status, 200);
  auto done = readUntil(
      ws, [](const std::string& m) { return m.find("state_change") != std::string::npos; });
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, R"({"data":{"auth_url":"","detail":"Process terminated","session_id":")" + id +
                       R"(","state":"done"},"type":"state_change"})");
}

TEST_F(EventsTest, AuthenticatesByCookieSubprotocolOrFirstMessage) {
  struct Case {
    std::string name;
    std::string protocols;
    Headers headers;
    bool firstMessage;  // whether the token must follow as the first message
    std::string selected;
  } cases[] = {
      {"cookie", "", {{"Cookie", cookieHeader()}}, false, ""},
      {"cookie with subprotocol",
       "tide-loom-v1",
       {{"Cookie", cookieHeader()}},
       false,
       "tide-loom-v1"},
      {"encoded token in subprotocol",
       "tide-loom-v1, auth-" + percentEncodeAll(kTestToken),
       {},
       false,
       "tide-loom-v1"},
      {"token after other subprotocols",
       "x-other,tide-loom-v1 ,  auth-bad , auth-" + std::string(kTestToken),
       {},
       false,
       "tide-loom-v1"},
      {"first message", "", {}, true, ""},
      {"first message with subprotocol", "tide-loom-v1", {}, true, "tide-loom-v1"},
      {"wrong cookie and subprotocol fall back to the first message",
       "tide-loom-v1, auth-nope",
       {{"Cookie", "tide_loom_session=nope"}},
       true,
       "tide-loom-v1"},
  };
  // Clients stay connected, so the subscriber count grows by one per case.
  std::vector<std::unique_ptr<WsClient>> clients;
  std::size_t subscribed = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient& ws = *clients.emplace_back(std::make_unique<WsClient>());
    ASSERT_TRUE(ws.connect(port, "/ws/events", c.protocols, c.headers));
    EXPECT_EQ(ws.selectedProtocol(), c.selected);
    if (c.firstMessage) {
      ASSERT_TRUE(ws.sendText(authMessage(kTestToken)));
      auto ok = ws.read();
      ASSERT_TRUE(ok);
      EXPECT_EQ(*ok, kAuthOk);
    }
    ASSERT_TRUE(waitForSubscribers(++subscribed));
    std::string id = "way" + std::to_string(++n);
    ASSERT_EQ(authed("DELETE", "/api/sessions/" + id).status, 200);
    auto msg = ws.read();
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, deletedEvent(id));
  }
}

TEST_F(EventsTest, WrongFirstMessageClosesWithPolicyViolation) {
  const std::string messages[] = {
      authMessage("wrong-token"),
      authMessage(""),
      jsonText({{"type", "hello"}, {"token", kTestToken}}),
      "not json at all",
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m);
    WsClient ws;
    ASSERT_TRUE(ws.connect(port, "/ws/events", "tide-loom-v1"));
    ASSERT_TRUE(ws.sendText(m));
    EXPECT_FALSE(ws.read());
    EXPECT_FALSE(ws.lastReadTimedOut());
    EXPECT_EQ(ws.closeCode(), 1008);
    EXPECT_EQ(ws.closeReason(), "Unauthorized");
  }
  EXPECT_EQ(server->events().subscriberCount(), 0u);
}

TEST_F(EventsTest, SilenceEndsAuthenticationAfterTheFirstMessageTimeout) {
  server->guards().setFirstMessageTimeout(400ms);
  WsClient ws;
  ASSERT_TRUE(ws.connect(port, "/ws/events"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ws.read(10s));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(ws.lastReadTimedOut());
  EXPECT_EQ(ws.closeCode(), 1008);
  EXPECT_EQ(ws.closeReason(), "Unauthorized");
  EXPECT_GE(waited, 350ms);
  EXPECT_LE(waited, 4s);
}

TEST_F(EventsTest, CookieCountsOnlyForSameOriginUpgrades) {
  const std::string self = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string origin;  // empty: no Origin header
    bool cookieAccepted;
  } cases[] = {
      {"", true},
      {"http://" + self, true},
      {"https://evil.example", false},
      {"http://localhost:" + std::to_string(port), false},
      {"http://127.0.0.1:" + std::to_string(port + 1 == 65536 ? 1 : port + 1), false},
  };
  std::vector<std::unique_ptr<WsClient>> clients;
  std::size_t subscribed = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("Origin: " + c.origin);
    Headers headers{{"Cookie", cookieHeader()}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    WsClient& ws = *clients.emplace_back(std::make_unique<WsClient>());
    ASSERT_TRUE(ws.connect(port, "/ws/events", "tide-loom-v1", headers));
    // The same message either authenticates (cookie refused) or is ignored (cookie accepted).
    ASSERT_TRUE(ws.sendText(authMessage(kTestToken)));
    if (!c.cookieAccepted) {
      auto ok = ws.read();
      ASSERT_TRUE(ok);
      EXPECT_EQ(*ok, kAuthOk);
    }
    ASSERT_TRUE(waitForSubscribers(++subscribed));
    std::string id = "origin" + std::to_string(++n);
    ASSERT_EQ(authed("DELETE", "/api/sessions/" + id).status, 200);
    auto msg = ws.read();
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, deletedEvent(id));
  }
  // A token in the subprotocol is not subject to the origin rule.
  WsClient foreign;
  ASSERT_TRUE(foreign.connect(port, "/ws/events", std::string("tide-loom-v1, auth-") + kTestToken,
                              {{"Origin", "https://evil.example"}}));
  EXPECT_TRUE(waitForSubscribers(subscribed + 1));
}

TEST_F(EventsTest, FiveFailuresLockTheAddressOut) {
  for (int i = 0; i < 5; ++i) {
    WsClient ws;
    ASSERT_TRUE(ws.connect(port, "/ws/events")) << "attempt " << i;
    ASSERT_TRUE(ws.sendText(authMessage("wrong")));
    EXPECT_FALSE(ws.read());
    EXPECT_EQ(ws.closeCode(), 1008);
  }
  // A wrong token from the locked-out address is refused before the upgrade, on both socket
  // endpoints.
  const Headers upgrade{{"Connection", "Upgrade"},
                        {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                        {"Sec-WebSocket-Protocol", "tide-loom-v1, auth-wrong"}};
  for (const char* target : {"/ws/events", "/ws/terminal/deadbeef"}) {
    SCOPED_TRACE(target);
    auto res = httpRequest(port, "GET", target, {}, upgrade);
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, "{\"detail\":\"Too many failed attempts. Please wait 60 seconds.\"}\n");
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.header("Retry-After"), "");
    EXPECT_EQ(res.header("Upgrade"), "");
  }
  // The right token, the cookie and a right first message still get in: the lock-out never
  // refuses the owner.
  WsClient byProtocol, byCookie, byMessage;
  EXPECT_TRUE(
      byProtocol.connect(port, "/ws/events", "tide-loom-v1, auth-" + std::string(kTestToken)));
  EXPECT_TRUE(byCookie.connect(port, "/ws/events", "tide-loom-v1", {{"Cookie", cookieHeader()}}));
  ASSERT_TRUE(byMessage.connect(port, "/ws/events"));
  ASSERT_TRUE(byMessage.sendText(authMessage(kTestToken)));
  EXPECT_EQ(byMessage.read(), std::optional<std::string>("{\"type\":\"auth_ok\"}\n"));
}

TEST_F(EventsTest, MessagesAfterAuthenticationAreIgnored) {
  WsClient ws;
  ASSERT_TRUE(ws.connect(port, "/ws/events"));
  ASSERT_TRUE(ws.sendText(authMessage(kTestToken)));
  auto ok = ws.read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, kAuthOk);
  waitForSubscribers(1);
  // Wrong tokens after authentication are no failures: the address is never locked out.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(ws.sendText(authMessage("wrong")));
    ASSERT_TRUE(ws.sendText("{\"type\":\"resize\",\"cols\":1,\"rows\":1}"));
    ASSERT_TRUE(ws.sendBinary(std::string("\x00\xff", 2)));
  }
  ASSERT_EQ(authed("DELETE", "/api/sessions/after").status, 200);
  auto msg = ws.read();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, deletedEvent("after"));  // no reply to any of the messages came first
  WsClient other;
  EXPECT_TRUE(other.connect(port, "/ws/events", "tide-loom-v1, auth-" + std::string(kTestToken)));
  EXPECT_TRUE(waitForSubscribers(2));
  EXPECT_EQ(authed("GET", "/api/sessions").status, 200);
}

// Tokens that need escaping inside a subprotocol name, each with its own daemon.
struct SubprotocolToken {
  const char* name;
  const char* token;
  const char* offered;  // what follows "auth-"
  bool accepted;
};

// Names the case in test listings (the default prints its bytes, addresses included).
void PrintTo(const SubprotocolToken& c, std::ostream* os) {
  *os << c.name;
}

class SubprotocolTokenTest : public ApiFixture,
                             public ::testing::WithParamInterface<SubprotocolToken> {
 protected:
  void configureEnvironment() override { setEnv("TIDE_LOOM_AUTH_TOKEN", GetParam().token); }
};

TEST_P(SubprotocolTokenTest, DecodesTheOfferedToken) {
  const auto& c = GetParam();
  WsClient ws;
  ASSERT_TRUE(ws.connect(port, "/ws/events", std::string("tide-loom-v1, auth-") + c.offered));
  EXPECT_EQ(ws.selectedProtocol(), "tide-loom-v1");
  // Answered with auth_ok only when the subprotocol did not already authenticate.
  ASSERT_TRUE(ws.sendText(authMessage(c.token)));
  if (!c.accepted) {
    auto ok = ws.read();
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, kAuthOk);
  }
  ASSERT_TRUE(waitForSubscribers(1));
  auto res = httpRequest(port, "DELETE", "/api/sessions/tok", {},
                         {{"Authorization", std::string("Bearer ") + c.token}});
  ASSERT_EQ(res.status, 200);
  auto msg = ws.read();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, deletedEvent("tok"));
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, SubprotocolTokenTest,
    ::testing::Values(SubprotocolToken{"PlusIsABlank", "t0k+en/with space%",
                                       "t0k%2Ben%2Fwith+space%25", true},
                      SubprotocolToken{"PercentEscapes", "t0k+en/with space%",
                                       "t0k%2Ben%2Fwith%20space%25", true},
                      SubprotocolToken{"UndecodableTakenAsIs", "p%zz", "p%zz", true},
                      SubprotocolToken{"EscapedPercent", "p%zz", "p%25zz", true},
                      SubprotocolToken{"LiteralPlusIsNotAPlus", "a+b", "a+b", false},
                      SubprotocolToken{"EscapedPlus", "a+b", "a%2Bb", true}),
    [](const ::testing::TestParamInfo<SubprotocolToken>& info) { return info.param.name; });

// One client stops reading while events keep coming: its queue fills and it misses events,
// while the reading client gets every one, in order, without waiting for the stalled one.
// A stalled client holds up nobody else, and is never skipped past events it would not know it
// missed: once its queue is full it is closed with a code of its own (the Cockpit reconnects and
// reloads its lists).
TEST_F(EventsTest, StalledClientIsClosedOthersGetEverything) {
  WsClient reader, stalled;
  stalled.setReceiveBuffer(4096);
  connectEvents(reader);
  connectEvents(stalled);

  const int kEvents = 400;
  const std::string pad(32 * 1024, 'x');  // large, so the stalled socket's buffers fill fast
  auto event = [&](int i) {
    return jsonText({{"session_id", "s" + std::to_string(i)}, {"pad", pad}});
  };
  auto expected = [&](int i) { return R"({"data":)" + event(i) + R"(,"type":"session_deleted"})"; };
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kEvents; ++i) {
    server->events().broadcastEvent("session_deleted", event(i));
    auto msg = reader.read(5s);
    ASSERT_TRUE(msg) << "reading client missed event " << i;
    ASSERT_EQ(*msg, expected(i));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

  // Now the stalled client drains what it was given: a prefix, in order, then the close.
  std::vector<int> got;
  while (auto msg = stalled.read(5s)) {
    auto v = parseJson(*msg);
    got.push_back(std::stoi(str(v.as_object().at("data"), "session_id").substr(1)));
  }
  EXPECT_EQ(stalled.closeCode(), kCloseEventsBehind) << "after " << got.size() << " events";
  ASSERT_FALSE(got.empty());
  EXPECT_GE(got.size(), EventHub::kQueueCapacity);
  EXPECT_LT(got.size(), static_cast<std::size_t>(kEvents));
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k], static_cast<int>(k)) << "the stalled client's events are a prefix";
    if (got[k] != static_cast<int>(k)) break;
  }
  // The reader is still served, and a reconnected client is served again.
  stalled.close();
  ASSERT_TRUE(waitForSubscribers(1));
  WsClient again;
  connectEvents(again);
  server->events().broadcastEvent("session_deleted", event(kEvents));
  for (WsClient* ws : {&reader, &again}) {
    auto msg = ws->read(5s);
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, expected(kEvents));
  }
}

}  // namespace
}  // namespace tl::test
