// The relay client against a stand-in broker over TLS: the reconnection schedule, refusals at
// every stage, the control messages, attaching sessions and forwarding their output.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "api/relay_support.h"
#include "api/screen_fidelity.h"
#include "core/config.h"
#include "core/process.h"

namespace tl::test {
namespace {

using namespace std::chrono_literals;
using Misbehaviour = StandInBroker::Misbehaviour;

class RelayClient : public RelayFixture {
 protected:
  // Pairs while the broker refuses or misbehaves: the pairing claim itself succeeds.
  void pair() {
    auto res = relayCall("POST", "/api/relay/pair", R"({"pin":"123456"})");
    ASSERT_EQ(res.status, 200) << res.body;
  }

  bool relayOff() {
    return waitUntil([&] {
      auto s = status();
      return s.is_object() && !s.as_object().at("enabled").as_bool();
    });
  }

  // Output of the attached session as forwarded to the broker, until `text` shows up.
  bool sawOutput(AgentLink& link, const std::string& text, std::chrono::milliseconds limit = 10s) {
    std::string seen;
    return link
        .readUntil(
            [&](const std::string& m) {
              seen += m;
              return seen.find(text) != std::string::npos;
            },
            limit)
        .has_value();
  }
};

TEST_F(RelayClient, FailedDialsBackOffTwoFourEightSixteenThirtyTwo) {
  broker->refuseUpgrades(500);
  ::testing::internal::CaptureStderr();
  pair();
  auto waits = firstWaits(7);
  relayCall("POST", "/api/relay/off");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16, 32, 32, 32}));
  auto lines = logMessages(log);
  std::vector<std::string> failures;
  for (const auto& l : lines) {
    if (l.rfind("[CloudRelay] Connection failed:", 0) == 0) failures.push_back(l);
  }
  ASSERT_GE(failures.size(), 6u) << log;
  EXPECT_EQ(failures[0],
            "[CloudRelay] Connection failed: websocket: bad handshake (HTTP status 500). "
            "Retrying in 2s...");
  EXPECT_TRUE(failures[5].ends_with("Retrying in 32s...")) << failures[5];
  std::string wsURL = "wss://127.0.0.1:" + std::to_string(broker->port()) + "/ws/relay/agent";
  EXPECT_EQ(lines.end(), std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.find("tok-stand-in-secret") != std::string::npos;
            }));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[CloudRelay] Connecting to Broker at " + wsURL + " as dev-stand-in..."),
            lines.end());
  EXPECT_FALSE(connected());
}

struct RefusalCase {
  const char* name;
  int upgradeStatus;       // refuse the first upgrade with this status (0: accept it)
  int handshakeClose;      // close the accepted link with this code instead of answering
  std::string answer;      // or answer the handshake with this text
  std::vector<int> waits;  // the first waits of the schedule
};

class RelayRefusals : public RelayClient, public ::testing::WithParamInterface<RefusalCase> {};

