// PTYManager: the daemon's registry of agent sessions. It creates and starts them, assigns
// their IDs, looks up, lists and removes them, and tells observers about their state changes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "models/agent_state.h"
#include "models/session_info.h"
#include "pty/session.h"

namespace tl::pty {

// One change of a session's classification, as observers receive it.
struct StateChange {
  std::string sessionId;
  AgentState state = AgentState::Running;
  std::string detail;
  std::string authUrl;
  std::string taskId;  // the task the session was dispatched for, if any
};

// Either callback may be empty. Each session's changes arrive in order; different sessions'
// changes may arrive concurrently.
struct SessionObserver {
  std::function<void(const StateChange&)> onStateChange;
  std::function<void(const StateChange&)> onSessionEnded;  // the program ended ("done")
};

class ObserverList;

// Keeps an observer registered; once it is destroyed no call is running or will start. It must
// not be destroyed from inside its own callback.
class ObserverHandle {
 public:
  ObserverHandle() = default;
  ObserverHandle(std::weak_ptr<ObserverList> list, std::shared_ptr<void> entry);
  ObserverHandle(ObserverHandle&&) noexcept = default;
  ObserverHandle& operator=(ObserverHandle&& o) noexcept;
  ~ObserverHandle() { reset(); }
  void reset();

 private:
  std::weak_ptr<ObserverList> list_;
  std::shared_ptr<void> entry_;
};

class PTYManager {
 public:
  explicit PTYManager(boost::asio::any_io_executor ex, SessionTimings timings = {});
  // Terminates every session still registered: agent programs end with the daemon.
  ~PTYManager();
  PTYManager(const PTYManager&) = delete;
  PTYManager& operator=(const PTYManager&) = delete;

  [[nodiscard]] ObserverHandle observe(SessionObserver observer);

  // Starts a program and registers it; returns the session or the start error text. The
  // registry stays usable while the program is being started (fork and exec block).
  std::variant<std::shared_ptr<PTYSession>, std::string> CreateSession(SessionSpec spec);
  std::shared_ptr<PTYSession> GetSession(const std::string& id) const;
  // In no particular order.
  std::vector<SessionInfo> ListSessions() const;
  std::vector<std::shared_ptr<PTYSession>> Sessions() const;
  // Kills and forgets the session; an unknown ID is ignored.
  void RemoveSession(const std::string& id);
  std::size_t SessionCount() const;
  // Kills every session's process group at once, for the daemon's exit.
  void KillAll();

 private:
  std::string reserveId();

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PTYSession>> sessions_;
  std::unordered_set<std::string> starting_;  // IDs drawn for sessions still being started
  const std::shared_ptr<ObserverList> observers_;
  const boost::asio::any_io_executor ex_;
  const SessionTimings timings_;
};

}  // namespace tl::pty
