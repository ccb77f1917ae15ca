// Route registration with declared access: the guards run before the handler, on every route.
#include "server/route_table.h"

namespace tl::http {

// Registers handlers on the router behind the check their declared access needs, and records each
// registration in a list that can be read back. The guards run inside a wrapper around the
// handler, so the router itself knows nothing of access levels. WebSocket routes and public
// prefixes go through unwrapped.
std::string_view accessName(Access access) {
  switch (access) {
    case Access::Public:
      return "public";
    case Access::Token:
      return "token";
    case Access::LocalJson:
      return "token+local-json";
    case Access::WebSocket:
      return "websocket";
  }
  return "?";
}

void RouteTable::add(std::string method, std::string pattern, Access access, Handler h) {
  // Copies are taken here because method and pattern are moved into the router at the end.
  entries_.push_back({method, pattern, access});
  Guards& g = guards_;
  Handler guarded;
  switch (access) {
    case Access::Public:
      guarded = std::move(h);
      break;
    case Access::Token:
      // The wrapper owns the handler but only refers to the guards, which must outlive the
      // router's routes. When a guard refuses, the wrapper writes nothing itself.
      guarded = [&g, h = std::move(h)](Context& ctx) {
        if (g.authorize(ctx)) h(ctx);
      };
      break;
    case Access::LocalJson:
      guarded = [&g, h = std::move(h)](Context& ctx) {
        // The token is checked first; a caller without one never reaches the local-JSON check.
        if (g.authorize(ctx) && Guards::checkLocalJson(ctx)) h(ctx);
      };
      break;
    case Access::WebSocket:
      throw std::logic_error("WebSocket routes use addWebSocket");
  }
  router_.handle(std::move(method), std::move(pattern), std::move(guarded));
}

void RouteTable::add(std::string method, std::string pattern, Access access, AsyncHandler h) {
  entries_.push_back({method, pattern, access});
  Guards& g = guards_;
  AsyncHandler guarded;
  switch (access) {
    case Access::Public:
      guarded = std::move(h);
      break;
    case Access::Token:
      // A coroutine lambda reads its captures through the closure object, so the stored handler
      // must stay alive until the coroutine has finished.
      guarded = [&g, h = std::move(h)](Context& ctx) -> boost::asio::awaitable<void> {
        if (g.authorize(ctx)) co_await h(ctx);
      };
      break;
    case Access::LocalJson:
      guarded = [&g, h = std::move(h)](Context& ctx) -> boost::asio::awaitable<void> {
        if (g.authorize(ctx) && Guards::checkLocalJson(ctx)) co_await h(ctx);
      };
      break;
    case Access::WebSocket:
      throw std::logic_error("WebSocket routes use addWebSocket");
  }
  router_.handleAsync(std::move(method), std::move(pattern), std::move(guarded));
}

void RouteTable::addWebSocket(std::string pattern, WsHandler h) {
  entries_.push_back({"", pattern, Access::WebSocket});
  router_.handleWs(std::move(pattern), std::move(h));
}

void RouteTable::addPublicPrefix(std::string prefix, Handler h) {
  entries_.push_back({"", prefix, Access::Public});
  router_.handlePrefix(std::move(prefix), std::move(h));
}

}  // namespace tl::http
