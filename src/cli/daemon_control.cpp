// The PID file is the only link between these commands and the background process.
#include "cli/daemon_control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "cli/console.h"
#include "cli/spawn.h"
#include "cli/user_service.h"
#include "core/config.h"
#include "core/fs.h"
#include "core/http_client.h"
#include "core/text.h"
#include "platform/process_table.h"
#include "pty/holder_client.h"
#include "pty/session_registry.h"

namespace tl::cli {
namespace {

using namespace std::chrono_literals;

std::string pidFilePath() {
  return getInstallDir() + "/daemon.pid";
}
std::string logFilePath() {
  return getInstallDir() + "/daemon.log";
}

// A decimal with an optional sign, nothing else.
std::optional<long long> parseDecimal(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so the plus is cut off first. "+42" gives 42,
  // while "42x" is refused because parsing stops before the end.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A file that exists with pid 0 had content that is no usable PID; cmdStop() tells this apart from
// having no file.
struct PidFile {
  bool exists = false;
  pid_t pid = 0;  // positive when the content parses as one
};

PidFile readPidFile() {
  PidFile f;
  auto content = readFile(pidFilePath());
  if (!content) return f;
  f.exists = true;
  auto v = parseDecimal(trimSpace(*content));
  // Zero and negative numbers are refused because kill() would take them as process groups. The
  // upper bound keeps the cast exact: 4294967297 would otherwise turn into 1.
  if (v && *v > 0 && *v <= INT32_MAX) f.pid = static_cast<pid_t>(*v);
  return f;
}

// Signal 0 delivers nothing and only checks the process. One that this user may not signal counts
// as not alive.
bool isAlive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// The kernel marks the link of an executable replaced on disk with this suffix.
std::string withoutDeleted(std::string path) {
  const std::string deleted = " (deleted)";
  // "/opt/tide-loom (deleted)" becomes "/opt/tide-loom". A path made of the suffix alone is left
  // as it is, so the result never becomes empty through the cut.
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

// The suffix goes before the last slash is looked for, so a daemon whose file was replaced by an
// update still compares equal to the new one.
std::string baseName(const std::string& link) {
  std::string path = withoutDeleted(link);
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A PID from an old file may since have been given to an unrelated process; only a process
// that runs our executable with the "daemon" command is signalled.
bool isTideLoomDaemon(pid_t pid) {
  auto argv = platform::argumentsOf(pid);
  if (!argv || argv->size() < 2 || (*argv)[1] != "daemon") return false;
  auto exe = platform::executableOf(pid);
  auto self = selfExecutable();
  // Only the file names are compared, so a daemon started from another folder is recognised too.
  // If either path is unknown the answer is no, and nothing is signalled.
  return exe && self && baseName(*exe) == baseName(*self);
}

// Ends every session a holder keeps: those in the registry, and any socket in the holders' folder
// (a session started just before its daemon was killed may not be in the registry yet).
void endAllSessions() {
  std::set<std::string> sockets;
  {
    pty::SessionRegistry registry(stateFile("sessions.json"));
    for (const auto& e : registry.load()) {
      if (!e.socket.empty()) sockets.insert(e.socket);
    }
  }
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(pty::holderSocketDir(stateDir()), ec)) {
    if (entry.path().extension() == ".sock") sockets.insert(entry.path().string());
  }
  std::size_t ended = 0;
  for (const auto& socket : sockets) ended += pty::terminateHolder(socket) ? 1 : 0;
  ::unlink(stateFile("sessions.json").c_str());
  std::filesystem::remove_all(stateFile("screens"), ec);
  printOut("✓ " + std::to_string(ended) + (ended == 1 ? " session" : " sessions") + " ended.\n");
}

}  // namespace

void cmdStart(const std::string& argv0) {
  if (auto f = readPidFile(); isAlive(f.pid)) {
    printOut("TideLoom daemon is already running (PID: " + std::to_string(f.pid) + ")\n");
    return;
  }
  auto self = selfExecutable();
  // After an update the link may carry the suffix, which names no file; without it the executable
  // now on disk is started.
  std::string exe = self ? withoutDeleted(*self) : argv0;

  std::string logPath = logFilePath();
  // The log is opened before the daemon is spawned, because the child gets it as both output
  // streams. Appending keeps the output of earlier runs.
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) {
    printErr("Failed to open log file: open " + logPath + ": " + errnoText(errno) + "\n");
    return;
  }
  SpawnOptions options;
  options.stdoutFd = logFd;
  options.stderrFd = logFd;
  // A session of its own detaches the daemon from this terminal, so closing the terminal does not
  // hang it up.
  options.newSession = true;
  SpawnResult child = spawnProcess(exe, {exe, "daemon"}, options);
  ::close(logFd);
  if (child.pid < 0) {
    printErr("Failed to start daemon: " + child.error + "\n");
    return;
  }
  (void)atomicWriteFile(pidFilePath(), std::to_string(child.pid), 0644);
  printOut("✓ TideLoom daemon started successfully! (PID: " + std::to_string(child.pid) + ")\n");
  printOut("  Logs: " + logPath + "\n");
  // Gives the daemon a moment to open its port before cmdStatus() asks for its health.
  std::this_thread::sleep_for(500ms);
  cmdStatus();
}

void cmdStop(bool allSessions) {
  stopDaemon();
  if (allSessions) endAllSessions();
}

void stopDaemon() {
  // The service manager would restart a daemon killed under it: it is asked instead.
  if (stopServiceDaemon()) {
    printOut("Stopping TideLoom daemon through its user service...\n✓ Daemon stopped.\n");
    return;
  }
  PidFile f = readPidFile();
  if (!f.exists) {
    printOut("TideLoom daemon is not running.\n");
    return;
  }
  if (f.pid <= 0) {
    ::unlink(pidFilePath().c_str());
    printOut("TideLoom daemon is not running.\n");
    return;
  }
  printOut("Stopping TideLoom daemon (PID: " + std::to_string(f.pid) + ")...\n");
  if (isTideLoomDaemon(f.pid)) {
    ::kill(f.pid, SIGTERM);
    std::this_thread::sleep_for(1s);
    ::kill(f.pid, SIGKILL);
  }
  ::unlink(pidFilePath().c_str());
  printOut("✓ Daemon stopped.\n");
}

void cmdStatus() {
  Settings s = ensureConfig();
  std::string baseURL = "http://" + s.bind + ":" + s.port;
  PidFile f = readPidFile();
  int pid = isAlive(f.pid) ? f.pid : 0;
  // The service is asked only when the PID file leads to no live process. The condition also
  // stores the answer in `pid`, so a 0 afterwards means that neither source knows a daemon.
  const bool underService = pid == 0 && (pid = serviceDaemonPid()) > 0;
  if (pid == 0) {
    printOut("○ TideLoom daemon is STOPPED\n");
    ::unlink(pidFilePath().c_str());
    return;
  }
  printOut("● TideLoom daemon is RUNNING (PID: " + std::to_string(pid) + ")" +
           (underService ? " under its user service" : "") + "\n");
  printOut("  URL: " + baseURL + "\n");
  HttpResult r = httpGet(baseURL + "/healthz");
  // A response with an error status still counts as reachable, and its body is shown as the health
  // text.
  if (!r.response) {
    printOut("  Health: Unreachable (" + r.error + ")\n");
    return;
  }
  printOut("  Health: " + trimSpace(r.response->body) + "\n");
}

void cmdRestart(const std::string& argv0) {
  stopDaemon();
  std::this_thread::sleep_for(500ms);
  cmdStart(argv0);
}

}  // namespace tl::cli
