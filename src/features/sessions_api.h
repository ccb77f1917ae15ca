// The session REST API: list, create, inspect, delete, resize, type into and answer sessions.
#pragma once

#include "server/router.h"

namespace tl {

class Server;

class SessionsApi {
 public:
  explicit SessionsApi(Server& server) : server_(server) {}
  void registerRoutes(http::Router& mux);

  void handleListSessions(http::Context& ctx);
  void handleCreateSession(http::Context& ctx);
  void handleGetSession(http::Context& ctx);
  void handleDeleteSession(http::Context& ctx);
  void handleResizeSession(http::Context& ctx);
  void handleInputSession(http::Context& ctx);
  void handleApproveSession(http::Context& ctx);

 private:
  Server& server_;
};

// The host part of the connection's remote address, for audit lines ("" when it has no port).
std::string remoteHost(const http::Context& ctx);

}  // namespace tl
