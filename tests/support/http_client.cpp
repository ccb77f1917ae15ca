// Test clients: blocking Beast calls with time limits so a broken server fails a test quickly.
#include "support/http_client.h"

namespace tl::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

HttpResult httpRequest(unsigned short port, const std::string& method, const std::string& target,
                       const std::string& body, const Headers& headers) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(15));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.insert(k, v);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = body;
    req.prepare_payload();
  }
  req.keep_alive(false);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1 << 30);
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buffer, parser);
  auto res = parser.release();
  HttpResult out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.insert(f.name_string(), f.value());
  out.body = res.body();
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

bool WsClient::connect(unsigned short port, const std::string& target, const std::string& protocols,
                       const Headers& headers) {
  ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc_);
  auto& lowest = beast::get_lowest_layer(*ws_);
  lowest.expires_after(std::chrono::seconds(10));
  lowest.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws_->set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
    for (const auto& [k, v] : headers) req.insert(k, v);
  }));
  ws_->read_message_max(64 << 20);
  websocket::response_type res;
  beast::error_code ec;
  ws_->handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  lowest.expires_never();
  if (ec) {
    refusedStatus_ = res.result_int();
    refusedBody_ = res.body();
    return false;
  }
  selectedProtocol_ = std::string(res[http::field::sec_websocket_protocol]);
  return true;
}

void WsClient::sendText(const std::string& text) {
  ws_->text(true);
  ws_->write(asio::buffer(text));
}

void WsClient::sendBinary(const std::string& bytes) {
  ws_->binary(true);
  ws_->write(asio::buffer(bytes));
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  beast::flat_buffer buffer;
  beast::error_code result = asio::error::would_block;
  ws_->async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
  ioc_.restart();
  ioc_.run_for(timeout);
  if (result == asio::error::would_block) {
    // Time is up: abandon the connection, a half-read frame cannot be resumed.
    beast::get_lowest_layer(*ws_).socket().cancel();
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(1));
    return std::nullopt;
  }
  if (result) return std::nullopt;
  lastText_ = ws_->got_text();
  return beast::buffers_to_string(buffer.data());
}

int WsClient::closeCode() const {
  return ws_ ? ws_->reason().code : 0;
}
std::string WsClient::closeReason() const {
  return ws_ ? std::string(ws_->reason().reason.c_str()) : std::string();
}

void WsClient::close() {
  if (!ws_) return;
  beast::error_code ec;
  beast::get_lowest_layer(*ws_).expires_after(std::chrono::seconds(2));
  ws_->close(websocket::close_code::normal, ec);
}

}  // namespace tl::test
