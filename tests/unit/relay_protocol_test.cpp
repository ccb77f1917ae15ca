// The relay protocol's pure parts: URL mapping, back-off, messages, interpretation of the
// broker's messages, the claim answer and the relay keys of config.env.
#include "relay/relay_protocol.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/version.h"
#include "relay/pair_claim.h"
#include "relay/relay_config.h"
#include "relay/retry_policy.h"

namespace tl::relay {
namespace {

using namespace std::chrono_literals;
using Kind = BrokerCommand::Kind;

TEST(RelayWebSocketURL, MapsSchemesAndDropsTrailingSlashes) {
  struct Case {
    std::string broker, want;
  } cases[] = {
      {"https://relay.example", "wss://relay.example/ws/relay/agent"},
      {"https://relay.example:8443/base///", "wss://relay.example:8443/base/ws/relay/agent"},
      {"http://localhost:8080/", "ws://localhost:8080/ws/relay/agent"},
      {"ws://host", "ws://host/ws/relay/agent"},
      {"wss://host/", "wss://host/ws/relay/agent"},
      {"relay.example", "wss://relay.example/ws/relay/agent"},
      {"HTTPS://relay.example", "wss://HTTPS://relay.example/ws/relay/agent"},
      {"", "wss:/ws/relay/agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayWebSocketURL(c.broker), c.want) << c.broker;
}

// The thirty-second test looks at the delay before doubling, not at the result. So 16 s still
// doubles and overshoots to 32 s, where it stays, while 15 s lands on exactly 30 s and stops
// there.
TEST(RelayBackoff, DoublesBelowThirtySecondsOnly) {
  std::vector<long> got;
  std::chrono::seconds d(2);
  for (int i = 0; i < 7; ++i) {
    // The delay is recorded before it grows, so the list starts with the initial 2 and the seventh
    // growth is computed but not compared.
    got.push_back(d.count());
    d = growBackoff(d);
  }
  EXPECT_EQ(got, (std::vector<long>{2, 4, 8, 16, 32, 32, 32}));
  EXPECT_EQ(growBackoff(15s), 30s);
  EXPECT_EQ(growBackoff(30s), 30s);
  EXPECT_EQ(durationText(32s), "32s");
}

// The wait and the next delay are worked out separately. A rate limit raises the wait to at least
// 15 s (2 s waits 15 s, 16 s keeps 16 s), yet the next delay doubles from the delay passed in, so
// 2 s still leads to 4 s. An attempt that reached Served starts over whatever the delay was: 16 s
// gives a wait of 2 s and then 4 s.
TEST(RelayRetry, DecidesFromHowTheAttemptEnded) {
  using Stage = AttemptEnd::Stage;
  // Decisions are compared whole, so switching off must also leave both durations at zero, even
  // when the delay passed in was 8 s.
  const auto off = RetryDecision{true, 0s, 0s};
  struct Case {
    const char* name;
    // After the stage come the HTTP status of a refused upgrade and then the WebSocket close code.
    // A row with a close code therefore writes 0 for the status to reach the third place.
    AttemptEnd end;
    std::chrono::seconds delay;
    RetryDecision want;
  } cases[] = {
      {"network failure", {Stage::Dial}, 2s, {false, 2s, 4s}},
      {"network failure, long back-off", {Stage::Dial}, 32s, {false, 32s, 32s}},
      {"credentials refused", {Stage::Dial, 401}, 2s, off},
      {"device forbidden", {Stage::Dial, 403}, 8s, off},
      {"upgrade rate-limited", {Stage::Dial, 429}, 2s, {false, 15s, 4s}},
      {"upgrade rate-limited, longer back-off", {Stage::Dial, 429}, 16s, {false, 16s, 32s}},
      {"other refusal", {Stage::Dial, 502}, 4s, {false, 4s, 8s}},
      {"handshake failed", {Stage::Handshake}, 4s, {false, 4s, 8s}},
      {"device revoked at handshake", {Stage::Handshake, 0, 4003}, 4s, off},
      {"replaced at handshake", {Stage::Handshake, 0, 4009}, 2s, {false, 5s, 4s}},
      {"rate-limited at handshake", {Stage::Handshake, 0, 4029}, 2s, {false, 15s, 4s}},
      {"connection ended", {Stage::Served}, 16s, {false, 2s, 4s}},
      {"connection replaced", {Stage::Served, 0, 4009}, 2s, {false, 2s, 4s}},
      {"device revoked while connected", {Stage::Served, 0, 4003}, 2s, off},
  };
  for (const auto& c : cases) {
    auto got = decideRetry(c.end, c.delay);
    EXPECT_EQ(got, c.want) << c.name << ": off " << got.switchOff << ", wait " << got.wait.count()
                           << ", next " << got.nextDelay.count();
  }
}

TEST(RelayMessages, AreSortedJsonLines) {
  EXPECT_EQ(
      handshakeMessage("dev<1>", "mac (darwin)", "t\"k"),
      "{\"device_id\":\"dev\\u003c1\\u003e\",\"device_name\":\"mac (darwin)\",\"platform\":\"" +
          std::string(tl::kOperatingSystem) +
          "\",\"token\":\"t\\\"k\",\"type\":\"agent_handshake\"}\n");
  EXPECT_EQ(pongMessage(), "{\"type\":\"pong\"}\n");
  EXPECT_EQ(heartbeatMessage(3), "{\"active_agents\":3,\"type\":\"heartbeat\"}\n");
  // An empty list is written as null, not as [], so a reader of this message has to accept both a
  // null and an array.
  EXPECT_EQ(sessionListMessage({}), "{\"sessions\":null,\"type\":\"session_list_response\"}\n");
  SessionInfo info;
  info.id = "abcd1234";
  std::string list = sessionListMessage({info});
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test. Only the two ends of the message are pinned, so the session record between them
  // can gain fields without breaking it.
  EXPECT_EQ(list.rfind("{\"sessions\":[{\"id\":\"abcd1234\",", 0), 0u) << list;
  EXPECT_TRUE(list.ends_with("],\"type\":\"session_list_response\"}\n")) << list;
}

TEST(RelaySessionList, CarriesPendingApprovalsCutAndWithinBudget) {
  SessionInfo waiting, running;
  waiting.id = "w1";
  running.id = "r1";
  ApprovalRecord line{"", "Continue? [y/N]", "Continue? [y/N] ", "screen", 1700000000.5};
  // Korean text (three bytes a character) longer than the limits, so the cut lands inside one.
  std::string korean;
  while (korean.size() < 3 * kRelayApprovalDetailLimit) korean += "계속";
  ApprovalRecord edit{"Edit", "Edit: " + korean, "+" + korean, "hook", 1.0};
  std::string list = sessionListMessage({waiting, running}, {{"w1", line}, {"r1", edit}});
  ASSERT_TRUE(list.ends_with("}\n"));
  auto msg = boost::json::parse(list).as_object();
  EXPECT_EQ(msg.at("type").as_string(), "session_list_response");
  EXPECT_EQ(msg.at("sessions").as_array().size(), 2u);
  const auto& approvals = msg.at("approvals").as_object();
  const auto& w1 = approvals.at("w1").as_object();
  EXPECT_EQ(w1.at("tool").as_string(), "");
  EXPECT_EQ(w1.at("summary").as_string(), line.summary);
  EXPECT_EQ(w1.at("detail").as_string(), line.detail);
  EXPECT_EQ(w1.at("source").as_string(), "screen");
  // The number is converted rather than read as a stored double. Exact equality is sound here
  // because a half is represented exactly in binary.
  EXPECT_EQ(w1.at("since").to_number<double>(), line.since);
  const auto& r1 = approvals.at("r1").as_object();
  std::string summary(r1.at("summary").as_string()), detail(r1.at("detail").as_string());
  EXPECT_LE(summary.size(), kRelayApprovalSummaryLimit);
  // Backing up to the start of a three-byte character gives away at most two bytes, so a correct
  // cut ends between limit - 2 and limit. A shorter result would mean that a whole character was
  // dropped needlessly.
  EXPECT_GT(summary.size(), kRelayApprovalSummaryLimit - 3);
  EXPECT_TRUE(edit.summary.starts_with(summary));  // a whole-character prefix: no U+FFFD
  EXPECT_LE(detail.size(), kRelayApprovalDetailLimit);
  EXPECT_GT(detail.size(), kRelayApprovalDetailLimit - 3);
  EXPECT_TRUE(edit.detail.starts_with(detail));

  // Many sessions asking big things: the list stops carrying approvals at the budget.
  std::vector<PendingApprovalOf> many;
  for (int i = 0; i < 200; ++i) many.push_back({"s" + std::to_string(i), edit});
  auto big = boost::json::parse(sessionListMessage({waiting}, many)).as_object();
  const std::size_t carried = big.at("approvals").as_object().size();
  // An entry is charged for its tool, summary and detail after cutting; the session id and the
  // JSON around them are not counted. The summary and detail cut above can stand in for each entry
  // because the 200 sessions share one record.
  const std::size_t each = edit.tool.size() + summary.size() + detail.size();
  EXPECT_EQ(carried, kRelayApprovalBudget / each);
  // Guards the check above: if the budget had room for 200 entries, the equality could hold
  // without anything having been left out.
  EXPECT_LT(carried, many.size());

  // Without approvals the list keeps its old shape.
  EXPECT_EQ(sessionListMessage({}, {}), "{\"sessions\":null,\"type\":\"session_list_response\"}\n");
}

// Limits count bytes, and a cut inside a character moves back to its start. Each Hangul syllable
// here takes three bytes, so a limit of 5 keeps one and a limit of 2 keeps nothing. The emoji
// takes bytes 1 to 4 after the "a", so 4 drops it and 5 keeps it.
TEST(RelayCutAtCharacter, NeverSplitsASequence) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"}, {"abcdef", 3, "abc"}, {"가나", 6, "가나"}, {"가나", 5, "가"},
      {"가나", 4, "가"}, {"가나", 3, "가"},    {"가나", 2, ""},     {"a😀b", 4, "a"},
      {"a😀b", 5, "a😀"},  {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutAtCharacter(c.text, c.limit), c.want) << c.text << " / " << c.limit;
  }
}

// Failure has no signal of its own: an answer that can't be decoded comes back with an empty type.
// One field of the wrong kind is enough, as the numeric status shows by blanking a type that was
// valid. Key names match in any case here, unlike in the control messages below.
TEST(RelayHandshakeAnswer, DecodesWhatItCan) {
  auto a = decodeHandshakeAnswer(R"({"type":"handshake_ok","status":"ok","device_id":"d1"})");
  EXPECT_EQ(a.type, "handshake_ok");
  EXPECT_EQ(a.status, "ok");
  EXPECT_EQ(a.deviceID, "d1");
  EXPECT_EQ(decodeHandshakeAnswer(R"({"TYPE":"handshake_ok"})").type, "handshake_ok");
  EXPECT_EQ(decodeHandshakeAnswer(R"({"type":"handshake_ok","status":1})").type, "");
  EXPECT_EQ(decodeHandshakeAnswer("garbage").type, "");
  EXPECT_EQ(decodeHandshakeAnswer("[]").type, "");
}

struct CommandCase {
  std::string message;
  Kind kind;
  // Compared for Resize rows only. Select and Input rows write 0, 0 just to reach the text that
  // follows.
  int cols = 0, rows = 0;
  std::string text;  // session id or input data
};

// Sizes that are absent, not numbers or not above zero fall back to 80 by 24; the rest lose their
// fraction and are held to 10-500 columns and 5-200 rows. The sign is judged before the fraction
// goes: 0.5 columns counts as given and is raised to 10, while 0 becomes 80. A size like 1e300
// must be limited before it is converted to int, since that conversion would be undefined.
TEST(RelayControlMessages, InterpretedAsTheBrokerMeansThem) {
  // Raw and Ignore differ in what was recognised. A known type with unusable fields is ignored,
  // whereas text that isn't exactly one JSON object, from its first byte to its last, or whose
  // type is unknown, comes back as Raw. A single leading space or trailing line feed is enough for
  // that.
  const CommandCase cases[] = {
      {"", Kind::Ignore},
      {R"({"type":"ping"})", Kind::Ping},
      {R"({"type":"resize","cols":120,"rows":40})", Kind::Resize, 120, 40},
      {R"({"type":"terminal_resize","cols":120.9,"rows":40.2})", Kind::Resize, 120, 40},
      {R"({"type":"resize","cols":0,"rows":2})", Kind::Resize, 80, 5},
      {R"({"type":"resize"})", Kind::Resize, 80, 24},
      {R"({"type":"resize","cols":1000,"rows":300})", Kind::Resize, 500, 200},
      {R"({"type":"resize","cols":1e300,"rows":-5})", Kind::Resize, 500, 24},
      {R"({"type":"resize","cols":"100","rows":null})", Kind::Resize, 80, 24},
      {R"({"type":"resize","cols":0.5,"rows":3})", Kind::Resize, 10, 5},
      {R"({"type":"select_session","session_id":"abc"})", Kind::Select, 0, 0, "abc"},
      {R"({"type":"select_session","session_id":7})", Kind::Ignore},
      {R"({"type":"terminal_input","data":"ls\n"})", Kind::Input, 0, 0, "ls\n"},
      {R"({"type":"terminal_input"})", Kind::Ignore},
      {R"({"type":"approval_action","action":"approve"})", Kind::Approve},
      {R"({"type":"approval_action","action":"reject"})", Kind::Reject},
      {R"({"type":"approval_action","action":"maybe"})", Kind::Ignore},
      {R"({"type":"request_session_list"})", Kind::SessionList},
      {R"({"type":"unknown"})", Kind::Raw},
      {R"({"type":5})", Kind::Raw},
      {R"({"TYPE":"ping"})", Kind::Raw},
      {R"({"type":"ping"})"
       "\n",
       Kind::Raw},
      {R"( {"type":"ping"})", Kind::Raw},
      {R"({"type":"ping"}{"type":"ping"})", Kind::Raw},
      {"{not json}", Kind::Raw},
      {"ls -la\n", Kind::Raw},
      {"[1,2]", Kind::Raw},
  };
  for (const auto& c : cases) {
    auto cmd = interpretBrokerMessage(c.message);
    EXPECT_EQ(cmd.kind, c.kind) << c.message;
    if (c.kind == Kind::Resize) {
      EXPECT_EQ(cmd.cols, c.cols) << c.message;
      EXPECT_EQ(cmd.rows, c.rows) << c.message;
    }
    if (c.kind == Kind::Select) EXPECT_EQ(cmd.sessionID, c.text);
    if (c.kind == Kind::Input) EXPECT_EQ(cmd.data, c.text);
  }
}

// The limit applies to the decoded data, not to the message: this message as a whole is longer
// than the limit and is still interpreted, losing only the last ten bytes of its input.
TEST(RelayControlMessages, InputIsCutToTheControlLimit) {
  std::string data(kControlMessageLimit + 10, 'x');
  auto cmd = interpretBrokerMessage("{\"type\":\"terminal_input\",\"data\":\"" + data + "\"}");
  ASSERT_EQ(cmd.kind, Kind::Input);
  EXPECT_EQ(cmd.data.size(), kControlMessageLimit);
}

// Both values must be present as non-empty strings. A status of the wrong kind also rejects a
// reply whose device id and token are good.
TEST(ClaimReply, OnlyADeviceIdAndTokenCountAsSuccess) {
  auto ok = decodeClaimReply(R"({"status":"paired","device_id":"d","token":"t"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->deviceID, "d");
  EXPECT_EQ(ok->token, "t");
  for (std::string bad : {"", "null", "[]", R"({"device_id":"d"})", R"({"token":"t"})",
                          R"({"device_id":"","token":"t"})", R"({"device_id":1,"token":"t"})",
                          R"({"device_id":"d","token":"t","status":5})", "<html>"}) {
    EXPECT_FALSE(decodeClaimReply(bad)) << bad;
  }
}

TEST(ClaimRequest, BodyAndPin) {
  EXPECT_EQ(claimRequestBody("Mac <1>", "123456"),
            R"({"device_name":"Mac \u003c1\u003e","pin":"123456","platform":")" +
                std::string(tl::kOperatingSystem) + "\"}");
  // Hyphens go wherever they stand, but white space only at the two ends: the inner space of the
  // next PIN survives.
  EXPECT_EQ(normalisePin(" 12-34-56 "), "123456");
  EXPECT_EQ(normalisePin("\t123 456\n"), "123 456");
}

TEST(RelayConfigEntries, SetsOrRemovesTheFourKeysTogether) {
  using Map = std::map<std::string, std::string>;
  // The old RELAY_TOKEN is there to be replaced in the first case and removed in the second; the
  // two unrelated keys must come through both unchanged.
  Map current = {{"OTHER", "x"}, {"RELAY_TOKEN", "old"}, {"TIDE_LOOM_PORT", "1"}};
  EXPECT_EQ(relayConfigEntries(current, "srv", {"https://b", "d", "t", false}),
            (Map{{"OTHER", "x"},
                 {"TIDE_LOOM_PORT", "1"},
                 {"TIDE_LOOM_AUTH_TOKEN", "srv"},
                 {"RELAY_BROKER_URL", "https://b"},
                 {"RELAY_DEVICE_ID", "d"},
                 {"RELAY_TOKEN", "t"},
                 {"RELAY_ENABLED", "false"}}));
  // An empty token makes the pairing incomplete, so none of the relay keys is written, not even
  // the URL and device id that were given. With no server token either, no TIDE_LOOM_AUTH_TOKEN
  // line appears.
  EXPECT_EQ(relayConfigEntries(current, "", {"https://b", "d", "", true}),
            (Map{{"OTHER", "x"}, {"TIDE_LOOM_PORT", "1"}}));
  // A token in the file wins over the server's; an empty line is kept without one.
  EXPECT_EQ(
      relayConfigEntries({{"TIDE_LOOM_AUTH_TOKEN", "file"}}, "srv", {})["TIDE_LOOM_AUTH_TOKEN"],
      "file");
  EXPECT_EQ(relayConfigEntries({{"TIDE_LOOM_AUTH_TOKEN", ""}}, "", {}),
            (Map{{"TIDE_LOOM_AUTH_TOKEN", ""}}));
}

}  // namespace
}  // namespace tl::relay
