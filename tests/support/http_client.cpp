// Test clients: blocking Beast calls with time limits so a broken server fails a test quickly.
#include "support/http_client.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

namespace tl::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Writes one request on a connected stream and reads its answer.
template <class Stream>
HttpResult exchange(Stream& stream, unsigned short port, const std::string& method,
                    const std::string& target, const std::string& body, const Headers& headers) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, "Host")) {
      req.set(http::field::host, v);  // a test's own Host replaces the default
    } else {
      // Inserting rather than setting keeps repeated names, so two Cookie entries in `headers` go
      // out as two fields.
      req.insert(k, v);
    }
  }
  // An empty POST, PUT or PATCH still passes through prepare_payload() and states "Content-Length:
  // 0"; a GET with no body carries no length field.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = body;
    req.prepare_payload();
  }
  req.keep_alive(false);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 1 << 30 is 1 GiB; without it a large answer would hit Beast's much smaller default limit and
  // fail the read.
  parser.body_limit(1 << 30);
  // A HEAD answer may state a Content-Length with no body behind it; unless told to skip, the
  // parser would wait for bytes that never come.
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buffer, parser);
  auto res = parser.release();
  HttpResult out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.insert(f.name_string(), f.value());
  out.body = res.body();
  return out;
}

}  // namespace

// Failures to connect, write or read throw, while an HTTP error such as 404 is returned normally
// in `status`.
HttpResult httpRequest(unsigned short port, const std::string& method, const std::string& target,
                       const std::string& body, const Headers& headers) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(15));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  HttpResult out = exchange(stream, port, method, target, body, headers);
  beast::error_code ec;
  // The answer is already in `out`, so a shutdown error, for instance because the server closed
  // first, goes into `ec` and is ignored instead of being thrown.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

HttpResult httpsRequest(unsigned short port, const std::string& caFile, const std::string& method,
                        const std::string& target, const std::string& body,
                        const Headers& headers) {
  asio::io_context ioc;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(caFile);
  // OpenSSL clients do not verify by default. With this set, a server whose chain does not lead to
  // `caFile` makes the handshake below throw.
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(15));
  beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  HttpResult out = exchange(stream, port, method, target, body, headers);
  // The answer is in whole; no TLS goodbye is awaited (a synchronous one has no time limit).
  beast::error_code ec;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

// A read that may outlive the read() call that started it; its handler owns it.
struct WsClient::PendingRead {
  beast::flat_buffer buffer;
  bool done = false;
  beast::error_code ec;
};

// A failed TCP connect throws; a failed WebSocket handshake returns false and fills refusedStatus_
// and refusedBody_ from the response.
bool WsClient::connect(unsigned short port, const std::string& target, const std::string& protocols,
                       const Headers& headers) {
  // On a reconnect, read() must not wait on a read begun on the old stream. That read's handler
  // holds its own reference, so dropping this one is harmless.
  pending_.reset();
  ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc_);
  auto& lowest = beast::get_lowest_layer(*ws_);
  lowest.expires_after(std::chrono::seconds(10));
  // The receive buffer has to be set before connecting, since TCP agrees its window scaling in the
  // opening packets; hence the explicit open(). Zero keeps the system's default.
  if (receiveBuffer_ > 0) {
    lowest.socket().open(tcp::v4());
    lowest.socket().set_option(asio::socket_base::receive_buffer_size(receiveBuffer_));
  }
  lowest.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws_->set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
    for (const auto& [k, v] : headers) req.insert(k, v);
  }));
  ws_->read_message_max(64 << 20);
  websocket::response_type res;
  beast::error_code ec;
  ws_->handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  // The expiry set above would otherwise carry over to the asynchronous operations of send() and
  // read() and cut off a connection older than ten seconds.
  lowest.expires_never();
  if (ec) {
    refusedStatus_ = res.result_int();
    refusedBody_ = res.body();
    return false;
  }
  // Empty when the server chose no subprotocol.
  selectedProtocol_ = std::string(res[http::field::sec_websocket_protocol]);
  return true;
}

// Runs the write on ioc_ until it completes or 30 seconds pass. The handler shares ownership of
// `payload` and `result`, because an unfinished write may still use them after this returns.
bool WsClient::send(const std::string& data, bool text) {
  auto payload = std::make_shared<std::string>(data);
  auto result = std::make_shared<std::optional<beast::error_code>>();
  ws_->text(text);
  ws_->async_write(asio::buffer(*payload),
                   [payload, result](beast::error_code ec, std::size_t) { *result = ec; });
  // The loop may also complete a pending read; its handler keeps the message for read().
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!*result && std::chrono::steady_clock::now() < deadline) {
    // A context that ran out of work stays stopped, and run_one_for() would then return at once
    // without running anything.
    ioc_.restart();
    ioc_.run_one_for(std::chrono::milliseconds(100));
  }
  // `result` has three states: unset while the write is pending, a clear code on success, an error
  // otherwise. Only the second gives true.
  return *result && !**result;
}

bool WsClient::sendText(const std::string& text) {
  return send(text, true);
}

bool WsClient::sendBinary(const std::string& bytes) {
  return send(bytes, false);
}

// Returns nullopt both on timeout and on a failed or closed connection; timedOut_ tells them
// apart. After a timeout the read stays in pending_ and the next call resumes it, as a WebSocket
// stream allows one outstanding read at a time. If read(50ms) times out and the message arrives
// during a send(), the next read() returns it at once.
std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  timedOut_ = false;
  if (!pending_) {
    pending_ = std::make_shared<PendingRead>();
    auto op = pending_;
    ws_->async_read(op->buffer, [op](beast::error_code ec, std::size_t) {
      op->ec = ec;
      op->done = true;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pending_->done && std::chrono::steady_clock::now() < deadline) {
    ioc_.restart();
    ioc_.run_one_until(deadline);
  }
  if (!pending_->done) {
    timedOut_ = true;
    return std::nullopt;
  }
  // Emptying pending_ lets the next call start a fresh read, after an error too.
  auto op = std::move(pending_);
  if (op->ec) return std::nullopt;
  lastText_ = ws_->got_text();
  return beast::buffers_to_string(op->buffer.data());
}

// Gives 0 before any connect() and also while the peer has sent no close frame.
int WsClient::closeCode() const {
  return ws_ ? ws_->reason().code : 0;
}
std::string WsClient::closeReason() const {
  return ws_ ? std::string(ws_->reason().reason.c_str()) : std::string();
}

void WsClient::close() {
  if (!ws_ || !ws_->is_open()) return;
  // The two-second expiry ends an unanswered close before the three-second loop below gives up, so
  // the handler normally gets to run within this call.
  beast::get_lowest_layer(*ws_).expires_after(std::chrono::seconds(2));
  auto closed = std::make_shared<bool>(false);
  ws_->async_close(websocket::close_code::normal, [closed](beast::error_code) { *closed = true; });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!*closed && std::chrono::steady_clock::now() < deadline) {
    ioc_.restart();
    ioc_.run_one_until(deadline);
  }
}

}  // namespace tl::test
