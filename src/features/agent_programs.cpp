#include "features/agent_programs.h"

#include <algorithm>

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
  std::vector<std::string> out = {"claude", "agy"};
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
  for (const auto& command : agentCommands(services_.settings.extraCommands)) {
    AgentProgram p;
    p.command = command;
    p.found = !lookPath(command).error;
    if (p.found) {
      ChildOptions options;
      options.timeLimit = kVersionTimeLimit;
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

boost::asio::awaitable<void> AgentPrograms::handleListAgents(http::Context& ctx) {
  std::optional<std::vector<AgentProgram>> programs;
  {
    std::lock_guard lock(cacheMu_);
    if (cached_ && std::chrono::steady_clock::now() - cachedAt_ < kCacheFor) programs = cached_;
  }
  if (!programs) {
    auto work = [this] { return probe(); };
    programs = co_await services_.pool.run(work);
    std::lock_guard lock(cacheMu_);
    cached_ = programs;
    cachedAt_ = std::chrono::steady_clock::now();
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
