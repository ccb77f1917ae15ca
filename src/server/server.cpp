// Construction of the daemon object, its route table, and the health, status, download and
// Cockpit handlers.
#include "server/server.h"

#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "core/json_writer.h"
#include "core/text.h"
#include "features/sessions_api.h"
#include "features/terminal_ws.h"
#include "features/watch.h"
#include "pty/manager.h"
#include "server/events.h"
#include "server/reply.h"
#include "server/static_files.h"

namespace tl {
using http::Context;

namespace {

// Builds the daemon from environment settings, wires its parts together and answers the health,
// status, download and page requests. The constructor creates the guards, event hub and session
// registry before the features that receive the server, and registers routes last. Session state
// changes come back through onStateChange, which broadcasts them and then calls the installed
// hooks. A request that no route or prefix takes ends in the Cockpit handler, which serves the
// embedded frontend.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// "true" in any letter case, or "1" exactly (values are not trimmed).
bool envFlag(const char* name) {
  std::string v = envOr(name);
  return toLower(v) == "true" || v == "1";
}

std::string hostName() {
  char buf[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the name is
  // terminated even if it was cut short. A failure gives an empty name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

// Compares the whole name exactly: "python3" passes, "/bin/bash" and "Bash" do not.
bool isAllowedCommand(std::string_view name) {
  static constexpr std::string_view kAllowed[] = {"agy",    "claude",  "bash", "sh",
                                                  "python", "python3", "git"};
  for (auto a : kAllowed) {
    if (a == name) return true;
  }
  return false;
}

std::string chooseRelayBrokerURL(std::string_view configured, bool insecureDev) {
  std::string candidate = trimSpace(configured);
  auto defaultUrl = boost::urls::parse_absolute_uri(kDefaultRelayBrokerURL);
  auto url = boost::urls::parse_absolute_uri(candidate);
  if (candidate.empty() || !url || !defaultUrl) return std::string(kDefaultRelayBrokerURL);
  if (toLower(std::string(url->scheme())) != "https") return std::string(kDefaultRelayBrokerURL);
  std::string host(url->encoded_host_and_port());
  // Host and port are compared as written, so adding ":443" to a default host that has no port
  // counts as a different host. An accepted URL is returned whole, with its own path.
  if (host == defaultUrl->encoded_host_and_port()) return candidate;
  if (insecureDev && (host == "localhost:8080" || host == "127.0.0.1:8080")) return candidate;
  return std::string(kDefaultRelayBrokerURL);
}

Server::Server(boost::asio::io_context& ioc, const EmbeddedTree& frontend,
               const EmbeddedTree& website)
    : ioc_(ioc), frontendFS(frontend), websiteFS(website) {
  bool insecureDev = envFlag("ALLOW_INSECURE_DEV");
  relayBrokerURL_ = chooseRelayBrokerURL(envOr("RELAY_BROKER_URL"), insecureDev);
  relayDeviceID_ = trimSpace(envOr("RELAY_DEVICE_ID"));
  relayToken_ = trimSpace(envOr("RELAY_TOKEN"));
  relayEnabled_ = envFlag("RELAY_ENABLED");
  guards_ = std::make_unique<http::Guards>(trimSpace(envOr("TIDE_LOOM_AUTH_TOKEN")), insecureDev);
  events_ = std::make_shared<EventHub>();
  // The callback uses events_ and captures this, so the hub has to exist first and the server must
  // stay at its address; copying is deleted.
  ptyManager_ = std::make_unique<pty::PTYManager>(
      ioc_.get_executor(),
      [this](const std::string& id, const std::string& state, const std::string& detail,
             const std::string& url) { onStateChange(id, state, detail, url); });
  sessionsApi_ = std::make_unique<SessionsApi>(*this);
  terminalSocket_ = std::make_unique<TerminalSocket>(*this);
  watchApi_ = std::make_unique<WatchApi>(*this);
  // Last, because it dereferences the guards and the three features.
  registerRoutes();
}

// Defined here, where the feature and registry classes are complete types; the header only
// declares them, which is not enough for unique_ptr to delete them.
Server::~Server() = default;

void Server::registerRoutes() {
  // Wraps a member function as a route handler. The handlers keep this, so the router must not be
  // used after the server is gone.
  auto bind = [this](void (Server::*m)(Context&)) {
    return [this, m](Context& ctx) { (this->*m)(ctx); };
  };
  auto& g = *guards_;
  mux.handle("GET", "/healthz", bind(&Server::handleHealthz));
  mux.handle("GET", "/install.sh", bind(&Server::handleInstallScript));
  mux.handle("GET", "/dist/{filename}", bind(&Server::handleDistFile));
  mux.handle("POST", "/api/auth/login", [&g](Context& ctx) { g.handleLogin(ctx); });
  mux.handle("GET", "/api/auth/me", g.authMiddleware([&g](Context& ctx) { g.handleAuthMe(ctx); }));
  mux.handle("GET", "/api/status", g.authMiddleware(bind(&Server::handleStatus)));
  sessionsApi_->registerRoutes(mux);
  watchApi_->registerRoutes(mux);
  terminalSocket_->registerRoutes(mux);
  // Registered without the token middleware; the handler receives the guards itself. It also gets
  // the shared pointer to the hub, so an open socket can keep the hub alive.
  mux.handleWs(
      "/ws/events",
      [this](Context& ctx, boost::beast::tcp_stream& stream) -> boost::asio::awaitable<void> {
        return handleEventsWS(*guards_, events_, ctx, stream);
      });
  mux.handlePrefix("/website/", bind(&Server::handleWebsite));
  mux.setFallback(bind(&Server::handleCockpit));
}

void Server::onStateChange(const std::string& sessionId, const std::string& state,
                           const std::string& detail, const std::string& authUrl) {
  json::Writer w;
  w.beginObject()
      .field("auth_url", authUrl)
      .field("detail", detail)
      .field("session_id", sessionId)
      .field("state", state)
      .endObject();
  // Clients are told before the hooks run, so anything a hook broadcasts comes after this event.
  events_->broadcastEvent("state_change", w.str());
  if (state == "done" && onTaskSessionDone) {
    // The session may already have left the registry, and not every session belongs to a task;
    // either way the hook is skipped.
    if (auto session = ptyManager_->GetSession(sessionId); session && !session->TaskID().empty()) {
      onTaskSessionDone(session->TaskID());
    }
  }
  if (state == "error" && detail == "RATE_LIMIT_EXCEEDED" && onRateLimited) {
    onRateLimited(sessionId);
  }
}

void Server::handleHealthz(Context& ctx) {
  http::replyJson(ctx,
                  R"({"service":"tide-loom-engine-daemon","status":"healthy","version":"1.3.0"})");
}

void Server::handleStatus(Context& ctx) {
  json::Writer w;
  w.beginObject()
      .field("active_sessions", ptyManager_->SessionCount())
      .field("host", hostName())
      .field("service", "TideLoom Engine Core")
      .field("status", "online")
      .endObject();
  http::replyJson(ctx, w);
}

void Server::handleInstallScript(Context& ctx) {
  http::serveDiskFile(ctx, "scripts/install.sh");
}

void Server::handleDistFile(Context& ctx) {
  const std::string& name = ctx.params["filename"];
  // The slash tests below are needed because the prefix test looks only at the start:
  // "tide-loom-x%2F..%2Fy" decodes to a name that passes here and is refused there.
  bool allowed = name == "tide-loom-daemon.tar.gz" || name == "install.sh" ||
                 name == "TideLoom.dmg" || name.rfind("tide-loom-", 0) == 0;
  // One decoded segment may still hold a separator ("%2F"); nothing outside the folder is served.
  if (!allowed || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name == "..") {
    return http::replyNotFound(ctx);
  }
  http::serveDiskFile(ctx, "public_dist/" + name);
}

void Server::handleWebsite(Context& ctx) {
  // sizeof counts the terminating zero, hence the minus one: 9 characters are dropped and
  // "/website/docs/a.html" becomes "docs/a.html". The prefix route guarantees the path is at least
  // that long.
  http::serveEmbedded(ctx, websiteFS, std::string_view(ctx.path).substr(sizeof("/website/") - 1));
}

void Server::handleCockpit(Context& ctx) {
  // Unknown API and socket paths get a 404 instead of the app's page. Known ones called with the
  // wrong method land here too.
  if (ctx.path.rfind("/api/", 0) == 0 || ctx.path.rfind("/ws/", 0) == 0) {
    return http::replyNotFound(ctx);
  }
  std::string token = trimSpace(ctx.query("token"));
  // Done before any of the branches below, so the redirects carry the cookie as well.
  if (!token.empty() && guards_->verifyToken(token)) http::setSessionCookie(ctx, token);

  std::string name = ctx.path.substr(1);
  // "index.html" has 10 characters. The character before it must be a slash, so "myindex.html" is
  // not redirected; the length test for exactly 10 avoids reading before the start.
  if (name.size() >= 10 && name.compare(name.size() - 10, 10, "index.html") == 0 &&
      (name.size() == 10 || name[name.size() - 11] == '/')) {
    // The index is only ever served under its folder's address.
    ctx.res.result(http::Status::moved_permanently);
    // Relative to the requested address: "/docs/index.html" leads to "/docs/".
    ctx.res.set(http::bhttp::field::location, "./");
    return;
  }
  std::string trimmed = name;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (!trimmed.empty() && frontendFS.find(trimmed))
    return http::serveEmbedded(ctx, frontendFS, trimmed);
  // The added slash makes relative links in the folder's page resolve inside the folder. A
  // non-empty trimmed name implies a non-empty name, so back() is valid.
  if (!trimmed.empty() && frontendFS.isDirectory(trimmed) && name.back() != '/') {
    ctx.res.result(http::Status::moved_permanently);
    ctx.res.set(http::bhttp::field::location, ctx.path + "/");
    return;
  }
  // Single-page fallback: every other path shows the app, which routes on the client.
  http::serveEmbedded(ctx, frontendFS, "");
}

std::unique_ptr<Server> NewServer(boost::asio::io_context& ioc, const EmbeddedTree& frontendFS,
                                  const EmbeddedTree& websiteFS) {
  return std::make_unique<Server>(ioc, frontendFS, websiteFS);
}

}  // namespace tl
