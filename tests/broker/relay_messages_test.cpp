// What passes between a phone and an agent, and the messages the broker writes itself.
#include "broker/relay_messages.h"

#include <gtest/gtest.h>

namespace tl::broker {
namespace {

// Checks the broker's message helpers as plain string functions, with no connection and no state
// shared between tests. Text from a phone becomes either the text for the agent or a PhoneRefusal,
// and frames from an agent are sorted into control messages and the rest. An agent's handshake
// yields its device id and token.
TEST(RelayMessages, PhoneMessagesAreCheckedAndRewrittenForTheAgent) {
  struct Case {
    std::string message;
    std::string forwarded;  // empty when refused
    std::string refusal;
  } cases[] = {
      {R"({"type":"request_session_list"})", R"({"type":"request_session_list"})", ""},
      {R"( {"type":"terminal_input","data":"ls\r"} )", R"({"type":"terminal_input","data":"ls\r"})",
       ""},
      {R"({"type":"resize","cols":80,"rows":24})", R"({"type":"resize","cols":80,"rows":24})", ""},
      {R"({"type":"approval_action","action":"approve"})",
       R"({"type":"approval_action","action":"approve"})", ""},
      {R"({"session_id":"ab","type":"select_session"})",
       R"({"session_id":"ab","type":"select_session"})", ""},
      {R"({"type":"agent_handshake","token":"x"})", "", "unknown message type"},
      {R"({"type":3})", "", "unknown message type"},
      {"echo raw\r", "", "not a JSON object"},
      {R"(["request_session_list"])", "", "not a JSON object"},
      {std::string(kMaxPhoneMessage + 1, ' '), "", "message too large"},
  };
  for (const auto& c : cases) {
    auto out = phoneMessageForAgent(c.message);
    // The oversized case is all blanks, so it is not JSON either; expecting "message too large"
    // pins the size check ahead of the parsing one.
    if (c.forwarded.empty()) {
      ASSERT_EQ(out.index(), 1u) << c.message;
      EXPECT_EQ(std::get<PhoneRefusal>(out).detail, c.refusal);
    } else {
      ASSERT_EQ(out.index(), 0u) << c.message;
      // Compared as exact text: blanks around the object go, while the keys keep the order they
      // were sent in.
      EXPECT_EQ(std::get<std::string>(out), c.forwarded);
    }
  }
}

TEST(RelayMessages, AgentFramesAreControlOnlyAsTheDaemonWritesThem) {
  struct Case {
    std::string frame;
    bool control;
  } cases[] = {
      {"{\"sessions\":null,\"type\":\"session_list_response\"}\n", true},
      {"{\"type\":\"pong\"}\n", true},
      {"{\"active_agents\":2,\"type\":\"heartbeat\"}\n", true},
      {"{\"type\":\"pong\"}", false},  // no newline: output a program printed
      {"{\"type\":\"shell\"}\n", false},
      {"$ ls\r\n", false},
      {"{not json}\n", false},
  };
  // A known type is not enough: pong counts with its final newline and not without it.
  for (const auto& c : cases) EXPECT_EQ(isAgentControlMessage(c.frame), c.control) << c.frame;
}

TEST(RelayMessages, HandshakesNeedADeviceAndAToken) {
  // The delimiter j is needed because the device name ends in )", which would close a plain raw
  // string.
  auto h = readAgentHandshake(
      R"j({"device_id":"dev-1","device_name":"pc (darwin)","platform":"darwin","token":"t","type":"agent_handshake"})j");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->deviceId, "dev-1");
  EXPECT_EQ(h->token, "t");
  EXPECT_FALSE(readAgentHandshake(R"({"device_id":"dev-1","type":"agent_handshake"})"));
  EXPECT_FALSE(readAgentHandshake(R"({"device_id":"dev-1","token":"t","type":"ping"})"));
  EXPECT_EQ(handshakeOkMessage("dev-1"),
            "{\"device_id\":\"dev-1\",\"status\":\"ok\",\"type\":\"handshake_ok\"}\n");
  // Unlike the handshake reply above, this message has no final newline, and its Korean text stays
  // unescaped.
  EXPECT_EQ(phoneErrorMessage("PC가 오프라인입니다."),
            R"({"detail":"PC가 오프라인입니다.","type":"error"})");
}

}  // namespace
}  // namespace tl::broker
