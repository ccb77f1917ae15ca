// Which agent programs this machine can start: GET /api/agents answers, for each program the
// daemon allows as an agent, whether it is on the search path and the version it reports, so
// the Cockpit offers what is installed and says what to install for the rest.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/route_table.h"
#include "server/services.h"

namespace tl {

struct AgentProgram {
  std::string command;
  bool found = false;
  std::string version;  // the first line of `command --version`; empty when unknown
};

// The agent CLIs a session may run, in the order the Cockpit offers them, then the shell.
std::vector<std::string> agentCommands(const std::vector<std::string>& extraCommands);

class AgentPrograms {
 public:
  explicit AgentPrograms(Services& services) : services_(services) {}
  void registerRoutes(http::RouteTable& routes);
  boost::asio::awaitable<void> handleListAgents(http::Context& ctx);

 private:
  std::vector<AgentProgram> probe() const;  // runs the programs: on the pool
  // The answer of the one check in flight, started by the first request that found no fresh
  // answer; the others wait for it instead of holding pool threads with checks of their own.
  boost::asio::awaitable<std::optional<std::vector<AgentProgram>>> sharedProbe();

  Services& services_;
  // Asking each program its version costs a Node start for some: answers are kept a while.
  std::mutex cacheMu_;
  std::optional<std::vector<AgentProgram>> cached_;
  std::chrono::steady_clock::time_point cachedAt_;
  bool probing_ = false;  // a check runs on the pool
  // The requests waiting for it, each woken on its own executor when it ends.
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting_;
};

}  // namespace tl