// The first attempt is refused as the case says, the next two with 500: the waits show the
// longer waits apply once, and the delay grows from its own value.
TEST_P(RelayRefusals, WaitAsTheRefusalAsks) {
  const auto& c = GetParam();
  broker->scriptUpgrades({c.upgradeStatus, 500, 500});
  pair();
  if (!c.upgradeStatus) {
    auto link = broker->nextAgent();
    ASSERT_TRUE(link);
    if (c.handshakeClose) {
      ASSERT_TRUE(link->read(10s));
      link->closeWith(c.handshakeClose);
    } else {
      ASSERT_TRUE(link->acceptHandshake(c.answer));
    }
    EXPECT_TRUE(link->waitClosed(10s));
  }
  EXPECT_EQ(firstWaits(c.waits.size()), c.waits);
  auto link = broker->nextAgent();  // after the refusals the broker accepts again
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->acceptHandshake());
  EXPECT_TRUE(waitUntil([&] { return connected(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, RelayRefusals,
    ::testing::Values(
        RefusalCase{"TooManyRequests", 429, 0, "", {15, 4, 8}},
        RefusalCase{"ServerError", 503, 0, "", {2, 4, 8}},
        RefusalCase{"RetryLater4009", 0, 4009, "", {5, 4, 8}},
        RefusalCase{"RetryLater4029", 0, 4029, "", {15, 4, 8}},
        RefusalCase{"OtherCloseCode", 0, 1000, "", {2, 4, 8}},
        RefusalCase{"NotHandshakeOk", 0, 0, R"({"type":"error","status":"denied"})", {2, 4, 8}},
        RefusalCase{"Garbage", 0, 0, "\x01garbage", {2, 4, 8}},
        RefusalCase{
            "OtherDeviceId", 0, 0, R"({"type":"handshake_ok","device_id":"someone"})", {2, 4, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

struct PermanentCase {
  const char* name;
  int upgradeStatus;
  int closeCode;
  bool whileServing;
  std::string logLine;
  bool revoked;  // the broker revoked the pairing: every status says so
};

class RelayPermanentRefusals : public RelayClient,
                               public ::testing::WithParamInterface<PermanentCase> {};

TEST_P(RelayPermanentRefusals, SwitchTheRelayOffKeepingThePairing) {
  const auto& c = GetParam();
  if (c.upgradeStatus) broker->refuseUpgrades(c.upgradeStatus, 1);
  ::testing::internal::CaptureStderr();
  pair();
  if (!c.upgradeStatus) {
    auto link = broker->nextAgent();
    ASSERT_TRUE(link);
    if (c.whileServing) {
      ASSERT_TRUE(link->acceptHandshake());
      ASSERT_TRUE(waitUntil([&] { return connected(); }));
    } else {
      ASSERT_TRUE(link->read(10s));
    }
    link->closeWith(c.closeCode);
  }
  bool off = relayOff();
  // The file follows the memory: wait for the rewrite.
  bool fileOff =
      waitUntil([&] { return cli::parseConfigLines(configText())["RELAY_ENABLED"] == "false"; });
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(off);
  EXPECT_TRUE(fileOff) << configText();
  auto lines = logMessages(log);
  EXPECT_NE(std::find(lines.begin(), lines.end(), c.logLine), lines.end()) << log;
  auto file = cli::parseConfigLines(configText());
  EXPECT_EQ(file["RELAY_DEVICE_ID"], "dev-stand-in");
  EXPECT_FALSE(connected());
  auto st = status().as_object();
  EXPECT_TRUE(st.at("paired").as_bool());
  EXPECT_EQ(st.at("revoked").as_bool(), c.revoked);
  EXPECT_EQ(st.at("revoked_note").as_string(), c.revoked ? "revoked by the broker" : "");
  EXPECT_EQ(file.count("RELAY_REVOKED"), c.revoked ? 1u : 0u);
  if (c.whileServing) {
    // The terminal the relay started for the phone was audited like every session start.
    auto started = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("[AUDIT] Session created id=") &&
             l.find(" name='Relay Terminal' cmd='") != std::string::npos &&
             l.ends_with("' ip=relay");
    });
    EXPECT_NE(started, lines.end()) << log;
  }
  // No further attempt follows.
  std::size_t attempts = broker->upgrades().size();
  EXPECT_FALSE(broker->nextAgent(300ms));
  EXPECT_EQ(broker->upgrades().size(), attempts);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RelayPermanentRefusals,
    ::testing::Values(
        PermanentCase{"Unauthorized", 401, 0, false,
                      "[CloudRelay] Broker rejected authentication (status 401). Disabling relay.",
                      false},
        PermanentCase{"Forbidden", 403, 0, false,
                      "[CloudRelay] Broker rejected authentication (status 403). Disabling relay.",
                      false},
        PermanentCase{"Close4003AtHandshake", 0, 4003, false,
                      "[CloudRelay] Broker permanently rejected device registration (code 4003). "
                      "Disabling relay.",
                      true},
        PermanentCase{"Close4003WhileServing", 0, 4003, true,
                      "[CloudRelay] Broker permanently rejected device registration (code 4003). "
                      "Disabling relay.",
                      true}),
    [](const auto& info) { return std::string(info.param.name); });

class RelayShortHandshake : public RelayClient {};

TEST_F(RelayShortHandshake, SilentBrokerAndMisbehavingConnectionsAreRetried) {
  pair();
  auto silent = broker->nextAgent();  // never answers the handshake
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->waitClosed(10s)) << "the handshake answer is waited for without end";
  for (auto m : {Misbehaviour::CloseAtAccept, Misbehaviour::CloseAfterTls,
                 Misbehaviour::CloseAfterRequest, Misbehaviour::GarbageAnswer}) {
    int before = broker->connectionsSeen();
    broker->setMisbehaviour(m);
    ASSERT_TRUE(waitUntil([&] { return broker->connectionsSeen() >= before + 2; }))
        << "no retry after misbehaviour " << static_cast<int>(m);
  }
  broker->setMisbehaviour(Misbehaviour::None);
  // Connections the client opened while the broker misbehaved may still wait in the broker's
  // queue, given up on a busy machine: each is answered in turn until the client is connected.
  std::vector<std::shared_ptr<AgentLink>> answered;
  EXPECT_TRUE(waitUntil(
      [&] {
        if (auto link = broker->nextAgent(1s);
            link && link->acceptHandshake(R"({"type":"handshake_ok","status":"ok"})", 3s)) {
          answered.push_back(std::move(link));
        }
        return connected();
      },
      30s));
  for (int w : recordedWaits()) EXPECT_LE(w, 32);
}

TEST_F(RelayClient, AServedConnectionThatDropsIsRedialledAfterTwoSecondsThenFour) {
  pair();
  auto link = broker->nextAgent();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->acceptHandshake(R"({"type":"handshake_ok"})"));
  ASSERT_TRUE(waitUntil([&] { return connected(); }));
  broker->refuseUpgrades(500, 1);
  link->drop();
  EXPECT_EQ(firstWaits(2), (std::vector<int>{2, 4}));
  auto again = broker->nextAgent();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->acceptHandshake());
  EXPECT_TRUE(waitUntil([&] { return connected(); }));
}

// A daemon paired at start whose trust store does not hold the broker's authority.
class RelayUntrustedBroker : public RelayClient {
 protected:
  void configureRelay() override {
    other = TestPki::create(otherDir.path());
    setEnv("SSL_CERT_FILE", other.caFile.c_str());
    setEnv("RELAY_BROKER_URL", broker->url().c_str());
    setEnv("RELAY_DEVICE_ID", "dev-1");
    setEnv("RELAY_TOKEN", "tok-1");
    setEnv("RELAY_ENABLED", "true");
  }
  TempDir otherDir;
  TestPki other;
};

TEST_F(RelayUntrustedBroker, CertificatesAreCheckedForTheClaimAndTheConnection) {
  ::testing::internal::CaptureStderr();
  std::size_t seen = recordedWaits().size();
  bool retried = waitUntil([&] { return recordedWaits().size() >= seen + 3; });
  auto res = relayCall("POST", "/api/relay/pair", R"({"pin":"123456"})");
  relayCall("POST", "/api/relay/off");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(retried);
  EXPECT_NE(log.find("[CloudRelay] Connection failed: tls: "), std::string::npos) << log;
  EXPECT_TRUE(broker->upgrades().empty());
  EXPECT_EQ(res.status, 502) << res.body;
  EXPECT_TRUE(broker->claims().empty());
}

class RelayServed : public RelayClient {
 protected:
  void SetUp() override {
    RelayClient::SetUp();
    link = pairAndAccept();
    ASSERT_TRUE(link);
    ASSERT_TRUE(waitUntil([&] { return server->ptyManager().SessionCount() == 1; }));
    relayTerminal = server->ptyManager().ListSessions().at(0).id;
  }
  std::shared_ptr<AgentLink> link;
  std::string relayTerminal;
};

TEST_F(RelayServed, ConnectingStartsTheRelayTerminalAndForwardsItsOutput) {
  auto s = info(relayTerminal);
  EXPECT_EQ(str(s, "name"), "Relay Terminal");
  EXPECT_EQ(str(s, "role"), "backend");
  EXPECT_EQ(str(s, "cwd"), home.path());
  // The bash the search path has, where it is.
  const LookupResult bash = lookPath("bash");
  EXPECT_EQ(str(s, "command"), bash.error ? "/bin/sh" : bash.path);
  ASSERT_TRUE(link->send("echo relay-$((40+2))\n"));
  EXPECT_TRUE(sawOutput(*link, "relay-42"));
}

TEST_F(RelayServed, PingAndSessionList) {
  ASSERT_TRUE(link->send(R"({"type":"ping"})"));
  EXPECT_TRUE(
      link->readUntil([](const std::string& m) { return m == "{\"type\":\"pong\"}\n"; }, 10s));
  ASSERT_TRUE(link->send(R"({"type":"request_session_list"})"));
  auto list = link->readUntil(
      [](const std::string& m) { return m.find("session_list_response") != std::string::npos; },
      10s);
  ASSERT_TRUE(list);
  auto v = parseJson(*list);
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"sessions", "type"}));
  ASSERT_EQ(v.at("sessions").as_array().size(), 1u);
  EXPECT_EQ(str(v.at("sessions").as_array()[0], "id"), relayTerminal);
}

