// The JSON form of a pending approval.
#include "models/approval.h"

#include "core/json_writer.h"

namespace tl {

void ApprovalRecord::writeJson(json::Writer& w, std::string_view sessionId) const {
  w.beginObject();
  if (!sessionId.empty()) w.field("session_id", sessionId);
  w.field("tool", tool)
      .field("summary", summary)
      .field("detail", detail)
      .field("source", source)
      .field("since", since)
      .endObject();
}

}  // namespace tl
