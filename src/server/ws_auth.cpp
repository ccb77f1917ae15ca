// WebSocket upgrade with token authentication.
#include "server/ws_auth.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json_read.h"
#include "core/log.h"
#include "server/reply.h"

namespace tl::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

bool offersProtocol(const Context& ctx, std::string_view name) {
  std::string offered = ctx.header("Sec-WebSocket-Protocol");
  std::string_view rest = offered;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part == name) return true;
  }
  return false;
}

// A close frame 1008 "Unauthorized" written straight to the socket: used when a read was
// cancelled by the deadline, after which the WebSocket stream refuses further operations.
asio::awaitable<void> rawUnauthorizedClose(beast::tcp_stream& lowest) {
  static constexpr unsigned char kFrame[] = {0x88, 0x0E, 0x03, 0xF0, 'U', 'n', 'a', 'u',
                                             't',  'h',  'o',  'r',  'i', 'z', 'e', 'd'};
  boost::system::error_code ec;
  lowest.expires_after(std::chrono::seconds(5));
  co_await asio::async_write(lowest.socket(), asio::buffer(kFrame),
                             asio::redirect_error(asio::use_awaitable, ec));
  lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  lowest.socket().close(ec);
}

}  // namespace

bool presentsToken(std::string_view message) {
  json::DecodeError err;
  auto v = json::parseFirst(message, err);
  if (!v || !v->is_object()) return false;
  const auto* token = v->as_object().if_contains("token");
  return token && token->is_string() && !token->as_string().empty();
}

bool acceptsFirstMessage(const Guards& guards, std::string_view message) {
  json::DecodeError err;
  auto v = json::parseFirst(message, err);
  if (!v || !v->is_object()) return false;
  std::string type, token;
  json::ObjectReader r(*v, "wsAuthMessage");
  r.get("type", type).get("token", token);
  if (!r.ok() || type != "auth") return false;
  return guards.verifyToken(token);
}

asio::awaitable<void> sendPlainResponse(beast::tcp_stream& stream, Context& ctx) {
  ctx.res.version(ctx.req.version());
  ctx.res.keep_alive(false);
  ctx.res.prepare_payload();
  if (ctx.req.method() == bhttp::verb::head) ctx.res.body().clear();
  boost::system::error_code ec;
  stream.expires_after(std::chrono::seconds(30));
  co_await bhttp::async_write(stream, ctx.res, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

asio::awaitable<bool> wsCheckLockout(Guards& guards, Context& ctx, beast::tcp_stream& stream) {
  // Only an upgrade that presents a wrong token is refused here: the right one always gets
  // through, and one without a credential may still send it as its first message.
  if (guards.wsCredential(ctx) != Credential::Wrong) co_return true;
  std::string ip = guards.getClientIP(ctx);
  if (guards.checkLoginRateLimit(ip)) co_return true;
  guards.logRefused("ws", ip, "[AUDIT] WebSocket rate limit exceeded for IP " + logValue(ip));
  replyDetail(ctx, Status::too_many_requests, "Too many failed attempts. Please wait 60 seconds.");
  co_await sendPlainResponse(stream, ctx);
  co_return false;
}

asio::awaitable<std::unique_ptr<WebSocket>> wsUpgradeAndAuthenticate(Guards& guards, Context& ctx,
                                                                     beast::tcp_stream& stream) {
  std::string ip = guards.getClientIP(ctx);
  auto ws = std::make_unique<WebSocket>(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  bool offered = offersProtocol(ctx, "tide-loom-v1");
  ws->set_option(websocket::stream_base::decorator([offered](websocket::response_type& res) {
    // The library would name itself and its version here.
    res.set(bhttp::field::server, "tide-loom");
    if (offered) res.set(bhttp::field::sec_websocket_protocol, "tide-loom-v1");
  }));
  ws->read_message_max(kMaxWsMessage);
  boost::system::error_code ec;
  co_await ws->async_accept(ctx.req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return nullptr;

  const Credential upgradeCredential = guards.wsCredential(ctx);
  if (upgradeCredential == Credential::Right) {
    guards.recordLoginSuccess(ip);
    co_return ws;
  }
  if (upgradeCredential == Credential::Wrong) guards.recordLoginFailure(ip);

  // Otherwise the first message must carry the token, within the deadline.
  // The deadline cancels the pending read; its handler may still be queued after the read
  // ended, so it reaches the socket only through state the coroutine disarms first.
  struct Deadline {
    bool fired = false;
    asio::ip::tcp::socket* socket = nullptr;
  };
  auto state = std::make_shared<Deadline>();
  state->socket = &beast::get_lowest_layer(*ws).socket();
  beast::flat_buffer buffer;
  asio::steady_timer deadline(ws->get_executor());
  deadline.expires_after(guards.firstMessageTimeout());
  deadline.async_wait([weak = std::weak_ptr<Deadline>(state)](boost::system::error_code e) {
    auto s = weak.lock();
    if (e || !s || !s->socket) return;
    s->fired = true;
    s->socket->cancel(e);
  });
  // At most kMaxPreAuthWsMessage bytes of the message are taken in; one byte more is enough to
  // know it is too big. (The library's own message limit would also refuse it, but by resetting
  // the connection while the client still sends, so the client might never see why.)
  bool tooBig = false;
  do {
    co_await ws->async_read_some(buffer, kMaxPreAuthWsMessage + 1 - buffer.size(),
                                 asio::redirect_error(asio::use_awaitable, ec));
    tooBig = buffer.size() > kMaxPreAuthWsMessage;
  } while (!ec && !tooBig && !ws->is_message_done());
  state->socket = nullptr;
  deadline.cancel();
  bool timedOut = state->fired;
  // Silence, a close or an oversized message presents no token: refused, not counted.
  if (tooBig) {
    co_await ws->async_close(websocket::close_code::too_big,
                             asio::redirect_error(asio::use_awaitable, ec));
    co_return nullptr;
  }
  if (ec) {
    if (timedOut) {
      co_await rawUnauthorizedClose(beast::get_lowest_layer(*ws));
    } else if (ws->is_open()) {
      co_await ws->async_close(websocket::close_reason(websocket::policy_error, "Unauthorized"),
                               asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return nullptr;
  }
  const std::string message = beast::buffers_to_string(buffer.data());
  if (!acceptsFirstMessage(guards, message)) {
    // A wrong token counts; a locked-out address's guess is not even counted.
    if (presentsToken(message) && guards.checkLoginRateLimit(ip)) guards.recordLoginFailure(ip);
    co_await ws->async_close(websocket::close_reason(websocket::policy_error, "Unauthorized"),
                             asio::redirect_error(asio::use_awaitable, ec));
    co_return nullptr;
  }
  guards.recordLoginSuccess(ip);
  ws->text(true);
  static constexpr std::string_view kAuthOk = "{\"type\":\"auth_ok\"}\n";
  co_await ws->async_write(asio::buffer(kAuthOk), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return nullptr;
  co_return ws;
}

}  // namespace tl::http
