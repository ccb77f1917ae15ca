// `pair`, `unpair` and `relay` as a user runs them: with and without a running daemon, against
// a stand-in broker made the default one through the development override.
#include <gtest/gtest.h>

#include "cli_harness.h"
#include "core/config.h"
#include "core/host_name.h"
#include "core/version.h"
#include "support/stand_in_broker.h"
#include "support/test_pki.h"

namespace tl::clitest {
namespace {

using Entries = std::map<std::string, std::string>;
using tl::test::StandInBroker;
using tl::test::TestPki;

// Repeats one box-drawing character 60 times. It takes three bytes in UTF-8, so the line is 181
// bytes long with its newline, which matters where output is cut by size().
std::string separator() {
  std::string line;
  for (int i = 0; i < 60; ++i) line += "\u2501";
  return line + "\n";
}

class Pairing : public CliTest {
 protected:
  // The order matters: the certificates are made first, the broker is built on them, and its
  // address is known only then. SSL_CERT_FILE makes the programs started by the test accept the
  // certificate of the broker, which the test's own authority signed.
  void SetUp() override {
    CliTest::SetUp();
    pki = TestPki::create(certs.path());
    broker = std::make_unique<StandInBroker>(&pki);
    extraEnv["ALLOW_INSECURE_DEV"] = "true";
    extraEnv["TIDE_LOOM_DEV_RELAY_BROKER_URL"] = broker->url();
    extraEnv["SSL_CERT_FILE"] = pki.caFile;
  }
  void TearDown() override {
    // The base fixture is torn down while the broker still exists, and the broker goes before the
    // certificates it was given a pointer to.
    CliTest::TearDown();
    broker.reset();
  }

  // Reads the file anew on each call, so it shows what a command or the daemon wrote last. It
  // returns a copy: indexing it with a missing key gives an empty string and does not change the
  // file.
  Entries config() { return cli::parseConfigLines(readText(configPath())); }

  // A foreground daemon on this test's port, healthy when this returns.
  Process& startDaemon() {
    Process& p = launch({"daemon"});
    // EXPECT rather than ASSERT, because the function has to return a reference; a daemon that is
    // not healthy is recorded and the test goes on.
    EXPECT_TRUE(healthy());
    return p;
  }

  // The text of a claim made by the command itself. When a daemon does the pairing the wording
  // differs, which lets the tests tell the two ways apart.
  std::string pairedLines(const std::string& deviceId) {
    return separator() +
           "✓ 원격 중계 페어링 성공! (설정 파일 저장 완료)\n  디바이스 ID: " + deviceId +
           "\n  중계 브로커: " + broker->url() +
           "\n  'tide-loom start'를 실행하면 중계 연결이 자동으로 시작됩니다.\n" + separator();
  }

  // The Cockpit's pairing request (token "tok"), naming `url` as the broker.
  tl::test::HttpResult pairRequest(const std::string& url) {
    // The address is put into the JSON text unescaped, so it must hold no quotes or backslashes.
    // The Origin header names the daemon's own address, as a page it served would send.
    return tl::test::httpRequest(portNumber(), "POST", "/api/relay/pair",
                                 R"({"pin":"123456","broker_url":")" + url + R"("})",
                                 {{"Authorization", "Bearer tok"},
                                  {"Content-Type", "application/json"},
                                  {"Origin", "http://127.0.0.1:" + port}});
  }