TEST_F(RelayServed, ResizesAreDefaultedAndClamped) {
  struct Case {
    std::string message, size;
  } cases[] = {
      {R"({"type":"resize","cols":120,"rows":40})", "40 120"},
      {R"({"type":"terminal_resize","rows":30})", "30 80"},
      {R"({"type":"resize","cols":1000,"rows":2})", "5 500"},
      {R"({"type":"resize","cols":0,"rows":300})", "200 80"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(link->send(c.message));
    ASSERT_TRUE(link->send("stty size\n"));
    EXPECT_TRUE(sawOutput(*link, c.size + "\r\n")) << c.message;
  }
}

// A session that asks on its cursor's line gets its "y" or "n" and Enter from the phone.
TEST_F(RelayServed, ApprovalsAnswerTheAskingSession) {
  std::string file = projects / "asked.bin";
  auto id = startShell("stty raw -echo && printf 'Allow? [y/n] ' && exec cat > \"$0\"", {file});
  ASSERT_TRUE(waitForState(id, "waiting_approval"));
  ASSERT_TRUE(link->send(R"({"type":"select_session","session_id":")" + id + "\"}"));
  ASSERT_TRUE(link->send(R"({"type":"approval_action","action":"approve"})"));
  waitForRecorded(file, "y\r");
  ASSERT_TRUE(link->send(R"({"type":"approval_action","action":"reject"})"));
  EXPECT_EQ(waitForRecorded(file, "y\rn\r"), "y\rn\r");
}

