// Token and cookie checks, login, and the relay routes' content-type and origin rules.
#include "server/auth.h"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cstdlib>

#include "core/digest.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/text.h"
#include "server/reply.h"

namespace tl::http {

namespace {

// Cookie values lose bytes that cannot stand in a cookie; values with blanks or commas are quoted.
std::string sanitizeCookieValue(std::string_view v) {
  // A semicolon would end the value and start a cookie attribute, so it is dropped along with
  // quotes, backslashes, control bytes and bytes outside ASCII. Quotes are added only after the
  // filter, which would otherwise remove them: a;b c becomes "ab c" with the quotes around it.
  std::string out;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '"' && c != ';' && c != '\\') out.push_back(c);
  }
  if (out.find_first_of(" ,") != std::string::npos) out = "\"" + out + "\"";
  return out;
}

}  // namespace

// Differences are gathered over the full length with no early exit, so the time taken does not
// tell where the first mismatch lies. Only the lengths decide the quick return.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return acc == 0;
}

// The Authorization header wins: once it starts with "Bearer ", the cookie is not looked at, even
// when the token after it is empty or wrong. Another scheme falls through to the cookie. The
// second member tells authorize that the token came from the cookie, which brings in its origin
// test.
ExtractedToken extractToken(const Context& ctx) {
  auto auth = ctx.req.find(bhttp::field::authorization);
  if (auth != ctx.req.end() && auth->value().substr(0, 7) == "Bearer ") {
    return {trimSpace(auth->value().substr(7)), false};
  }
  if (auto c = ctx.cookie(kSessionCookie)) return {trimSpace(*c), true};
  return {};
}

void setSessionCookie(Context& ctx, std::string_view value) {
  std::string cookie(kSessionCookie);
  cookie += '=';
  cookie += sanitizeCookieValue(value);
  cookie += "; Path=/; Max-Age=604800; HttpOnly";
  // Secure is added only when the browser's side is HTTPS, seen directly or reported by a proxy in
  // front. On a plain HTTP address a browser would not send such a cookie back, and the login
  // would not last.
  if (ctx.tls || ctx.header("X-Forwarded-Proto") == "https") cookie += "; Secure";
  cookie += "; SameSite=Lax";
  // insert adds a header line where set would replace one, so other cookies on the response stay.
  ctx.res.insert(bhttp::field::set_cookie, cookie);
}

void clearSessionCookie(Context& ctx) {
  std::string cookie(kSessionCookie);
  cookie += "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
  ctx.res.insert(bhttp::field::set_cookie, cookie);
}

Guards::Guards(std::string authToken, bool insecureDev, std::optional<std::string> trustedProxies)
    : authToken_(std::move(authToken)),
      insecureDev_(insecureDev),
      trustedProxies_(std::move(trustedProxies)),
      sessionOwner_(sha256Hex(authToken_)),
      now_([] { return std::chrono::steady_clock::now(); }) {}

Guards::Guards(OwnerLookup owners, std::optional<std::string> trustedProxies)
    : owners_(std::move(owners)),
      insecureDev_(false),
      trustedProxies_(std::move(trustedProxies)),
      now_([] { return std::chrono::steady_clock::now(); }) {}

bool Guards::verifyToken(std::string_view candidate) const {
  if (owners_) return !candidate.empty() && owners_(candidate).has_value();
  if (authToken_.empty()) return insecureDev_;
  if (candidate.empty()) return false;
  return constantTimeEquals(candidate, authToken_);
}

bool Guards::verifyCookie(std::string_view value) {
  return sessionOwner(value).has_value();
}

std::optional<std::string> Guards::sessionOwner(std::string_view cookieValue) {
  if (owners_) return browserSessions_.ownerOf(cookieValue);
  if (authToken_.empty() && !insecureDev_) return std::nullopt;
  if (!browserSessions_.use(cookieValue, sessionOwner_)) return std::nullopt;
  return sessionOwner_;
}

void Guards::startBrowserSession(Context& ctx, std::string_view credential) {
  if (!owners_) return setSessionCookie(ctx, browserSessions_.open(sessionOwner_));
  // The broker's owners sign in with tokens of their own; the session is the token's owner's.
  if (auto owner = owners_(credential)) setSessionCookie(ctx, browserSessions_.open(*owner));
}

Credential Guards::requestCredential(const Context& ctx) {
  // Insecure development mode with no token configured lets every request in.
  if (!owners_ && authToken_.empty() && insecureDev_) return Credential::Right;
  auto candidate = extractToken(ctx);
  if (candidate.token.empty()) return Credential::Missing;
  if (!candidate.fromCookie)
    return verifyToken(candidate.token) ? Credential::Right : Credential::Wrong;
  // A cookie that names no live session is one the browser still holds from before (an expired
  // session, a value from an older version): not a guess, so it is not counted.
  return verifyCookie(candidate.token) ? Credential::Right : Credential::Missing;
}

// The forwarding headers count only when the direct peer is a trusted proxy, since any client can
// write them. Each proxy appends the address it saw, so the list is read from the right and the
// first untrusted entry is the client: in "a, b, p" with p trusted the result is b, and a is
// merely what b claimed.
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
  // Reached only when X-Forwarded-For is absent or names nothing but trusted proxies. If this
  // header does not help either, the peer's own address is used.
  std::string realIP = ctx.header("X-Real-IP");
  if (!realIP.empty()) {
    std::string candidate = trimSpace(realIP);
    if (!isTrustedProxy(candidate, trustedProxies_)) return candidate;
  }
  return host;
}