  // Members are destroyed in reverse order, so the directory with the certificate files outlives
  // both the object describing them and the broker.
  tl::test::TempDir certs;
  TestPki pki;
  std::unique_ptr<StandInBroker> broker;
};

TEST_F(Pairing, WithoutPinPrintsTheGuide) {
  // An empty argument, a bare "--" and blanks count as no PIN at all, so they lead to the guide
  // and not to the message about a wrong length.
  for (std::string arg : {"", "--", "  "}) {
    auto r = run({"pair", arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, separator() + "📱 TideLoom 모바일/원격 접속 연동 가이드\n" + separator() +
                         "기본적으로 TideLoom는 내 PC에서 100% 로컬 독립 모드로 동작합니다.\n"
                         "스마트폰이나 태블릿 등 외부에서 이 PC를 원격 제어하려면:\n"
                         "  1. 스마트폰 브라우저에서 " +
                         broker->url() +
                         " 에 접속하여 로그인하세요.\n"
                         "  2. 웹 화면 상단의 [+ 기기 등록]을 눌러 6자리 PIN 번호를 확인하세요.\n"
                         "  3. 아래 명령어를 실행하여 즉시 페어링하세요:\n"
                         "     tide-loom pair <6자리 PIN>\n" +
                         separator())
        << "argument '" << arg << "'";
  }
  EXPECT_EQ(run({"pair"}).out.substr(0, separator().size()), separator());
  EXPECT_TRUE(broker->claims().empty());
}

TEST_F(Pairing, WrongLengthIsRefusedBeforeAnyRequest) {
  // Hyphens are removed from a PIN, blanks are not: "123 456" keeps seven characters and is
  // refused.
  for (std::string pin : {"12345", "1234567", "123 456"}) {
    auto r = run({"pair", pin});
    EXPECT_EQ(r.out, "오류: PIN 번호는 6자리 숫자여야 합니다. (예: tide-loom pair 123456)\n");
  }
  EXPECT_TRUE(broker->claims().empty());
  // The refusal comes before the configuration is touched, so no file and no token are created
  // either.
  EXPECT_FALSE(exists(configPath()));
}

TEST_F(Pairing, WithoutDaemonClaimsDirectlyAndKeepsOtherKeys) {
  // CUSTOM is a key the program does not know and must survive; the old broker address must be
  // replaced by the one the claim went to.
  writeConfig("TIDE_LOOM_AUTH_TOKEN=tok\nTIDE_LOOM_BIND=127.0.0.1\nTIDE_LOOM_PORT=" + port +
              "\nCUSTOM=1\nRELAY_BROKER_URL=https://old.example\n");
  broker->setClaimAnswer(200, R"({"status":"paired","device_id":"dev-9","token":"tk-9"})");
  // The hyphens are dropped before the PIN is printed or sent, so both the output and the request
  // show 123456.
  auto r = run({"pair", "12-34-56"});
  EXPECT_EQ(r.out, "Claiming PIN 123456 from " + broker->url() + "...\n" + pairedLines("dev-9"));
  ASSERT_EQ(broker->claims().size(), 1u);
  // The body is compared as text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(broker->claims()[0].body,
            "{\"device_name\":\"" + hostName() + " (" + std::string(kOperatingSystem) +
                ")\",\"pin\":\"123456\",\"platform\":\"" + std::string(kOperatingSystem) + "\"}");
  EXPECT_EQ(config(), (Entries{{"TIDE_LOOM_AUTH_TOKEN", "tok"},
                               {"TIDE_LOOM_BIND", "127.0.0.1"},
                               {"TIDE_LOOM_PORT", port},
                               {"CUSTOM", "1"},
                               {"RELAY_BROKER_URL", broker->url()},
                               {"RELAY_DEVICE_ID", "dev-9"},
                               {"RELAY_TOKEN", "tk-9"},
                               {"RELAY_ENABLED", "true"}}));
  EXPECT_EQ(fileMode(configPath()), 0600u);
}

TEST_F(Pairing, DirectClaimFailuresAreReported) {
  // The broker's text is trimmed before it is shown, so " expired PIN \n" becomes "expired PIN",
  // and an empty body leaves nothing after the colon. In the last case a 200 is not enough:
  // without the "paired" status and a token the answer counts as unreadable.
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {403, " expired PIN \n", "페어링 실패 (403): expired PIN\n"},
      {500, "", "페어링 실패 (500): \n"},
      {200, R"({"status":"ok","device_id":"d"})", "페어링 실패 (200): 브로커 응답 파싱 실패\n"},
  };
  writeLocalConfig("tok");
  std::string before = readText(configPath());
  for (const auto& c : cases) {
    broker->setClaimAnswer(c.status, c.body);
    auto r = run({"pair", "654321"});
    EXPECT_EQ(r.out, "Claiming PIN 654321 from " + broker->url() + "...\n" + c.want);
  }
  // Compared once after the three failures: none of them may leave a trace in the file.
  EXPECT_EQ(readText(configPath()), before);
}

TEST_F(Pairing, UnreachableBrokerIsReported) {
  // A port number on which nothing is expected to listen, so the connection itself fails and no
  // HTTP status exists to report.
  unsigned short closed = freePort();
  extraEnv["TIDE_LOOM_DEV_RELAY_BROKER_URL"] = "https://127.0.0.1:" + std::to_string(closed);
  writeLocalConfig("tok");
  auto r = run({"pair", "123456"});
  std::string head = "Claiming PIN 123456 from https://127.0.0.1:" + std::to_string(closed) +
                     "...\n중계 브로커 연결 실패: ";
  // Only the start is compared, because the rest is the error text of the failed connection. The
  // failure is told in the output; the exit status stays 0.
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
  EXPECT_EQ(r.status, 0);
}

TEST_F(Pairing, UnpairWithoutDaemonRemovesTheRelayKeys) {
  writeConfig("TIDE_LOOM_AUTH_TOKEN=tok\nTIDE_LOOM_BIND=127.0.0.1\nTIDE_LOOM_PORT=" + port +
              "\nRELAY_BROKER_URL=x\nRELAY_DEVICE_ID=d\nRELAY_TOKEN=t\nRELAY_ENABLED=true\nA=b\n");
  auto r = run({"unpair"});
  EXPECT_EQ(r.out, "✓ 원격 중계가 해제되었습니다. 100% 로컬 독립 모드로 동작합니다.\n");
  // The relay keys are removed one and all, while the unknown key A stays: the file is edited, not
  // reset to its defaults.
  EXPECT_EQ(config(), (Entries{{"TIDE_LOOM_AUTH_TOKEN", "tok"},
                               {"TIDE_LOOM_BIND", "127.0.0.1"},
                               {"TIDE_LOOM_PORT", port},
                               {"A", "b"}}));
}

TEST_F(Pairing, UnpairWithoutConfigCreatesTheLocalKeys) {
  // There is no file yet, so the command first creates one with a new token. The port is therefore
  // the default and not the port of this test.
  auto r = run({"unpair"});
  EXPECT_EQ(r.out, "✓ 원격 중계가 해제되었습니다. 100% 로컬 독립 모드로 동작합니다.\n");
  auto c = config();
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c["TIDE_LOOM_AUTH_TOKEN"].size(), 64u);
  EXPECT_EQ(c["TIDE_LOOM_BIND"], "127.0.0.1");
  EXPECT_EQ(c["TIDE_LOOM_PORT"], "9090");
  std::string text = readText(configPath());
  // The header constant has no newline, so only the text before the first one is compared with it.
  EXPECT_EQ(text.substr(0, text.find('\n')), cli::kConfigHeader);
}

