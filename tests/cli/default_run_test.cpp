// The default run and the foreground daemon: reuse of an answering daemon, start in process,
// listen failures, signals and the log lines around them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli_harness.h"

namespace tl::clitest {
namespace {

// 64 hex digits, the shape of a generated token. It is fixed so that exact output can be compared,
// and long enough that the eight characters shown in the log differ from the whole.
const std::string kToken = "feedfacecafebeef00112233445566778899aabbccddeeff0011223344556677";

// Finds the end of the banner by its tagline only; the lettering before it is not checked here.
std::string afterTagline(const std::string& out) {
  const std::string tag = "  Native AI Coding Agent Cockpit & Daemon (v1.3.0 Engine Edition)\n";
  auto pos = out.find(tag);
  EXPECT_NE(pos, std::string::npos) << "no banner in:\n" << out;
  // The guard is needed because EXPECT goes on after a failure: npos plus the tagline's length
  // would wrap round to a small number and cut the text at a meaningless place.
  return pos == std::string::npos ? out : out.substr(pos + tag.size());
}

// A foreground run that cannot listen leaves config.env and the stores the server loaded while
// it was built (a fresh account pool is seeded then); no PID file, no log of its own.
const std::vector<std::string> kStateAfterFailedListen{"accounts.json", "config.env", "tasks.json"};

// Sorted because directory iteration has no defined order, while the expected lists are compared
// element by element. Subdirectories are listed too, so an unexpected one also fails the
// comparison.
std::vector<std::string> stateFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every word that is not a command takes the default run, as does no word at all.
class DefaultRun : public CliTest, public ::testing::WithParamInterface<std::vector<std::string>> {
 protected:
  // The token is in the file before a test body starts a process, so the daemon and the later
  // command agree on it unless a test overrides it.
  void SetUp() override {
    CliTest::SetUp();
    writeLocalConfig(kToken);
  }
};

TEST_P(DefaultRun, OpensCockpitWhenDaemonAlreadyAnswers) {
  // The daemon must answer before the command runs, otherwise the command would find nobody and
  // try to become the daemon itself.
  Process& daemon = launch({"daemon"});
  ASSERT_TRUE(healthy());
  RunResult r = run(GetParam());
  EXPECT_EQ(r.status, 0);
  const std::string url = openedURL(5s);
  expectOneTimeSignIn(url, kToken);
  // Equality with a single line also proves that the browser was opened once and not twice.
  EXPECT_EQ(readText(openLog), url + "\n");
  EXPECT_EQ(afterTagline(r.out), "Opening TideLoom Web Cockpit (" + url + ")...\n");
  EXPECT_EQ(logMessages(r.err),
            std::vector<std::string>{"✓ TideLoom daemon is already running on 127.0.0.1:" + port +
                                     ". Opening Web Cockpit..."});
  // Reusing a daemon must leave it running; the second process only opens the page and ends.
  EXPECT_TRUE(daemon.running());
}

TEST_P(DefaultRun, FailsToListenWhenPortHeldByAnotherProcess) {
  // The holder keeps the port for the whole test but does not answer as a daemon, so the command
  // goes on to start its own and meets the port in use.
  PortHolder holder(portNumber());
  ASSERT_TRUE(holder.ok());
  RunResult r = run(GetParam());
  EXPECT_EQ(r.status, 1);
  // These lines go out before the listen attempt, so they appear even on failure. Standard output
  // shows the whole token, the log below only its first eight characters.
  EXPECT_EQ(afterTagline(r.out),
            "Starting TideLoom on http://127.0.0.1:" + port + "...\nAuth Token: " + kToken + "\n");
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(logMessages(r.err),
            (std::vector<std::string>{
                "Starting TideLoom Core Daemon on http://127.0.0.1:" + port + "...",
                "Auth Token configured: " + kToken.substr(0, 8) + "...",
                "Server error: listen tcp 127.0.0.1:" + port + ": bind: address already in use"}));
  EXPECT_FALSE(exists(openLog)) << "the browser is not opened";
  EXPECT_EQ(stateFiles(stateDir()), kStateAfterFailedListen);
}

// The last case shows that commands are matched with case: "Pair" is not "pair" and takes the
// default run. The empty list needs a name of its own, since a test name cannot be taken from a
// first word that does not exist.
INSTANTIATE_TEST_SUITE_P(
    Words, DefaultRun,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"run"},
                      std::vector<std::string>{"foo", "bar"}, std::vector<std::string>{"Pair"}),
    [](const auto& info) {
      return info.param.empty() ? std::string("NoArgument") : info.param.front();
    });