TEST_F(RelayServed, InputApprovalsAndRawTextReachTheSelectedSession) {
  std::string file = projects / "typed.bin";
  std::string recorder = startRecorder(file);
  ASSERT_FALSE(recorder.empty());
  ASSERT_TRUE(link->send(R"({"type":"select_session","session_id":")" + recorder + "\"}"));
  ASSERT_TRUE(link->send(R"({"type":"terminal_input","data":"abc"})"));
  waitForRecorded(file, "abc");
  // Nothing is asked: an answer types nothing, and the phone hears why.
  ASSERT_TRUE(link->send(R"({"type":"approval_action","action":"approve"})"));
  EXPECT_TRUE(sawOutput(*link, R"({"detail":"No approval is pending","type":"error"})"));
  ASSERT_TRUE(link->send(R"({"type":"approval_action","action":"reject"})"));
  EXPECT_TRUE(sawOutput(*link, R"({"detail":"No approval is pending","type":"error"})"));
  ASSERT_TRUE(link->send(R"({"type":"approval_action","action":"other"})"));
  ASSERT_TRUE(link->send(R"({"type":"whatever","x":1})"));
  waitForRecorded(file, "abc{\"type\":\"whatever\",\"x\":1}");
  ASSERT_TRUE(link->send("ls -la\n", true));
  std::string all = waitForRecorded(file, "{\"type\":\"whatever\",\"x\":1}ls -la\n");
  EXPECT_EQ(all, "abc{\"type\":\"whatever\",\"x\":1}ls -la\n");
  // A raw message past 64 KiB is cut before it is typed.
  ASSERT_TRUE(link->send(std::string(70000, 'z')));
  waitForRecorded(file, "z");
  EXPECT_TRUE(waitUntil([&] { return readWholeFile(file).size() == all.size() + 65536; }))
      << readWholeFile(file).size();
  // Selecting an unknown session changes nothing.
  ASSERT_TRUE(link->send(R"({"type":"select_session","session_id":"nope"})"));
  ASSERT_TRUE(link->send(R"({"type":"terminal_input","data":"!"})"));
  waitForRecorded(file, "z!");
}

