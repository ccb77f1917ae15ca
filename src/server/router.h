// Method + path routing with {name} segments, path canonicalisation and a catch-all handler.
#pragma once

#include <string>
#include <vector>

#include "server/http_types.h"

namespace tl::http {

// Path cleaning as redirects expect it: "." and ".." resolved, doubled slashes folded,
// a trailing slash kept.
std::string cleanPath(std::string_view p);

// A request path as the router sees it: split at the slashes of the raw (percent-encoded) path,
// so an encoded "/" stays data inside its segment, then each segment decoded, "." and ".."
// segments resolved and empty ones (doubled slashes) dropped.
struct PathSegments {
  std::vector<std::string> segments;  // decoded
  bool trailingSlash = false;         // the path names a folder ("/a/b/")
  bool changed = false;               // dot segments or doubled slashes were removed

  // "/a/b": what handlers see as the path.
  std::string decoded() const;
  // The same path with every segment percent-encoded again: safe in a Location header.
  std::string encoded() const;
};
PathSegments splitPath(std::string_view rawPath);

// A redirect target from an encoded path and the raw query: bytes that may not stand in a URL
// are percent-encoded (escapes already there are kept), so the value can be neither a
// protocol-relative address ("/\\host") nor break out of the header.
std::string redirectTarget(std::string_view encodedPath, std::string_view rawQuery);

class Router {
 public:
  // `method` empty matches every method; "GET" also answers HEAD.
  void handle(std::string method, std::string pattern, Handler h);
  void handleAsync(std::string method, std::string pattern, AsyncHandler h);
  void handleWs(std::string pattern, WsHandler h);
  // Every path below `prefix` (which ends in "/"); the prefix without its slash is redirected.
  void handlePrefix(std::string prefix, Handler h);
  void setFallback(Handler h) { fallback_ = std::move(h); }
  // Runs on every request before it is matched: false (with ctx.res filled in) answers the
  // request as it stands.
  using Gate = std::function<bool(Context&)>;
  void setGate(Gate gate) { gate_ = std::move(gate); }

  struct Match {
    const Handler* http = nullptr;
    const AsyncHandler* async = nullptr;
    const WsHandler* ws = nullptr;
  };
  // Decodes and canonicalises the target into ctx.path/rawQuery/params, matching on decoded
  // segments (splitPath). A non-canonical path gets a 301 response in ctx.res and a Match that
  // points at the built-in redirect handler.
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
  static bool matches(const Route& r, const std::vector<std::string>& segments,
                      std::map<std::string, std::string>& params);

  std::vector<Route> routes_;
  std::vector<std::pair<std::string, Handler>> prefixes_;
  Handler fallback_;
  Handler redirect_;
  Gate gate_;
};

}  // namespace tl::http
