// The live terminal socket of one session: output out as text frames, keystrokes and resize
// messages in.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "server/router.h"

namespace tl {

class Server;

// A client message that asks for a resize: {"type":"resize","cols":C,"rows":R}. Anything else
// is keystrokes.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parseResizeMessage(std::string_view msg);

class TerminalSocket {
 public:
  explicit TerminalSocket(Server& server) : server_(server) {}
  void registerRoutes(http::Router& mux);

  boost::asio::awaitable<void> handleTerminalWS(http::Context& ctx,
                                                boost::beast::tcp_stream& stream);

 private:
  Server& server_;
};

}  // namespace tl
