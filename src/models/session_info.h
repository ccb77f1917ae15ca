// SessionInfo: the JSON record by which every API reply, event and relay message reports one
// agent session.
#pragma once

#include <string>
#include <vector>

#include "models/agent_state.h"

namespace tl {

namespace json {
class Writer;
}

struct SessionInfo {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  bool hasArgs = false;  // false: the session has no argument list and `args` is written as null
  std::string cwd;
  std::string role;
  AgentState state = AgentState::Running;
  std::string stateDetail;
  std::string authUrl;
  double createdAt = 0;  // whole Unix seconds
  int pid = 0;
  double cpuPercent = 0;
  double memoryMb = 0;
  std::string lastOutputSnippet;
  std::string taskId;
  // An ended Claude session whose conversation can be taken up again (`claude --resume`).
  bool resumable = false;

  void writeJson(json::Writer& w) const;
};

}  // namespace tl
