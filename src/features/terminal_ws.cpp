// Terminal socket: one reading task (the handler) and one writing task per connection.
#include "features/terminal_ws.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json_read.h"
#include "core/utf8_stream.h"
#include "pty/manager.h"
#include "server/reply.h"
#include "server/stream_handover.h"
#include "server/ws_auth.h"
#include "server/ws_frame.h"

namespace tl {
namespace asio = boost::asio;
namespace beast = boost::beast;
using http::Context;

namespace {

// The recent output a viewer asked for starts at a character, not inside one.
std::string_view fromCharacterStart(std::string_view recent) {
  std::size_t skip = 0;
  while (skip < recent.size() && skip < 3 &&
         (static_cast<unsigned char>(recent[skip]) & 0xc0) == 0x80)
    ++skip;
  return recent.substr(skip);
}

// Sends the recent output, then every chunk of the queue as one text frame, as valid UTF-8
// (browsers fail the socket on anything else), until the queue is closed or the socket fails.
// The frames are written straight behind whatever the connection has waiting, so the chunks
// already queued leave in one turn, without a round through the WebSocket layer for each;
// the layer's own frames (pongs, its close) still go out whole between them.
asio::awaitable<void> writeOutput(std::shared_ptr<http::WebSocket> ws,
                                  std::shared_ptr<pty::OutputQueue> queue, std::string recent) {
  http::CoalescingStream& out = ws->next_layer();
  Utf8Stream utf8;
  std::string scratch;
  // Usually the chunk itself comes back from the UTF-8 check, not a copy.
  auto send = [&](std::string_view bytes) {
    std::string_view text = utf8.feed(bytes, scratch);
    if (text.empty()) return true;  // only the start of a character so far
    if (!ws->is_open()) return false;
    return out.append(http::TextFrameHeader(text.size()).buffer(), asio::buffer(text));
  };
  if (!recent.empty() && !send(fromCharacterStart(recent))) co_return;
  boost::system::error_code ec;
  for (;;) {
    // A client that does not read holds up only its own queue, which then drops chunks.
    if (out.backlog() > http::kCoalesceLimit) {
      co_await out.async_wait_for_room(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    auto chunk = co_await queue->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !chunk || !send(*chunk)) co_return;
    bool ok = true;
    while (ok && out.backlog() <= http::kCoalesceLimit &&
           queue->try_receive([&](boost::system::error_code e, pty::OutputChunk more) {
             ok = !e && more && send(*more);
           })) {
    }
    if (!ok) co_return;
  }
}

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
  return std::make_pair(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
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
    http::replyNotFound(ctx);
    co_await http::sendPlainResponse(stream, ctx);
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

  // "?replay=1": what the session printed recently first, then live output, with no gap.
  pty::Replay replay;
  if (ctx.query("replay") == "1") {
    replay = session->SubscribeWithRecent();
  } else {
    replay.queue = session->Subscribe();
  }
  auto queue = replay.queue;
  asio::co_spawn(ws->get_executor(), writeOutput(ws, queue, std::move(replay.recent)),
                 asio::detached);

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
