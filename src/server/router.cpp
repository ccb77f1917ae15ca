// Request routing. Unmatched requests, also known paths with another method, go to the fallback.
#include "server/router.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "core/percent_encoding.h"
#include "core/text.h"

namespace tl::http {
namespace {

// Turns a request target into a canonical path, then picks the handler that answers it. The target
// is split at its raw slashes and each segment is decoded once; a path that had to be cleaned gets
// a redirect instead of a handler. Otherwise exact routes are tried in registration order, then
// prefixes, then the fallback. Registration must be finished before routing, since a match points
// into the route lists.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether s[i] starts a percent escape ("%" and two hex digits).
bool isEscape(std::string_view s, std::size_t i) {
  // The length test comes before the two reads, so a "%" near the end of the text is not an
  // escape.
  return s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

// Percent escapes decoded; a "%" that starts no escape stays as it is.
std::string decodePercent(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (isEscape(s, i)) {
      // "%2F" gives 2 * 16 + 15 = 47, the slash. The result is not scanned again, so "%252F"
      // becomes the text "%2F".
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Characters a query may hold as they are (RFC 3986: pchar, "/" and "?").
bool isQueryChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

std::string escapeQuery(std::string_view q) {
  return percentEncode(q, [](std::string_view s, std::size_t i) {
    return isQueryChar(static_cast<unsigned char>(s[i])) || isEscape(s, i);
  });
}

// `location` is already safe for the header (redirectTarget); the body escapes it for HTML.
void setRedirect(Context& ctx, const std::string& location) {
  ctx.res.result(Status::moved_permanently);
  ctx.res.set(bhttp::field::location, location);
  ctx.res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  if (ctx.req.method() == bhttp::verb::get || ctx.req.method() == bhttp::verb::head) {
    ctx.res.body() = "<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace

// Resolves the path on a stack of segments: ".." pops one, or does nothing at the root.
// "/a/../b//c/" gives "/b/c/", "a/b" gives "/a/b", and "/a/.." gives "/". No percent decoding
// happens here.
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

// Splits before decoding, so "/a%2Fb" is the single segment "a/b". For "/" the result has no
// segments and trailingSlash set. Each removal sets changed, which makes route() redirect.
PathSegments splitPath(std::string_view rawPath) {
  PathSegments out;
  std::size_t i = 0;
  if (!rawPath.empty() && rawPath.front() == '/') {
    i = 1;
  } else {
    out.changed = true;  // a path always starts at the root
  }
  while (i <= rawPath.size()) {
    auto j = rawPath.find('/', i);
    bool last = j == std::string_view::npos;
    if (last) j = rawPath.size();
    std::string_view raw = rawPath.substr(i, j - i);
    i = j + 1;
    // An empty piece at the very end is the trailing slash and is canonical; anywhere else it is a
    // doubled slash.
    if (raw.empty()) {
      if (last) {
        out.trailingSlash = true;
      } else {
        out.changed = true;
      }
      continue;
    }
    std::string seg = decodePercent(raw);
    // Tested after decoding, so "/a/%2E%2E/b" also resolves to "/b". A ".." at the root is
    // dropped, and the path still counts as changed.
    if (seg == "." || seg == "..") {
      out.changed = true;
      if (seg == ".." && !out.segments.empty()) out.segments.pop_back();
      continue;
    }
    out.segments.push_back(std::move(seg));
  }
  return out;
}

// Not reversible: a slash held inside a segment looks like a separator here. Matching therefore
// works on the segments, not on this text.
std::string PathSegments::decoded() const {
  std::string out;
  for (const auto& s : segments) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty() || trailingSlash) out.push_back('/');
  return out;
}

std::string PathSegments::encoded() const {
  std::string out;
  for (const auto& s : segments) {
    out.push_back('/');
    // pchars leaves out "/" and "\", so a slash inside a segment goes back to "%2F" and a
    // backslash becomes "%5C".
    out.append(boost::urls::encode(s, boost::urls::pchars));
  }
  if (out.empty() || trailingSlash) out.push_back('/');
  return out;
}

std::string redirectTarget(std::string_view encodedPath, std::string_view rawQuery) {
  std::string out(encodedPath);
  if (!rawQuery.empty()) {
    out.push_back('?');
    out += escapeQuery(rawQuery);
  }
  return out;
}

// Keeps empty pieces, unlike splitPath: "/" gives one empty segment and "/a/" gives "a" and an
// empty one. The first character is skipped unseen, so patterns must begin with "/".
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

// Fills params only when the whole pattern matches, so a route that fails halfway leaves nothing
// behind for the next one. Pattern "/dist/{filename}" against "/dist/a%2Fb" yields filename =
// "a/b"; handlers must expect slashes in a value.
bool Router::matches(const Route& r, const std::vector<std::string>& segments,
                     std::map<std::string, std::string>& params) {
  if (r.segments.size() != segments.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const auto& want = r.segments[i];
    if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
      if (segments[i].empty()) return false;
      found[want.substr(1, want.size() - 2)] = segments[i];
    } else if (want != segments[i]) {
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
  // Cleaning and matching both work on the decoded segments of the raw path, so a name that
  // holds an encoded "/" is one segment everywhere and can never climb out of its folder.
  PathSegments path = splitPath(rawPath);
  ctx.path = path.decoded();

  static const Handler redirectHandler = [](Context&) {};
  if (gate_ && !gate_(ctx)) return {&redirectHandler};  // answered by the gate
  if (path.changed) {
    setRedirect(ctx, redirectTarget(path.encoded(), ctx.rawQuery));
    return {&redirectHandler};
  }

  // A trailing slash is an empty last segment, which no {name} matches.
  std::vector<std::string> segments = std::move(path.segments);
  if (path.trailingSlash) segments.emplace_back();
  auto method = ctx.req.method_string();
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
    auto folder = split(prefix);  // "/website/" gives {"website", ""}
    folder.pop_back();
    bool below = segments.size() > folder.size() &&
                 std::equal(folder.begin(), folder.end(), segments.begin());
    if (below) return {&h};
    if (segments == folder) {
      setRedirect(ctx, redirectTarget(prefix, ctx.rawQuery));
      return {&redirectHandler};
    }
  }
  return {&fallback_};
}

}  // namespace tl::http
