// What an agent's session is doing, as the classifier reads its screen: the states every
// feature (watch, relay, accounts, tasks) compares, and their names in JSON.
#pragma once

#include <ostream>
#include <string_view>

namespace tl {

enum class AgentState { Running, WaitingApproval, Error, Done };

// "running", "waiting_approval", "error", "done".
constexpr std::string_view jsonName(AgentState state) {
  switch (state) {
    case AgentState::Running:
      return "running";
    case AgentState::WaitingApproval:
      return "waiting_approval";
    case AgentState::Error:
      return "error";
    case AgentState::Done:
      return "done";
  }
  return "running";
}

inline std::ostream& operator<<(std::ostream& out, AgentState state) {
  return out << jsonName(state);
}

}  // namespace tl