TEST_F(Pairing, RelayWithoutDaemon) {
  writeLocalConfig("tok");
  std::string before = readText(configPath());
  // The file holds a token but no device, so there is nothing to switch on, and the user is sent
  // to pairing first.
  auto on = run({"relay", "on"});
  EXPECT_EQ(on.out, "오류: 기기가 아직 페어링되지 않았습니다.\n먼저 웹(" + broker->url() +
                        ")에서 PIN을 확인한 후 'tide-loom pair <PIN>'을 실행하세요.\n");
  auto toggle = run({"relay", "toggle"});
  EXPECT_EQ(toggle.out,
            "알 수 없는 relay 서브명령: toggle\n사용법: tide-loom relay [on|off|status]\n");
  // Neither the refused "on" nor the unknown subcommand may change the file.
  EXPECT_EQ(readText(configPath()), before);

  // Now the file describes a paired device. RELAY_ENABLED=1 is shown as false below, so "1" does
  // not switch the relay on. The broker address is absent, so the default one is shown, here the
  // test's own broker.
  writeConfig(before + "RELAY_DEVICE_ID=d-1\nRELAY_TOKEN=t\nRELAY_ENABLED=1\n");
  std::string fileStatus = separator() + "📡 TideLoom 원격 중계(Cloud Relay) 설정 (데몬 미실행)\n" +
                           separator() + "  페어링 여부:   true\n" +
                           "  릴레이 활성화: false (기본: 꺼짐)\n" + "  디바이스 ID:   d-1\n" +
                           "  중계 브로커:   " + broker->url() + "\n" + separator();
  // Without a subcommand, relay does the same as relay status.
  EXPECT_EQ(run({"relay"}).out, fileStatus);
  EXPECT_EQ(run({"relay", "status"}).out, fileStatus);

  auto on2 = run({"relay", "on"});
  EXPECT_EQ(on2.out,
            "✓ 설정에 원격 중계가 활성화되었습니다 (RELAY_ENABLED=true).\n"
            "  백그라운드 데몬이 실행 중이지 않다면 'tide-loom restart'를 실행하세요.\n");
  EXPECT_EQ(config()["RELAY_ENABLED"], "true");
  auto off = run({"relay", "off"});
  EXPECT_EQ(off.out, "✓ 원격 중계 연결이 비활성화되었습니다. (100% 로컬 독립 모드)\n");
  EXPECT_EQ(config()["RELAY_ENABLED"], "false");
  // Switching off keeps the pairing, so the relay can be switched on again without a new PIN.
  EXPECT_EQ(config()["RELAY_DEVICE_ID"], "d-1");
}

