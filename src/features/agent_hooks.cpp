// The hook socket: accepted only from the user's own processes (peer uid), one request line per
// connection, the session found by its secret's SHA-256, compared in constant time with every
// session's. An approval request holds its connection open until the user answers, the hook
// gives up (its connection closes), or the CLI's own prompt was answered first.
#include "features/agent_hooks.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "core/digest.h"
#include "core/fs.h"
#include "core/hook_protocol.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/random.h"
#include "features/agent_channels.h"
#include "features/gemini_home.h"
#include "server/auth.h"

namespace tl {
namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {

// Hooks waiting at once, over all sessions; more are refused (the CLI then asks itself).
constexpr std::size_t kConnectionLimit = 64;

// The shell words that run this executable's hook command.
std::string hookCommandWords(const std::string& executable) {
  std::string exe = executable.empty() ? selfExecutable().value_or("tide-loom") : executable;
  std::string quoted = "'";
  for (char c : exe) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "' hook";
}

bool peerIsUs(int fd) {
#if defined(__APPLE__)
  uid_t uid = 0;
  gid_t gid = 0;
  return ::getpeereid(fd, &uid, &gid) == 0 && uid == ::getuid();
#else
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
#endif
}

}  // namespace

struct AgentHooks::Shared {
  Services& services;
  std::string socketPath;
  std::string agentsDir;
  std::string hookCommand;
  std::mutex mu;
  struct Entry {
    // SHA-256 of the secret, in hexadecimal: what the registry stores, so the daemon holds
    // the same for the sessions it started and those it found again.
    std::string verifier;
    std::string dir;
    pty::HookChannel channel = pty::HookChannel::None;
    std::uint64_t shownTicket = 0;  // an approval shown through a notification
  };
  std::unordered_map<std::string, Entry> sessions;  // by session ID
  std::size_t connections = 0;
  std::optional<Local::acceptor> acceptor;

  explicit Shared(Services& s) : services(s) {}

