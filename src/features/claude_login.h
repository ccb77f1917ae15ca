// Helpers for the Claude CLI's own browser login: whether the CLI is logged in (its credentials
// file is only read, its token never passed on), its login run in a session, and the browser's
// code typed into that session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_process.h"
#include "core/json_read.h"
#include "models/account_credential.h"
#include "server/route_table.h"
#include "server/services.h"

namespace tl {

// The status the CLI's credentials file gives: `content` is the file's text (nullopt when it
// could not be read), `path` where it was read.
ClaudeAuthStatus claudeAuthStatusFrom(const std::optional<std::string>& content,
                                      std::string_view path);

// The code of POST /api/sessions/{id}/auth-token as sent, untrimmed; nullopt with the decoder's
// message in `err` when the body is not JSON or "token" is not a string.
std::optional<std::string> decodeAuthTokenRequest(std::string_view body, json::DecodeError& err);

// Where the CLI is: on the search path, else ~/.local/bin/claude when it exists; nothing when
// neither has it.
std::optional<std::string> findClaudeCli();

// The arguments of the CLI's login command, from what `claude auth --help` printed.
std::vector<std::string> loginArgumentsFromHelp(const ChildResult& authHelp);

class ClaudeLogin {
 public:
  explicit ClaudeLogin(Services& services) : services_(services) {}
  // POST /api/sessions/{id}/auth-token, which sits among the session routes.
  void registerSessionRoutes(http::RouteTable& routes);
  // GET /api/auth/claude/status and POST /api/auth/claude/login.
  void registerRoutes(http::RouteTable& routes);

  boost::asio::awaitable<void> handleClaudeAuthStatus(http::Context& ctx);
  boost::asio::awaitable<void> handleClaudeAuthLogin(http::Context& ctx);
  boost::asio::awaitable<void> handleSendAuthToken(http::Context& ctx);

 private:
  // Asks the CLI at `cli` once which login command it has; blocks.
  std::vector<std::string> loginArguments(const std::string& cli);

  Services& services_;
  std::mutex loginArgsMu_;
  std::map<std::string, std::vector<std::string>> loginArgs_;  // by the CLI's path
};

}  // namespace tl
