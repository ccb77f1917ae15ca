/*
 * Opens a websocket to the broker in stages: parse the URL, resolve the host, connect, run TLS for
 * wss, then upgrade with the device's credentials. One deadline covers the network stages and is
 * lifted once the upgrade succeeds. A failing stage ends the dial with its text in the result's
 * error and no socket. On success the stream, plain or TLS, is handed over behind the AgentSocket
 * interface, whose operations return error codes instead of throwing.
 */
#include "relay/broker_dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "core/text.h"
#include "relay/as_tuple.h"
#include "relay/relay_protocol.h"

namespace tl::relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

namespace {

// One template serves both stream types, since Beast gives them the same websocket calls; they
// differ in constructor arguments and in the TLS context, which is null for a plain stream.
template <class Ws>
class WsSocket final : public AgentSocket {
 public:
  template <class... Args>
  explicit WsSocket(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }

  // Completes when a whole message has arrived, appended to what `buffer` already holds, so the
  // caller has to consume each message before the next read.
  asio::awaitable<error_code> read(beast::flat_buffer& buffer) override {
    auto [ec, n] = co_await ws_.async_read(buffer, tuple);
    co_return ec;
  }
  // `text` is not copied: it must stay valid until the write completes, and Beast allows one write
  // at a time on a stream.
  asio::awaitable<error_code> write(std::string_view text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), tuple);
    co_return ec;
  }
  asio::awaitable<error_code> ping() override {
    auto [ec] = co_await ws_.async_ping({}, tuple);
    co_return ec;
  }
  // Closes the TCP socket directly, without a websocket close frame, so a pending read or write
  // ends with an error. An error from the close itself is dropped.
  void close() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  // The code from the peer's close frame, or 0 when none has been received.
  int closeCode() const override { return ws_.reason().code; }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  Ws ws_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct DialTarget {
  bool tls = false;
  std::string host;        // for resolving, SNI and the certificate check
  std::string port;        // numeric
  std::string hostHeader;  // host and port as written
  std::string target;      // path and query
};

// On failure fills `error` and returns nullopt. For wss with no port and no path, the port becomes
// 443 and the target "/".
std::optional<DialTarget> parseTarget(const std::string& url, std::string& error) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) {
    error = "malformed ws or wss URL";
    return std::nullopt;
  }
  DialTarget t;
  std::string scheme(parsed->scheme());
  if (scheme != "ws" && scheme != "wss") {
    error = "malformed ws or wss URL";
    return std::nullopt;
  }
  t.tls = scheme == "wss";
  // An IPv6 literal loses its brackets here, as the resolver needs, while hostHeader keeps them.
  t.host = std::string(parsed->host_address());
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(parsed->encoded_host_and_port());
  t.target = std::string(parsed->encoded_path());
  // A request target must begin with a slash, so an empty path with the query x=1 becomes "/?x=1".
  if (t.target.empty()) t.target = "/";
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  return t;
}

// Parameters are references: the caller awaits at once and owns them.
template <class Ws>
asio::awaitable<DialResult> upgrade(std::unique_ptr<WsSocket<Ws>>& sock, const DialTarget& t,
                                    const std::string& deviceID, const std::string& token) {
  auto& ws = sock->ws();
  // Runs while async_handshake builds the request, when the captured references are still alive.
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + token);
    req.set("X-Device-Id", deviceID);
  }));
  // A longer incoming message makes the read fail instead of growing the buffer.
  ws.read_message_max(kWireMessageLimit);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, t.hostHeader, t.target, tuple);
  DialResult out;
  if (ec) {
    // Here the server did answer, but without switching protocols, so `res` holds its status: a
    // 401 gives refusedStatus 401. Other failures carry only the error text.
    if (ec == websocket::error::upgrade_declined) {
      out.refusedStatus = static_cast<int>(res.result_int());
      out.error =
          "websocket: bad handshake (HTTP status " + std::to_string(out.refusedStatus) + ")";
    } else {
      out.error = "websocket handshake: " + ec.message();
    }
    co_return out;
  }
  // From here on the client's own deadlines apply, not the dial limit.
  beast::get_lowest_layer(ws).expires_never();
  // Ownership moves only on success; after a failure the caller's pointer still holds the stream
  // and closes it when destroyed.
  out.socket = std::move(sock);
  co_return out;
}

