// The session REST API: list, create, inspect, delete, resize, type into and answer sessions.
#pragma once

#include <optional>
#include <string_view>

#include "pty/manager.h"
#include "server/route_table.h"
#include "server/services.h"

namespace tl {

// The longest session name a rename accepts, in characters (code points).
inline constexpr std::size_t kSessionNameLimit = 120;

// Whether `name` (UTF-8) is a name a rename accepts: one line of text, no control characters,
// at most kSessionNameLimit characters.
bool isSessionName(std::string_view name);

// Decodes a creation body; nullopt when it is not a JSON object or a member has the wrong type.
std::optional<pty::SessionSpec> decodeCreate(std::string_view body);

class SessionsApi {
 public:
  explicit SessionsApi(Services& services) : services_(services) {}
  void registerRoutes(http::RouteTable& routes);

  void handleListSessions(http::Context& ctx);
  boost::asio::awaitable<void> handleCreateSession(http::Context& ctx);
  boost::asio::awaitable<void> handleResumeSession(http::Context& ctx);
  void handleGetSession(http::Context& ctx);
  boost::asio::awaitable<void> handleDeleteSession(http::Context& ctx);
  void handleRenameSession(http::Context& ctx);
  void handleResizeSession(http::Context& ctx);
  boost::asio::awaitable<void> handleInputSession(http::Context& ctx);
  boost::asio::awaitable<void> handleApproveSession(http::Context& ctx);
  void handleGetApproval(http::Context& ctx);

 private:
  Services& services_;
};

}  // namespace tl
