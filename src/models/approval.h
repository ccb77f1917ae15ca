// ApprovalRecord: what an agent asks to be allowed, while it waits for the answer. The session's
// approval route answers it, and the "approval_requested" / "approval_resolved" events carry it.
#pragma once

#include <string>
#include <string_view>

namespace tl {

namespace json {
class Writer;
}

struct ApprovalRecord {
  std::string tool;     // "Bash", "Edit", ...; empty for a line prompt
  std::string summary;  // one line to show: "Bash: rm -r build"
  std::string detail;   // the whole request: the command, or the file and its change
  std::string source;   // "hook": the agent's own channel told; "screen": read from its screen
  double since = 0;     // Unix seconds, with fractions

  bool sameRequest(const ApprovalRecord& o) const {
    return tool == o.tool && summary == o.summary && detail == o.detail && source == o.source &&
           since == o.since;
  }
  // {"tool","summary","detail","source","since"}; with `sessionId`, "session_id" first.
  void writeJson(json::Writer& w, std::string_view sessionId = {}) const;
};

// The bound on what an agent's request may make the daemon hold of its text.
inline constexpr std::size_t kApprovalTextLimit = 16 * 1024;

}  // namespace tl
