// SIGINT and SIGTERM end the process at once: nothing is drained. Sessions run under holders of
// their own and keep running; the next daemon finds them again from the session registry.
#include "cli/run_daemon.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdlib>

#include "app/server.h"
#include "core/config.h"
#include "core/fd_limit.h"
#include "core/fs.h"
#include "core/log.h"
#include "pty/manager.h"
#include "server/embedded_files.h"
#include "server/listener.h"

namespace tl::cli {

namespace asio = boost::asio;

namespace {

// Sessions from now on run under holders, this executable's hidden command. A daemon replaced on
// disk by an upgrade starts the new executable's holders.
void useSessionHolders(pty::PTYManager& manager) {
  // Without holders sessions are the daemon's own children and end with it (benchmarks compare
  // the two).
  if (const char* v = std::getenv("TIDE_LOOM_SESSION_HOLDERS");
      v != nullptr && std::string(v) == "off") {
    return;
  }
  std::string exe = selfExecutable().value_or("");
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.ends_with(deleted))
    exe.resize(exe.size() - deleted.size());
  if (exe.empty()) {
    logLine("Cannot tell where this executable is: sessions will end with the daemon.");
    return;
  }
  pty::HolderPlan plan;
  plan.executable = exe;
  plan.socketDir = pty::holderSocketDir(stateDir());
  // Tests start holders of the previous framing to check that a newer daemon reattaches them.
  if (const char* v = std::getenv("TIDE_LOOM_HOLDER_FRAMING"); v != nullptr) {
    const long n = std::strtol(v, nullptr, 10);
    if (n >= pty::holder::kOldestFramingVersion && n <= pty::holder::kFramingVersion) {
      plan.framing = static_cast<std::uint32_t>(n);
    }
  }
  manager.UseHolders(std::move(plan), stateFile("sessions.json"));
  const auto report = manager.Reattach();
  if (report.live + report.ended > 0) {
    logLine("Sessions found again: " + std::to_string(report.live) + " running, " +
            std::to_string(report.ended) + " ended.");
  }
}

std::size_t liveSessions(const pty::PTYManager& manager) {
  std::size_t n = 0;
  for (const auto& info : manager.ListSessions()) n += info.state != AgentState::Done ? 1 : 0;
  return n;
}

}  // namespace

void runDaemon(const std::function<void()>& onListening) {
  // A peer that hangs up mid-write must not kill the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  // Every connection costs a descriptor: take what the system allows before listening.
  raiseOpenFileLimit();

  Settings s = ensureConfig();
  std::string addr = s.bind + ":" + s.port;
  if (s.bind == "0.0.0.0") {
    logLine(
        "⚠️  [WARNING] Daemon is binding to 0.0.0.0. Connections from local network are "
        "allowed.");
  }
  logLine("Starting TideLoom Core Daemon on http://" + addr + "...");

  // One I/O thread: a chunk a session reads is framed and sent on the thread that read it, with
  // no wake-up of a second thread per event; slow work goes to the blocking pool.
  asio::io_context ioc{1};
  auto server = NewServer(ioc, embeddedCockpit(), embeddedWebsite());
  useSessionHolders(server->ptyManager());

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&server](const boost::system::error_code& ec, int) {
    if (ec) return;
    logLine("Shutting down TideLoom daemon...");
    if (const std::size_t n = liveSessions(server->ptyManager()); n > 0) {
      const std::string them = n == 1 ? "it" : "them";
      logLine(std::to_string(n) + (n == 1 ? " session keeps" : " sessions keep") +
              " running; the next daemon picks " + them + " up. To end " + them +
              ": `tide-loom stop --all`, or the session's bin in the Cockpit.");
    }
    server->ptyManager().FlushRegistry();
    server->closeLocalSockets();
    ::_exit(0);
  });

  logLine("Auth Token configured: " + s.token.substr(0, 8) + "...");

  http::Listener listener(ioc, server->router());
  if (auto err = listener.listen(s.bind, s.port)) {
    logLine("Server error: " + *err);
    // A daemon that never served leaves nothing behind in the state directory.
    server->closeLocalSockets();
    // Other threads (the UI opener, the relay client) must not outlive this decision.
    ::_exit(1);
  }
  if (onListening) onListening();
  listener.start();
  ioc.run();
  ::_exit(0);
}

}  // namespace tl::cli
