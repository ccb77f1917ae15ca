// A daemon under test with a stand-in relay broker over TLS (a throwaway authority trusted
// through SSL_CERT_FILE), the broker made the default one through the development override,
// and a relay schedule in which one second lasts a millisecond.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "api/api_support.h"
#include "relay/relay_api.h"
#include "support/stand_in_broker.h"
#include "support/test_pki.h"

namespace tl::test {

class RelayFixture : public ApiFixture {
 protected:
  void configureEnvironment() override {
    pki = TestPki::create(certs.path());
    broker = std::make_unique<StandInBroker>(&pki);
    useLocalBroker(broker->url(), pki.caFile);
    configureRelay();
  }
  // Further environment for one test suite.
  virtual void configureRelay() {}

  relay::RelayTimings relayTimings() override {
    relay::RelayTimings t;
    t.scheduleSecond = std::chrono::milliseconds(1);
    t.handshakeAnswer = std::chrono::milliseconds(400);
    t.heartbeat = heartbeatInterval;
    t.claimLimit = std::chrono::milliseconds(800);
    t.onWait = [this](std::chrono::seconds s) {
      std::lock_guard lock(waitsMu);
      waits.push_back(static_cast<int>(s.count()));
    };
    return t;
  }

  boost::json::value status() { return parseJson(relayCall("GET", "/api/relay/status").body); }

  bool connected() {
    auto s = status();
    return s.is_object() && s.as_object().at("connected").as_bool();
  }

  // Pairs with the stand-in broker and accepts the client's connection; the link is served.
  std::shared_ptr<AgentLink> pairAndAccept() {
    auto res = relayCall("POST", "/api/relay/pair", R"({"pin":"123-456"})");
    EXPECT_EQ(res.status, 200) << res.body;
    auto link = broker->nextAgent();
    EXPECT_TRUE(link) << "the client never connected";
    if (!link) return nullptr;
    EXPECT_TRUE(link->acceptHandshake());
    EXPECT_TRUE(waitUntil([&] { return connected(); }));
    return link;
  }

  std::vector<int> recordedWaits() {
    std::lock_guard lock(waitsMu);
    return waits;
  }
  // Waits until `n` waits of the schedule were recorded and returns the first `n`.
  std::vector<int> firstWaits(std::size_t n) {
    std::vector<int> got;
    waitUntil([&] {
      got = recordedWaits();
      return got.size() >= n;
    });
    if (got.size() > n) got.resize(n);
    return got;
  }

  void writeConfig(const std::string& content) {
    std::filesystem::create_directories(home.path() + "/.tide-loom");
    std::ofstream(home.path() + "/.tide-loom/config.env", std::ios::binary | std::ios::trunc)
        << content;
  }

  // Restarts the daemon with another default broker URL.
  void restartServerWith(const std::string& defaultBroker) {
    restartServer({{"TIDE_LOOM_DEV_RELAY_BROKER_URL", defaultBroker}});
  }

  std::string configText() { return readWholeFile(home.path() + "/.tide-loom/config.env"); }

  std::chrono::milliseconds heartbeatInterval{60000};
  TempDir certs;
  TestPki pki;
  std::unique_ptr<StandInBroker> broker;
  std::mutex waitsMu;
  std::vector<int> waits;
};

}  // namespace tl::test
