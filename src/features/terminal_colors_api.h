// The colours the Cockpit's terminals draw with, as the Cockpit reports them: kept in
// ~/.tide-loom/terminal-colors.json so a restarted daemon still knows them, and handed to the
// sessions, which answer their programs' colour questions with them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/json_store.h"
#include "server/route_table.h"
#include "server/services.h"

namespace tl {

class TerminalColorsApi {
 public:
  // Loads the colours last reported, if any, into the sessions' colours.
  explicit TerminalColorsApi(Services& services);
  TerminalColorsApi(const TerminalColorsApi&) = delete;
  TerminalColorsApi& operator=(const TerminalColorsApi&) = delete;

  void registerRoutes(http::RouteTable& routes);

  // ~/.tide-loom/terminal-colors.json; creates the folder (0700) each time, as saves may follow.
  static std::string filePath();

  void handleGet(http::Context& ctx);
  boost::asio::awaitable<void> handlePut(http::Context& ctx);

 private:
  Services& services_;
  JsonStoreFile store_;
};

}  // namespace tl
