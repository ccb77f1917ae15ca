// The Claude CLI login. The credentials file belongs to the CLI: it is read here and nothing
// else; the access token in it is only checked for being there.
#include "features/claude_login.h"

#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include "core/child_process.h"
#include "core/fs.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/process.h"
#include "core/text.h"
#include "features/session_launch.h"
#include "pty/manager.h"
#include "pty/spawn.h"
#include "server/reply.h"

extern char** environ;

namespace tl {
using http::Context;

namespace {

// Reports whether the Claude CLI is signed in, starts its sign-in in a terminal session and types
// the code the user brings back into a session. The status request only reads the credentials
// file; the login request finds the CLI, learns from its help which command signs in and launches
// that, with a shell as the second try. The code arrives later in a request of its own, which
// names the session to type into. File reads and the help call run on the blocking-work pool, so
// the handlers do not hold up their thread while they wait.
std::string toUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "/home/u//" and ".local/bin/claude" give "/home/u/.local/bin/claude"; a plain "/" stays as it is
// and gets no second slash.
std::string joinPath(std::string dir, std::string_view rest) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir != "/") dir += '/';
  return dir + std::string(rest);
}

// What the status reads of the file, or nullopt when it does not decode as the CLI's record.
struct ClaudeOauth {
  std::string accessToken;
  std::string subscriptionType;
  std::string rateLimitTier;
};

// Tells two cases apart: nullopt for content of the wrong shape, and an empty record for a null
// file or one without a login. claudeAuthStatusFrom reports both as logged out, the second because
// its token is empty.
std::optional<ClaudeOauth> decodeCredentials(std::string_view content) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(content, ec);
  if (ec || (!v.is_object() && !v.is_null())) return std::nullopt;
  ClaudeOauth out;
  if (v.is_null()) return out;
  const auto& obj = v.get_object();
  const boost::json::value* oauth = obj.if_contains("claudeAiOauth");
  if (oauth == nullptr) {
    for (const auto& kv : obj) {
      // Reached only when the exact name is absent; the first member that matches without regard
      // to case wins.
      if (toLower(std::string(kv.key())) == "claudeaioauth") {
        oauth = &kv.value();
        break;
      }
    }
  }
  if (oauth == nullptr || oauth->is_null()) return out;
  if (!oauth->is_object()) return std::nullopt;
  json::ObjectReader r(*oauth, "claudeAiOauth");
  r.get("accessToken", out.accessToken)
      .get("subscriptionType", out.subscriptionType)
      .get("rateLimitTier", out.rateLimitTier);
  if (!r.ok()) return std::nullopt;
  return out;
}

constexpr std::string_view kLoginSessionName = "Claude-SSO-Login";
constexpr std::string_view kNotInstalled =
    "Claude Code CLI가 설치되어 있지 않습니다. npm install -g @anthropic-ai/claude-code 로 "
    "설치하세요.";
// The shell goes on to the next command only when the one before it fails.
constexpr std::string_view kFallbackScript = "claude auth login || claude login || claude";

}  // namespace

ClaudeAuthStatus claudeAuthStatusFrom(const std::optional<std::string>& content,
                                      std::string_view path) {
  ClaudeAuthStatus status;
  // The status starts as logged out, so each early return below carries this message and no
  // account details.
  status.message = "Claude Code CLI 로그인이 필요합니다.";
  if (!content) return status;
  auto oauth = decodeCredentials(*content);
  if (!oauth || oauth->accessToken.empty()) return status;
  // A record without a subscription type is shown as "pro".
  std::string subscription = oauth->subscriptionType.empty() ? "pro" : oauth->subscriptionType;
  status.loggedIn = true;
  status.subscriptionType = subscription;
  // With type "max" and tier "x" this gives "Claude MAX (x)"; without a tier it gives "Anthropic
  // Claude (max tier)".
  status.orgName = oauth->rateLimitTier.empty()
                       ? "Anthropic Claude (" + subscription + " tier)"
                       : "Claude " + toUpper(subscription) + " (" + oauth->rateLimitTier + ")";
  status.authMethod = "OAuth 2.0 (Browser SSO)";
  status.configPath = std::string(path);
  status.message = "Claude Code 연동 완료 (" + subscription + ")";
  return status;
}

std::optional<std::string> decodeAuthTokenRequest(std::string_view body, json::DecodeError& err) {
  std::string token;
  if (auto failed = json::decodeObject(body, "authTokenRequest",
                                       [&](auto& reader) { reader.get("token", token); })) {
    err = *failed;
    return std::nullopt;
  }
  return token;
}

std::optional<std::string> findClaudeCli() {
  auto found = lookPath("claude");
  if (!found.error) return found.path;
  if (auto home = homeDir()) {
    std::string local = joinPath(*home, ".local/bin/claude");
    struct stat st {};
    if (::stat(local.c_str(), &st) == 0) return local;
  }
  return std::nullopt;
}

std::vector<std::string> loginArgumentsFromHelp(const ChildResult& authHelp) {
  // Current CLIs sign in with "auth login" and answer "login" with "unknown command"; older ones
  // have no "auth" command, whose help then lacks a login.
  if (authHelp.ok() && authHelp.output.find("login") != std::string::npos) {
    return {"auth", "login"};
  }
  // Also the answer when the help call itself did not succeed.
  return {"login"};
}

