// Method + path routing with {name} segments, path canonicalisation and a catch-all handler.
#pragma once

#include <string>
#include <vector>

#include "server/http_types.h"

namespace tl::http {

// Path cleaning as redirects expect it: "." and ".." resolved, doubled slashes folded,
// a trailing slash kept.
std::string cleanPath(std::string_view p);

class Router {
 public:
  // `method` empty matches every method; "GET" also answers HEAD.
  void handle(std::string method, std::string pattern, Handler h);
  void handleAsync(std::string method, std::string pattern, AsyncHandler h);
  void handleWs(std::string pattern, WsHandler h);
  // Every path below `prefix` (which ends in "/"); the prefix without its slash is redirected.
  void handlePrefix(std::string prefix, Handler h);
  void setFallback(Handler h) { fallback_ = std::move(h); }

  struct Match {
    const Handler* http = nullptr;
    const AsyncHandler* async = nullptr;
    const WsHandler* ws = nullptr;
  };
  // Decodes and canonicalises the target into ctx.path/rawQuery/params. A non-canonical path
  // gets a 301 response in ctx.res and a Match that points at the built-in redirect handler.
  Match route(Context& ctx) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{x}" for a wildcard
    Handler http;
    AsyncHandler async;
    WsHandler ws;
  };
  static std::vector<std::string> split(std::string_view path);
  static bool matches(const Route& r, const std::vector<std::string>& rawSegments,
                      std::map<std::string, std::string>& params);

  std::vector<Route> routes_;
  std::vector<std::pair<std::string, Handler>> prefixes_;
  Handler fallback_;
  Handler redirect_;
};

}  // namespace tl::http
