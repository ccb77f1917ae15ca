// Authentication and request guards: the access token, the session cookie, the per-address
// failure window with lock-out, and the origin rules against cross-site requests.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/log_throttle.h"
#include "server/browser_sessions.h"
#include "server/host_allow_list.h"
#include "server/http_types.h"
#include "server/origin_rules.h"
#include "server/sign_in_codes.h"

namespace tl::http {

inline constexpr std::string_view kSessionCookie = "tide_loom_session";

// Token comparison in constant time over equal lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

// The candidate token of an API request: Bearer header, else the session cookie.
struct ExtractedToken {
  std::string token;
  bool fromCookie = false;
};
ExtractedToken extractToken(const Context& ctx);

// "Set-Cookie" for the session cookie carrying `value`.
void setSessionCookie(Context& ctx, std::string_view value);
// "Set-Cookie" that makes the browser forget the session cookie.
void clearSessionCookie(Context& ctx);

// What a request presents: nothing (no header, or a cookie that names no live session), the
// right credential, or a wrong one. Only wrong ones count towards the lock-out: anything a web
// page can make a browser send without knowing the token (an <img>, a no-cors fetch, a stale
// cookie) is merely refused.
enum class Credential { Missing, Right, Wrong };

class Guards {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kFailureWindow{60};
  static constexpr std::size_t kMaxFailures = 5;
  // Bounds of the failure window: addresses it remembers at most (the one whose latest failure
  // is oldest makes room), how often expired addresses are swept out, and how much of an
  // address is kept (longer values are not addresses and share the entry of their beginning).
  static constexpr std::size_t kMaxFailureEntries = 10000;
  static constexpr std::chrono::seconds kSweepInterval{1};
  static constexpr std::size_t kMaxAddressKey = 128;

  Guards(std::string authToken, bool insecureDev,
         std::optional<std::string> trustedProxies = std::nullopt);
  // For a server of many owners that keeps no token in the clear (the relay broker keeps keyed
  // hashes): `owners` names the owner a candidate token signs in, if any. Its browser sessions
  // belong to that owner.
  using OwnerLookup = std::function<std::optional<std::string>(std::string_view)>;
  Guards(OwnerLookup owners, std::optional<std::string> trustedProxies);

  // Tests replace the clock to move the failure window (and the codes' lifetime) without
  // waiting.
  void setClock(Clock clock) {
    signInCodes_.setClock(clock);
    now_ = std::move(clock);
  }

  // The Host names this server answers (DNS rebinding); without one, every Host is answered and
  // origins are compared with the request's Host.
  void setHostAllowList(HostAllowList hosts) { hosts_ = std::move(hosts); }
  // The gate run before routing: false (with ctx.res filled in, 403) for a Host this server
  // does not serve.
  bool checkHost(Context& ctx);
  // Whether `origin` is one of this server's own, for a request to `host`.
  bool ownOrigin(std::string_view origin, std::string_view host) const;

  // The one-time codes a browser opener signs in with.
  SignInCodes& signInCodes() { return signInCodes_; }
  // The signed-in browsers behind session cookies.
  BrowserSessions& browserSessions() { return browserSessions_; }
  // Signs the requesting browser in with `credential`, already verified: a new session of its
  // owner whose id the cookie carries.
  void startBrowserSession(Context& ctx, std::string_view credential);
  // The owner of the browser session a cookie's value names (the relay broker's owner id, the
  // daemon's token fingerprint), if it is live.
  std::optional<std::string> sessionOwner(std::string_view cookieValue);

  // How long a socket that is not authenticated by its upgrade may take to send the token.
  static constexpr std::chrono::milliseconds kFirstMessageTimeout{5000};
  std::chrono::milliseconds firstMessageTimeout() const { return firstMessageTimeout_; }
  void setFirstMessageTimeout(std::chrono::milliseconds t) { firstMessageTimeout_ = t; }

  bool verifyToken(std::string_view candidate) const;
  // Whether a session cookie's value signs in.
  bool verifyCookie(std::string_view value);
  // The credential of an API request: the Bearer header, else the session cookie.
  Credential requestCredential(const Context& ctx);
  std::string getClientIP(const Context& ctx) const;
  bool checkLoginRateLimit(const std::string& address);
  void recordLoginFailure(const std::string& address);
  void recordLoginSuccess(const std::string& address);

  // The token guard: lock-out, token, cookie origin. False when it answered the request.
  bool authorize(Context& ctx);
  // The relay settings guard: JSON bodies and local Cockpit origins only. False when it
  // answered the request.
  static bool checkLocalJson(Context& ctx);
  Handler authMiddleware(Handler next);
  static Handler relayCSRFMiddleware(Handler next);

  void handleLogin(Context& ctx);
  void handleLogout(Context& ctx);
  void handleAuthMe(Context& ctx);

  // The cookie (same origin only) or "auth-" subprotocol credential of a WebSocket upgrade.
  Credential wsCredential(const Context& ctx);
  bool authenticateWS(const Context& ctx) { return wsCredential(ctx) == Credential::Right; }

  const std::string& authToken() const { return authToken_; }
  bool insecureDev() const { return insecureDev_; }

  // Addresses the failure window holds right now.
  std::size_t failureWindowSize();

  // Logs a refusal or failure of one kind ("api", "login", "ws", ...) for an address: the first
  // each minute, then a count with the next. Each kind keeps its own count, so one kind's flood
  // never hides another kind's line.
  void logRefused(std::string_view kind, const std::string& address, std::string line);

 private:
  std::chrono::milliseconds firstMessageTimeout_ = kFirstMessageTimeout;
  using TimePoint = std::chrono::steady_clock::time_point;
  struct FailureEntry {
    std::string address;
    std::vector<TimePoint> times;  // oldest first
  };
  using FailureList = std::list<FailureEntry>;

  void forgetFailures(FailureList::iterator entry);
  void sweepFailures(TimePoint now);

  const std::string authToken_;
  const OwnerLookup owners_;
  const bool insecureDev_;
  const std::optional<std::string> trustedProxies_;
  // The owner of this server's browser sessions: a fingerprint of the token, so sessions opened
  // under one token never count under another.
  const std::string sessionOwner_;
  BrowserSessions browserSessions_;
  std::optional<HostAllowList> hosts_;
  Clock now_;
  SignInCodes signInCodes_;
  LogThrottle refusedLog_;
  std::mutex loginFailMu;
  // Entries in the order of their latest failure: expired ones and the oldest one are at the
  // front, so neither a sweep nor making room needs a scan of the whole window.
  FailureList failureOrder;
  std::unordered_map<std::string_view, FailureList::iterator> loginFailures;  // keys in entries
  TimePoint lastSweep{};
};

}  // namespace tl::http
