// PTYManager: the daemon's registry of agent sessions. It creates and starts them, assigns
// their IDs, and looks up, lists and removes them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "models/session_info.h"
#include "pty/session.h"

namespace tl::pty {

class PTYManager {
 public:
  PTYManager(boost::asio::any_io_executor ex, StateChangeFunc onStateChange);
  // Terminates every session still registered: agent programs end with the daemon.
  ~PTYManager();
  PTYManager(const PTYManager&) = delete;
  PTYManager& operator=(const PTYManager&) = delete;

  // Starts a program under a cols x rows terminal and registers it; returns the session or the
  // start error text. An empty name becomes "Agent", an empty command "bash".
  std::variant<std::shared_ptr<PTYSession>, std::string> CreateSession(
      std::uint16_t cols, std::uint16_t rows, std::string name, std::string command,
      std::vector<std::string> args, bool hasArgs, std::string cwd, std::string role,
      std::string taskId, std::string initialPrompt);
  std::shared_ptr<PTYSession> GetSession(const std::string& id) const;
  // In no particular order.
  std::vector<SessionInfo> ListSessions() const;
  // Kills and forgets the session; an unknown ID is ignored.
  void RemoveSession(const std::string& id);
  std::size_t SessionCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PTYSession>> sessions_;
  const StateChangeFunc onStateChange_;
  const boost::asio::any_io_executor ex_;
};

}  // namespace tl::pty
