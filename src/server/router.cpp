// Request routing. Unmatched requests, also known paths with another method, go to the fallback.
#include "server/router.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace tl::http {
namespace {

std::string decodePercent(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void setRedirect(Context& ctx, const std::string& location) {
  ctx.res.result(Status::moved_permanently);
  ctx.res.set(bhttp::field::location, location);
  ctx.res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  if (ctx.req.method() == bhttp::verb::get || ctx.req.method() == bhttp::verb::head) {
    ctx.res.body() = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

std::vector<std::string> Router::split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 1;  // paths start with "/"
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

void Router::handle(std::string method, std::string pattern, Handler h) {
  routes_.push_back(Route{std::move(method), split(pattern), std::move(h), nullptr, nullptr});
}

void Router::handleAsync(std::string method, std::string pattern, AsyncHandler h) {
  routes_.push_back(Route{std::move(method), split(pattern), nullptr, std::move(h), nullptr});
}

void Router::handleWs(std::string pattern, WsHandler h) {
  routes_.push_back(Route{"", split(pattern), nullptr, nullptr, std::move(h)});
}

void Router::handlePrefix(std::string prefix, Handler h) {
  prefixes_.emplace_back(std::move(prefix), std::move(h));
}

bool Router::matches(const Route& r, const std::vector<std::string>& rawSegments,
                     std::map<std::string, std::string>& params) {
  if (r.segments.size() != rawSegments.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const auto& want = r.segments[i];
    if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
      if (rawSegments[i].empty()) return false;
      found[want.substr(1, want.size() - 2)] = decodePercent(rawSegments[i]);
    } else if (want != decodePercent(rawSegments[i])) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

Router::Match Router::route(Context& ctx) const {
  std::string_view target = ctx.req.target();
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  ctx.rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  if (rawPath.empty() || rawPath.front() != '/') {
    // Absolute-form targets ("http://host/path") carry the path after the authority.
    auto scheme = rawPath.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = rawPath.find('/', scheme + 3);
      rawPath = slash == std::string_view::npos ? std::string_view("/") : rawPath.substr(slash);
    }
  }
  ctx.path = decodePercent(rawPath);

  static const Handler redirectHandler = [](Context&) {};
  std::string clean = cleanPath(ctx.path);
  if (clean != ctx.path) {
    std::string location = rawPath.find('%') == std::string_view::npos
                               ? clean
                               : boost::urls::encode(clean, boost::urls::pchars + '/');
    if (!ctx.rawQuery.empty()) location += "?" + ctx.rawQuery;
    setRedirect(ctx, location);
    return {&redirectHandler};
  }

  auto method = ctx.req.method_string();
  auto segments = split(rawPath);
  for (const auto& r : routes_) {
    if (!r.method.empty() && r.method != method &&
        !(r.method == "GET" && ctx.req.method() == bhttp::verb::head)) {
      continue;
    }
    if (!matches(r, segments, ctx.params)) continue;
    if (r.ws) return {.ws = &r.ws};
    if (r.async) return {.async = &r.async};
    return {.http = &r.http};
  }
  for (const auto& [prefix, h] : prefixes_) {
    if (ctx.path.compare(0, prefix.size(), prefix) == 0) return {&h};
    if (ctx.path + "/" == prefix) {
      setRedirect(ctx, prefix + (ctx.rawQuery.empty() ? "" : "?" + ctx.rawQuery));
      return {&redirectHandler};
    }
  }
  return {&fallback_};
}

}  // namespace tl::http
