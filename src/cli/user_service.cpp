/*
 * Registers the daemon with the user's own service manager, systemd or launchd, so that it runs at
 * login, and queries, stops or removes it there. The platform is fixed at compile time by
 * `kLaunchd`, which selects the definition text, its path and the tool to call. `cmdService`
 * dispatches to the actions, and their tool calls go through `run`. Uninstall and status take the
 * definition file on disk as the sign that the service is installed.
 */
#include "cli/user_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "cli/console.h"
#include "core/child_process.h"
#include "core/fs.h"
#include "core/text.h"

namespace tl::cli {
namespace {

// Serves as file name and as systemctl argument, so the two must stay equal. After a change,
// uninstall would no longer find units installed under the old name.
constexpr const char* kUnitName = "tide-loom.service";
// Used in the plist's file name, its Label key and the launchctl calls, which find the job by this
// label.
constexpr const char* kAgentLabel = "dev.tideloom.daemon";

#ifdef __APPLE__
// A constant instead of #ifdef blocks keeps both platforms' branches compiling everywhere.
constexpr bool kLaunchd = true;
#else
constexpr bool kLaunchd = false;
#endif

ChildResult run(std::vector<std::string> argv) {
  ChildOptions o;
  o.timeLimit = std::chrono::seconds(30);
  // The tools write their complaints to stderr; merging it gives failureText something to show.
  o.mergeStderr = true;
  return runChild(argv, o);
}

ChildResult systemctl(std::vector<std::string> args) {
  // {"daemon-reload"} becomes `systemctl --user daemon-reload`; --user addresses the user's own
  // manager, so no root is needed.
  args.insert(args.begin(), {"systemctl", "--user"});
  return run(std::move(args));
}

std::string unitPath() {
  return homeDir().value_or(".") + "/.config/systemd/user/" + kUnitName;
}

std::string agentPath() {
  return homeDir().value_or(".") + "/Library/LaunchAgents/" + std::string(kAgentLabel) + ".plist";
}

// Picks the most telling text: why the tool did not start, else its output, else the status, such
// as "exit status 5" for a silent failure.
std::string failureText(const ChildResult& r) {
  if (r.startError) return *r.startError;
  std::string out = trimSpace(r.output);
  return out.empty() ? "exit status " + std::to_string(r.exitCode) : out;
}

// The executable's present path is written into the definition, so a binary moved elsewhere needs
// a new install.
void install() {
  auto exe = selfExecutable();
  if (!exe) {
    printErr("Cannot tell where this tide-loom executable is; the service was not installed.\n");
    return;
  }
  const std::string path = kLaunchd ? agentPath() : unitPath();
  makeDirs(path.substr(0, path.rfind('/')), 0755);
  const std::string content =
      kLaunchd ? launchdAgent(*exe, stateFile("daemon.log")) : systemdUserUnit(*exe);
  if (auto err = atomicWriteFile(path, content, 0644)) {
    printErr("Could not write " + path + ": " + *err + "\n");
    return;
  }
  printOut("Wrote " + path + "\n");
  if (kLaunchd) {
    auto loaded = run({"launchctl", "load", "-w", path});
    if (!loaded.ok()) return printErr("launchctl load failed: " + failureText(loaded) + "\n");
  } else {
    // systemd keeps unit files in memory; without the reload, a rewritten unit would still be used
    // in its old form.
    systemctl({"daemon-reload"});
    auto enabled = systemctl({"enable", "--now", kUnitName});
    if (!enabled.ok()) {
      return printErr("systemctl --user enable --now failed: " + failureText(enabled) + "\n");
    }
  }
  printOut("✓ TideLoom now runs at login and was started.\n");
}

void uninstall() {
  const std::string path = kLaunchd ? agentPath() : unitPath();
  if (::access(path.c_str(), F_OK) != 0) {
    printOut("TideLoom is not installed as a service.\n");
    return;
  }
  if (kLaunchd) {
    // Has to run while the file exists, since launchctl unload is given its path. The result is
    // not checked, so a job that is not loaded can still be removed.
    run({"launchctl", "unload", "-w", path});
  } else {
    systemctl({"disable", "--now", kUnitName});
  }
  ::unlink(path.c_str());
  // After the unlink, so that systemd drops the deleted unit.
  if (!kLaunchd) systemctl({"daemon-reload"});
  printOut("✓ TideLoom service removed (" + path + ").\n");
}

void status() {
  const std::string path = kLaunchd ? agentPath() : unitPath();
  if (::access(path.c_str(), F_OK) != 0) {
    printOut("○ TideLoom is not installed as a service.\n");
    return;
  }
  const int pid = serviceDaemonPid();
  printOut(std::string(pid > 0 ? "● " : "○ ") + "TideLoom service (" + path + ") is " +
           (pid > 0 ? "RUNNING (PID: " + std::to_string(pid) + ")" : "STOPPED") + "\n");
}

}  // namespace

// Restart=on-failure fits runDaemon's exit codes: a failed listen exits with 1 and is retried
// after 5 seconds, a signal exits with 0 and is not. A daemon failing at once starts at about 0,
// 5, 10, 15 and 20 seconds, then the limit stops it.
std::string systemdUserUnit(const std::string& executable) {
  return "# Written by `tide-loom service install`; `tide-loom service uninstall` removes it.\n"
         "[Unit]\n"
         "Description=TideLoom daemon (AI coding agents in the browser)\n"
         "# Restarted on failure, but not in a loop: at most 5 starts in 2 minutes.\n"
         "StartLimitIntervalSec=120\n"
         "StartLimitBurst=5\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         executable +
         " daemon\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "# Sessions run in holder processes that outlive a restart or an upgrade: stopping the\n"
         "# service ends the daemon's process only (`tide-loom stop --all` ends the sessions).\n"
         "KillMode=process\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// SuccessfulExit=false restarts the daemon only after a non-zero exit, and ThrottleInterval keeps
// starts at least 30 seconds apart. RunAtLoad makes loading the file start it too.
std::string launchdAgent(const std::string& executable, const std::string& logFile) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>Label</key><string>" +
         std::string(kAgentLabel) +
         "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array><string>" +
         executable +
         "</string><string>daemon</string></array>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
         "  <key>ThrottleInterval</key><integer>30</integer>\n"
         "  <!-- Session holders outlive the daemon: a stop ends its process only. -->\n"
         "  <key>AbandonProcessGroup</key><true/>\n"
         "  <key>StandardOutPath</key><string>" +
         logFile +
         "</string>\n"
         "  <key>StandardErrorPath</key><string>" +
         logFile +
         "</string>\n"
         "</dict>\n</plist>\n";
}

// Returns 0 when the service is not installed, not running or cannot be queried, so callers test
// for a value above 0.
int serviceDaemonPid() {
  if (kLaunchd) {
    auto r = run({"launchctl", "list", kAgentLabel});
    auto at = r.output.find("\"PID\" = ");
    // The searched text is 8 characters long, so +8 lands on the number: in `"PID" = 4242;` atoi
    // reads 4242 and stops at the semicolon.
    return r.ok() && at != std::string::npos ? std::atoi(r.output.c_str() + at + 8) : 0;
  }
  if (::access(unitPath().c_str(), F_OK) != 0) return 0;
  auto r = systemctl({"show", "--property=MainPID", "--value", kUnitName});
  // systemd reports MainPID as 0 for a stopped unit, which already means "not running" here.
  return r.ok() ? std::atoi(trimSpace(r.output).c_str()) : 0;
}

// True means that the service had a running daemon, even if stopping it failed; that failure is
// only printed.
bool stopServiceDaemon() {
  if (serviceDaemonPid() <= 0) return false;
  auto r = kLaunchd ? run({"launchctl", "stop", kAgentLabel}) : systemctl({"stop", kUnitName});
  if (!r.ok()) printErr("Stopping the service failed: " + failureText(r) + "\n");
  return true;
}

void cmdService(const std::string& action) {
  if (action == "install") return install();
  if (action == "uninstall") return uninstall();
  if (action == "status" || action.empty()) return status();
  printOut("Usage: tide-loom service [install|uninstall|status]\n");
}

}  // namespace tl::cli
