// Token checks, lock-out window, login and the relay routes' content-type and origin rules.
#include "server/auth.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cstdlib>

#include "core/json_read.h"
#include "core/log.h"
#include "core/text.h"
#include "server/reply.h"

namespace tl::http {
namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address> parseAddress(std::string_view s) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  }
  return a;
}

bool isPrivate(const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return (a.to_v6().to_bytes()[0] & 0xFE) == 0xFC;
}

bool cidrContains(std::string_view cidr, const ip::address& a) {
  boost::system::error_code ec;
  if (a.is_v4()) {
    auto net = ip::make_network_v4(std::string(cidr), ec);
    if (ec) return false;
    auto mask = net.netmask().to_uint();
    return (a.to_v4().to_uint() & mask) == (net.network().to_uint() & mask);
  }
  auto net = ip::make_network_v6(std::string(cidr), ec);
  if (ec) return false;
  auto bytes = a.to_v6().to_bytes();
  auto netBytes = net.network().to_bytes();
  unsigned bits = net.prefix_length();
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    unsigned char m = static_cast<unsigned char>(0xFF << (8 - take));
    if ((bytes[i] & m) != (netBytes[i] & m)) return false;
    bits -= take;
  }
  return true;
}

// Host part of "host:port" or "[v6]:port"; the whole string when it has no port.
// Cookie values lose bytes that cannot stand in a cookie; values with blanks or commas are quoted.
std::string sanitizeCookieValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '"' && c != ';' && c != '\\') out.push_back(c);
  }
  if (out.find_first_of(" ,") != std::string::npos) out = "\"" + out + "\"";
  return out;
}

// The failure window's key for an address: values longer than any address are cut.
std::string_view windowKey(std::string_view address) {
  return address.substr(0, Guards::kMaxAddressKey);
}

}  // namespace

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return acc == 0;
}

ExtractedToken extractToken(const Context& ctx) {
  auto auth = ctx.req.find(bhttp::field::authorization);
  if (auth != ctx.req.end() && auth->value().substr(0, 7) == "Bearer ") {
    return {trimSpace(auth->value().substr(7)), false};
  }
  if (auto c = ctx.cookie(kSessionCookie)) return {trimSpace(*c), true};
  return {};
}

bool isTrustedProxy(std::string_view address, const std::optional<std::string>& configured) {
  if (address.empty() || address == "unknown") return false;
  if (address == "127.0.0.1" || address == "::1" || address == "localhost") return true;
  auto a = parseAddress(address);
  if (!a) return false;
  if (a->is_loopback()) return true;
  if (!configured) return isPrivate(*a);
  std::string_view list = *configured;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = trimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string::npos) {
      if (cidrContains(entry, *a)) return true;
    } else if (entry == address) {
      return true;
    }
  }
  return false;
}

bool sameOrigin(std::string_view origin, std::string_view host) {
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url || !url->has_authority()) return false;
  std::string scheme = toLower(std::string(url->scheme()));
  std::string defaultPort = scheme == "https" || scheme == "wss" ? "443" : "80";
  auto normal = [&](std::string h, std::string port) {
    h = toLower(std::move(h));
    if (port.empty() || port == defaultPort) return h;
    return h + ":" + port;
  };
  std::string oHost = std::string(url->encoded_host());
  std::string oPort = std::string(url->port());
  std::string hHost, hPort;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    hHost = std::string(host.substr(0, close + 1));
    if (close + 1 < host.size() && host[close + 1] == ':') hPort = host.substr(close + 2);
  } else {
    auto colon = host.rfind(':');
    hHost = std::string(host.substr(0, colon));
    if (colon != std::string_view::npos) hPort = host.substr(colon + 1);
  }
  return normal(oHost, oPort) == normal(hHost, hPort);
}

void setSessionCookie(Context& ctx, std::string_view value) {
  std::string cookie(kSessionCookie);
  cookie += '=';
  cookie += sanitizeCookieValue(value);
  cookie += "; Path=/; Max-Age=604800; HttpOnly";
  if (ctx.tls || ctx.header("X-Forwarded-Proto") == "https") cookie += "; Secure";
  cookie += "; SameSite=Lax";
  ctx.res.insert(bhttp::field::set_cookie, cookie);
}

Guards::Guards(std::string authToken, bool insecureDev, std::optional<std::string> trustedProxies)
    : authToken_(std::move(authToken)),
      insecureDev_(insecureDev),
      trustedProxies_(std::move(trustedProxies)),
      now_([] { return std::chrono::steady_clock::now(); }) {}