// A pairing the broker revoked (close code 4003) is said to be so, by the running daemon and by
// the file once no daemon runs; the relay stays off.
TEST_F(Pairing, ARevokedPairingSaysSo) {
  writeLocalConfig("tok");
  Process& daemon = startDaemon();
  ASSERT_EQ(run({"pair", "123456"}).status, 0);
  // Pairing makes the daemon connect to the broker. The handshake has to be completed before a
  // close code can be sent over the link.
  auto link = broker->nextAgent();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->acceptHandshake());
  link->closeWith(4003);
  std::string statusOut;
  // The daemon handles the close in its own time, so the status is asked for again until the relay
  // shows as off. The text lives outside the lambda so that a timeout can print the last answer.
  ASSERT_TRUE(waitUntil([&] {
    statusOut = run({"relay", "status"}).out;
    return statusOut.find("릴레이 활성화: false") != std::string::npos;
  })) << statusOut;
  // The device still counts as paired; the remark in parentheses is what tells the user that the
  // pairing no longer works.
  EXPECT_NE(statusOut.find("  페어링 여부:   true (revoked by the broker)\n"), std::string::npos)
      << statusOut;
  EXPECT_NE(statusOut.find("  브로커 연결:   false\n"), std::string::npos) << statusOut;
  EXPECT_TRUE(waitUntil([&] { return config()["RELAY_REVOKED"] == "true"; }));
  EXPECT_EQ(config()["RELAY_ENABLED"], "false");
  // Once the daemon has ended, the same question is answered from the file, which shows that the
  // revocation was stored and not just remembered.
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(10s).has_value());
  EXPECT_NE(run({"relay", "status"}).out.find("  페어링 여부:   true (revoked by the broker)\n"),
            std::string::npos);
}

