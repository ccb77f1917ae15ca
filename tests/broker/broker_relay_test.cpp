// The real broker with the real daemon over TLS (a throwaway authority trusted through
// SSL_CERT_FILE): pairing by PIN, the agent link, a phone driving a session through it, revoking,
// refusals, and a broker killed with SIGKILL that comes back with its pairings.
#include <gtest/gtest.h>

#include <sstream>

#include "api/api_support.h"
#include "broker/broker_process.h"
#include "broker/phone_client.h"
#include "core/http_client.h"
#include "support/test_pki.h"

namespace tl::test {
namespace {

class BrokerRelay : public ApiFixture {
 protected:
  void configureEnvironment() override {
    pki = TestPki::create(certs.path());
    broker = std::make_unique<BrokerProcess>(brokerDir.path(), pki.certFile, pki.keyFile);
    ASSERT_TRUE(broker->start()) << broker->log();
    ASSERT_EQ(broker->ownerToken.size(), 64u);
    useLocalBroker(broker->url(), pki.caFile);
  }

  relay::RelayTimings relayTimings() override {
    relay::RelayTimings t;
    t.scheduleSecond = std::chrono::milliseconds(20);  // the back-off, 50 times faster
    return t;
  }

  // A request to the broker as the owner (or with `headers` alone).
  cli::HttpResponse toBroker(const std::string& method, const std::string& path,
                             const std::string& body = "", bool asOwner = true) {
    cli::HttpRequest req;
    req.method = method;
    req.url = broker->url() + path;
    req.body = body;
    req.timeout = std::chrono::seconds(10);
    if (asOwner) req.headers.emplace_back("Authorization", "Bearer " + broker->ownerToken);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto result = cli::httpDo(req);
    EXPECT_TRUE(result.response) << result.error;
    return result.response.value_or(cli::HttpResponse{});
  }

  std::string newPin() {
    auto res = toBroker("POST", "/api/pair/generate");
    EXPECT_EQ(res.status, 200) << res.body;
    return str(parseJson(res.body), "pin");
  }

  boost::json::value relayStatus() { return parseJson(relayCall("GET", "/api/relay/status").body); }
  bool relayIs(const char* key, bool value) {
    return waitUntil([&] {
      auto s = relayStatus();
      return s.is_object() && s.as_object().at(key).as_bool() == value;
    });
  }

  // The owner's device list holds `device` alone, online.
  void expectOnlyDeviceOnline(const std::string& device) {
    auto devices = parseJson(toBroker("GET", "/api/broker/devices").body);
    ASSERT_EQ(devices.as_array().size(), 1u);
    EXPECT_EQ(str(devices.at(0), "id"), device);
    EXPECT_TRUE(devices.at(0).at("online").as_bool());
  }

  // Pairs the daemon through its own pairing route and waits for its link; the device's ID.
  std::string pairDaemon() {
    auto res = relayCall("POST", "/api/relay/pair", R"({"pin":")" + newPin() + R"("})");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(relayIs("connected", true)) << broker->log();
    return str(parseJson(res.body), "device_id");
  }

  // The owner's phone on a device's socket, signed in by the session cookie.
  std::unique_ptr<PhoneClient> phoneFor(const std::string& deviceId, int* refused = nullptr) {
    auto login = httpsRequest(broker->port(), pki.caFile, "POST", "/api/auth/login",
                              R"({"token":")" + broker->ownerToken + R"("})",
                              {{"Content-Type", "application/json"}});
    EXPECT_EQ(login.status, 200) << login.body;
    const std::string cookie = login.header("Set-Cookie");
    auto phone = std::make_unique<PhoneClient>(pki.caFile);
    Headers h = {{"Cookie", cookie.substr(0, cookie.find(';'))}, {"Origin", broker->url()}};
    bool ok = phone->connect(broker->port(), "/ws/relay/phone/" + deviceId, h);
    if (refused) *refused = phone->refusedStatus;
    return ok ? std::move(phone) : nullptr;
  }

  TempDir certs;
  TempDir brokerDir;
  TestPki pki;
  std::unique_ptr<BrokerProcess> broker;
};

bool holds(const PhoneClient::Message& m, std::string_view text) {
  return m.data.find(text) != std::string::npos;
}

TEST_F(BrokerRelay, APhoneDrivesASessionThroughTheBrokerUntilTheDeviceIsRevoked) {
  const std::string device = pairDaemon();
  ASSERT_FALSE(device.empty());
  expectOnlyDeviceOnline(device);

  auto phone = phoneFor(device);
  ASSERT_TRUE(phone);
  auto status = phone->read();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->data, R"({"online":true,"type":"device_status"})");

  // The list comes from the daemon; its relay terminal is attached, and typing reaches it.
  ASSERT_TRUE(phone->send(R"({"type":"request_session_list"})"));
  auto list = phone->readUntil([](const auto& m) { return holds(m, "session_list_response"); });
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->binary);
  EXPECT_TRUE(holds(*list, "Relay Terminal")) << list->data;
  ASSERT_TRUE(phone->send(R"({"type":"terminal_input","data":"echo RELAYED-$((6*7))\r"})"));
  auto echoed = phone->readUntil([](const auto& m) { return m.binary && holds(m, "RELAYED-42"); });
  ASSERT_TRUE(echoed) << "no output came back";

  // An approval answered on the phone reaches the program waiting for it.
  auto id = startShell("printf 'Do you want to proceed? [y/n] '; read a; echo \"ANSWER=$a\"");
  ASSERT_TRUE(waitForState(id, "waiting_approval"));
  ASSERT_TRUE(phone->send(R"({"type":"select_session","session_id":")" + id + R"("})"));
  ASSERT_TRUE(phone->send(R"({"type":"approval_action","action":"approve"})"));
  EXPECT_TRUE(phone->readUntil([](const auto& m) { return holds(m, "ANSWER=y"); }));

