// The relay settings and pairing API against a stand-in broker: status replies, every pairing
// outcome, switching on, off and forgetting, and what each leaves in config.env.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

#include "api/relay_support.h"
#include "core/config.h"
#include "core/host_name.h"
#include "core/json_writer.h"
#include "core/version.h"
#include "relay/pair_claim.h"
#include "relay/relay_config.h"

namespace tl::test {
namespace {

using Entries = std::map<std::string, std::string>;
// How this machine names its system to the broker.
const std::string os(kOperatingSystem);

class RelayApi : public RelayFixture {};

const std::string kGuideDescription =
    "기본적으로 TideLoom는 내 PC에서 100% 로컬 독립 모드로 동작합니다. 스마트폰이나 태블릿 등 "
    "외부에서 이 PC를 원격 제어하려면 아래 3단계를 수행하세요.";

TEST_F(RelayApi, StatusWhenUnpairedListsEveryKeyInOrder) {
  auto res = relayCall("GET", "/api/relay/status");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  auto v = parseJson(res.body);
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"active_sessions", "broker_url", "connected",
                                                 "device_id", "device_name", "enabled", "guide",
                                                 "mode", "paired", "revoked", "revoked_note"}));
  const auto& o = v.as_object();
  EXPECT_EQ(o.at("active_sessions").as_int64(), 0);
  EXPECT_EQ(o.at("broker_url").as_string(), broker->url());
  EXPECT_FALSE(o.at("connected").as_bool());
  EXPECT_EQ(o.at("device_id").as_string(), "");
  EXPECT_EQ(o.at("device_name").as_string(), hostName());
  EXPECT_FALSE(o.at("enabled").as_bool());
  EXPECT_EQ(o.at("mode").as_string(), "local_direct");
  EXPECT_FALSE(o.at("paired").as_bool());
  const auto& guide = o.at("guide");
  EXPECT_EQ(keysOf(guide), (std::vector<std::string>{"description", "step1", "step2", "step3"}));
  EXPECT_EQ(str(guide, "description"), kGuideDescription);
  EXPECT_EQ(str(guide, "step1"),
            "스마트폰 브라우저에서 " + broker->url() + " 에 접속하여 로그인합니다.");
  EXPECT_EQ(str(guide, "step2"),
            "웹 화면 상단의 [기기 추가] 버튼을 눌러 발급된 6자리 PIN(예: 123-456)을 확인합니다.");
  EXPECT_EQ(str(guide, "step3"),
            "아래 입력창에 6자리 PIN을 입력하고 [원격 연결]을 누르면 마우스 클릭만으로 즉시 "
            "페어링됩니다. (터미널 사용자: 'tide-loom pair <PIN>')");
}

TEST_F(RelayApi, EveryRouteNeedsTheTokenAndALocalOrigin) {
  // The token is valid in each of these requests, so the 403 can come only from the foreign
  // origin. Here the status GET is refused as well.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/relay/status"},
                                                        {"POST", "/api/relay/pair"},
                                                        {"POST", "/api/relay/connect"},
                                                        {"POST", "/api/relay/on"},
                                                        {"POST", "/api/relay/disconnect"},
                                                        {"POST", "/api/relay/off"},
                                                        {"POST", "/api/relay/unpair"}}) {
    Headers foreign = bearer();
    foreign.emplace_back("Content-Type", "application/json");
    foreign.emplace_back("Origin", "https://evil.example");
    EXPECT_EQ(httpRequest(port, method, path, "{}", foreign).status, 403) << path;
  }
  // A few refusals without the token (more would trip the lock-out window).
  Headers noToken = {{"Content-Type", "application/json"}};
  EXPECT_EQ(httpRequest(port, "GET", "/api/relay/status", "", noToken).status, 401);
  EXPECT_EQ(httpRequest(port, "POST", "/api/relay/pair", "{}", noToken).status, 401);
  // Neither kind of refusal may get as far as the broker.
  EXPECT_TRUE(broker->claims().empty());
}

struct PinCase {
  std::string pin;
  int status;
  std::string sent;  // the PIN the broker receives; empty: no claim
};