TEST_F(Pairing, ThroughARunningDaemon) {
  writeLocalConfig("tok");
  startDaemon();
  auto r = run({"pair", "123456"});
  EXPECT_EQ(r.out, separator() + "✓ 원격 중계 페어링 성공!\n  디바이스 ID: dev-stand-in\n" +
                       "  중계 브로커: " + broker->url() +
                       "\n  이제 스마트폰이나 외부 웹 브라우저에서 이 PC의 에이전트를 원격 제어할 "
                       "수 있습니다.\n" +
                       separator());
  // One claim means that the daemon made it and the command did not repeat it directly.
  EXPECT_EQ(broker->claims().size(), 1u);
  auto link = broker->nextAgent();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->acceptHandshake());
  EXPECT_EQ(config()["RELAY_DEVICE_ID"], "dev-stand-in");

  // Connected, with the relay's own terminal started (under a holder it can take a moment more
  // than the connection).
  std::string statusOut;
  ASSERT_TRUE(waitUntil([&] {
    statusOut = run({"relay", "status"}).out;
    return statusOut.find("브로커 연결:   true") != std::string::npos &&
           statusOut.find("활성 터미널:   1개") != std::string::npos;
  })) << statusOut;
  // With the connection and the terminal both up, the text is settled and can be compared as a
  // whole.
  EXPECT_EQ(statusOut, separator() + "📡 TideLoom 원격 중계(Cloud Relay) 상태\n" + separator() +
                           "  동작 모드:     remote_relayed\n  페어링 여부:   true\n" +
                           "  릴레이 활성화: true (tide-loom relay on|off 로 제어)\n" +
                           "  브로커 연결:   true\n  디바이스 ID:   dev-stand-in\n" +
                           "  중계 브로커:   " + broker->url() + "\n  활성 터미널:   1개\n" +
                           separator());

  EXPECT_EQ(run({"relay", "off"}).out,
            "✓ 원격 중계 연결이 비활성화되었습니다. (100% 로컬 독립 모드)\n");
  // Switching off has to close the existing connection, not just change the setting.
  EXPECT_TRUE(link->waitClosed(std::chrono::seconds(10)));
  EXPECT_EQ(run({"relay", "on"}).out,
            "✓ 원격 중계 연결이 활성화되었습니다! (Mode: remote_relayed)\n  기기 ID: "
            "dev-stand-in\n  브로커:   " +
                broker->url() + "\n");
  // Switching on opens a new connection, so a second link is taken from the broker. The device ID
  // printed above is unchanged, because no new pairing took place.
  auto again = broker->nextAgent();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->acceptHandshake());

  EXPECT_EQ(run({"unpair"}).out,
            "✓ 원격 중계가 해제되었습니다. 100% 로컬 독립 모드로 동작합니다.\n");
  // Unpairing while connected must also end the connection, and afterwards the device is gone from
  // the file.
  EXPECT_TRUE(again->waitClosed(std::chrono::seconds(10)));
  EXPECT_EQ(config().count("RELAY_DEVICE_ID"), 0u);
}

// The command line and the daemon rewrite config.env at the same moments (each `relay` command
// writes it and asks the daemon, which writes it too): every read sees one whole file.
TEST_F(Pairing, CommandAndDaemonRewritesNeverLeaveHalfAFile) {
  writeLocalConfig("tok");
  Process& daemon = startDaemon();
  ASSERT_EQ(run({"pair", "123456"}).status, 0);
  auto link = broker->nextAgent();
  ASSERT_TRUE(link);
  link->acceptHandshake();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    // Reads as fast as it can while the file is being replaced. Between here and join no ASSERT
    // may be used, since returning early would destroy a running thread.
    while (!done) {
      std::string text = readText(configPath());
      auto c = cli::parseConfigLines(text);
      // A read counts as torn if the header is not at the very start, or the token or the device
      // ID is missing. An empty file fails on the header, a truncated one on a missing key.
      if (text.rfind(std::string(cli::kConfigHeader) + "\n", 0) != 0 ||
          c["TIDE_LOOM_AUTH_TOKEN"] != "tok" || c["RELAY_DEVICE_ID"] != "dev-stand-in")
        ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 6; ++i) {
    // Even rounds switch off and odd ones on, so the sixth round, i = 5, leaves the relay on, as
    // the last check expects.
    run({"relay", i % 2 ? "on" : "off"});
    // After "off" no new connection is due, so the wait is short and an empty result is accepted.
    auto l = broker->nextAgent(std::chrono::milliseconds(50));
    if (l) l->acceptHandshake();
  }
  done = true;
  reader.join();
  // Zero torn reads would mean nothing if the reader had not run.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(config()["RELAY_ENABLED"], "true");
}