using DefaultRunStart = DefaultRun;

// A plain TEST_F on a fixture that can carry a parameter: none is set here, so GetParam() must not
// be called in these tests.
TEST_F(DefaultRunStart, BecomesDaemonOpensCockpitAndEndsOnSigterm) {
  Process& p = launch({});
  ASSERT_TRUE(healthy());
  const std::string url = openedURL(10s);
  expectOneTimeSignIn(url, kToken);
  // The opener's log and the captured output arrive by different ways. Waiting for the "Opening"
  // line keeps the exact comparison below from running on half the output.
  EXPECT_TRUE(waitUntil([&] { return p.out().find("Opening") != std::string::npos; }, 2s));
  EXPECT_EQ(afterTagline(p.out()), "Starting TideLoom on http://127.0.0.1:" + port +
                                       "...\nAuth Token: " + kToken +
                                       "\nOpening TideLoom Web Cockpit (" + url + ")...\n");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(5s), std::optional<int>(0));
  // Read after the process has ended, so the shutdown line is surely among the messages.
  EXPECT_EQ(
      logMessages(p.err()),
      (std::vector<std::string>{"Starting TideLoom Core Daemon on http://127.0.0.1:" + port + "...",
                                "Auth Token configured: " + kToken.substr(0, 8) + "...",
                                "Shutting down TideLoom daemon..."}));
  EXPECT_FALSE(exists(pidPath())) << "a foreground daemon writes no PID file";
}

TEST_F(DefaultRunStart, DaemonWithAnotherTokenDoesNotCount) {
  Process& daemon = launch({"daemon"});
  ASSERT_TRUE(healthy());
  // Set after the daemon was launched, so the daemon keeps the token of the file and only the next
  // run has the other one. That run does not take the daemon for its own, tries to listen and
  // fails on the occupied port.
  extraEnv["TIDE_LOOM_AUTH_TOKEN"] = "another-token";
  RunResult r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find("Server error: listen tcp 127.0.0.1:" + port + ": bind: address already in use"),
      std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(openLog));
  EXPECT_TRUE(daemon.running());
}

// Every local user can read every process's command line. A watcher that polls the process
// table while the Cockpit is opened again and again must never see the token or a sign-in code:
// the opener is handed only the address of a 0600 page.
TEST_F(DefaultRunStart, ProcessTableWatcherNeverSeesACodeOrTheToken) {
  Process& daemon = launch({"daemon"});
  ASSERT_TRUE(healthy());
  // An opener that stays a moment, as a browser does, so the watcher surely sees it.
  writeText(bin + "/xdg-open",
            "#!/bin/sh\nsleep 0.3\nprintf '%s\\n' \"$1\" >> '" + openLog + "'\n");
  // The two atomics are shared while both threads run. The plain vector needs no lock because only
  // the watcher touches it until join, and the test reads it afterwards.
  std::atomic<bool> stop{false};
  std::atomic<int> openersSeen{0};
  std::vector<std::string> leaks;
  std::thread watcher([&] {
    // A deadline of its own ends the thread even if stop is not set.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!stop && std::chrono::steady_clock::now() < until) {
      // Processes come and go during the walk. The error_code overloads report that without
      // throwing, and an exception that left the thread would end the whole test program.
      std::error_code ec;
      for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
           it.increment(ec)) {
        const auto& e = *it;
        const std::string name = e.path().filename();
        // Only names made of digits are processes; entries such as "self" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = readText(e.path() / "cmdline");
        // The kernel separates arguments with NUL bytes; blanks make a reported leak readable as
        // one line.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // Counts sightings, not openers: one that lives for 0.3 seconds may be counted in several
        // rounds.
        if (cmdline.find(bin + "/xdg-open") != std::string::npos) ++openersSeen;
        if (cmdline.find("code=") != std::string::npos ||
            cmdline.find(kToken) != std::string::npos) {
          leaks.push_back(cmdline);
        }
      }
    }
  });
  constexpr int kOpens = 3;
  for (int i = 0; i < kOpens; ++i) EXPECT_EQ(run({"ui"}).status, 0);
  // Each opener logs only after its sleep, which may be later than the end of the command that
  // started it, so the third line is waited for.
  bool opened = waitUntil(
      [&] {
        auto log = readText(openLog);
        return std::count(log.begin(), log.end(), '\n') == kOpens;
      },
      10s);
  // The thread is stopped and joined before the first ASSERT after its start. An ASSERT returns
  // from the test, and destroying a thread that is still joinable ends the program.
  stop = true;
  watcher.join();
  ASSERT_TRUE(opened);
  // Without a sighting, the empty leak list below would prove nothing.
  EXPECT_GT(openersSeen.load(), 0) << "the watcher saw no opener at all";
  EXPECT_EQ(leaks, std::vector<std::string>{});
  expectOneTimeSignIn(openedURL(1s), kToken);
  EXPECT_TRUE(daemon.running());
}

