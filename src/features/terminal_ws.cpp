// Terminal socket: one reading task (the handler) and one writing task per connection.
#include "features/terminal_ws.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json_read.h"
#include "core/utf8_stream.h"
#include "pty/manager.h"
#include "pty/terminal_size.h"
#include "server/reply.h"
#include "server/stream_handover.h"
#include "server/ws_auth.h"
#include "server/ws_frame.h"

namespace tl {
namespace asio = boost::asio;
namespace beast = boost::beast;
using http::Context;

namespace {

// How long a viewer that fell behind may take to drain its socket before it is let go.
constexpr std::chrono::seconds kStuckViewerLimit{5};
// How long a viewer that was let go has to read up to its close frame.
constexpr std::chrono::seconds kLetGoCloseLimit{60};

// Frames every chunk of a viewer's queue as one text frame, as valid UTF-8 (browsers fail the
// socket on anything else), straight behind whatever the connection has waiting. It lives on
// the session's strand, where the reader calls `pump` after what it read: the chunks leave in
// the turn that read them, with no receive posted in between. The WebSocket layer's own frames
// (pongs, its close) still go out whole between the chunks.
//
// A viewer whose queue fell behind gets no more chunks: once its socket has sent everything,
// it gets a snapshot of the screen and the live stream from there. One whose socket does not
// drain in time is closed with kCloseViewerBehind, and reconnects.
class OutputPump : public std::enable_shared_from_this<OutputPump> {
 public:
  OutputPump(std::shared_ptr<http::WebSocket> ws, std::shared_ptr<pty::PTYSession> session)
      : ws_(std::move(ws)), session_(std::move(session)), stuck_(ws_->get_executor()) {}

  // Sends `snapshot`, then what `queue` holds.
  void start(std::shared_ptr<pty::OutputQueue> queue, std::string_view snapshot) {
    queue_ = std::move(queue);
    if (!snapshot.empty() && !send(snapshot)) stopped_ = true;
    pump();
  }

  // Sends what the queue holds, until it is empty or the socket is too far behind; whether it
  // took everything.
  bool pump() {
    http::CoalescingStream& out = ws_->next_layer();
    // Noticed even while waiting for room: the time a stuck viewer has runs from here.
    if (!stopped_ && !resyncing_ && queue_->behind()) resyncWhenDrained();
    while (!stopped_ && !waitingForRoom_ && !resyncing_) {
      // A client that does not read holds up only its own queue.
      if (out.backlog() > http::kCoalesceLimit) {
        waitingForRoom_ = true;
        out.async_wait_for_room(
            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
              self->waitingForRoom_ = false;
              self->stopped_ = self->stopped_ || ec;
              self->pump();
            });
        return false;
      }
      pty::OutputChunk chunk = queue_->take();
      if (!chunk) return true;
      if (!send(*chunk)) stopped_ = true;
    }
    // A socket that is gone holds nobody back, nor does one being resynchronised; one that
    // waits for room is behind.
    return stopped_ || resyncing_ || !waitingForRoom_;
  }

 private:
  void resyncWhenDrained() {
    resyncing_ = true;
    stuck_.expires_after(kStuckViewerLimit);
    stuck_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && self->resyncing_ && !self->stopped_) self->letGo();
    });
    ws_->next_layer().whenDrained([self = shared_from_this()](boost::system::error_code ec) {
      self->stuck_.cancel();
      if (ec || self->stopped_) {
        self->stopped_ = true;
        return;
      }
      // What the UTF-8 decoder held back belongs to the output that was dropped.
      self->utf8_ = Utf8Stream();
      std::string screen(pty::kResyncMark);
      screen += self->session_->Resync(self->queue_);
      self->resyncing_ = false;
      if (!self->send(screen)) self->stopped_ = true;
      self->pump();
    });
  }

  // The viewer has not read for too long: what waits for it is dropped, and a close frame goes
  // right behind what its socket has already taken, then the end of the stream. Written here
  // rather than through the WebSocket layer, whose close would cancel the connection's read and
  // end it before the viewer has read up to the code. A viewer that never reads again is cut
  // off after kLetGoCloseLimit.
  void letGo() {
    stopped_ = true;
    http::CoalescingStream& out = ws_->next_layer();
    out.discardWaiting();
    std::string payload{static_cast<char>(kCloseViewerBehind >> 8),
                        static_cast<char>(kCloseViewerBehind & 0xFF)};
    payload += "viewer fell behind";
    const unsigned char header[] = {0x88, static_cast<unsigned char>(payload.size())};
    out.append(asio::buffer(header), asio::buffer(payload));
    out.whenDrained([self = shared_from_this()](boost::system::error_code) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*self->ws_)
          .socket()
          .shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    });
    stuck_.expires_after(kLetGoCloseLimit);
    stuck_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      boost::system::error_code ignored;
      if (!ec) beast::get_lowest_layer(*self->ws_).socket().close(ignored);
    });
  }

  bool send(std::string_view bytes) {
    // Usually the chunk itself comes back from the UTF-8 check, not a copy.
    std::string_view text = utf8_.feed(bytes, scratch_);
    if (text.empty()) return true;  // only the start of a character so far
    if (!ws_->is_open()) return false;
    return ws_->next_layer().append(http::TextFrameHeader(text.size()).buffer(),
                                    asio::buffer(text));
  }

  const std::shared_ptr<http::WebSocket> ws_;
  const std::shared_ptr<pty::PTYSession> session_;
  std::shared_ptr<pty::OutputQueue> queue_;
  asio::steady_timer stuck_;
  Utf8Stream utf8_;
  std::string scratch_;
  bool waitingForRoom_ = false;
  bool resyncing_ = false;
  bool stopped_ = false;  // the socket failed or closed: nothing more is sent
};

}  // namespace

