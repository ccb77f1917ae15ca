// Background control: start, stop, status and restart against real daemons and processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace tl::clitest {
namespace {

// The daemon's exact health reply; status prints it unchanged after "Health: ".
const std::string kHealthy =
    "{\"service\":\"tide-loom-engine-daemon\",\"status\":\"healthy\",\"version\":\"1.3.0\"}";

// Returns the text after the banner, or the whole output with a recorded failure when there is
// none. It looks for the end of the tagline and leaves the lettering unchecked.
std::string afterTagline(const std::string& out) {
  const std::string tag = "(v1.3.0 Engine Edition)\n";
  auto pos = out.find(tag);
  EXPECT_NE(pos, std::string::npos) << "no banner in:\n" << out;
  return pos == std::string::npos ? out : out.substr(pos + tag.size());
}

// Linux lists the arguments in cmdline with a NUL after each one, so "prog\0daemon\0" becomes
// {"prog", "daemon"}.
std::vector<std::string> procArgs(pid_t pid) {
  std::string raw = readText("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A PID that no process holds any more.
pid_t endedPid() {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stream flushing that the child copied from the test process.
  // The waitpid that follows reaps it; an unreaped child would still hold its PID.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Base for the tests of the background commands. Each test starts with a local config and a known
// token, and passes the output of start or restart to startedPid() to learn which process to
// examine.
class DaemonControl : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    writeLocalConfig(token);
  }

  // Runs `start` (or `restart`) and returns the started PID, parsed from its report.
  pid_t startedPid(const std::string& out) {
    std::smatch m;
    // Uses a search and not a full match, because a banner may come before this line and the
    // report goes on after it.
    if (!std::regex_search(
            out, m, std::regex("✓ TideLoom daemon started successfully! \\(PID: (\\d+)\\)\n"))) {
      ADD_FAILURE() << "no start line in:\n" << out;
      // -1 is not a usable PID, so callers check for a positive value before they build paths or
      // expectations from it.
      return -1;
    }
    pid_t pid = std::stoi(m[1]);
    adoptDaemon(pid);
    return pid;
  }

  // The report up to the URL line. The health line is left out because its text depends on whether
  // the new daemon answers yet.
  std::string startReport(pid_t pid) {
    return "✓ TideLoom daemon started successfully! (PID: " + std::to_string(pid) + ")\n" +
           "  Logs: " + logPath() + "\n" +
           "● TideLoom daemon is RUNNING (PID: " + std::to_string(pid) + ")\n" +
           "  URL: http://127.0.0.1:" + port + "\n";
  }

  // Waits up to 5 seconds for the PID to disappear. Each round tries to reap first, since a
  // process that has ended but is not reaped still answers kill(pid, 0) and would look alive.
  bool gone(pid_t pid) {
    return waitUntil(
        [&] {
          ::waitpid(pid, nullptr, WNOHANG);  // ours to reap as subreaper
          return ::kill(pid, 0) != 0;
        },
        5s);
  }

  // Member initializers run before SetUp(), so the token is ready when the config is written
  // there.
  std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
};

TEST_F(DaemonControl, StartDetachesDaemonAndSecondStartReportsIt) {
  RunResult r = run({"start"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  pid_t pid = startedPid(r.out);
  ASSERT_GT(pid, 0);
  std::string rest = afterTagline(r.out);
  EXPECT_EQ(rest.substr(0, startReport(pid).size()), startReport(pid));
  // The min keeps the offset within the text; substr would throw if the report were cut short,
  // hiding the comparison failure above.
  std::string health = rest.substr(std::min(rest.size(), startReport(pid).size()));
  // The health request races with the daemon's startup, so both outcomes are valid. The
  // unreachable form is compared by its beginning alone, as the cause after it can differ.
  EXPECT_TRUE(health == "  Health: " + kHealthy + "\n" ||
              health.rfind("  Health: Unreachable (Get \"http://127.0.0.1:" + port + "/healthz\": ",
                           0) == 0)
      << health;

  EXPECT_EQ(readText(pidPath()), std::to_string(pid));
  EXPECT_EQ(fileMode(pidPath()), 0644u);
  EXPECT_EQ(fileMode(logPath()), 0644u);
  // Waiting for an answer ensures that the child has replaced its image and opened its port before
  // its /proc entries are read below.
  ASSERT_TRUE(healthy());

  // The child is this executable running "daemon" in its own session, output in the log.
  EXPECT_EQ(procArgs(pid), (std::vector<std::string>{kTideLoomBinary, "daemon"}));
  // A process whose session ID equals its own PID leads that session, so it is detached from the
  // terminal of the command that started it.
  EXPECT_EQ(::getsid(pid), pid);
  std::string fd = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_EQ(std::filesystem::read_symlink(fd + "0"), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(fd + "1"), logPath());
  EXPECT_EQ(std::filesystem::read_symlink(fd + "2"), logPath());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), work);
  EXPECT_NE(
      readText(logPath()).find("Starting TideLoom Core Daemon on http://127.0.0.1:" + port + "..."),
      std::string::npos);

  // The second start must report the same PID and leave the PID file as it was.
  RunResult again = run({"start"});
  EXPECT_EQ(afterTagline(again.out),
            "TideLoom daemon is already running (PID: " + std::to_string(pid) + ")\n");
  EXPECT_EQ(readText(pidPath()), std::to_string(pid));
}

// start does not create the state directory itself: the log file cannot be opened, the error goes
// to stderr, and the exit status is still 0.
TEST_F(DaemonControl, StartWithoutStateDirReportsLogFailure) {
  std::filesystem::remove_all(stateDir());
  RunResult r = run({"start"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(afterTagline(r.out), "");
  EXPECT_EQ(r.err, "Failed to open log file: open " + logPath() + ": no such file or directory\n");
  EXPECT_FALSE(exists(stateDir()));
}

TEST_F(DaemonControl, StopEndsDaemonAndStatusThenReportsStopped) {
  pid_t pid = startedPid(run({"start"}).out);
  ASSERT_TRUE(healthy());

  RunResult status = run({"status"});
  EXPECT_EQ(status.out, "● TideLoom daemon is RUNNING (PID: " + std::to_string(pid) +
                            ")\n  URL: http://127.0.0.1:" + port + "\n  Health: " + kHealthy +
                            "\n");

  RunResult stop = run({"stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out,
            "Stopping TideLoom daemon (PID: " + std::to_string(pid) + ")...\n✓ Daemon stopped.\n");
  // The PID file is already gone when stop returns, while the process itself is given time to
  // disappear in the next check.
  EXPECT_FALSE(exists(pidPath()));
  EXPECT_TRUE(gone(pid));
  EXPECT_NE(readText(logPath()).find("Shutting down TideLoom daemon..."), std::string::npos)
      << "SIGTERM reaches the daemon's own handler first";

  EXPECT_EQ(run({"status"}).out, "○ TideLoom daemon is STOPPED\n");
}

struct StopCase {
  const char* name;
  const char* content;  // nullptr: no PID file
};

// Covers PID files that name no process. The numbers 0 and -5 matter because kill() reads them as
// process groups: 0 is the caller's own group and -5 is group 5. Such content must be treated as
// no PID, and the file removed.
class StopWithoutDaemon : public DaemonControl, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopWithoutDaemon, ReportsNotRunning) {
  if (GetParam().content) writeText(pidPath(), GetParam().content);
  RunResult r = run({"stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "TideLoom daemon is not running.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(pidPath()));
}

INSTANTIATE_TEST_SUITE_P(PidFile, StopWithoutDaemon,
                         ::testing::Values(StopCase{"Missing", nullptr},
                                           StopCase{"Garbage", "not-a-pid"}, StopCase{"Zero", "0"},
                                           StopCase{"Negative", "-5"}, StopCase{"Empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DaemonControl, StopWithEndedPidRemovesFile) {
  pid_t pid = endedPid();
  // The blank and the newline around the number must be tolerated. The PID parses, so stop reports
  // a normal stop although nothing is left to signal.
  writeText(pidPath(), " " + std::to_string(pid) + "\n");
  RunResult r = run({"stop"});
  EXPECT_EQ(r.out,
            "Stopping TideLoom daemon (PID: " + std::to_string(pid) + ")...\n✓ Daemon stopped.\n");
  EXPECT_FALSE(exists(pidPath()));
}

TEST_F(DaemonControl, StopLeavesUnrelatedProcessesAlone) {
  // A PID reused by another program, one running "daemon" under another executable, and a
  // foreground TideLoom (not started by `start`) are all left running.
  ASSERT_EQ(::mkfifo((work + "/daemon").c_str(), 0600), 0);
  // Each of the three fails to match a background daemon in its own way: sleep has neither the
  // executable nor the argument, cat has the argument "daemon", and the last is the right
  // executable without that argument.
  Process& sleeper = launchProgram({"/bin/sleep", "30"});
  Process& cat = launchProgram({"/bin/cat", "daemon"});  // blocks opening the FIFO
  Process& foreground = launch({});
  ASSERT_TRUE(healthy());

  for (Process* p : {&sleeper, &cat, &foreground}) {
    SCOPED_TRACE(p->pid());
    // Written anew in each round because the preceding stop removed it.
    writeText(pidPath(), std::to_string(p->pid()));
    RunResult r = run({"stop"});
    EXPECT_EQ(r.out, "Stopping TideLoom daemon (PID: " + std::to_string(p->pid()) +
                         ")...\n✓ Daemon stopped.\n");
    EXPECT_FALSE(exists(pidPath()));
    // The printed report is the same as for a real stop, so survival of the process is what tells
    // the two apart.
    EXPECT_TRUE(p->running());
  }
  EXPECT_TRUE(healthy(1s));
}

// Both an ended PID and unreadable content count as stopped, and status cleans up the file. The
// last run shows the same answer with no file present.
TEST_F(DaemonControl, StatusWithStalePidReportsStoppedAndRemovesFile) {
  for (std::string content : {std::to_string(endedPid()), std::string("garbage")}) {
    SCOPED_TRACE(content);
    writeText(pidPath(), content);
    RunResult r = run({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "○ TideLoom daemon is STOPPED\n");
    EXPECT_FALSE(exists(pidPath()));
  }
  EXPECT_EQ(run({"status"}).out, "○ TideLoom daemon is STOPPED\n");
}

TEST_F(DaemonControl, StatusTakesAnyLiveProcessForTheDaemon) {
  // Liveness alone decides; the health request then fails with the transport error.
  Process& sleeper = launchProgram({"/bin/sleep", "30"});
  writeText(pidPath(), std::to_string(sleeper.pid()));
  RunResult r = run({"status"});
  std::string url = "http://127.0.0.1:" + port;
  EXPECT_EQ(r.out, "● TideLoom daemon is RUNNING (PID: " + std::to_string(sleeper.pid()) +
                       ")\n  URL: " + url + "\n  Health: Unreachable (Get \"" + url +
                       "/healthz\": dial tcp 127.0.0.1:" + port +
                       ": connect: connection refused)\n");
  // The file stays because its process is alive, even though nothing answers on the port.
  EXPECT_TRUE(exists(pidPath()));
}

// restart prints the result of stop, then the start report from its first line. The banner that
// start prints on its own must not appear.
TEST_F(DaemonControl, RestartWithNothingRunningStartsWithoutBanner) {
  RunResult r = run({"restart"});
  EXPECT_EQ(r.status, 0);
  pid_t pid = startedPid(r.out);
  ASSERT_GT(pid, 0);
  std::string want = "TideLoom daemon is not running.\n" + startReport(pid);
  EXPECT_EQ(r.out.substr(0, want.size()), want);
  EXPECT_EQ(r.out.find("Engine Edition"), std::string::npos);
  EXPECT_TRUE(healthy());
}

TEST_F(DaemonControl, RestartReplacesRunningDaemon) {
  pid_t first = startedPid(run({"start"}).out);
  ASSERT_TRUE(healthy());
  RunResult r = run({"restart"});
  pid_t second = startedPid(r.out);
  EXPECT_NE(first, second);
  // The old daemon's stop report has to come before the new start report, since both daemons use
  // the same port.
  std::string want = "Stopping TideLoom daemon (PID: " + std::to_string(first) +
                     ")...\n✓ Daemon stopped.\n" + startReport(second);
  EXPECT_EQ(r.out.substr(0, want.size()), want);
  EXPECT_TRUE(gone(first));
  EXPECT_TRUE(healthy());
  EXPECT_EQ(readText(pidPath()), std::to_string(second));
}

}  // namespace
}  // namespace tl::clitest
