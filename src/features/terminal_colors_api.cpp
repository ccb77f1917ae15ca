// GET and PUT /api/terminal/colors: what a program that asks its terminal for its colours is
// told. A program picks a light or a dark look from the answer, so it has to be what the
// Cockpit draws with; the Cockpit reports its colours when it starts and when its theme changes.
#include "features/terminal_colors_api.h"

#include "core/fs.h"
#include "core/log.h"
#include "pty/manager.h"
#include "pty/terminal_colors.h"
#include "server/member_handler.h"
#include "server/reply.h"

namespace tl {

using http::Context;
using http::Status;

TerminalColorsApi::TerminalColorsApi(Services& services) : services_(services), store_(filePath()) {
  // Runs once at construction, before the daemon listens: the disk work may block here.
  std::string ignored;
  auto content = store_.loadOrSetAside(
      [&](std::string_view text) { return pty::parseColorsJson(text, ignored).has_value(); });
  if (content) services_.sessions.terminalColors().set(*pty::parseColorsJson(*content, ignored));
}

std::string TerminalColorsApi::filePath() {
  std::string dir = stateDir();
  makeDirs(dir, 0700);
  return dir + "/terminal-colors.json";
}

void TerminalColorsApi::registerRoutes(http::RouteTable& routes) {
  using http::Access;
  routes.add("GET", "/api/terminal/colors", Access::Token,
             http::bindHandler(this, &TerminalColorsApi::handleGet));
  routes.add("PUT", "/api/terminal/colors", Access::Token,
             http::bindHandler(this, &TerminalColorsApi::handlePut));
}

void TerminalColorsApi::handleGet(Context& ctx) {
  http::replyJson(ctx, pty::colorsJson(services_.sessions.terminalColors().get()));
}

boost::asio::awaitable<void> TerminalColorsApi::handlePut(Context& ctx) {
  std::string error;
  auto colors = pty::parseColorsJson(ctx.req.body(), error);
  if (!colors) {
    http::replyError(ctx, Status::bad_request, error);
    co_return;
  }
  pty::TerminalColorsBox& box = services_.sessions.terminalColors();
  const std::string body = pty::colorsJson(*colors);
  // Every page reports when it starts: the same colours again cost no write.
  if (box.get() != *colors) {
    box.set(*colors);
    auto work = [this, ticket = store_.noteChange()] {
      filePath();  // the folder may have been removed since start
      return store_.save(ticket, [this] {
        return storeText(pty::colorsJson(services_.sessions.terminalColors().get()));
      });
    };
    // The colours are in force already; the reply does not depend on the disk.
    if (auto err = co_await services_.pool.run(work)) {
      logLine("Could not write the terminal colours: " + logValue(*err));
    }
  }
  http::replyJson(ctx, body);
}

}  // namespace tl