std::optional<std::pair<std::uint16_t, std::uint16_t>> parseResizeMessage(std::string_view msg) {
  if (msg.empty() || msg.front() != '{' || msg.back() != '}') return std::nullopt;
  json::DecodeError err;
  auto v = json::parseFirst(msg, err);
  if (!v || !v->is_object()) return std::nullopt;
  std::string type;
  long long cols = 0, rows = 0;
  json::ObjectReader r(*v, "resizeMessage");
  r.get("type", type).get("cols", cols).get("rows", rows);
  if (!r.ok() || type != "resize") return std::nullopt;
  return pty::clampedSize(cols, rows);
}

void TerminalSocket::registerRoutes(http::RouteTable& routes) {
  routes.addWebSocket("/ws/terminal/{id}", [this](Context& ctx, beast::tcp_stream& stream) {
    return handleTerminalWS(ctx, stream);
  });
}

asio::awaitable<void> TerminalSocket::handleTerminalWS(Context& ctx, beast::tcp_stream& stream) {
  auto& guards = services_.guards;
  if (!co_await http::wsCheckLockout(guards, ctx, stream)) co_return;
  auto session = services_.sessions.GetSession(ctx.params["id"]);
  if (!session) {
    // Who has not shown the token must not learn which ids exist: without a credential in the
    // upgrade an unknown id is upgraded like a known one, and refused once authenticated.
    if (guards.authenticateWS(ctx)) {
      http::replyNotFound(ctx);
      co_await http::sendPlainResponse(stream, ctx);
      co_return;
    }
    auto ws = co_await http::wsUpgradeAndAuthenticate(guards, ctx, stream);
    if (!ws) co_return;
    boost::system::error_code ec;
    co_await ws->async_close(
        beast::websocket::close_reason(
            static_cast<beast::websocket::close_code>(kCloseSessionNotFound), "Session not found"),
        asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  // The socket moves to the session's strand: the chunks the reader offers are then framed and
  // sent on the thread that read them, and a keystroke reaches the terminal without a hop.
  auto onSession = http::handOverStream(stream, session->Executor());
  if (!onSession) co_return;
  co_await asio::co_spawn(session->Executor(), serveTerminal(ctx, std::move(*onSession), session),
                          asio::use_awaitable);
}

asio::awaitable<void> TerminalSocket::serveTerminal(Context& ctx, beast::tcp_stream stream,
                                                    std::shared_ptr<pty::PTYSession> session) {
  std::shared_ptr<http::WebSocket> ws =
      co_await http::wsUpgradeAndAuthenticate(services_.guards, ctx, stream);
  if (!ws) co_return;

  // "?replay=1": the screen as it is first, then live output from exactly that point. The
  // session holds the pump weakly, so the pump goes with this connection.
  auto pump = std::make_shared<OutputPump>(ws, session);
  auto onOffer = [weak = std::weak_ptr<OutputPump>(pump)] {
    auto p = weak.lock();
    return !p || p->pump();
  };
  pty::Replay replay;
  if (ctx.query("replay") == "1") {
    replay = session->SubscribeWithSnapshot(onOffer);
  } else {
    replay.queue = session->Subscribe(onOffer);
  }
  auto queue = replay.queue;
  pump->start(queue, replay.snapshot);

  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    buffer.clear();
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string_view message(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (auto size = parseResizeMessage(message)) {
      session->Resize(size->first, size->second);
    } else {
      // A program that does not read holds up this socket's keystrokes, nobody else's.
      co_await session->WriteAsync(message, false);
    }
  }
  session->Unsubscribe(queue);
  beast::get_lowest_layer(*ws).socket().close(ec);
}

}  // namespace tl