std::vector<std::string> ClaudeLogin::loginArguments(const std::string& cli) {
  {
    std::lock_guard lock(loginArgsMu_);
    if (auto it = loginArgs_.find(cli); it != loginArgs_.end()) return it->second;
  }
  ChildOptions options;
  options.timeLimit = std::chrono::seconds(10);
  options.mergeStderr = true;
  options.outputLimit = 64 * 1024;
  options.env = pty::agentEnvironment(environ);  // as the login session's own: no daemon secrets
  auto args = loginArgumentsFromHelp(runChild({cli, "auth", "--help"}, options));
  std::lock_guard lock(loginArgsMu_);
  loginArgs_[cli] = args;
  return args;
}

void ClaudeLogin::registerSessionRoutes(http::RouteTable& routes) {
  // The handlers capture `this`, so this object has to outlive the routes it registers.
  routes.add("POST", "/api/sessions/{id}/auth-token", http::Access::Token,
             http::AsyncHandler([this](Context& ctx) { return handleSendAuthToken(ctx); }));
}

void ClaudeLogin::registerRoutes(http::RouteTable& routes) {
  routes.add("GET", "/api/auth/claude/status", http::Access::Token,
             http::AsyncHandler([this](Context& ctx) { return handleClaudeAuthStatus(ctx); }));
  routes.add("POST", "/api/auth/claude/login", http::Access::Token,
             http::AsyncHandler([this](Context& ctx) { return handleClaudeAuthLogin(ctx); }));
}

boost::asio::awaitable<void> ClaudeLogin::handleClaudeAuthStatus(Context& ctx) {
  auto read = [] {
    auto home = homeDir();
    auto status = home
                      ? claudeAuthStatusFrom(readFile(joinPath(*home, ".claude/.credentials.json")),
                                             joinPath(*home, ".claude/.credentials.json"))
                      : claudeAuthStatusFrom(std::nullopt, "");
    // Without the CLI there is nothing to sign in to: that is said instead of a login to do.
    if (!status.loggedIn && !findClaudeCli()) {
      status.installed = false;
      status.message = std::string(kNotInstalled);
    }
    return status;
  };
  auto status = co_await services_.pool.run(read);
  json::Writer w;
  status.writeJson(w);
  http::replyJson(ctx, w);
}

boost::asio::awaitable<void> ClaudeLogin::handleClaudeAuthLogin(Context& ctx) {
  // The CLI is asked once which login command it has; blocking, so on the pool.
  auto locate = [this] {
    auto cli = findClaudeCli();
    return std::make_pair(cli, cli ? loginArguments(*cli) : std::vector<std::string>{});
  };
  auto [found, args] = co_await services_.pool.run(locate);
  if (!found) {
    // A login session would only die at once with "command not found" while the page spoke of
    // success: the missing CLI is the answer.
    http::replyDetail(ctx, http::Status::internal_server_error, std::string(kNotInstalled));
    co_return;
  }
  const std::string command = *found;

  LaunchRequest request;
  request.spec.name = std::string(kLoginSessionName);
  request.spec.role = "backend";
  request.spec.command = command;
  request.spec.args = args;
  request.spec.hasArgs = true;
  request.clientIp = ctx.remoteHost();
  request.daemonChosen = true;
  auto first = co_await launchSession(services_, request);
  std::shared_ptr<pty::PTYSession> session = first.session;
  if (!session) {
    // The CLI could not be started: a shell tries it by name, and the login's terminal then
    // shows the user why it failed instead of an error reply alone.
    request.spec.command = "bash";
    request.spec.args = {"-c", std::string(kFallbackScript)};
    auto second = co_await launchSession(services_, request);
    if (!second.ok()) {
      http::replyDetail(ctx, http::Status::internal_server_error,
                        "Claude 세션 시작 실패: " + second.startError);
      co_return;
    }
    session = second.session;
  }
  json::Writer w;
  session->GetInfo().writeJson(w);
  http::replyJson(ctx, w);
}

boost::asio::awaitable<void> ClaudeLogin::handleSendAuthToken(Context& ctx) {
  // Looked up before the body is read, so an unknown session gives 404 even when the body is
  // malformed.
  auto session = services_.sessions.GetSession(ctx.params["id"]);
  if (!session) {
    http::replyNotFound(ctx);
    co_return;
  }
  json::DecodeError err;
  auto token = decodeAuthTokenRequest(ctx.req.body(), err);
  if (!token) {
    http::replyError(ctx, http::Status::bad_request, err.message);
    co_return;
  }
  std::string typed = trimSpace(*token);
  // Tested after trimming, so a token of nothing but white space is refused as well and no bare
  // Enter reaches the terminal.
  if (typed.empty()) {
    http::replyDetail(ctx, http::Status::bad_request, "Token cannot be empty");
    co_return;
  }
  // Enter submits the code in the CLI's raw-mode field and in a cooked terminal alike.
  typed = session->TypedLine(typed);
  auto written = co_await session->WriteAsync(typed);
  // Only a failed write is reported. A good reply means the code was handed to the terminal, not
  // that the CLI accepted it.
  if (written.second) {
    http::replyError(ctx, http::Status::internal_server_error, *written.second);
    co_return;
  }
  http::replyOk(ctx);
}

}  // namespace tl