TEST_F(RelayApi, PinsAreCheckedByLengthOnlyAfterDashesAndBlanks) {
  const PinCase cases[] = {
      {" 123-456 ", 200, "123456"},
      {"1-2-3-4-5-6", 200, "123456"},
      {"abcdef", 200, "abcdef"},
      {"123 456", 400, ""},
      {"12345", 400, ""},
      {"1234567", 400, ""},
      {"", 400, ""},
      {"------", 400, ""},
  };
  for (const auto& c : cases) {
    std::size_t before = broker->claims().size();
    json::Writer w;
    w.beginObject().field("pin", c.pin).endObject();
    auto res = relayCall("POST", "/api/relay/pair", w.str());
    ASSERT_EQ(res.status, c.status) << "pin '" << c.pin << "': " << res.body;
    auto claims = broker->claims();
    if (c.sent.empty()) {
      EXPECT_EQ(res.body, "{\"detail\":\"PIN 번호는 6자리 숫자여야 합니다.\"}\n");
      EXPECT_EQ(claims.size(), before) << c.pin;
      continue;
    }
    ASSERT_EQ(claims.size(), before + 1) << c.pin;
    EXPECT_EQ(claims.back().contentType, "application/json");
    EXPECT_EQ(claims.back().body, "{\"device_name\":\"" + hostName() + " (" + os +
                                      ")\",\"pin\":\"" + c.sent + "\",\"platform\":\"" + os +
                                      "\"}");
  }
}

TEST_F(RelayApi, BrokerUrlsMustBeTheDefaultBrokerOverHttps) {
  // The refusal names the one address that is accepted.
  const std::string refused =
      "{\"detail\":\"허용되지 않은 중계 브로커 주소입니다. (" + broker->url() + " 만 허용)\"}\n";
  std::string hostPort = "127.0.0.1:" + std::to_string(broker->port());
  struct Case {
    std::string url;
    int status;
  } cases[] = {
      {"  " + broker->url() + "///  ", 200},
      {"", 200},
      {"http://" + hostPort, 400},
      {"https://localhost:" + std::to_string(broker->port()), 400},
      {"https://evil.example", 400},
      {"ftp://" + hostPort, 400},
      {"not a url", 400},
      {"http://localhost:8080", 400},
  };
  for (const auto& c : cases) {
    json::Writer w;
    w.beginObject().field("pin", "123456").field("broker_url", c.url).endObject();
    auto res = relayCall("POST", "/api/relay/pair", w.str());
    EXPECT_EQ(res.status, c.status) << c.url << ": " << res.body;
    if (c.status == 400) EXPECT_EQ(res.body, refused) << c.url;
  }
  // Only the two accepted rows made a claim.
  EXPECT_EQ(broker->claims().size(), 2u);
}

TEST_F(RelayApi, MalformedBodiesAreRefused) {
  // A PIN sent as a number is malformed just like broken JSON, and so are an array or a bare
  // string in place of the object.
  for (std::string body : {"", "{", "[1]", "{\"pin\":123456}", "\"123456\""}) {
    auto res = relayCall("POST", "/api/relay/pair", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, "{\"detail\":\"Invalid JSON body\"}\n") << body;
  }
  EXPECT_TRUE(broker->claims().empty());
}

TEST_F(RelayApi, SuccessfulPairingRewritesTheFileAndConnects) {
  writeConfig("# my notes\n\nCUSTOM_KEY =  kept value \nTIDE_LOOM_PORT=9191\nnot a pair\n");
  broker->setClaimAnswer(200, R"({"status":"ok","device_id":"dev-42","token":"relay-secret"})");
  ::testing::internal::CaptureStderr();
  auto res = relayCall("POST", "/api/relay/pair", R"({"pin":"123456","device_name":"  My Mac  "})");
  auto link = broker->nextAgent();
  ASSERT_TRUE(link);
  auto hello = link->acceptHandshake();
  ASSERT_TRUE(waitUntil([&] { return connected(); }));
  std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body,
            "{\"device_id\":\"dev-42\",\"enabled\":true,\"message\":\"스마트폰/외부 원격 접속 "
            "연동이 성공적으로 활성화되었습니다!\",\"mode\":\"remote_relayed\",\"status\":"
            "\"success\"}\n");
  EXPECT_EQ(broker->claims().back().body,
            R"({"device_name":"My Mac","pin":"123456","platform":")" + os + "\"}");
  std::string file = configText();
  EXPECT_EQ(file.substr(0, file.find('\n')), cli::kConfigHeader);
  EXPECT_EQ(cli::parseConfigLines(file), (Entries{{"CUSTOM_KEY", "kept value"},
                                                  {"TIDE_LOOM_PORT", "9191"},
                                                  {"TIDE_LOOM_AUTH_TOKEN", kTestToken},
                                                  {"RELAY_BROKER_URL", broker->url()},
                                                  {"RELAY_DEVICE_ID", "dev-42"},
                                                  {"RELAY_TOKEN", "relay-secret"},
                                                  {"RELAY_ENABLED", "true"}}));
  EXPECT_EQ(file.find("my notes"), std::string::npos);

  // The client's upgrade and handshake carry the new identity.
  auto up = broker->upgrades().back();
  EXPECT_EQ(up.target, "/ws/relay/agent");
  EXPECT_EQ(up.authorization, "Bearer relay-secret");
  EXPECT_EQ(up.deviceId, "dev-42");
  EXPECT_EQ(up.protocol, "");
  EXPECT_EQ(up.extensions, "");
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, "{\"device_id\":\"dev-42\",\"device_name\":\"" + hostName() + " (" + os +
                        ")\",\"platform\":\"" + os +
                        "\",\"token\":\"relay-secret\",\"type\":"
                        "\"agent_handshake\"}\n");
  auto s = status();
  EXPECT_EQ(str(s, "device_id"), "dev-42");
  EXPECT_EQ(str(s, "mode"), "remote_relayed");
  EXPECT_TRUE(s.as_object().at("paired").as_bool());
  EXPECT_EQ(res.body.find("relay-secret"), std::string::npos);
  EXPECT_EQ(log.find("relay-secret"), std::string::npos) << log;
}

