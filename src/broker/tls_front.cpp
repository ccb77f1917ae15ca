/*
 * Accepts TLS connections and relays their HTTP requests, one at a time, to a plain HTTP server on
 * 127.0.0.1. Each client gets its own coroutine and its own inner connection, both kept for as
 * long as the two sides allow keep-alive. A 101 response turns the pair into a raw two-way byte
 * copy until one side ends. The acceptor must be opened with listen before start launches the
 * accept loop.
 */
#include "broker/tls_front.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace tl::broker {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kIdleLimit = std::chrono::seconds(120);
constexpr std::size_t kRequestBodyLimit = 1 << 20;
constexpr std::size_t kResponseBodyLimit = 64 << 20;

// Makes an awaited operation store its failure in ec instead of throwing, so each await below is
// followed by a test of ec.
auto onError(boost::system::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

// Copies one direction of an upgraded connection until it ends, then ends the other side's
// writing too.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, beast::flat_buffer& pending) {
  boost::system::error_code ec;
  // Reading the last HTTP message may have taken in bytes that came after it. They belong to the
  // upgraded stream and must go out before anything newly read, or frames would be lost or
  // reordered.
  if (pending.size() > 0) {
    co_await asio::async_write(to, pending.data(), onError(ec));
    pending.consume(pending.size());
  }
  std::array<char, 16384> buf;
  while (!ec) {
    std::size_t n = co_await from.async_read_some(asio::buffer(buf), onError(ec));
    // Bytes that arrive together with an error are still passed on; the loop then ends on whatever
    // this write leaves in ec only if it failed, otherwise on the next read.
    if (n > 0) co_await asio::async_write(to, asio::buffer(buf.data(), n), onError(ec));
  }
}

asio::awaitable<void> serveConnection(tcp::socket client, asio::ssl::context& tls,
                                      unsigned short innerPort) {
  boost::system::error_code ec;
  // Read before the socket is moved into the TLS stream, after which it can no longer be asked.
  const std::string peer = client.remote_endpoint(ec).address().to_string();
  TlsStream front(beast::tcp_stream(std::move(client)), tls);
  // A deadline on the TCP layer covers the operations started after it, so it is set again before
  // each phase. Without it, a client that connects and stays silent would hold the coroutine and
  // its socket.
  beast::get_lowest_layer(front).expires_after(kHandshakeLimit);
  co_await front.async_handshake(asio::ssl::stream_base::server, onError(ec));
  if (ec) co_return;

  // Shares the connection's strand, so handlers for both streams never run at the same time.
  beast::tcp_stream inner(co_await asio::this_coro::executor);
  inner.expires_after(kHandshakeLimit);
  co_await inner.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), innerPort),
                               onError(ec));
  if (ec) co_return;

  // Kept outside the loop because a read can take in the start of the next message; a buffer made
  // anew for each request would drop it.
  beast::flat_buffer fromClient, fromInner;
  for (;;) {
    // A parser handles one message only, so each round needs a new one. The whole body is held in
    // memory before it is forwarded, which is why both directions have a size limit.
    bhttp::request_parser<bhttp::string_body> request;
    request.header_limit(64 * 1024);
    request.body_limit(kRequestBodyLimit);
    beast::get_lowest_layer(front).expires_after(kIdleLimit);
    co_await bhttp::async_read(front, fromClient, request, onError(ec));
    if (ec) break;
    auto req = request.release();
    // Only this front says who the client is.
    req.erase("X-Forwarded-For");
    req.erase("X-Real-IP");
    // Uses the address of the TCP connection, so whatever the client wrote in this header does not
    // reach the inner server.
    req.set("X-Forwarded-For", peer);
    req.set("X-Forwarded-Proto", "https");
    inner.expires_after(kIdleLimit);
    co_await bhttp::async_write(inner, req, onError(ec));
    if (ec) break;

    bhttp::response_parser<bhttp::string_body> response;
    response.body_limit(kResponseBodyLimit);
    // A HEAD response may announce a Content-Length but carries no body; without the skip the
    // parser would wait for bytes that never come.
    if (req.method() == bhttp::verb::head) response.skip(true);
    co_await bhttp::async_read(inner, fromInner, response, onError(ec));
    if (ec) break;
    auto res = response.release();
    res.set("Strict-Transport-Security", "max-age=31536000");
    beast::get_lowest_layer(front).expires_after(kIdleLimit);
    co_await bhttp::async_write(front, res, onError(ec));
    if (ec) break;
    // Tested only after the 101 has been written to the client, so no upgraded data can overtake
    // it.
    if (res.result() == bhttp::status::switching_protocols) {
      // The WebSocket's own pings and idle limit take over from here.
      beast::get_lowest_layer(front).expires_never();
      inner.expires_never();
      // The operator finishes when either pump does and cancels the other, so one closed side ends
      // both directions. Each pump first sends what its buffer still holds.
      co_await (pump(front, inner, fromClient) || pump(inner, front, fromInner));
      break;
    }
    // Either side can end the reuse, as with "Connection: close"; the inner connection is then
    // dropped along with the client's.
    if (!res.keep_alive() || !req.keep_alive()) break;
  }
  // Failures after the handshake and normal endings all arrive here. The short deadline bounds the
  // wait for a client that does not answer the TLS close.
  beast::get_lowest_layer(front).expires_after(std::chrono::seconds(5));
  co_await front.async_shutdown(onError(ec));
}

}  // namespace

