// The daemon as a user service, on Linux. A user service manager needs a login session that a
// test machine does not have, so a stand-in `systemctl` first on PATH plays it: it starts the
// unit's ExecStart in the background, reports its MainPID and stops or restarts it, logging every
// call. Stopping honours the unit's KillMode as systemd does: "process" ends the main process
// only, the default ends every process the unit started (its control group: here, the main
// process and its descendants).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <filesystem>
#include <regex>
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
descendants() { local c; for c in $(ps -o pid= --ppid "$1"); do echo "$c"; descendants "$c"; done; }
stop() {
  if alive; then
    if grep -qx 'KillMode=process' "$unit"; then
      kill -TERM "$pid"
    else
      kill -TERM "$pid" $(descendants "$pid")
    fi
    while alive; do sleep 0.05; done
  fi
  echo 0 > "$state/mainpid"
}
start() {
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  setsid $exec_start > "$state/service.out" 2>&1 < /dev/null &
  echo $! > "$state/mainpid"
}
case "$1" in
  daemon-reload) ;;
  enable) start ;;
  restart) stop; pid=0; start ;;
  show) if alive; then echo "$pid"; else echo 0; fi ;;
  stop|disable) stop ;;
  *) exit 1 ;;
esac
)");
    ::chmod((bin + "/systemctl").c_str(), 0755);
  }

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
  EXPECT_NE(unit.find("ExecStart=" + std::string(kTideLoomBinary) + " daemon\n"), std::string::npos)
      << unit;
  for (const char* line : {"Restart=on-failure\n", "KillMode=process\n", "StartLimitBurst=5\n",
                           "StartLimitIntervalSec=120\n", "WantedBy=default.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    auto& verify = launchProgram({"/usr/bin/systemd-analyze", "verify", unitFile()});
    EXPECT_EQ(verify.wait(30s), 0) << verify.err();
  }
  ASSERT_TRUE(healthy()) << readText(state + "/service.out");
  const pid_t pid = std::stoi(readText(state + "/mainpid"));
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
  EXPECT_TRUE(waitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 10s));
  EXPECT_NE(readText(calls).find("--user stop tide-loom.service"), std::string::npos);
  EXPECT_NE(run({"status"}).out.find("○ TideLoom daemon is STOPPED"), std::string::npos);

  auto removed = run({"service", "uninstall"});
  EXPECT_NE(removed.out.find("✓ TideLoom service removed"), std::string::npos) << removed.out;
  EXPECT_NE(readText(calls).find("--user disable --now tide-loom.service"), std::string::npos);
  struct stat st {};
  EXPECT_NE(::stat(unitFile().c_str(), &st), 0);
  EXPECT_EQ(run({"service", "status"}).out, "○ TideLoom is not installed as a service.\n");
}

// The service manager restarts the daemon (an upgrade does): with the unit's KillMode the
// session's program and holder are left running and the new daemon lists the session again;
// without it, the manager would have ended them with the daemon.
TEST_F(ServiceTest, ARestartOfTheServiceKeepsSessions) {
  const std::string token = "service-token-0123456789abcdef";
  writeLocalConfig(token);
  run({"service", "install"});
  ASSERT_TRUE(healthy()) << readText(state + "/service.out");
  const test::Headers auth = {{"Authorization", "Bearer " + token}};
  auto mainPid = [&] { return std::stoi(readText(state + "/mainpid")); };
  adoptDaemon(mainPid());
  auto createdProgram = [&] {
    auto res = test::httpRequest(portNumber(), "POST", "/api/sessions",
                                 R"({"command":"sh","args":["-c","exec sleep 600"]})", auth);
    EXPECT_EQ(res.status, 200) << res.body;
    return static_cast<pid_t>(boost::json::parse(res.body).at("pid").as_int64());
  };
  auto listed = [&](pid_t pid) {
    auto res = test::httpRequest(portNumber(), "GET", "/api/sessions", {}, auth);
    return res.body.find("\"pid\":" + std::to_string(pid) + ",") != std::string::npos;
  };
  auto restart = [&] {
    auto& r = launchProgram({bin + "/systemctl", "--user", "restart", "tide-loom.service"});
    EXPECT_EQ(r.wait(30s), 0);
    adoptDaemon(mainPid());
    EXPECT_TRUE(healthy()) << readText(state + "/service.out");
  };

  const pid_t kept = createdProgram();
  restart();
  EXPECT_TRUE(processAlive(kept));
  EXPECT_TRUE(listed(kept));

  // The same restart under a unit without the setting ends the daemon's holders with it.
  const std::string unit = readText(unitFile());
  writeText(unitFile(), std::regex_replace(unit, std::regex("KillMode=process\n"), ""));
  const pid_t ended = createdProgram();
  restart();
  EXPECT_TRUE(waitUntil([&] { return !processAlive(ended); }, 10s));

  auto stopped = run({"stop", "--all"});
  EXPECT_NE(stopped.out.find(" ended."), std::string::npos) << stopped.out;
  EXPECT_TRUE(waitUntil([&] { return !processAlive(kept); }, 10s));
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