struct ClaimCase {
  const char* name;
  int brokerStatus;
  std::string brokerBody;
  // Where the broker's answer redirects to. "http-self" stands for the broker's own port over
  // plain http.
  std::string location;
  int status;
  std::string body;  // the expected reply; "*" followed by text: the reply starts with that text
};

class RelayClaimOutcomes : public RelayFixture, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(RelayClaimOutcomes, RefusalsLeaveTheSettingsAlone) {
  const auto& c = GetParam();
  std::string location = c.location;
  // Filled in here because the broker's port is not known when the list of cases is built.
  if (location == "http-self") location = "http://127.0.0.1:" + std::to_string(broker->port());
  broker->setClaimAnswer(c.brokerStatus, c.brokerBody, location);
  writeConfig("TIDE_LOOM_AUTH_TOKEN=abc\n");
  auto res = relayCall("POST", "/api/relay/pair", R"({"pin":"123456"})");
  EXPECT_EQ(res.status, c.status) << res.body;
  if (c.body.front() == '*') {
    // rfind() with position 0 can match only at the start, which makes this a prefix test; the
    // text after the prefix is left open.
    EXPECT_EQ(res.body.rfind(c.body.substr(1), 0), 0u) << res.body;
  } else {
    EXPECT_EQ(res.body, c.body);
  }
  // Compared byte for byte: even a rewrite with the same settings would show, since it puts the
  // header line on top.
  EXPECT_EQ(configText(), "TIDE_LOOM_AUTH_TOKEN=abc\n");
  auto s = status();
  EXPECT_FALSE(s.as_object().at("paired").as_bool());
  EXPECT_FALSE(s.as_object().at("enabled").as_bool());
}