bool Guards::checkHost(Context& ctx) {
  if (!hosts_) return true;
  std::string host = ctx.header("Host");
  if (hosts_->allowsHost(host)) return true;
  std::string name = HostAllowList::hostName(host);
  // Counted per client, not per name: a client that makes up names cannot grow the log.
  logRefused("host", ctx.remoteHost(),
             "[AUDIT] Request for a host name this daemon does not serve refused: host=" +
                 logValue(name) + " ip=" + logValue(ctx.remoteHost()));
  replyDetail(ctx, Status::forbidden,
              "Forbidden Host: this daemon answers only its own host names (see "
              "TIDE_LOOM_ALLOWED_HOSTS)");
  return false;
}

bool Guards::ownOrigin(std::string_view origin, std::string_view host) const {
  if (hosts_) return hosts_->allowsOrigin(origin, host);
  return sameOrigin(origin, host);
}

bool Guards::authorize(Context& ctx) {
  std::string ip = getClientIP(ctx);
  auto credential = requestCredential(ctx);
  // The right token is never refused: with a 256-bit token the lock-out bounds the work and
  // the log a guesser causes, it does not stop the owner.
  if (credential == Credential::Wrong && !checkLoginRateLimit(ip)) {
    logRefused("api", ip, "[AUDIT] Rate limit exceeded for IP " + logValue(ip));
    ctx.res.set(bhttp::field::retry_after, "60");
    replyDetail(ctx, Status::too_many_requests,
                "Too many failed authentication attempts. Please wait 60 seconds.");
    return false;
  }
  if (credential != Credential::Right) {
    if (credential == Credential::Wrong) recordLoginFailure(ip);
    logRefused(
        "unauthorized", ip,
        "[AUDIT] Unauthorized access blocked: path=" + logValue(ctx.path) + " ip=" + logValue(ip));
    ctx.res.set(bhttp::field::www_authenticate, "Bearer");
    replyDetail(ctx, Status::unauthorized, "Unauthorized: Valid authentication token required");
    return false;
  }
  // A browser sends the cookie on cross-site requests too: writes that rest on the cookie
  // alone must come from one of the daemon's own origins.
  auto method = ctx.req.method();
  bool unsafe = method == bhttp::verb::post || method == bhttp::verb::put ||
                method == bhttp::verb::patch || method == bhttp::verb::delete_;
  std::string origin = ctx.header("Origin");
  if (extractToken(ctx).fromCookie && unsafe && !origin.empty() &&
      !ownOrigin(origin, ctx.header("Host"))) {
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
    // Only the start is compared, so a charset parameter after the type is accepted. DELETE is not
    // held to a content type, but it still needs an Origin below.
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
    // Scheme and port are not compared, so a local page on any port passes. The origin "null"
    // parses as a relative reference without a host and is refused here.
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

// The handler keeps `this`, so the Guards object must outlive every route wrapped here. When
// authorize refuses, `next` is not run.
Handler Guards::authMiddleware(Handler next) {
  return [this, next = std::move(next)](Context& ctx) {
    if (authorize(ctx)) next(ctx);
  };
}

// Only `next` is captured: checkLocalJson uses no member state, so this handler does not depend on
// the life of the Guards object.
Handler Guards::relayCSRFMiddleware(Handler next) {
  return [next = std::move(next)](Context& ctx) {
    if (checkLocalJson(ctx)) next(ctx);
  };
}

void Guards::handleLogin(Context& ctx) {
  std::string ip = getClientIP(ctx);
  std::string token;
  if (json::decodeObject(ctx.req.body(), "loginRequest", [&](auto& r) { r.get("token", token); }))
    return replyDetail(ctx, Status::bad_request, "Invalid request body");
  bool right = verifyToken(token);
  if (!right && !token.empty() && !checkLoginRateLimit(ip)) {
    logRefused("login", ip, "[AUDIT] Login rate limit exceeded for IP " + logValue(ip));
    return replyDetail(ctx, Status::too_many_requests,
                       "Too many failed login attempts. Please wait 60 seconds.");
  }
  if (!right) {
    if (!token.empty()) recordLoginFailure(ip);
    return replyDetail(ctx, Status::unauthorized, "Invalid authentication token");
  }
  recordLoginSuccess(ip);
  startBrowserSession(ctx, token);
  replyJson(ctx, R"({"message":"Authentication successful","ok":true})");
}

void Guards::handleLogout(Context& ctx) {
  if (auto c = ctx.cookie(kSessionCookie)) browserSessions_.close(trimSpace(*c));
  clearSessionCookie(ctx);
  replyJson(ctx, R"({"ok":true})");
}

// The "authenticated" value is a constant and nothing is checked here, so it is true only for
// requests that have already passed authorize.
void Guards::handleAuthMe(Context& ctx) {
  json::Writer w;
  w.beginObject()
      .field("authenticated", true)
      .field("client_ip", getClientIP(ctx))
      .field("user", "pilot")
      .endObject();
  replyJson(ctx, w);
}

Credential Guards::wsCredential(const Context& ctx) {
  // The cookie counts only for upgrades from the daemon's own pages; other pages must present
  // the token.
  std::string origin = ctx.header("Origin");
  bool cookieAllowed = origin.empty() || ownOrigin(origin, ctx.header("Host"));
  if (auto c = ctx.cookie(kSessionCookie); c && cookieAllowed) {
    if (verifyCookie(trimSpace(*c))) return Credential::Right;
  }
  Credential found = Credential::Missing;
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
    if (verifyToken(candidate)) return Credential::Right;
    if (!candidate.empty()) found = Credential::Wrong;
  }
  return found;
}

}  // namespace tl::http
