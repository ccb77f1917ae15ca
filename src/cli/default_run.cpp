// A daemon that already answers with our token is reused; anything else (no answer, another
// token, an error status) means this process starts one itself.
#include "cli/default_run.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "cli/console.h"
#include "cli/run_daemon.h"
#include "cli/spawn.h"
#include "core/config.h"
#include "core/http_client.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/process.h"
#include "platform/descriptors.h"
#include "platform/url_opener.h"
#include "server/sign_in_page.h"

namespace tl::cli {
namespace {

using namespace std::chrono_literals;

// Connects to host:port within `limit`; an empty host means this machine.
bool canConnect(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A null host without the AI_PASSIVE flag resolves to the loopback address.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0) {
    return false;
  }
  bool ok = false;
  // Addresses are tried in turn until one connects, and the limit applies to each. If a name
  // resolves to two that do not respond, a limit of 200 ms can take 400 ms.
  for (addrinfo* ai = found; ai && !ok; ai = ai->ai_next) {
    int fd = platform::nonBlockingSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // A writable socket only says that the attempt is over; SO_ERROR tells whether it
        // succeeded, with 0 for a connection.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

// The short limit matters because defaultRun() waits for this answer before it does anything else.
bool daemonAnswers(const std::string& probeURL, const std::string& token) {
  HttpResult r = httpGet(probeURL, {{"Authorization", "Bearer " + token}}, 600ms);
  return r.response && r.response->status == 200;
}

}  // namespace

std::string cockpitURL(const std::string& bind, const std::string& port, const std::string& token) {
  const std::string base = "http://" + bind + ":" + port + "/";
  HttpRequest req;
  req.method = "POST";
  req.url = base + "api/auth/code";
  req.headers = {{"Authorization", "Bearer " + token}};
  req.timeout = 2s;
  req.maxBodyBytes = 4096;
  HttpResult r = httpDo(req);
  if (!r.response || r.response->status != 200) return base;
  json::DecodeError err;
  auto body = json::parseFirst(r.response->body, err);
  const auto* page = body && body->is_object() ? body->as_object().if_contains("page") : nullptr;
  // The code itself never goes on a command line: without its page the Cockpit asks for the
  // token instead.
  if (!page || !page->is_string() || page->as_string().empty()) return base;
  return http::fileURL(std::string(page->as_string()));
}

void openUI(const std::string& url) {
  printOut("Opening TideLoom Web Cockpit (" + url + ")...\n");
  // The first opener found is used; a failure names the one that suits this system best.
  const auto& openers = platform::urlOpeners();
  std::string opener(openers.front());
  LookupResult found = lookPath(opener);
  for (std::size_t i = 1; found.error && i < openers.size(); ++i) {
    if (auto other = lookPath(std::string(openers[i])); !other.error) {
      opener = openers[i];
      found = other;
    }
  }
  if (found.error) {
    logLine("[UI] Failed to open URL via " + opener + ": " + *found.error + "; " +
            std::string(platform::urlOpenerInstallHint()));
    return;
  }
  SpawnResult child = spawnProcess(found.path, {opener, url}, SpawnOptions{});
  if (child.pid < 0) {
    logLine("[UI] Failed to open URL via " + opener + ": " + child.error);
    return;
  }
  reapInBackground(child.pid);
}

// Tries up to 40 times, with 100 ms before each attempt, so at least 4 seconds pass before it
// gives up waiting. The page is opened even then. The strings are captured as copies because the
// detached thread can outlive the caller's arguments.
void startUIOpener(const std::string& bind, const std::string& port, const std::string& token) {
  std::thread([bind, port, token] {
    for (int attempt = 0; attempt < 40; ++attempt) {
      std::this_thread::sleep_for(100ms);
      if (canConnect(bind, port, 200ms)) break;
    }
    openUI(cockpitURL(bind, port, token));
  }).detach();
}

// Either opens the page of a daemon that answers and returns, or turns this process into the
// daemon. The probe comes first so that a second start does not compete with the running daemon
// for its port.
void defaultRun() {
  Settings s = ensureConfig();
  std::string probeURL = "http://" + s.bind + ":" + s.port + "/api/status";

  if (daemonAnswers(probeURL, s.token)) {
    logLine("✓ TideLoom daemon is already running on " + s.bind + ":" + s.port +
            ". Opening Web Cockpit...\n");
    openUI(cockpitURL(s.bind, s.port, s.token));
    return;
  }
  printOut("Starting TideLoom on http://" + s.bind + ":" + s.port + "...\n");
  printOut("Auth Token: " + s.token + "\n");
  // The opener starts once the daemon holds the address: a port taken by another program must
  // not open the browser on that program.
  runDaemon([&] { startUIOpener(s.bind, s.port, s.token); });
}

}  // namespace tl::cli
