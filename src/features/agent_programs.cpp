#include "features/agent_programs.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/child_process.h"
#include "core/json_writer.h"
#include "core/process.h"
#include "core/text.h"
#include "features/session_launch.h"
#include "pty/spawn.h"
#include "server/member_handler.h"
#include "server/reply.h"

extern char** environ;

namespace tl {
namespace {

constexpr std::chrono::seconds kCacheFor{30};
constexpr std::chrono::milliseconds kVersionTimeLimit{8000};
// The whole check, all programs together: past it the rest are reported found or not, without
// a version, so one check holds a pool thread for this long at most.
constexpr std::chrono::milliseconds kProbeTimeLimit{12000};
// How long a request waits for the check another one started; longer than the check itself.
constexpr std::chrono::milliseconds kWaitLimit = kProbeTimeLimit + std::chrono::seconds(5);
constexpr std::size_t kVersionLimit = 200;  // bytes of the version line kept

std::string firstLine(const std::string& text) {
  std::string line = trimSpace(text.substr(0, text.find('\n')));
  if (line.size() > kVersionLimit) line.resize(kVersionLimit);
  // Only printable text goes to the page.
  std::erase_if(line, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  return line;
}

}  // namespace

std::vector<std::string> agentCommands(const std::vector<std::string>& extraCommands) {
  std::vector<std::string> out = {"claude", "codex", "gemini", "agy"};
  for (const auto& extra : extraCommands) {
    if (isAllowedCommand(extra, extraCommands) && std::ranges::find(out, extra) == out.end())
      out.push_back(extra);
  }
  out.push_back("bash");
  return out;
}

void AgentPrograms::registerRoutes(http::RouteTable& routes) {
  routes.add("GET", "/api/agents", http::Access::Token,
             http::bindHandler(this, &AgentPrograms::handleListAgents));
}

std::vector<AgentProgram> AgentPrograms::probe() const {
  std::vector<AgentProgram> out;
  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeLimit;
  for (const auto& command : agentCommands(services_.settings.extraCommands)) {
    AgentProgram p;
    p.command = command;
    p.found = !lookPath(command).error;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (p.found && left > std::chrono::milliseconds(0)) {
      ChildOptions options;
      options.timeLimit = std::min(kVersionTimeLimit, left);
      options.outputLimit = 4096;
      // The environment a session of the program gets: the daemon's token and relay secrets
      // are never handed to an agent program, not even to ask its version.
      options.env = pty::agentEnvironment(environ);
      auto result = runChild({command, "--version"}, options);
      if (result.ok()) p.version = firstLine(result.output);
    }
    out.push_back(std::move(p));
  }
  return out;
}

boost::asio::awaitable<std::optional<std::vector<AgentProgram>>> AgentPrograms::sharedProbe() {
  auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<boost::asio::steady_timer> wake;
  {
    std::lock_guard lock(cacheMu_);
    if (cached_ && std::chrono::steady_clock::now() - cachedAt_ < kCacheFor) co_return cached_;
    if (probing_) {
      wake = std::make_shared<boost::asio::steady_timer>(ex, kWaitLimit);
      waiting_.push_back(wake);
    } else {
      probing_ = true;
    }
  }
  if (wake) {
    // Woken by the check's end (a cancel posted to this executor, after this wait began), or
    // at the wait's limit; either way the answer is whatever the cache holds then.
    boost::system::error_code ec;
    co_await wake->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    std::lock_guard lock(cacheMu_);
    co_return cached_;
  }
  std::optional<std::vector<AgentProgram>> programs;
  try {
    auto work = [this] { return probe(); };
    programs = co_await services_.pool.run(work);
  } catch (...) {
    // Nothing to answer with; the waiters are still woken below and the next request retries.
  }
  std::vector<std::shared_ptr<boost::asio::steady_timer>> woken;
  {
    std::lock_guard lock(cacheMu_);
    if (programs) {
      cached_ = programs;
      cachedAt_ = std::chrono::steady_clock::now();
    }
    probing_ = false;
    woken.swap(waiting_);
  }
  for (auto& timer : woken) {
    boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
  co_return programs ? programs : cached_;
}

boost::asio::awaitable<void> AgentPrograms::handleListAgents(http::Context& ctx) {
  auto programs = co_await sharedProbe();
  if (!programs) {
    http::replyDetail(ctx, http::Status::service_unavailable,
                      "The agent programs could not be checked; try again");
    co_return;
  }
  json::Writer w;
  w.beginArray();
  for (const auto& p : *programs) {
    w.beginObject()
        .field("command", p.command)
        .field("found", p.found)
        .field("version", p.version)
        .endObject();
  }
  w.endArray();
  http::replyJson(ctx, w);
}

}  // namespace tl