// On failure the reason is written to error, which must not be null. The key is loaded only once
// the certificate chain has been, so the message tells of the first failure.
std::optional<asio::ssl::context> loadServerTls(const std::string& certFile,
                                                const std::string& keyFile, std::string* error) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  // With the older protocols switched off, TLS 1.2 is the lowest version a client can negotiate.
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  boost::system::error_code ec;
  tls.use_certificate_chain_file(certFile, ec);
  if (!ec) tls.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) {
    *error = "loading the TLS certificate or key: " + ec.message();
    return std::nullopt;
  }
  return tls;
}

TlsFront::TlsFront(asio::io_context& ioc, asio::ssl::context& tls, unsigned short innerPort)
    : ioc_(ioc), tls_(tls), innerPort_(innerPort), acceptor_(ioc) {}

std::optional<std::string> TlsFront::listen(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  tcp::resolver resolver(ioc_);
  auto found = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || found.empty()) return "listen tcp " + host + ":" + port + ": " + ec.message();
  // Only the first resolved address is bound, so a name with both IPv4 and IPv6 addresses listens
  // on one of them.
  tcp::endpoint endpoint = *found.begin();
  acceptor_.open(endpoint.protocol(), ec);
  // Has to come before bind to have effect; it lets a restarted broker take the port while old
  // connections are still in TIME_WAIT. Each step runs only if the one before succeeded, so ec
  // keeps the first error.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp " + host + ":" + port + ": " + ec.message();
  return std::nullopt;
}

// Gives the port actually bound, which differs from the requested one when listen was given port
// 0.
unsigned short TlsFront::port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

// Returns at once; the loop runs on the io_context and uses this object's members, so the object
// must outlive it.
void TlsFront::start() {
  asio::co_spawn(ioc_, acceptLoop(), asio::detached);
}

asio::awaitable<void> TlsFront::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    // Each client gets its own strand, which keeps its handlers in order even when several threads
    // run the io_context.
    tcp::socket client = co_await acceptor_.async_accept(asio::make_strand(ioc_), onError(ec));
    if (ec) {
      // Closing the acceptor cancels the pending accept with this error, which is how the loop
      // ends.
      if (ec == asio::error::operation_aborted) co_return;
      // A shortage of descriptors passes; waiting a moment keeps this from spinning.
      asio::steady_timer pause(ioc_, std::chrono::milliseconds(100));
      co_await pause.async_wait(onError(ec));
      continue;
    }
    // Taken before the call because the socket is moved in the same argument list, whose
    // evaluation order is not fixed. Spawning there lets the loop accept the next client without
    // waiting for this one.
    auto ex = client.get_executor();
    asio::co_spawn(ex, serveConnection(std::move(client), tls_, innerPort_), asio::detached);
  }
}

}  // namespace tl::broker
