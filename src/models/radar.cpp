// JSON form of the radar records: fields in declaration order.
#include "models/radar.h"

#include "core/json_writer.h"

namespace tl {

// Every call here is unconditional, so an empty status or a zero score is still handed to the
// writer.
void RadarThemeCluster::writeJson(json::Writer& w) const {
  w.beginObject().field("theme_name", themeName).field("reporters_count", reportersCount);
  w.key("signals").stringList(signals);
  w.field("impact_score", impactScore)
      .field("effort_score", effortScore)
      .field("status", status)
      .endObject();
}

void ScopedTicketSpec::writeJson(json::Writer& w) const {
  w.beginObject()
      .field("ticket_id", ticketId)
      .field("theme", theme)
      .field("title", title)
      .field("problem_statement", problemStatement)
      .field("proposed_solution", proposedSolution);
  // Each list takes two calls, the key and then its value; a field written between them would
  // separate the key from its list.
  w.key("target_files").stringList(targetFiles);
  w.key("test_criteria").stringList(testCriteria);
  w.field("assigned_role", assignedRole).endObject();
}

}  // namespace tl