// The broker's 400, 403, 404 and 503 are passed on with its text, trimmed and escaped. A 401 or an
// unexpected 201 becomes 502, and a 200 without a usable device id and token becomes 500. A reply
// of 70002 bytes or a redirect to plain http counts as a failed connection, whose message is
// checked only by its beginning.
INSTANTIATE_TEST_SUITE_P(
    Answers, RelayClaimOutcomes,
    ::testing::Values(
        ClaimCase{"Forbidden", 403, "  no such PIN \n", "", 403,
                  "{\"detail\":\"페어링 실패: no such PIN\"}\n"},
        ClaimCase{"NotFound", 404, "expired", "", 404, "{\"detail\":\"페어링 실패: expired\"}\n"},
        ClaimCase{"ServerError", 503, "down", "", 503, "{\"detail\":\"페어링 실패: down\"}\n"},
        ClaimCase{"QuotesEscaped", 400, "a \"quoted\" <b>", "", 400,
                  "{\"detail\":\"페어링 실패: a \\\"quoted\\\" \\u003cb\\u003e\"}\n"},
        // The Cockpit would take a 401 for its own sign-in expiring.
        ClaimCase{"Unauthorized", 401, "bad pin", "", 502,
                  "{\"detail\":\"페어링 실패: bad pin\"}\n"},
        ClaimCase{"OddSuccess", 201, "{}", "", 502, "{\"detail\":\"페어링 실패: {}\"}\n"},
        ClaimCase{"NoToken", 200, R"({"status":"ok","device_id":"dev-1"})", "", 500,
                  "{\"detail\":\"브로커 응답 파싱 실패\"}\n"},
        ClaimCase{"EmptyDeviceId", 200, R"({"device_id":"","token":"t"})", "", 500,
                  "{\"detail\":\"브로커 응답 파싱 실패\"}\n"},
        ClaimCase{"NotJson", 200, "<html>", "", 500, "{\"detail\":\"브로커 응답 파싱 실패\"}\n"},
        ClaimCase{"WrongTypes", 200, R"({"device_id":1,"token":"t"})", "", 500,
                  "{\"detail\":\"브로커 응답 파싱 실패\"}\n"},
        ClaimCase{"TooLarge", 200, std::string(70000, ' ') + "{}", "", 502,
                  "*{\"detail\":\"중계 브로커 연결 실패: "},
        ClaimCase{"RedirectToHttp", 307, "", "http-self", 502,
                  "*{\"detail\":\"중계 브로커 연결 실패: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A broker that accepts connections and never answers: the whole claim is limited.
class RelaySilentBroker : public RelayFixture {
 protected:
  void configureRelay() override {
    // Port 0 lets the system pick a free one. Listening is enough for connections to be completed
    // by the kernel; accept() is not called, so the client gets no byte back.
    silent.open(boost::asio::ip::tcp::v4());
    silent.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    silent.listen();
    url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    setEnv("TIDE_LOOM_DEV_RELAY_BROKER_URL", url.c_str());
  }
  // Must stay above the acceptor: members are built in this order and destroyed in reverse, and
  // the acceptor needs its context throughout.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent{ioc};
  std::string url;
};

TEST_F(RelaySilentBroker, ClaimEndsAtItsTimeLimit) {
  auto res = relayCall("POST", "/api/relay/pair", R"({"pin":"123456"})");
  // Nothing answers the TLS handshake, so only the claim's own time limit can bring this reply.
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body.rfind("{\"detail\":\"중계 브로커 연결 실패: ", 0), 0u) << res.body;
}

// Settings the daemon cannot write down are reported as the failure they are, never as success.
TEST_F(RelayApi, SettingsThatCannotBeSavedAreAnError) {
  // config.env is a folder: no file can take its place.
  std::filesystem::create_directories(home.path() + "/.tide-loom/config.env/in-the-way");
  // The broker's answer is a good one, so the failure of the pairing can come only from saving.
  broker->setClaimAnswer(200, R"({"status":"ok","device_id":"dev-42","token":"relay-secret"})");
  // Both routes have to write the file, one to store the identity and the other to remove it. The
  // PIN sent along matters to the first only.
  for (const char* path : {"/api/relay/pair", "/api/relay/unpair"}) {
    SCOPED_TRACE(path);
    auto res = relayCall("POST", path, R"({"pin":"123456"})");
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_NE(res.body.find("\"detail\":\"중계 설정 저장 실패: "), std::string::npos) << res.body;
  }
  // An identity that could not be saved must not be used to connect either.
  EXPECT_FALSE(connected());
}

TEST_F(RelayApi, UnreachableBrokerIsAGatewayFailure) {
  // A port nobody listens on: the claim cannot connect.
  boost::asio::io_context ioc;
  // Binding to port 0 finds a port that is free right now, and closing the acceptor leaves nobody
  // listening there.
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The number has to be read before close(), as a closed acceptor has no local endpoint.
  auto closedPort = a.local_endpoint().port();
  a.close();
  restartServerWith("https://127.0.0.1:" + std::to_string(closedPort));
  auto res = relayCall("POST", "/api/relay/pair", R"({"pin":"123456"})");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body.rfind("{\"detail\":\"중계 브로커 연결 실패: ", 0), 0u) << res.body;
}

TEST_F(RelayApi, ConnectNeedsAPairing) {
  auto res = relayCall("POST", "/api/relay/connect");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body,
            "{\"detail\":\"기기가 아직 페어링되지 않았습니다. 먼저 'tide-loom pair "
            "\\u003cPIN\\u003e'을 실행하세요.\"}\n");
  // A refused connect must not create the settings file.
  EXPECT_FALSE(pathExists(home.path() + "/.tide-loom/config.env"));
}

