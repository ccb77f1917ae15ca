// Health, status, downloads, the landing page and the Cockpit.
#include "features/core_routes.h"

#include <unistd.h>

#include "core/host_name.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "core/version.h"
#include "pty/manager.h"
#include "server/disk_file.h"
#include "server/member_handler.h"
#include "server/reply.h"
#include "server/sign_in_page.h"
#include "server/static_files.h"

namespace tl {
using http::Access;
using http::Context;

CoreRoutes::CoreRoutes(Services& services, const EmbeddedTree& frontendFS,
                       const EmbeddedTree& websiteFS)
    : services_(services), frontendFS(frontendFS), websiteFS(websiteFS), codeSweep_(services.ioc) {
  auto& pool = services_.pool;
  services_.guards.signInCodes().setOnRetire([&pool](std::string page) {
    pool.post([page = std::move(page)] { ::unlink(page.c_str()); });
  });
}

void CoreRoutes::registerRoutes(http::RouteTable& routes) {
  auto bind = [this](auto method) { return http::bindHandler(this, method); };
  auto& g = services_.guards;
  routes.add("GET", "/healthz", Access::Public, bind(&CoreRoutes::handleHealthz));
  routes.add("GET", "/install.sh", Access::Public, bind(&CoreRoutes::handleInstallScript));
  routes.add("GET", "/dist/{filename}", Access::Public, bind(&CoreRoutes::handleDistFile));
  // Sign-in keeps its own failure window.
  routes.add("POST", "/api/auth/login", Access::Public,
             http::Handler([&g](Context& ctx) { g.handleLogin(ctx); }));
  routes.add("POST", "/api/auth/logout", Access::Token,
             http::Handler([&g](Context& ctx) { g.handleLogout(ctx); }));
  routes.add("POST", "/api/auth/code", Access::Token, bind(&CoreRoutes::handleIssueSignInCode));
  routes.add("GET", "/api/auth/me", Access::Token,
             http::Handler([&g](Context& ctx) { g.handleAuthMe(ctx); }));
  routes.add("GET", "/api/status", Access::Token, bind(&CoreRoutes::handleStatus));
}

void CoreRoutes::registerFallbacks(http::RouteTable& routes) {
  routes.addPublicPrefix("/website/", [this](Context& ctx) { handleWebsite(ctx); });
  routes.setFallback([this](Context& ctx) { handleCockpit(ctx); });
}

void CoreRoutes::handleHealthz(Context& ctx) {
  // The JSON is joined by hand, so kServiceVersion must hold nothing that needs escaping.
  http::replyJson(ctx, R"({"service":"tide-loom-engine-daemon","status":"healthy","version":")" +
                           std::string(kServiceVersion) + R"("})");
}

boost::asio::awaitable<void> CoreRoutes::handleIssueSignInCode(Context& ctx) {
  auto& codes = services_.guards.signInCodes();
  std::string code = codes.issue();
  // The page forwards to the address the caller reached (a Host the gate let through).
  std::string host = ctx.header("Host");
  std::optional<std::string> page;
  if (!host.empty()) {
    auto write = [target = "http://" + host + "/?code=" + code] {
      return http::writeSignInPage(http::signInPageDir(), target);
    };
    page = co_await services_.pool.run(write);
    if (page) codes.attachPage(code, *page);
  }
  codeSweep_.expires_after(http::SignInCodes::kLifetime + std::chrono::seconds(1));
  codeSweep_.async_wait([&codes](boost::system::error_code ec) {
    if (!ec) codes.sweep();
  });
  json::Writer w;
  w.beginObject()
      .field("code", code)
      .field("expires_in", static_cast<long long>(http::SignInCodes::kLifetime.count()));
  if (page) w.field("page", *page);
  w.endObject();
  http::replyJson(ctx, w);
}

void CoreRoutes::handleStatus(Context& ctx) {
  json::Writer w;
  w.beginObject()
      .field("active_sessions", services_.sessions.SessionCount())
      .field("host", hostName())
      .field("service", "TideLoom Engine Core")
      .field("status", "online")
      .endObject();
  http::replyJson(ctx, w);
}

boost::asio::awaitable<void> CoreRoutes::handleInstallScript(Context& ctx) {
  co_await http::serveDiskFile(ctx, "scripts/install.sh", services_.pool);
}

boost::asio::awaitable<void> CoreRoutes::handleDistFile(Context& ctx) {
  const std::string& name = ctx.params["filename"];
  // The name must first match a fixed one or the prefix; "tide-loom-x/../y" passes that test and
  // is then refused for its slash.
  bool allowed = name == "tide-loom-daemon.tar.gz" || name == "install.sh" ||
                 name == "TideLoom.dmg" || name.rfind("tide-loom-", 0) == 0;
  // One decoded segment may still hold a separator ("%2F"); nothing outside the folder is served.
  if (!allowed || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name == "..") {
    co_return http::replyNotFound(ctx);
  }
  co_await http::serveDiskFile(ctx, "public_dist/" + name, services_.pool);
}

void CoreRoutes::handleWebsite(Context& ctx) {
  // sizeof counts the closing NUL, so 9 characters are cut: "/website/css/a.css" becomes
  // "css/a.css", and the bare prefix an empty name.
  http::serveEmbedded(ctx, websiteFS, std::string_view(ctx.path).substr(sizeof("/website/") - 1));
}

void CoreRoutes::handleCockpit(Context& ctx) {
  if (ctx.path.rfind("/api/", 0) == 0 || ctx.path.rfind("/ws/", 0) == 0) {
    return http::replyNotFound(ctx);
  }
  // A link made by hand carries the token itself; the browser opener gets a one-time code.
  auto& guards = services_.guards;
  std::string token = trimSpace(ctx.query("token"));
  std::string code = trimSpace(ctx.query("code"));
  if ((!token.empty() && guards.verifyToken(token)) ||
      (!code.empty() && guards.signInCodes().redeem(code) && !guards.authToken().empty())) {
    guards.startBrowserSession(ctx, token);
  }

  std::string name = ctx.path.substr(1);
  if (name.size() >= 10 && name.compare(name.size() - 10, 10, "index.html") == 0 &&
      (name.size() == 10 || name[name.size() - 11] == '/')) {
    // The index is only ever served under its folder's address.
    ctx.res.result(http::Status::moved_permanently);
    ctx.res.set(http::bhttp::field::location, "./");
    return;
  }
  std::string trimmed = name;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (!trimmed.empty() && frontendFS.find(trimmed))
    return http::serveEmbedded(ctx, frontendFS, trimmed);
  if (!trimmed.empty() && frontendFS.isDirectory(trimmed) && name.back() != '/') {
    ctx.res.result(http::Status::moved_permanently);
    ctx.res.set(http::bhttp::field::location, ctx.path + "/");
    return;
  }
  // Single-page fallback: every other path shows the app, which routes on the client.
  http::serveEmbedded(ctx, frontendFS, "");
}

}  // namespace tl