  // The session whose secret this is, with its channel. Every session's verifier is compared,
  // each in constant time, so the time taken tells nothing of how close a guess came.
  std::optional<std::pair<std::string, pty::HookChannel>> find(std::string_view secret) {
    if (secret.empty()) return std::nullopt;
    const std::string verifier = sha256Hex(secret);
    if (verifier.empty()) return std::nullopt;  // the digest failed: nothing matches
    std::lock_guard lock(mu);
    std::optional<std::pair<std::string, pty::HookChannel>> found;
    for (const auto& [id, e] : sessions) {
      // An empty verifier (a session of an older daemon) recognises nothing.
      if (!e.verifier.empty() && http::constantTimeEquals(e.verifier, verifier)) {
        found.emplace(id, e.channel);
      }
    }
    return found;
  }
};

namespace {

using Decision =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<bool>)>;

asio::awaitable<void> reply(Local::socket& socket, const std::string& out) {
  json::Writer w;
  w.beginObject().field("exit", 0).field("stdout", out).endObject();
  std::string line = w.take() + "\n";
  co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> serve(std::shared_ptr<AgentHooks::Shared> shared, Local::socket socket) {
  struct Count {
    AgentHooks::Shared& s;
    ~Count() {
      std::lock_guard lock(s.mu);
      --s.connections;
    }
  } count{*shared};
  if (!peerIsUs(socket.native_handle())) co_return;
  asio::streambuf buf(hooks::kRequestLimit + 64 * 1024);
  auto [ec, n] =
      co_await asio::async_read_until(socket, buf, '\n', asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
  buf.consume(n);
  boost::system::error_code parseError;
  auto request = boost::json::parse(line, parseError);
  if (parseError || !request.is_object()) co_return;
  const auto& o = request.get_object();
  auto text = [&](std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  auto found = shared->find(text("secret"));
  // An unknown secret (a guess, an ended session's, or one of a session an older daemon started
  // without storing its verifier) gets no answer at all.
  if (!found) co_return;
  auto session = shared->services.sessions.GetSession(found->first);
  if (!session) co_return;
  const pty::HookChannel channel = found->second;
  HookEvent event = readHookEvent(channel, text("event"), text("payload"));
  switch (event.kind) {
    case HookEvent::Kind::Ignore:
      break;
    case HookEvent::Kind::TurnFinished:
      session->ReportTurnFinished();
      // Claude Code ends a turn it gave up on with StopFailure, not Stop: its Stop is a turn that
      // went well. Gemini CLI's AfterAgent follows a failed turn too.
      if (channel == pty::HookChannel::Claude) session->ReportAgentWorked();
      break;
    case HookEvent::Kind::SessionStarted:
      session->ReportAgentSession(event.conversationId);
      break;
    case HookEvent::Kind::ShowApproval: {
      const std::uint64_t ticket = session->OfferHookApproval(std::move(event.approval), nullptr);
      std::lock_guard lock(shared->mu);
      if (auto it = shared->sessions.find(found->first); it != shared->sessions.end()) {
        it->second.shownTicket = ticket;
      }
      break;
    }
    case HookEvent::Kind::ToolDone: {
      std::uint64_t ticket = 0;
      {
        std::lock_guard lock(shared->mu);
        if (auto it = shared->sessions.find(found->first); it != shared->sessions.end()) {
          ticket = std::exchange(it->second.shownTicket, 0);
        }
      }
      if (ticket) session->WithdrawHookApproval(ticket);
      session->ReportAgentWorked();
      break;
    }
    case HookEvent::Kind::AskApproval: {
      using namespace asio::experimental::awaitable_operators;
      auto decision = std::make_shared<Decision>(socket.get_executor(), 1);
      const std::uint64_t ticket =
          session->OfferHookApproval(std::move(event.approval), [decision](std::optional<bool> a) {
            decision->try_send(boost::system::error_code(), a);
          });
      // The hook's end of the connection closes when the CLI gives up on it.
      char byte;
      auto outcome = co_await (
          decision->async_receive(asio::as_tuple(asio::use_awaitable)) ||
          socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 1) {
        session->WithdrawHookApproval(ticket);
        co_return;
      }
      auto [rec, answer] = std::get<0>(outcome);
      co_await reply(socket, hookDecisionOutput(channel, rec ? std::nullopt : answer));
      co_return;
    }
  }
  co_await reply(socket, "");
}

asio::awaitable<void> acceptLoop(std::shared_ptr<AgentHooks::Shared> shared) {
  for (;;) {
    auto [ec, socket] =
        co_await shared->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !shared->acceptor->is_open()) co_return;
    if (ec) continue;
    {
      std::lock_guard lock(shared->mu);
      if (shared->connections >= kConnectionLimit) continue;  // closed as it goes
      ++shared->connections;
    }
    asio::co_spawn(shared->services.ioc, serve(shared, std::move(socket)), asio::detached);
  }
}

}  // namespace

AgentHooks::AgentHooks(Services& services)
    : services_(services), shared_(std::make_shared<Shared>(services)) {
  shared_->socketPath = stateDir() + "/" + std::string(hooks::kSocketName);
  shared_->agentsDir = stateDir() + "/agents";
  shared_->hookCommand = hookCommandWords(services.settings.hookExecutable);
  ended_ = services.sessions.observe(
      {.onSessionEnded = [this](const pty::StateChange& c) { forget(c.sessionId); }});
}

AgentHooks::~AgentHooks() {
  ended_.reset();
  std::lock_guard lock(shared_->mu);
  if (shared_->acceptor) {
    boost::system::error_code ignored;
    shared_->acceptor->close(ignored);
    ::unlink(shared_->socketPath.c_str());
  }
}

bool AgentHooks::start() {
  makeDirs(stateDir(), 0700);
  const std::string& path = shared_->socketPath;
  // A socket left by an earlier daemon is replaced; the hooks of the sessions it started find
  // this one at the same path, and are accepted again once those sessions are reattached.
  ::unlink(path.c_str());
  boost::system::error_code ec;
  Local::acceptor acceptor(services_.ioc);
  acceptor.open(Local(), ec);
  // Created 0600 from the start: no moment where another user could connect.
  const mode_t old = ::umask(0177);
  if (!ec) acceptor.bind(Local::endpoint(path), ec);
  ::umask(old);
  if (!ec) ::chmod(path.c_str(), 0600);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    logLine("Agent hooks are off (" + logValue(path) + "): " + logValue(ec.message()));
    return false;
  }
  {
    std::lock_guard lock(shared_->mu);
    shared_->acceptor.emplace(std::move(acceptor));
  }
  asio::co_spawn(services_.ioc, acceptLoop(shared_), asio::detached);
  return true;
}

void AgentHooks::removeSocket() {
  ::unlink(shared_->socketPath.c_str());
}

pty::ChannelSetup AgentHooks::setupFor(const std::string& sessionId,
                                       const pty::AgentProfile& profile) {
  pty::ChannelSetup setup;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->acceptor || profile.channel == pty::HookChannel::None) return setup;
  }
  const std::string dir = shared_->agentsDir + "/" + sessionId;
  ChannelFiles files = channelFiles(profile.channel, shared_->hookCommand, dir);
  makeDirs(dir, 0700);
  // Without its settings the CLI runs without hooks: it asks on its screen as before.
  auto withoutHooks = [&](const std::string& why) {
    logLine("Session " + logValue(sessionId) + " runs without hooks: " + logValue(why));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return pty::ChannelSetup{};
  };
  for (const auto& [path, content] : files.files) {
    if (auto err = atomicWriteFile(path, content, 0600)) return withoutHooks(*err);
  }
  if (files.geminiHome) {
    // The user's own Gemini home: the one their GEMINI_CLI_HOME names, else their home.
    const char* named = std::getenv("GEMINI_CLI_HOME");
    const auto userHome = named && *named ? std::optional<std::string>(named) : homeDir();
    if (!userHome) return withoutHooks("no home folder");
    if (auto err = layerGeminiHome(*userHome, files.geminiHome->dir, files.geminiHome->hooks)) {
      return withoutHooks(*err);
    }
  }
  const std::string secret = randomHex(16);
  setup.verifier = sha256Hex(secret);
  if (setup.verifier.empty()) return {};  // no digest, no channel: read from the screen
  {
    std::lock_guard lock(shared_->mu);
    shared_->sessions[sessionId] = {setup.verifier, dir, profile.channel, 0};
  }
  setup.args = std::move(files.args);
  setup.env = std::move(files.env);
  setup.env.push_back(std::string(hooks::kSocketEnv) + "=" + shared_->socketPath);
  setup.env.push_back(std::string(hooks::kSecretEnv) + "=" + secret);
  return setup;
}

