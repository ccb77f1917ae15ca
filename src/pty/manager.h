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
#include "pty/session_registry.h"

namespace tl::pty {

// One change of a session's classification, as observers receive it.
struct StateChange {
  std::string sessionId;
  AgentState state = AgentState::Running;
  std::string detail;
  std::string authUrl;
  std::string taskId;  // the task the session was dispatched for, if any
};

// One event of a session besides its state, as observers receive it.
struct SessionEvent {
  std::string sessionId;
  std::string name;  // "approval_requested", "approval_resolved", "turn_finished", ...
  std::string data;  // JSON text
};

// What the daemon sets up for an agent's own channel before it starts: arguments and
// variables (see SessionSpec), and what to undo once the session has ended.
struct ChannelSetup {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string verifier;  // of the secret in `env`, stored with the session (see SessionSpec)
};
using ChannelProvider =
    std::function<ChannelSetup(const std::string& sessionId, const AgentProfile& profile)>;
// What becomes of the channel of a session an earlier daemon started. `restore`: the session is
// running again, and `verifier` is what its record kept (empty in a record of an older daemon,
// whose sessions are then read from their screens only). `release`: the session was found
// ended, and what its channel left (its settings files) goes.
struct ChannelRestorer {
  std::function<void(const std::string& sessionId, const AgentProfile& profile,
                     const std::string& verifier)>
      restore;
  std::function<void(const std::string& sessionId)> release;
};

// Any callback may be empty. Each session's changes arrive in order; different sessions'
// changes may arrive concurrently.
struct SessionObserver {
  std::function<void(const StateChange&)> onStateChange;
  std::function<void(const StateChange&)> onSessionEnded;  // the program ended ("done")
  std::function<void(const SessionEvent&)> onEvent;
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

// What a daemon found again at its start.
struct ReattachReport {
  std::size_t live = 0;   // sessions whose holders answered
  std::size_t ended = 0;  // sessions whose holders are gone (the machine restarted, or killed)
};

class PTYManager {
 public:
  explicit PTYManager(boost::asio::any_io_executor ex, SessionTimings timings = {});
  // Without holders, terminates every session still registered: their programs are this
  // process's children. Sessions under holders keep running for the next daemon.
  ~PTYManager();

  // From now on sessions run under holders and are listed in the registry at `registryPath`.
  // Call before any session is created.
  void UseHolders(HolderPlan plan, const std::string& registryPath);
  // Finds the registry's sessions again: live ones resume, those whose holder is gone are
  // listed as done. Call once, after UseHolders.
  ReattachReport Reattach();
  // Writes the registry now (the daemon is about to exit).
  void FlushRegistry();
  PTYManager(const PTYManager&) = delete;
  PTYManager& operator=(const PTYManager&) = delete;

  [[nodiscard]] ObserverHandle observe(SessionObserver observer);
  // Sets up each new agent's channel; set once, before the first session starts.
  void setChannelProvider(ChannelProvider provider) { channels_ = std::move(provider); }
  // Takes up or releases the channels of the registry's sessions; set before Reattach.
  void setChannelRestorer(ChannelRestorer restorer) { restoreChannel_ = std::move(restorer); }
  // The colours every session answers its program's colour questions with.
  TerminalColorsBox& terminalColors() { return *colors_; }

  // Starts a program and registers it; returns the session or the start error text. The
  // registry stays usable while the program is being started (fork and exec block).
  std::variant<std::shared_ptr<PTYSession>, std::string> CreateSession(SessionSpec spec);
  // Takes up an ended Claude session's conversation again: `claude --resume <conversation>` in
  // the same folder, under the same name and ID. An error text when the session is unknown,
  // still running or has no conversation to resume.
  std::variant<std::shared_ptr<PTYSession>, std::string> ResumeSession(const std::string& id);
  std::shared_ptr<PTYSession> GetSession(const std::string& id) const;
  // In no particular order.
  std::vector<SessionInfo> ListSessions() const;
  std::vector<std::shared_ptr<PTYSession>> Sessions() const;
  // Kills and forgets the session; an unknown ID is ignored.
  void RemoveSession(const std::string& id);
  std::size_t SessionCount() const;

 private:
  std::string reserveId();
  std::variant<std::shared_ptr<PTYSession>, std::string> startSession(SessionConfig config);
  StateChangeFunc stateReporter(const std::string& taskId);
  // The session events (approval asked, turn finished) for every observer.
  SessionEventFunc eventReporter();
  std::function<void(std::string)> screenKeeper(const std::string& id);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PTYSession>> sessions_;
  std::unordered_set<std::string> starting_;  // IDs drawn for sessions still being started
  const std::shared_ptr<ObserverList> observers_;
  const boost::asio::any_io_executor ex_;
  const SessionTimings timings_;
  ChannelProvider channels_;
  ChannelRestorer restoreChannel_;
  const std::shared_ptr<TerminalColorsBox> colors_ = std::make_shared<TerminalColorsBox>();
  std::shared_ptr<const HolderPlan> holder_;
  std::shared_ptr<SessionRegistry> registry_;
};

}  // namespace tl::pty
