// The request headers the guards read: query, cookies, Bearer token, X-Forwarded-For and
// X-Real-IP, Origin and Host, and the WebSocket subprotocol list. Requests come through Beast's
// parser; the guards must let in only the configured token and only believe trusted proxies.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "server/auth.h"

namespace {

using tl::fuzz::show;
namespace http = tl::http;
namespace bhttp = http::bhttp;

constexpr std::string_view kToken = "0123456789abcdef-fuzz";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
  std::string_view method = kMethods[fdp.ConsumeIntegralInRange<std::size_t>(0, 5)];
  std::string query = fdp.ConsumeRandomLengthString(256);
  static constexpr std::string_view kHeaders[] = {
      "Cookie", "Authorization", "X-Forwarded-For",       "X-Real-IP",
      "Origin", "Host",          "Sec-WebSocket-Protocol"};
  std::string text = std::string(method) + " /api/status?" + query + " HTTP/1.1\r\n";
  std::string values[std::size(kHeaders)];
  for (std::size_t i = 0; i < std::size(kHeaders); ++i) {
    values[i] = fdp.ConsumeRandomLengthString(256);
    if (!values[i].empty()) text += std::string(kHeaders[i]) + ": " + values[i] + "\r\n";
  }
  text += "\r\n";
  auto req = tl::fuzz::parseRequest(text);
  if (!req) return 0;

  http::Context ctx;
  ctx.req = std::move(*req);
  ctx.rawQuery = query;
  ctx.path = "/api/status";
  (void)ctx.query("token");

  auto cookie = ctx.cookie(http::kSessionCookie);
  if (cookie) TL_FUZZ_CHECK(cookie->find(';') == std::string::npos, show(*cookie));

  // Forwarded addresses count only behind a trusted proxy.
  ctx.remoteAddr = "203.0.113.9:41000";
  http::Guards guards{std::string(kToken), false};
  TL_FUZZ_CHECK(guards.getClientIP(ctx) == "203.0.113.9", show(text));
  ctx.remoteAddr = "127.0.0.1:41000";
  std::string client = guards.getClientIP(ctx);
  TL_FUZZ_CHECK(client == "127.0.0.1" ||
                    ctx.header("X-Forwarded-For").find(client) != std::string::npos ||
                    ctx.header("X-Real-IP").find(client) != std::string::npos,
                show(text) + " -> " + show(client));

  // Cookie or "auth-" subprotocol: nothing else opens a WebSocket.
  if (guards.authenticateWS(ctx)) {
    TL_FUZZ_CHECK((cookie && *cookie == kToken) ||
                      ctx.header("Sec-WebSocket-Protocol").find("auth-") != std::string::npos,
                  show(text));
  }

  // The API guard: the handler runs only with the token, and a cookie-borne write only from the
  // request's own origin.
  auto token = http::extractToken(ctx);
  bool reached = false;
  guards.authMiddleware([&](http::Context&) { reached = true; })(ctx);
  if (reached) {
    TL_FUZZ_CHECK(token.token == kToken, show(text));
    std::string origin = ctx.header("Origin");
    bool unsafe = method != "GET" && method != "HEAD";
    if (token.fromCookie && unsafe && !origin.empty()) {
      TL_FUZZ_CHECK(http::sameOrigin(origin, ctx.header("Host")), show(text));
    }
  }

  // The relay routes' origin rule: only local origins pass.
  http::Context relay;
  relay.req = ctx.req;
  bool relayReached = false;
  http::Guards::relayCSRFMiddleware([&](http::Context&) { relayReached = true; })(relay);
  std::string origin = relay.header("Origin");
  if (relayReached && !origin.empty()) {
    TL_FUZZ_CHECK(origin.find("127.0.0.1") != std::string::npos ||
                      origin.find("localhost") != std::string::npos,
                  show(origin));
  }
  return 0;
}