bool Guards::verifyToken(std::string_view candidate) const {
  if (authToken_.empty()) return insecureDev_;
  if (candidate.empty()) return false;
  return constantTimeEquals(candidate, authToken_);
}

std::string Guards::getClientIP(const Context& ctx) const {
  std::string host = ctx.remoteHost();
  if (!isTrustedProxy(host, trustedProxies_)) return host;
  std::string forwarded = ctx.header("X-Forwarded-For");
  if (!forwarded.empty()) {
    std::string_view rest = forwarded;
    while (true) {
      auto comma = rest.rfind(',');
      std::string candidate =
          trimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!candidate.empty() && !isTrustedProxy(candidate, trustedProxies_)) return candidate;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  std::string realIP = ctx.header("X-Real-IP");
  if (!realIP.empty()) {
    std::string candidate = trimSpace(realIP);
    if (!isTrustedProxy(candidate, trustedProxies_)) return candidate;
  }
  return host;
}

void Guards::forgetFailures(FailureList::iterator entry) {
  loginFailures.erase(entry->address);
  failureOrder.erase(entry);
}

void Guards::sweepFailures(TimePoint now) {
  if (lastSweep != TimePoint{} && now - lastSweep < kSweepInterval) return;
  lastSweep = now;
  while (!failureOrder.empty() && now - failureOrder.front().times.back() >= kFailureWindow) {
    forgetFailures(failureOrder.begin());
  }
}

bool Guards::checkLoginRateLimit(const std::string& address) {
  std::lock_guard lock(loginFailMu);
  auto now = now_();
  std::size_t kept = 0;
  if (auto it = loginFailures.find(windowKey(address)); it != loginFailures.end()) {
    auto& times = it->second->times;
    auto firstKept = times.begin();
    while (firstKept != times.end() && now - *firstKept >= kFailureWindow) ++firstKept;
    times.erase(times.begin(), firstKept);
    kept = times.size();
    if (times.empty()) forgetFailures(it->second);
  }
  sweepFailures(now);
  return kept < kMaxFailures;
}

void Guards::recordLoginFailure(const std::string& address) {
  std::size_t attempts = 0;
  {
    std::lock_guard lock(loginFailMu);
    auto key = windowKey(address);
    FailureList::iterator entry;
    if (auto it = loginFailures.find(key); it != loginFailures.end()) {
      entry = it->second;
      failureOrder.splice(failureOrder.end(), failureOrder, entry);  // now the latest failure
    } else {
      if (loginFailures.size() >= kMaxFailureEntries) forgetFailures(failureOrder.begin());
      entry = failureOrder.insert(failureOrder.end(), FailureEntry{std::string(key), {}});
      loginFailures.emplace(entry->address, entry);
    }
    entry->times.push_back(now_());
    attempts = entry->times.size();
  }
  // Written outside the lock: other requests' checks never wait on the log.
  logLine("[AUDIT] Authentication failed for IP " + logValue(address) + " (attempt #" +
          std::to_string(attempts) + ")");
}

void Guards::recordLoginSuccess(const std::string& address) {
  {
    std::lock_guard lock(loginFailMu);
    if (auto it = loginFailures.find(windowKey(address)); it != loginFailures.end()) {
      forgetFailures(it->second);
    }
  }
  logLine("[AUDIT] Authentication successful from IP " + logValue(address));
}

void Guards::logRefused(const std::string& address, std::string line) {
  if (auto written = refusedLog_.admit(windowKey(address), std::move(line), now_())) {
    logLine(*written);
  }
}

std::size_t Guards::failureWindowSize() {
  std::lock_guard lock(loginFailMu);
  return loginFailures.size();
}

bool Guards::authorize(Context& ctx) {
  std::string ip = getClientIP(ctx);
  if (!checkLoginRateLimit(ip)) {
    logRefused(ip, "[AUDIT] Rate limit exceeded for IP " + logValue(ip));
    ctx.res.set(bhttp::field::retry_after, "60");
    replyDetail(ctx, Status::too_many_requests,
                "Too many failed authentication attempts. Please wait 60 seconds.");
    return false;
  }
  auto candidate = extractToken(ctx);
  if (!verifyToken(candidate.token)) {
    recordLoginFailure(ip);
    logLine("[AUDIT] Unauthorized access blocked: path=" + logValue(ctx.path) +
            " ip=" + logValue(ip));
    ctx.res.set(bhttp::field::www_authenticate, "Bearer");
    replyDetail(ctx, Status::unauthorized, "Unauthorized: Valid authentication token required");
    return false;
  }
  // A browser sends the cookie on cross-site requests too: writes that rest on the cookie
  // alone must come from the daemon's own origin.
  auto method = ctx.req.method();
  bool unsafe = method == bhttp::verb::post || method == bhttp::verb::put ||
                method == bhttp::verb::patch || method == bhttp::verb::delete_;
  std::string origin = ctx.header("Origin");
  if (candidate.fromCookie && unsafe && !origin.empty() &&
      !sameOrigin(origin, ctx.header("Host"))) {
    logLine("[AUDIT] Blocked cross-origin request with forbidden origin: " + logValue(origin) +
            " (path: " + logValue(ctx.path) + ")");
    replyDetail(ctx, Status::forbidden, "Forbidden Origin");
    return false;
  }
  return true;
}

bool Guards::checkLocalJson(Context& ctx) {
  auto method = ctx.req.method();
  if (method == bhttp::verb::post || method == bhttp::verb::put || method == bhttp::verb::patch) {
    if (toLower(ctx.header("Content-Type")).rfind("application/json", 0) != 0) {
      replyDetail(ctx, Status::unsupported_media_type, "Content-Type must be application/json");
      return false;
    }
  }
  std::string origin = ctx.header("Origin");
  if (!origin.empty()) {
    auto url = boost::urls::parse_uri_reference(origin);
    if (!url) {
      replyDetail(ctx, Status::forbidden, "Invalid Origin header");
      return false;
    }
    std::string host = std::string(url->encoded_host());
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (host != "127.0.0.1" && host != "localhost") {
      logLine("[AUDIT] Blocked CSRF attempt with forbidden origin: " + logValue(origin) +
              " (path: " + logValue(ctx.path) + ")");
      replyDetail(
          ctx, Status::forbidden,
          "Forbidden Origin: Only local cockpit origins (127.0.0.1 or localhost) are permitted");
      return false;
    }
  } else if (method != bhttp::verb::get && method != bhttp::verb::head &&
             method != bhttp::verb::options) {
    replyDetail(ctx, Status::forbidden, "Origin header is required for CSRF protection");
    return false;
  }
  return true;
}

Handler Guards::authMiddleware(Handler next) {
  return [this, next = std::move(next)](Context& ctx) {
    if (authorize(ctx)) next(ctx);
  };
}

Handler Guards::relayCSRFMiddleware(Handler next) {
  return [next = std::move(next)](Context& ctx) {
    if (checkLocalJson(ctx)) next(ctx);
  };
}

void Guards::handleLogin(Context& ctx) {
  std::string ip = getClientIP(ctx);
  if (!checkLoginRateLimit(ip)) {
    logRefused(ip, "[AUDIT] Login rate limit exceeded for IP " + logValue(ip));
    return replyDetail(ctx, Status::too_many_requests,
                       "Too many failed login attempts. Please wait 60 seconds.");
  }
  std::string token;
  if (json::decodeObject(ctx.req.body(), "loginRequest", [&](auto& r) { r.get("token", token); }))
    return replyDetail(ctx, Status::bad_request, "Invalid request body");
  if (!verifyToken(token)) {
    recordLoginFailure(ip);
    return replyDetail(ctx, Status::unauthorized, "Invalid authentication token");
  }
  recordLoginSuccess(ip);
  setSessionCookie(ctx, token);
  replyJson(ctx, R"({"message":"Authentication successful","ok":true})");
}

void Guards::handleAuthMe(Context& ctx) {
  json::Writer w;
  w.beginObject()
      .field("authenticated", true)
      .field("client_ip", getClientIP(ctx))
      .field("user", "pilot")
      .endObject();
  replyJson(ctx, w);
}

bool Guards::authenticateWS(const Context& ctx) const {
  // The cookie counts only for same-origin upgrades; other pages must present the token.
  std::string origin = ctx.header("Origin");
  bool cookieAllowed = origin.empty() || sameOrigin(origin, ctx.header("Host"));
  if (auto c = ctx.cookie(kSessionCookie); c && cookieAllowed) {
    if (verifyToken(*c)) return true;
  }
  std::string offered = ctx.header("Sec-WebSocket-Protocol");
  std::string_view rest = offered;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string proto = trimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (proto.rfind("auth-", 0) != 0) continue;
    std::string raw = proto.substr(5);
    std::string candidate = raw;
    if (auto pct = boost::urls::make_pct_string_view(raw)) {
      boost::urls::encoding_opts opts;
      opts.space_as_plus = true;
      candidate = pct->decode(opts);
    }
    if (verifyToken(candidate)) return true;
  }
  return false;
}

}  // namespace tl::http
