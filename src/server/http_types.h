// The request/response types every HTTP handler of the daemon works with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tl::http {

namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;
using Status = bhttp::status;

// The body of an answer too large to hold in memory, produced piece by piece as the client
// takes it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length in bytes: the answer's Content-Length.
  virtual std::uint64_t length() const = 0;
  // The next piece; empty at the end. Throws when the rest cannot be produced.
  virtual boost::asio::awaitable<std::string> next() = 0;
};

// One request as a handler sees it, with the response it fills in.
struct Context {
  Request req;
  Response res;
  std::string path;                           // percent-decoded, canonical path
  std::string rawQuery;                       // query string without "?"
  std::map<std::string, std::string> params;  // {id}-style path segments, decoded
  std::string remoteAddr;                     // "host:port" of the peer, IPv6 in brackets
  bool tls = false;
  // Set instead of res.body() for a large answer; res then holds only the status and headers.
  std::shared_ptr<BodySource> bodySource;

  // The peer's address without its port (IPv6 without brackets).
  std::string remoteHost() const;
  // First value of a header, empty when absent.
  std::string header(std::string_view name) const;
  // First value of query parameter `name`, decoded.
  std::string query(std::string_view name) const;
  // The value of the first cookie named `name`, or nullopt.
  std::optional<std::string> cookie(std::string_view name) const;
};

using Handler = std::function<void(Context&)>;
// A handler that waits for something (blocking work on the pool, a timer) without holding an
// I/O thread.
using AsyncHandler = std::function<boost::asio::awaitable<void>(Context&)>;
using Middleware = std::function<Handler(Handler)>;

// A WebSocket endpoint takes over the connection; it answers refusals before the upgrade itself.
using WsHandler =
    std::function<boost::asio::awaitable<void>(Context& ctx, boost::beast::tcp_stream& stream)>;

}  // namespace tl::http
