// The wearable companion API: a glance over all sessions and one-tap actions.
#pragma once

#include <vector>

#include "models/session_info.h"
#include "server/router.h"

namespace tl {

class Server;

// The glance record built from a session listing (pure, for tests and the handler).
std::string buildWatchGlance(const std::vector<SessionInfo>& sessions);

class WatchApi {
 public:
  explicit WatchApi(Server& server) : server_(server) {}
  void registerRoutes(http::Router& mux);

  void handleWatchGlance(http::Context& ctx);
  void handleWatchAction(http::Context& ctx);

 private:
  Server& server_;
};

}  // namespace tl