// One pairing is taken through its whole life: switched off, on again, then forgotten. After each
// step the test looks at the reply, the connection or reported state, and the file.
TEST_F(RelayApi, OffKeepsThePairingOnNeedsNoPinUnpairForgets) {
  auto link = pairAndAccept();
  ASSERT_TRUE(link);

  auto off = relayCall("POST", "/api/relay/off");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body,
            "{\"enabled\":false,\"message\":\"원격 중계가 일시 중지되었습니다. (100% 로컬 독립 "
            "모드)\",\"mode\":\"local_direct\",\"status\":\"success\"}\n");
  EXPECT_TRUE(link->waitClosed(std::chrono::seconds(10))) << "the served connection stays open";
  // Switching off changes the flag alone; the device id and token stay, which is what lets the
  // daemon come back without a PIN.
  auto file = cli::parseConfigLines(configText());
  EXPECT_EQ(file["RELAY_ENABLED"], "false");
  EXPECT_EQ(file["RELAY_DEVICE_ID"], "dev-stand-in");
  EXPECT_EQ(file["RELAY_TOKEN"], "tok-stand-in-secret");
  auto s = status();
  EXPECT_FALSE(s.as_object().at("connected").as_bool());
  EXPECT_FALSE(s.as_object().at("enabled").as_bool());
  EXPECT_TRUE(s.as_object().at("paired").as_bool());

  // Kept for the check further down that switching on makes no new claim.
  std::size_t claims = broker->claims().size();
  auto on = relayCall("POST", "/api/relay/on");
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(on.body,
            "{\"device_id\":\"dev-stand-in\",\"enabled\":true,\"message\":\"원격 중계 연결이 "
            "활성화되었습니다.\",\"mode\":\"remote_relayed\",\"status\":\"success\"}\n");
  // Switching on opens a new connection; the earlier link is closed for good.
  auto again = broker->nextAgent();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->acceptHandshake());
  EXPECT_TRUE(waitUntil([&] { return connected(); }));
  EXPECT_EQ(broker->claims().size(), claims);
  EXPECT_EQ(cli::parseConfigLines(configText())["RELAY_ENABLED"], "true");

  auto unpair = relayCall("POST", "/api/relay/unpair");
  ASSERT_EQ(unpair.status, 200);
  EXPECT_EQ(unpair.body,
            "{\"message\":\"원격 중계 페어링이 해제되었습니다. 100% 로컬 독립 모드로 "
            "동작합니다.\",\"mode\":\"local_direct\",\"status\":\"success\"}\n");
  EXPECT_TRUE(again->waitClosed(std::chrono::seconds(10)));
  // The relay's entries are removed, not emptied, and the daemon's own token is the one setting
  // left.
  EXPECT_EQ(cli::parseConfigLines(configText()), (Entries{{"TIDE_LOOM_AUTH_TOKEN", kTestToken}}));
  s = status();
  EXPECT_EQ(str(s, "broker_url"), broker->url());
  EXPECT_EQ(str(s, "device_id"), "");
  EXPECT_FALSE(s.as_object().at("paired").as_bool());
  // With the identity gone, connecting is refused just as before the first pairing.
  EXPECT_EQ(relayCall("POST", "/api/relay/connect").status, 400);
  // Switching off and forgetting again answer the same.
  EXPECT_EQ(relayCall("POST", "/api/relay/disconnect").body, off.body);
  EXPECT_EQ(relayCall("POST", "/api/relay/unpair").body, unpair.body);
}

// Pairs once so that the file is written, then starts the daemon again with the saved values. No
// relay route is called after the restart, so the connection that arrives is the daemon's own
// doing.
TEST_F(RelayApi, RestartedDaemonReconnectsFromTheFile) {
  ASSERT_TRUE(pairAndAccept());
  // The daemon's settings come from the environment, which the startup reader fills from the
  // file; do the same here.
  auto file = cli::parseConfigLines(configText());
  // Holds copies of the values, so they stay valid whatever happens to the parsed map.
  std::vector<std::pair<const char*, std::string>> fromFile;
  for (const char* key : {"RELAY_BROKER_URL", "RELAY_DEVICE_ID", "RELAY_TOKEN", "RELAY_ENABLED"})
    fromFile.emplace_back(key, file[key]);
  restartServer(fromFile);
  auto link = broker->nextAgent();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->acceptHandshake());
  EXPECT_TRUE(waitUntil([&] { return connected(); }));
  // The identity reported is the one from the earlier pairing.
  EXPECT_EQ(str(status(), "device_id"), "dev-stand-in");
}

}  // namespace
}  // namespace tl::test
