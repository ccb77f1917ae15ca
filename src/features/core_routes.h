// The daemon's own routes: health, status, sign-in, downloads, the landing page and the
// Cockpit with its token bootstrap and single-page fallback.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include "server/embedded_files.h"
#include "server/route_table.h"
#include "server/services.h"

namespace tl {

class CoreRoutes {
 public:
  CoreRoutes(Services& services, const EmbeddedTree& frontendFS, const EmbeddedTree& websiteFS);
  // The routes that come before the features' (health, downloads, sign-in, status).
  void registerRoutes(http::RouteTable& routes);
  // The landing page and the Cockpit, which take whatever no feature claimed.
  void registerFallbacks(http::RouteTable& routes);

  void handleHealthz(http::Context& ctx);
  void handleStatus(http::Context& ctx);
  boost::asio::awaitable<void> handleIssueSignInCode(http::Context& ctx);
  boost::asio::awaitable<void> handleInstallScript(http::Context& ctx);
  boost::asio::awaitable<void> handleDistFile(http::Context& ctx);
  void handleWebsite(http::Context& ctx);
  void handleCockpit(http::Context& ctx);

 private:
  Services& services_;
  const EmbeddedTree& frontendFS;
  const EmbeddedTree& websiteFS;
  // Removes the pages of codes that expired unused.
  boost::asio::steady_timer codeSweep_;
};

}  // namespace tl