namespace {

// What setupFor makes: 64 hexadecimal digits. Anything else in a record (damaged, or an older
// daemon's empty field) recognises no secret.
bool wellFormedVerifier(const std::string& v) {
  return v.size() == 64 && v.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A registry's session ID names a folder of the agents directory: never a path of its own.
bool plainId(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

}  // namespace

void AgentHooks::restore(const std::string& sessionId, const pty::AgentProfile& profile,
                         const std::string& verifier) {
  if (!plainId(sessionId)) return;
  std::lock_guard lock(shared_->mu);
  if (!shared_->acceptor || profile.channel == pty::HookChannel::None) return;
  shared_->sessions[sessionId] = {wellFormedVerifier(verifier) ? verifier : std::string(),
                                  shared_->agentsDir + "/" + sessionId, profile.channel, 0};
}

void AgentHooks::release(const std::string& sessionId) {
  if (!plainId(sessionId)) return;
  std::error_code ignored;
  std::filesystem::remove_all(shared_->agentsDir + "/" + sessionId, ignored);
}

void AgentHooks::forget(const std::string& sessionId) {
  std::string dir;
  {
    std::lock_guard lock(shared_->mu);
    auto it = shared_->sessions.find(sessionId);
    if (it == shared_->sessions.end()) return;
    dir = it->second.dir;
    shared_->sessions.erase(it);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace tl