// A long "terminal_input" is still a control message: its data is typed (cut to 64 KiB), never
// its JSON text.
TEST_F(RelayServed, LongTerminalInputTypesItsDataCut) {
  std::string file = projects / "long.bin";
  std::string recorder = startRecorder(file);
  ASSERT_FALSE(recorder.empty());
  ASSERT_TRUE(link->send(R"({"type":"select_session","session_id":")" + recorder + "\"}"));
  ASSERT_TRUE(link->send(R"({"type":"terminal_input","data":")" + std::string(70000, 'q') + "\"}"));
  ASSERT_TRUE(link->send(R"({"type":"terminal_input","data":"!"})"));
  std::string all = waitForRecorded(file, "!");
  EXPECT_EQ(all, std::string(65536, 'q') + "!");
}

TEST_F(RelayServed, SelectingMovesTheOutputToTheOtherSession) {
  auto other = startShell("while read l; do echo other-$l; done");
  ASSERT_TRUE(link->send(R"({"type":"select_session","session_id":")" + other + "\"}"));
  ASSERT_TRUE(link->send(R"({"type":"terminal_input","data":"one\n"})"));
  EXPECT_TRUE(sawOutput(*link, "other-one"));
  // The relay terminal still runs, but its output no longer reaches the broker.
  auto relayShell = server->ptyManager().GetSession(relayTerminal);
  ASSERT_TRUE(relayShell);
  relayShell->Write("echo not-forwarded\n");
  waitForText(relayTerminal, "not-forwarded");
  ASSERT_TRUE(link->send(R"({"type":"terminal_input","data":"two\n"})"));
  std::string seen;
  ASSERT_TRUE(link->readUntil(
      [&](const std::string& m) {
        seen += m;
        return seen.find("other-two") != std::string::npos;
      },
      10s));
  EXPECT_EQ(seen.find("not-forwarded"), std::string::npos) << seen;
  EXPECT_EQ(str(info(relayTerminal), "state"), "running");
}

TEST_F(RelayServed, RawInputAfterTheSessionEndedFindsARunningOne) {
  auto quick = startShell("read l; echo bye-$l");
  ASSERT_TRUE(link->send(R"({"type":"select_session","session_id":")" + quick + "\"}"));
  ASSERT_TRUE(link->send("x\n"));
  EXPECT_TRUE(sawOutput(*link, "bye-x"));
  ASSERT_TRUE(waitForState(quick, "done"));
  // The next raw input goes to a running session (the relay terminal), which is attached.
  ASSERT_TRUE(link->send("echo back-$((1+1))\n"));
  EXPECT_TRUE(sawOutput(*link, "back-2"));
}

TEST_F(RelayServed, OutputFramesAreValidUtf8EvenWhenChunksSplitCharacters) {
  // "한" is ED 95 9C: printed in two writes with a pause, split inside the character.
  ASSERT_TRUE(link->send("printf '\\355\\225'; sleep 0.2; printf '\\234'; echo -do''ne\n"));
  std::string seen;
  ASSERT_TRUE(link->readUntil(
      [&](const std::string& m) {
        seen += m;
        return seen.find("-done") != std::string::npos;
      },
      10s));
  EXPECT_NE(seen.find("한-done"), std::string::npos);
}

// A broker link with little room in its receive buffer, as to a phone on a slow network.
class RelayServedNarrow : public RelayServed {
 protected:
  void configureRelay() override { broker->setReceiveBuffer(16 * 1024); }
};

