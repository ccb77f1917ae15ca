// The live terminal socket of one session: output out as text frames, keystrokes and resize
// messages in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "server/route_table.h"
#include "server/services.h"

namespace tl {
namespace pty {
class PTYSession;
}

// The close code of a viewer that stayed too far behind to be resynchronised: it should
// reconnect, and is then shown the screen afresh.
inline constexpr std::uint16_t kCloseViewerBehind = 4001;
// The close code for an authenticated socket that names no session (only a client that showed
// the token learns that).
inline constexpr std::uint16_t kCloseSessionNotFound = 4004;

// A client message that asks for a resize: {"type":"resize","cols":C,"rows":R}. Anything else
// is keystrokes.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parseResizeMessage(std::string_view msg);

class TerminalSocket {
 public:
  explicit TerminalSocket(Services& services) : services_(services) {}
  void registerRoutes(http::RouteTable& routes);

  boost::asio::awaitable<void> handleTerminalWS(http::Context& ctx,
                                                boost::beast::tcp_stream& stream);

 private:
  // The socket's whole life, on the session's strand.
  boost::asio::awaitable<void> serveTerminal(http::Context& ctx, boost::beast::tcp_stream stream,
                                             std::shared_ptr<pty::PTYSession> session);

  Services& services_;
};

}  // namespace tl
