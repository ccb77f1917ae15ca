// SIGINT and SIGTERM end the process at once: nothing is drained, and every agent program's
// process group is killed first, so none outlives the daemon.
#include "cli/run_daemon.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/server.h"
#include "core/config.h"
#include "core/fd_limit.h"
#include "core/log.h"
#include "pty/manager.h"
#include "server/embedded_files.h"
#include "server/listener.h"

namespace tl::cli {

namespace asio = boost::asio;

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

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&server](const boost::system::error_code& ec, int) {
    if (ec) return;
    logLine("Shutting down TideLoom daemon...");
    server->ptyManager().KillAll();
    ::_exit(0);
  });

  logLine("Auth Token configured: " + s.token.substr(0, 8) + "...");

  http::Listener listener(ioc, server->router());
  if (auto err = listener.listen(s.bind, s.port)) {
    logLine("Server error: " + *err);
    // Other threads (the UI opener, the relay client) must not outlive this decision.
    ::_exit(1);
  }
  if (onListening) onListening();
  listener.start();
  ioc.run();
  ::_exit(0);
}

}  // namespace tl::cli