TEST_F(Pairing, DaemonRefusalFallsBackToTheDirectClaim) {
  writeLocalConfig("tok");
  startDaemon();
  broker->setClaimAnswer(403, "wrong PIN");
  auto r = run({"pair", "111111"});
  EXPECT_EQ(r.out,
            "Claiming PIN 111111 from " + broker->url() + "...\n페어링 실패 (403): wrong PIN\n");
  // The daemon asked the broker once and was refused, then the command asked again by itself. The
  // user sees only the second answer.
  EXPECT_EQ(broker->claims().size(), 2u);
}

// A self-hosted broker is accepted only once the user named its host with `pair --broker`, which
// writes it to config.env; neither an API request nor the environment can add a host.
TEST_F(Pairing, ASelfHostedBrokerIsAcceptedOnlyOnceTheUserNamedIt) {
  // Without the development override the test broker is just an unknown host. SSL_CERT_FILE stays
  // set, so the later pairing can still verify its certificate.
  extraEnv.erase("ALLOW_INSECURE_DEV");
  extraEnv.erase("TIDE_LOOM_DEV_RELAY_BROKER_URL");
  // A broker URL from the environment, of a host the user never named.
  extraEnv["RELAY_BROKER_URL"] = broker->url();
  writeLocalConfig("tok");
  startDaemon();
  auto refused = pairRequest(broker->url());
  EXPECT_EQ(refused.status, 400) << refused.body;
  // The refusal comes from the daemon itself: the broker has received no claim, so the PIN was not
  // sent to it.
  EXPECT_TRUE(broker->claims().empty());
  auto status = tl::test::httpRequest(portNumber(), "GET", "/api/relay/status", "",
                                      {{"Authorization", "Bearer tok"}});
  // The address from the environment must not show up as the broker in use either.
  EXPECT_EQ(status.body.find(broker->url()), std::string::npos) << status.body;

  const std::string host = broker->url().substr(std::string("https://").size());
  auto r = run({"pair", "--broker", broker->url() + "/", "123-456"});
  EXPECT_NE(r.out.find("✓ 원격 중계 페어링 성공!\n  디바이스 ID: dev-stand-in\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(config()["TIDE_LOOM_RELAY_BROKER_HOST"], host);
  ASSERT_EQ(broker->claims().size(), 1u);
  auto link = broker->nextAgent();
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->acceptHandshake());

  // Another host is still refused, and a URL that is no bare https host is not written.
  EXPECT_EQ(pairRequest("https://relay.other.example").status, 400);
  // One address without TLS, one with a user name and one with a path. The host in them is already
  // accepted, so only the form of the address can be the reason for the refusal.
  for (const std::string bad :
       {"http://" + host, "https://user@" + host, "https://" + host + "/x"}) {
    auto out = run({"pair", "--broker", bad, "123456"}).out;
    EXPECT_NE(out.find("오류: 중계 브로커 주소는 https://"), std::string::npos)
        << bad << ": " << out;
  }
  // The refused attempts neither replaced the stored host nor led to a further claim.
  EXPECT_EQ(config()["TIDE_LOOM_RELAY_BROKER_HOST"], host);
  EXPECT_EQ(broker->claims().size(), 1u);
}

// The setting counts only in a file nobody else can write.
TEST_F(Pairing, TheBrokerHostSettingIsIgnoredInAFileOthersCanWrite) {
  extraEnv.erase("ALLOW_INSECURE_DEV");
  extraEnv.erase("TIDE_LOOM_DEV_RELAY_BROKER_URL");
  const std::string host = broker->url().substr(std::string("https://").size());
  // The file names the broker's host just as a successful "pair --broker" would leave it, so the
  // permissions set below are what makes the setting ineffective.
  writeConfig("TIDE_LOOM_AUTH_TOKEN=tok\nTIDE_LOOM_BIND=127.0.0.1\nTIDE_LOOM_PORT=" + port +
              "\nTIDE_LOOM_RELAY_BROKER_HOST=" + host + "\n");
  ::chmod(configPath().c_str(), 0622);
  // Mode 0622 lets group and others write. It is set before the daemon starts, so the daemon does
  // not see the file with stricter permissions.
  startDaemon();
  auto res = pairRequest(broker->url());
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_TRUE(broker->claims().empty());
}

}  // namespace
}  // namespace tl::clitest