  // Messages the agent does not act on never reach it.
  ASSERT_TRUE(phone->send(R"({"type":"shutdown_everything"})"));
  auto refused = phone->readUntil([](const auto& m) { return holds(m, R"("type":"error")"); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->data, R"({"detail":"unknown message type","type":"error"})");

  // Revoking ends the phone's socket and switches the daemon's relay off; its pairing stays.
  EXPECT_EQ(toBroker("DELETE", "/api/broker/devices/" + device).status, 200);
  EXPECT_FALSE(phone->readUntil([](const auto&) { return false; }));
  EXPECT_EQ(phone->closeCode, 4003);
  EXPECT_TRUE(relayIs("enabled", false));
  EXPECT_TRUE(relayStatus().at("paired").as_bool());
  EXPECT_EQ(toBroker("GET", "/api/broker/devices").body, "[]\n");
}

TEST_F(BrokerRelay, RefusalsAreClearAndLeakNoSecret) {
  // A wrong PIN reaches the daemon's user with the broker's reason.
  auto wrong = relayCall("POST", "/api/relay/pair", R"({"pin":"000-001"})");
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(parseJson(wrong.body).at("detail").as_string(),
            "페어링 실패: PIN 코드가 유효하지 않거나 이미 사용되었습니다.");
  EXPECT_FALSE(relayStatus().at("paired").as_bool());

  // A replayed claim: the PIN is used up by the first.
  const std::string pin = newPin();
  const std::string claim = R"({"device_name":"x","pin":")" + pin + R"(","platform":"linux"})";
  EXPECT_EQ(toBroker("POST", "/api/pair/claim", claim, false).status, 200);
  EXPECT_EQ(toBroker("POST", "/api/pair/claim", claim, false).status, 404);

  // Without the owner's sign-in nothing of the owner's is served.
  EXPECT_EQ(toBroker("POST", "/api/pair/generate", "", false).status, 401);
  EXPECT_EQ(toBroker("GET", "/api/broker/devices", "", false).status, 401);

  // An agent with a bad token is refused at the upgrade, which switches a daemon's relay off.
  PhoneClient agent(pki.caFile);
  EXPECT_FALSE(agent.connect(broker->port(), "/ws/relay/agent",
                             {{"Authorization", "Bearer nope"}, {"X-Device-Id", "dev-1"}}));
  EXPECT_EQ(agent.refusedStatus, 401);

  // A phone for a device that is not the owner's, and one that is not signed in.
  int refused = 0;
  EXPECT_FALSE(phoneFor("dev-not-mine", &refused));
  EXPECT_EQ(refused, 404);
  PhoneClient stranger(pki.caFile);
  EXPECT_FALSE(stranger.connect(broker->port(), "/ws/relay/phone/dev-x", {}));
  EXPECT_EQ(stranger.refusedStatus, 401);

  const std::string log = broker->log();
  EXPECT_EQ(log.find(broker->ownerToken), std::string::npos);
  EXPECT_EQ(log.find(pin), std::string::npos);
  EXPECT_EQ(log.find(pin.substr(0, 3) + pin.substr(4)), std::string::npos);
}

TEST_F(BrokerRelay, ABrokerKilledMidStreamComesBackWithItsPairings) {
  const std::string device = pairDaemon();
  ASSERT_FALSE(device.empty());
  const unsigned short brokerPort = broker->port();
  broker->kill9();
  EXPECT_TRUE(relayIs("connected", false));
  ASSERT_TRUE(broker->start(brokerPort)) << broker->log();
  // The daemon reconnects on its schedule with the pairing the broker kept.
  EXPECT_TRUE(relayIs("connected", true)) << broker->log();
  expectOnlyDeviceOnline(device);
  // And a phone picks up where it was.
  auto phone = phoneFor(device);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->send(R"({"type":"terminal_input","data":"echo BACK-$((40+2))\r"})"));
  EXPECT_TRUE(phone->readUntil([](const auto& m) { return holds(m, "BACK-42"); }));
}

// The same device connecting twice: the newer link wins and the older one is closed with 4009.
TEST_F(BrokerRelay, ASecondLinkOfTheSameDeviceReplacesTheFirst) {
  const std::string device = pairDaemon();
  ASSERT_FALSE(device.empty());
  std::string token;
  std::istringstream config(readWholeFile(home.path() + "/.tide-loom/config.env"));
  for (std::string line; std::getline(config, line);) {
    if (line.rfind("RELAY_TOKEN=", 0) == 0) token = line.substr(12);
  }
  ASSERT_EQ(token.size(), 64u);
  PhoneClient twin(pki.caFile);
  ASSERT_TRUE(twin.connect(broker->port(), "/ws/relay/agent",
                           {{"Authorization", "Bearer " + token}, {"X-Device-Id", device}}));
  ASSERT_TRUE(twin.send(R"({"device_id":")" + device + R"(","token":")" + token +
                        R"(","type":"agent_handshake"})"));
  auto ok = twin.read();
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->data.find("handshake_ok"), std::string::npos);
  // The daemon, replaced, dials again on its schedule and in turn replaces the twin.
  EXPECT_FALSE(twin.readUntil([](const auto&) { return false; }));
  EXPECT_EQ(twin.closeCode, 4009);
  EXPECT_TRUE(relayIs("connected", true));
}

}  // namespace
}  // namespace tl::test
