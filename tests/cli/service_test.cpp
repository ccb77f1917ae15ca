// The daemon as a user service, on Linux. A user service manager needs a login session that a
// test machine does not have, so a stand-in `systemctl` first on PATH plays it: it starts the
// unit's ExecStart in the background, reports its MainPID and stops it, logging every call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "cli_harness.h"

namespace tl::clitest {
namespace {

class ServiceTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    state = std::filesystem::path(home).parent_path().string();
    calls = state + "/systemctl.log";
    // Each systemctl call is a new process, so the PID lives in a file between calls, with 0
    // meaning none. The directory is spliced into the script between two raw strings. In `enable`,
    // setsid replaces the background child instead of forking, because that child leads no process
    // group, so `$!` is the PID of the daemon itself.
    writeText(bin + "/systemctl", R"(#!/bin/bash
# A user service manager for one unit, enough for the round trip.
state=")" + state + R"("
unit="$HOME/.config/systemd/user/tide-loom.service"
echo "$*" >> "$state/systemctl.log"
[ "$1" = --user ] || exit 1
shift
pid=$(cat "$state/mainpid" 2>/dev/null || echo 0)
# Alive: the process exists and has not ended (an ended one waits for the test to reap it).
alive() { [ "$pid" -gt 0 ] && ! grep -qs '^State:.*Z' "/proc/$pid/status" && kill -0 "$pid" 2>/dev/null; }
stop() { if alive; then kill -TERM "$pid"; fi; echo 0 > "$state/mainpid"; }
case "$1" in
  daemon-reload) ;;
  enable)
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    setsid $exec_start > "$state/service.out" 2>&1 < /dev/null &
    echo $! > "$state/mainpid" ;;
  show) if alive; then echo "$pid"; else echo 0; fi ;;
  stop|disable) stop ;;
  *) exit 1 ;;
esac
)");
    ::chmod((bin + "/systemctl").c_str(), 0755);
  }

  // Has to match the `unit` path in the script above, which reads ExecStart from it.
  std::string unitFile() const { return home + "/.config/systemd/user/tide-loom.service"; }

  std::string state;  // the stand-in manager's files, beside the test's HOME
  std::string calls;
};

TEST_F(ServiceTest, InstallStatusStopUninstall) {
  writeLocalConfig("service-token-0123456789abcdef");
  auto installed = run({"service", "install"});
  EXPECT_NE(installed.out.find("Wrote " + unitFile()), std::string::npos) << installed.out;
  EXPECT_NE(installed.out.find("✓ TideLoom now runs at login and was started."), std::string::npos)
      << installed.out << installed.err;
  const std::string unit = readText(unitFile());
  // The newline is part of the match, so nothing may follow `daemon` on the line.
  EXPECT_NE(unit.find("ExecStart=" + std::string(kTideLoomBinary) + " daemon\n"), std::string::npos)
      << unit;
  // Together these make systemd restart a crashed daemon but give up after five starts within 120
  // seconds.
  for (const char* line : {"Restart=on-failure\n", "StartLimitBurst=5\n",
                           "StartLimitIntervalSec=120\n", "WantedBy=default.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  // An extra check of the unit by systemd's own tool, skipped on machines without it.
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    auto& verify = launchProgram({"/usr/bin/systemd-analyze", "verify", unitFile()});
    EXPECT_EQ(verify.wait(30s), 0) << verify.err();
  }
  ASSERT_TRUE(healthy()) << readText(state + "/service.out");
  // Read before anything stops the service, since stopping overwrites the file with 0. stoi
  // ignores the newline that echo adds.
  const pid_t pid = std::stoi(readText(state + "/mainpid"));
  // The script started this process, not the harness, so the harness is handed its PID.
  adoptDaemon(pid);

  auto status = run({"status"});
  EXPECT_NE(status.out.find("● TideLoom daemon is RUNNING (PID: " + std::to_string(pid) +
                            ") under its user service"),
            std::string::npos)
      << status.out;
  EXPECT_NE(run({"service", "status"}).out.find("RUNNING (PID: " + std::to_string(pid) + ")"),
            std::string::npos);

  // `stop` asks the service manager, which would restart a daemon killed under it.
  auto stopped = run({"stop"});
  EXPECT_NE(stopped.out.find("through its user service"), std::string::npos)
      << stopped.out << stopped.err << readText(calls);
  // waitpid only answers for children of the caller, so the orphaned daemon must have been
  // reparented to this test. Polling with WNOHANG makes a daemon that never ends fail after 10 s
  // instead of hanging.
  EXPECT_TRUE(waitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 10s));
  // The log shows that the stop went through the service manager and not only as a signal from the
  // command.
  EXPECT_NE(readText(calls).find("--user stop tide-loom.service"), std::string::npos);
  EXPECT_NE(run({"status"}).out.find("○ TideLoom daemon is STOPPED"), std::string::npos);

  auto removed = run({"service", "uninstall"});
  EXPECT_NE(removed.out.find("✓ TideLoom service removed"), std::string::npos) << removed.out;
  EXPECT_NE(readText(calls).find("--user disable --now tide-loom.service"), std::string::npos);
  struct stat st {};
  EXPECT_NE(::stat(unitFile().c_str(), &st), 0);
  EXPECT_EQ(run({"service", "status"}).out, "○ TideLoom is not installed as a service.\n");
}

TEST_F(ServiceTest, AFailingServiceManagerIsReported) {
  writeText(bin + "/systemctl", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n");
  auto installed = run({"service", "install"});
  // What systemctl wrote to its error stream must reach the user, after the name of the step that
  // failed.
  EXPECT_NE(installed.err.find("systemctl --user enable --now failed: Failed to connect to bus"),
            std::string::npos)
      << installed.err;
  // No check mark may appear, so a failed install never reads as a success.
  EXPECT_EQ(installed.out.find("✓"), std::string::npos);
}

}  // namespace
}  // namespace tl::clitest
