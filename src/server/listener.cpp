// Connection handling: time limits per phase, a body limit, keep-alive, WebSocket hand-over.
#include "server/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>

#include "core/text.h"
#include "server/reply.h"

namespace tl::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      host = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    } else {
      host = "[" + host + "]";
    }
  }
  return host + ":" + std::to_string(ep.port());
}

void finish(Context& ctx) {
  ctx.res.version(ctx.req.version());
  ctx.res.keep_alive(ctx.req.keep_alive());
  if (ctx.res.find(bhttp::field::content_length) == ctx.res.end()) ctx.res.prepare_payload();
  if (ctx.req.method() == bhttp::verb::head) ctx.res.body().clear();
}

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router,
                                      ListenerLimits limits) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::string remote;
  if (auto ep = socket.remote_endpoint(ec); !ec) remote = formatRemote(ep);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(limits.maxBodyBytes);
    stream.expires_after(first ? limits.readTimeout : limits.idleTimeout);
    co_await bhttp::async_read_header(stream, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    // A declared length over the limit is refused as soon as the headers are in.
    bool tooLarge = ec == bhttp::error::body_limit;
    if (ec && !tooLarge) break;
    stream.expires_after(limits.readTimeout);

    Context ctx;
    ctx.remoteAddr = remote;
    if (!tooLarge && !parser.is_done()) {
      // Clients that wait for permission to send a body get it here.
      auto expect = parser.get()[bhttp::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      co_await bhttp::async_read(stream, buffer, parser,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::body_limit) {
        tooLarge = true;
      } else if (ec) {
        break;
      }
    }
    if (tooLarge) {
      ctx.req = parser.release();
      replyError(ctx, Status::payload_too_large, detailBody("Request body too large"));
      finish(ctx);
      ctx.res.keep_alive(false);
      stream.expires_after(limits.writeTimeout);
      co_await bhttp::async_write(stream, ctx.res, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    ctx.req = parser.release();

    auto match = router.route(ctx);
    if (match.ws) {
      // Upgraded sockets live as long as their peers keep them.
      stream.expires_never();
      co_await (*match.ws)(ctx, stream);
      co_return;
    }
    if (match.async) {
      co_await (*match.async)(ctx);
    } else {
      (*match.http)(ctx);
    }
    finish(ctx);
    stream.expires_after(limits.writeTimeout);
    co_await bhttp::async_write(stream, ctx.res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !ctx.res.keep_alive()) break;
    first = false;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

Listener::Listener(asio::io_context& ioc, const Router& router, ListenerLimits limits)
    : ioc_(ioc), router_(router), limits_(limits), acceptor_(ioc) {}

std::optional<std::string> Listener::listen(const std::string& host, const std::string& port) {
  std::string addr = host + ":" + port;
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      p = std::stoul(port);
    } catch (...) {
      return "listen tcp " + addr + ": unknown port";
    }
    if (p > 65535) return "listen tcp " + addr + ": invalid port";
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return "listen tcp: lookup " + host + ": no such host";
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec && endpoint.protocol() == tcp::v6()) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  }
  if (ec) return "listen tcp " + addr + ": socket: " + errnoText(ec.value());
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) {
    acceptor_.close();
    return "listen tcp " + addr + ": bind: " + errnoText(ec.value());
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return "listen tcp " + addr + ": listen: " + errnoText(ec.value());
  }
  return std::nullopt;
}

unsigned short Listener::port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void Listener::start() {
  asio::co_spawn(ioc_, acceptLoop(), asio::detached);
}

asio::awaitable<void> Listener::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(
        asio::make_strand(ioc_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      continue;  // e.g. out of descriptors: keep serving the others
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serveConnection(std::move(socket), router_, limits_), asio::detached);
  }
}

}  // namespace tl::http