// A broker that stops reading while the selected program floods its terminal: the phone behind
// it ends with the program's screen, redrawn from a snapshot where output had to be dropped.
TEST_F(RelayServedNarrow, AStalledLinkEndsWithTheProgramsScreen) {
  FloodProgram program{kFlood};
  auto id = startShell(program.script());
  ASSERT_EQ(authed("POST", "/api/sessions/" + id + "/resize", R"({"cols":100,"rows":30})").status,
            200);
  waitForText(id, "READY");
  ASSERT_TRUE(link->send(R"({"type":"select_session","session_id":")" + id + "\"}"));
  link->pauseReading(1500ms);
  ASSERT_TRUE(link->send(R"({"type":"terminal_input","data":"g"})"));
  ViewerScreen screen;
  std::string tail;
  auto end = link->readUntil(
      [&](const std::string& m) {
        if (m.starts_with("{\"type\"")) return false;                   // the relay's own messages
        tail = tail.substr(tail.size() < 2 ? 0 : tail.size() - 2) + m;  // "END" may be split
        screen.draw(m);
        return tail.find("END") != std::string::npos;
      },
      60s);
  ASSERT_TRUE(end) << "the program's END never arrived";
  while (auto m = link->read(300ms)) {
    if (!m->starts_with("{\"type\"")) screen.draw(std::move(*m));
  }
  expectSameScreen(screen.text(), modelScreen(port, id));
  EXPECT_GE(screen.resyncs(), 1) << "the stalled link was never redrawn";
}

TEST_F(RelayServed, OversizeMessageBreaksTheConnectionWhichIsRedialled) {
  // The daemon stops reading at the frame's header; this send may fail.
  link->send(std::string(4 * 1024 * 1024 + 1, 'x'));
  EXPECT_TRUE(link->waitClosed(10s));
  auto again = broker->nextAgent();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->acceptHandshake());
  EXPECT_TRUE(waitUntil([&] { return connected(); }));
  // The same relay terminal is taken again: no second one is started.
  EXPECT_EQ(server->ptyManager().SessionCount(), 1u);
}

TEST_F(RelayServed, StopWhileServingClosesAtOnceWithoutRedialling) {
  auto before = broker->upgrades().size();
  ASSERT_EQ(relayCall("POST", "/api/relay/disconnect").status, 200);
  EXPECT_TRUE(link->waitClosed(10s));
  EXPECT_FALSE(broker->nextAgent(300ms));
  EXPECT_EQ(broker->upgrades().size(), before);
  EXPECT_FALSE(connected());
}

class RelayHeartbeat : public RelayClient {
 protected:
  void configureRelay() override { heartbeatInterval = 100ms; }
};

TEST_F(RelayHeartbeat, PingFrameThenHeartbeatMessage) {
  auto link = pairAndAccept();
  ASSERT_TRUE(link);
  auto beat = link->readUntil(
      [](const std::string& m) { return m.find("\"heartbeat\"") != std::string::npos; }, 10s);
  ASSERT_TRUE(beat);
  EXPECT_EQ(*beat, "{\"active_agents\":1,\"type\":\"heartbeat\"}\n");
  EXPECT_GE(link->pingsSeen(), 1);
  EXPECT_TRUE(connected());
}

}  // namespace
}  // namespace tl::test

namespace tl::test {
namespace {

// A broker that accepts TCP connections and never speaks TLS: each dial ends at its limit.
class RelaySilentDial : public RelayFixture {
 protected:
  void configureRelay() override {
    silent.open(boost::asio::ip::tcp::v4());
    silent.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    silent.listen();
    std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    setEnv("TIDE_LOOM_DEV_RELAY_BROKER_URL", url.c_str());
    setEnv("RELAY_DEVICE_ID", "dev-1");
    setEnv("RELAY_TOKEN", "tok-1");
    setEnv("RELAY_ENABLED", "true");
  }
  relay::RelayTimings relayTimings() override {
    auto t = RelayFixture::relayTimings();
    t.dialLimit = std::chrono::milliseconds(200);
    return t;
  }
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent{ioc};
};

TEST_F(RelaySilentDial, DialsEndAtTheirLimitAndBackOff) {
  EXPECT_EQ(firstWaits(3), (std::vector<int>{2, 4, 8}));
  EXPECT_FALSE(connected());
}

}  // namespace
}  // namespace tl::test
