// The route table features register on: every route declares who may call it, and the guard
// that access level needs is applied here, in one place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/auth.h"
#include "server/router.h"

namespace tl::http {

enum class Access {
  Public,     // anyone
  Token,      // the access token (Bearer header or session cookie)
  LocalJson,  // the token, then a JSON body and a local Cockpit origin (relay settings)
  WebSocket,  // the WebSocket sequence, run by the handler itself
};

std::string_view accessName(Access access);

class RouteTable {
 public:
  struct Entry {
    std::string method;  // empty for every method
    std::string pattern;
    Access access;
  };

  RouteTable(Router& router, Guards& guards) : router_(router), guards_(guards) {}

  void add(std::string method, std::string pattern, Access access, Handler h);
  void add(std::string method, std::string pattern, Access access, AsyncHandler h);
  // The handler authenticates the socket itself (lock-out, upgrade, token).
  void addWebSocket(std::string pattern, WsHandler h);
  // Every path below `prefix`, without a token.
  void addPublicPrefix(std::string prefix, Handler h);
  void setFallback(Handler h) { router_.setFallback(std::move(h)); }

  const std::vector<Entry>& entries() const { return entries_; }
  Guards& guards() { return guards_; }

 private:
  Router& router_;
  Guards& guards_;
  std::vector<Entry> entries_;
};

}  // namespace tl::http