// Writes no config in its set-up, so each test begins by writing the file it needs.
class ForegroundDaemon : public CliTest {};

TEST_F(ForegroundDaemon, ShortTokenIsShownWholeAndSigintEndsCleanly) {
  writeConfig("TIDE_LOOM_AUTH_TOKEN=abc\nTIDE_LOOM_BIND=127.0.0.1\nTIDE_LOOM_PORT=" + port + "\n");
  Process& p = launch({"daemon"});
  ASSERT_TRUE(healthy());
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(5s), std::optional<int>(0));
  // Unlike the default run, the daemon command prints no banner and no token to standard output;
  // its messages go to the log.
  EXPECT_EQ(p.out(), "");
  EXPECT_EQ(logMessages(p.err()),
            (std::vector<std::string>{
                "Starting TideLoom Core Daemon on http://127.0.0.1:" + port + "...",
                "Auth Token configured: abc...", "Shutting down TideLoom daemon..."}));
  EXPECT_FALSE(exists(openLog));
}

TEST_F(ForegroundDaemon, EnvironmentPortWinsAndFileStaysUnchanged) {
  // The port in the file could not be listened on, so a healthy daemon proves that the
  // environment's value was used. The comment line shows that the file was not rewritten.
  std::string file =
      "# mine\nTIDE_LOOM_AUTH_TOKEN=abc\nTIDE_LOOM_BIND=127.0.0.1\nTIDE_LOOM_PORT=not-a-port\n";
  writeConfig(file);
  extraEnv["TIDE_LOOM_PORT"] = port;
  Process& p = launch({"daemon"});
  ASSERT_TRUE(healthy());
  EXPECT_EQ(readText(configPath()), file);
  // The daemon is still running and may log more, so only the first message is checked; at() turns
  // an empty log into a test failure.
  EXPECT_EQ(logMessages(p.err()).at(0),
            "Starting TideLoom Core Daemon on http://127.0.0.1:" + port + "...");
}

struct BindCase {
  const char* name;
  std::string bind;
  bool warning;
  std::string listenError;  // empty: any listen error
};

class DaemonBind : public CliTest, public ::testing::WithParamInterface<BindCase> {};

// The port is held on 127.0.0.1, so even the wildcard binds fail and nothing listens beyond it.
TEST_P(DaemonBind, ListenFailureEndsWithStatusOne) {
  PortHolder holder(portNumber());
  ASSERT_TRUE(holder.ok());
  writeConfig("TIDE_LOOM_AUTH_TOKEN=" + kToken + "\nTIDE_LOOM_BIND=" + GetParam().bind +
              "\nTIDE_LOOM_PORT=" + port + "\n");
  RunResult r = run({"daemon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> want;
  if (GetParam().warning) {
    want.push_back(
        "⚠️  [WARNING] Daemon is binding to 0.0.0.0. Connections from local network are "
        "allowed.");
  }
  want.push_back("Starting TideLoom Core Daemon on http://" + GetParam().bind + ":" + port + "...");
  want.push_back("Auth Token configured: " + kToken.substr(0, 8) + "...");
  auto got = logMessages(r.err);
  // Must be an ASSERT: the range and back() below are undefined on an empty list. The extra entry
  // is the listen error, which is checked on its own.
  ASSERT_EQ(got.size(), want.size() + 1) << r.err;
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end() - 1), want);
  if (GetParam().listenError.empty()) {
    // rfind with position 0 can match at the start only, so this is a prefix test.
    EXPECT_EQ(got.back().rfind("Server error: ", 0), 0u) << got.back();
  } else {
    EXPECT_EQ(got.back(),
              "Server error: " + GetParam().listenError + port + ": bind: address already in use");
  }
  EXPECT_EQ(stateFiles(stateDir()), kStateAfterFailedListen);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, DaemonBind,
    ::testing::Values(BindCase{"Loopback", "127.0.0.1", false, "listen tcp 127.0.0.1:"},
                      BindCase{"AllInterfacesWarns", "0.0.0.0", true, "listen tcp 0.0.0.0:"},
                      BindCase{"EmptyMeansAllWithoutWarning", "", false, "listen tcp :"},
                      BindCase{"QuotedValueCannotListen", "\"127.0.0.1\"", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tl::clitest
