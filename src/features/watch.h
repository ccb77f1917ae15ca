// The wearable companion API: a glance over all sessions and one-tap actions.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "models/session_info.h"
#include "server/route_table.h"
#include "server/services.h"

namespace tl {

// The glance record built from a session listing (pure, for tests and the handler). The prompt
// of the waiting session named is `summaryOf` its ID when that gives one (what the agent asks),
// else its state detail.
std::string buildWatchGlance(
    const std::vector<SessionInfo>& sessions,
    const std::function<std::string(const std::string& id)>& summaryOf = {});

class WatchApi {
 public:
  explicit WatchApi(Services& services) : services_(services) {}
  void registerRoutes(http::RouteTable& routes);

  void handleWatchGlance(http::Context& ctx);
  boost::asio::awaitable<void> handleWatchAction(http::Context& ctx);

 private:
  Services& services_;
};

}  // namespace tl
