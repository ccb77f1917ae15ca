// What a WebSocket client may make the daemon hold: a few KiB until it has authenticated, the
// full message size afterwards.
#include <gtest/gtest.h>

#include "api/api_support.h"

namespace tl::test {
namespace {

class WsLimits : public ApiFixture {
 protected:
  std::string authMessage(std::size_t padding = 0) const {
    return jsonText({{"type", "auth"}, {"token", kTestToken}, {"pad", std::string(padding, 'x')}});
  }
};

// Before the fix the daemon read, and authenticated, this whole message.
TEST_F(WsLimits, UnauthenticatedSocketMaySendOnlyAnAuthenticationMessage) {
  auto id = startShell("cat >/dev/null");
  ASSERT_FALSE(id.empty());
  for (const std::string& target : {std::string("/ws/events"), "/ws/terminal/" + id}) {
    SCOPED_TRACE(target);
    WsClient ws;
    ASSERT_TRUE(ws.connect(port, target, "tide-loom-v1"));
    ASSERT_TRUE(ws.sendText(authMessage(64 * 1024)));
    EXPECT_FALSE(ws.read());
    EXPECT_FALSE(ws.lastReadTimedOut());
    EXPECT_EQ(ws.closeCode(), 1009);  // message too big
    EXPECT_EQ(server->events().subscriberCount(), 0u);
    server->guards().recordLoginSuccess("127.0.0.1");  // each refusal counted as a failure
  }
  // An authentication message of ordinary size, padding included, still works.
  WsClient ws;
  ASSERT_TRUE(ws.connect(port, "/ws/events", "tide-loom-v1"));
  ASSERT_TRUE(ws.sendText(authMessage(3000)));
  auto ok = ws.read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{\"type\":\"auth_ok\"}\n");
}

TEST_F(WsLimits, AuthenticatedSocketTakesLargeMessages) {
  const std::string megabyte(1 << 20, 'm');
  struct Case {
    std::string name, protocols;
    bool firstMessage;
  } cases[] = {
      {"subprotocol", std::string("tide-loom-v1, auth-") + kTestToken, false},
      {"first message", "tide-loom-v1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = projects / ("typed-" + std::to_string(&c - cases));
    auto id = startRecorder(file);
    ASSERT_FALSE(id.empty());
    WsClient ws;
    ASSERT_TRUE(ws.connect(port, "/ws/terminal/" + id, c.protocols));
    if (c.firstMessage) {
      ASSERT_TRUE(ws.sendText(authMessage()));
      auto ok = ws.read();
      ASSERT_TRUE(ok);
    }
    ASSERT_TRUE(ws.sendBinary(megabyte + "END"));
    auto typed = waitForRecorded(file, "END");
    EXPECT_EQ(typed.size(), megabyte.size() + 3);
  }
}

}  // namespace
}  // namespace tl::test
