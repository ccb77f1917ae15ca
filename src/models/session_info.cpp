// JSON form of SessionInfo: fields in declaration order, empty detail, URL and task left out.
#include "models/session_info.h"

#include "core/json_writer.h"

namespace tl {

void SessionInfo::writeJson(json::Writer& w) const {
  w.beginObject();
  w.field("id", id).field("name", name).field("command", command);
  w.key("args").stringList(args, hasArgs);
  w.field("cwd", cwd).field("role", role).field("state", jsonName(state));
  if (!stateDetail.empty()) w.field("state_detail", stateDetail);
  if (!authUrl.empty()) w.field("auth_url", authUrl);
  w.field("created_at", createdAt).field("pid", pid);
  w.field("cpu_percent", cpuPercent).field("memory_mb", memoryMb);
  w.field("last_output_snippet", lastOutputSnippet);
  if (!taskId.empty()) w.field("task_id", taskId);
  if (resumable) w.field("resumable", true);
  w.endObject();
}

}  // namespace tl