// Connects within the deadline, with Nagle off for keystroke echo; false with `out.error` set.
asio::awaitable<bool> connectWithin(beast::tcp_stream& tcp,
                                    const asio::ip::tcp::resolver::results_type& endpoints,
                                    SteadyClock::time_point deadline, const DialTarget& target,
                                    DialResult& out) {
  // The expiry stays set on the stream after the connect, so it also bounds the TLS and websocket
  // handshakes that follow.
  tcp.expires_at(deadline);
  auto [cec, ep] = co_await tcp.async_connect(endpoints, tuple);
  if (cec) {
    out.error = "dial tcp " + target.host + ":" + target.port + ": " + cec.message();
    co_return false;
  }
  // A failure to set the option is ignored, as the connection works without it.
  error_code nodelay;
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), nodelay);
  co_return true;
}

}  // namespace

// Code 1001 with reason "bye" gives "websocket: close 1001 bye"; an empty reason leaves no
// trailing space.
std::string closeText(int code, std::string_view reason) {
  return "websocket: close " + std::to_string(code) + (reason.empty() ? "" : " ") +
         std::string(reason);
}

// Connects, runs TLS with the host name checked, and upgrades with the device's credentials;
// all of it within `limit`.
asio::awaitable<DialResult> dialBroker(const std::string& url, const std::string& deviceID,
                                       const std::string& token, bool insecureDev,
                                       std::chrono::milliseconds limit,
                                       const std::function<void()>& onPong) {
  auto ex = co_await asio::this_coro::executor;
  DialResult out;
  auto target = parseTarget(url, out.error);
  if (!target) co_return out;
  // Refused before any lookup or connection, because the bearer token would travel unencrypted.
  if (!target->tls && !insecureDev) {
    out.error = "plain ws:// is refused outside insecure development mode";
    co_return out;
  }
  // A fixed point in time, not a limit per stage: with a limit of 10 s, a lookup that takes 3 s
  // leaves 7 s for the rest.
  const auto deadline = SteadyClock::now() + limit;

  asio::ip::tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, deadline);
  // The first to complete wins and the other is cancelled. Errors arrive as tuples, not
  // exceptions, so a failed lookup also counts as complete; index 1 means the timer fired first.
  auto resolved = co_await (resolver.async_resolve(target->host, target->port, tuple) ||
                            timer.async_wait(tuple));
  if (resolved.index() == 1) {
    out.error = "dial tcp: lookup " + target->host + ": i/o timeout";
    co_return out;
  }
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) {
    out.error = "dial tcp: lookup " + target->host + ": " + rec.message();
    co_return out;
  }

  // Copies onPong, since the stream keeps the handler after this call returns. Beast calls it from
  // within a read, so pongs go unnoticed while no read is pending.
  auto pongHandler = [onPong](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong && onPong) onPong();
  };
  if (!target->tls) {
    auto sock = std::make_unique<WsSocket<PlainWs>>(nullptr, ex);
    auto& tcp = beast::get_lowest_layer(sock->ws());
    if (!co_await connectWithin(tcp, endpoints, deadline, *target, out)) co_return out;
    sock->ws().control_callback(pongHandler);
    co_return co_await upgrade(sock, *target, deviceID, token);
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code vec;
  // A load error is not reported here; without trusted roots the peer check fails the handshake
  // later.
  ctx->set_default_verify_paths(vec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
  ctx->set_verify_mode(ssl::verify_peer);
  // The context goes in twice: the shared pointer keeps it alive, the reference builds the stream.
  auto sock = std::make_unique<WsSocket<TlsWs>>(ctx, ex, *ctx);
  auto& tlsStream = sock->ws().next_layer();
  auto& tcp = beast::get_lowest_layer(sock->ws());
  error_code addrEc;
  asio::ip::make_address(target->host, addrEc);
  if (addrEc) {  // a name, not an address literal: send it for SNI
    ::SSL_set_tlsext_host_name(tlsStream.native_handle(), target->host.c_str());
  }
  // Peer verification alone would accept a valid certificate issued for another host. It must be
  // set before the handshake.
  tlsStream.set_verify_callback(ssl::host_name_verification(target->host));
  if (!co_await connectWithin(tcp, endpoints, deadline, *target, out)) co_return out;
  auto [hec] = co_await tlsStream.async_handshake(ssl::stream_base::client, tuple);
  if (hec) {
    out.error = "tls: " + hec.message();
    co_return out;
  }
  sock->ws().control_callback(pongHandler);
  co_return co_await upgrade(sock, *target, deviceID, token);
}

}  // namespace tl::relay
