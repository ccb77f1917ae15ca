// Connection handling: time limits per phase, body and header limits, keep-alive, WebSocket
// hand-over, and a bounded number of connections that survives running out of descriptors.
#include "server/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/fd_limit.h"
#include "core/text.h"
#include "server/reply.h"

namespace tl::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kDefaultMaxConnections = 4096;
// Pauses of the accept loop while it cannot take a connection: short at first, so a freed slot
// is used quickly, and never so short that waiting costs CPU.
constexpr auto kFirstPause = 5ms;
constexpr auto kLongestPause = 100ms;
// After an error reply the client's unread request is drained for at most this long, so closing
// does not reset the connection before the client has read the reply.
constexpr auto kDrainTime = 1s;
constexpr std::size_t kDrainBytes = 256 * 1024;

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

std::optional<std::size_t> parseCount(std::string_view s) {
  std::size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void finish(Context& ctx) {
  ctx.res.version(ctx.req.version());
  ctx.res.keep_alive(ctx.req.keep_alive());
  if (ctx.res.find(bhttp::field::content_length) == ctx.res.end()) ctx.res.prepare_payload();
  if (ctx.req.method() == bhttp::verb::head) ctx.res.body().clear();
}

// The reply to a request the daemon could not read, or would not: the reason as plain text.
Response unreadableReply(Status status) {
  Context ctx;
  replyError(ctx, status,
             std::to_string(static_cast<unsigned>(status)) + " " +
                 std::string(bhttp::obsolete_reason(status)));
  ctx.res.version(11);
  ctx.res.keep_alive(false);
  ctx.res.prepare_payload();
  return std::move(ctx.res);
}

// The status for a request that failed to parse, or nothing when there is nobody to answer
// (the client went away, or was too slow).
std::optional<Status> statusForReadError(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return Status::request_header_fields_too_large;
  if (ec == bhttp::error::body_limit) return Status::payload_too_large;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return Status::bad_request;
  }
  return std::nullopt;
}

// Sends the reply, then closes without discarding it: the write side first, then whatever the
// client still sends is read and dropped for a moment.
asio::awaitable<void> replyAndClose(beast::tcp_stream& stream, Response res,
                                    const ListenerLimits& limits) {
  boost::system::error_code ec;
  res.keep_alive(false);
  stream.expires_after(limits.writeTimeout);
  co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kDrainTime);
  std::array<char, 16 * 1024> scratch;
  for (std::size_t drained = 0; drained < kDrainBytes;) {
    std::size_t n = co_await stream.async_read_some(asio::buffer(scratch),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
}

// Sends an answer whose body comes in pieces: the headers, then each piece as the client takes
// it, with the write time limit counted per piece. False when the body could not be sent whole
// (the client left, or the source failed): the connection cannot carry another answer then.
asio::awaitable<bool> writeInPieces(beast::tcp_stream& stream, Context& ctx,
                                    const ListenerLimits& limits) {
  boost::system::error_code ec;
  BodySource& source = *ctx.bodySource;
  bhttp::response<bhttp::empty_body> head(std::move(ctx.res.base()));
  head.content_length(source.length());
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  stream.expires_after(limits.writeTimeout);
  co_await bhttp::async_write_header(stream, serializer,
                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  std::uint64_t sent = 0;
  while (sent < source.length()) {
    std::string piece;
    try {
      piece = co_await source.next();
    } catch (const std::exception&) {
      co_return false;
    }
    if (piece.empty()) co_return false;
    stream.expires_after(limits.writeTimeout);
    co_await asio::async_write(stream, asio::buffer(piece),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    sent += piece.size();
  }
  co_return true;
}

// Gives back one connection slot when the connection ends, however it ends.
struct ConnectionSlot {
  std::shared_ptr<std::atomic<std::size_t>> open;
  ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> count) : open(std::move(count)) {
    ++*open;
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept : open(std::move(other.open)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    if (open) --*open;
  }
};

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router,
                                      ListenerLimits limits, ConnectionSlot slot) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::string remote;
  if (auto ep = socket.remote_endpoint(ec); !ec) remote = formatRemote(ep);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    parser.body_limit(limits.maxBodyBytes);
    stream.expires_after(first ? limits.readTimeout : limits.idleTimeout);
    co_await bhttp::async_read_header(stream, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    // A declared length over the limit is refused as soon as the headers are in.
    bool tooLarge = ec == bhttp::error::body_limit;
    if (ec && !tooLarge) {
      if (auto status = statusForReadError(ec)) {
        co_await replyAndClose(stream, unreadableReply(*status), limits);
      }
      co_return;
    }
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
        if (auto status = statusForReadError(ec)) {
          co_await replyAndClose(stream, unreadableReply(*status), limits);
        }
        co_return;
      }
    }
    if (tooLarge) {
      ctx.req = parser.release();
      replyError(ctx, Status::payload_too_large, detailBody("Request body too large"));
      finish(ctx);
      co_await replyAndClose(stream, std::move(ctx.res), limits);
      co_return;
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
    bool keepAlive = ctx.res.keep_alive();
    if (ctx.bodySource && ctx.req.method() != bhttp::verb::head) {
      if (!co_await writeInPieces(stream, ctx, limits)) break;
    } else {
      stream.expires_after(limits.writeTimeout);
      co_await bhttp::async_write(stream, ctx.res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    if (!keepAlive) break;
    first = false;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

std::size_t defaultMaxConnections() {
  if (const char* configured = std::getenv("TIDE_LOOM_MAX_CONNECTIONS")) {
    if (auto n = parseCount(trimSpace(configured)); n && *n > 0) return *n;
  }
  return std::clamp<std::size_t>(openFileLimit() / 2, 1, kDefaultMaxConnections);
}

Listener::Listener(asio::io_context& ioc, const Router& router, ListenerLimits limits)
    : ioc_(ioc),
      router_(router),
      limits_(limits),
      acceptor_(ioc),
      openConnections_(std::make_shared<std::atomic<std::size_t>>(0)),
      reserveFd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
  if (limits_.maxConnections == 0) limits_.maxConnections = defaultMaxConnections();
}

Listener::~Listener() {
  if (reserveFd_ >= 0) ::close(reserveFd_);
}

std::optional<std::string> Listener::listen(const std::string& host, const std::string& port) {
  std::string addr = host + ":" + port;
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    auto p = parseCount(port);
    if (!p) return "listen tcp " + addr + ": unknown port";
    if (*p > 65535) return "listen tcp " + addr + ": invalid port";
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(*p));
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

void Listener::shedOnePending() {
  if (reserveFd_ < 0) return;
  ::close(reserveFd_);
#ifdef __linux__
  int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
  int fd = ::accept(acceptor_.native_handle(), nullptr, nullptr);
#endif
  if (fd >= 0) {
    // Written out in full: nothing here may need a descriptor or much else.
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n"
        "Content-Length: 24\r\n\r\n"
        "503 Service Unavailable\n";
#ifdef MSG_NOSIGNAL
    ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
#else
    ::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT);
#endif
    ::close(fd);
  }
  reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

asio::awaitable<void> Listener::acceptLoop() {
  asio::steady_timer pause(acceptor_.get_executor());
  auto nextPause = std::chrono::milliseconds(kFirstPause);
  for (;;) {
    boost::system::error_code ec;
    bool full = openConnections_->load() >= limits_.maxConnections;
    if (!full) {
      tcp::socket socket = co_await acceptor_.async_accept(
          asio::make_strand(ioc_), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        nextPause = kFirstPause;
        auto ex = socket.get_executor();
        asio::co_spawn(
            ex,
            serveConnection(std::move(socket), router_, limits_, ConnectionSlot(openConnections_)),
            asio::detached);
        continue;
      }
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (outOfDescriptors(ec)) shedOnePending();
    }
    // Full, or out of descriptors: clients wait in the listen queue until a connection ends.
    // Retrying at once would only spin.
    pause.expires_after(nextPause);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !acceptor_.is_open()) co_return;
    nextPause = std::min<std::chrono::milliseconds>(nextPause * 2, kLongestPause);
  }
}

}  // namespace tl::http
