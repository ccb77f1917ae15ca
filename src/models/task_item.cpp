// JSON form of TaskItem: fields in declaration order, an empty assigned session left out.
#include "models/task_item.h"

#include <boost/json/parse.hpp>

#include "core/json_read.h"
#include "core/json_writer.h"

namespace tl {
namespace {

// Reads the members of one record; false when a member has the wrong JSON type.
bool readTask(const boost::json::value& v, TaskItem& t, json::DecodeError* err) {
  json::ObjectReader r(v, "models.TaskItem");
  // Read into a long long first and assigned to `createdAt` only once the whole record has
  // decoded, since std::int64_t may be a different type (long on 64-bit Linux).
  long long created = 0;
  r.get("id", t.id)
      .get("title", t.title)
      .get("description", t.description)
      .get("status", t.status)
      .get("role", t.role)
      .get("assigned_session_id", t.assignedSessionId)
      .get("created_at", created)
      .get("sample", t.sample);
  // The reads above are chained without a check between them; the reader keeps the error, and this
  // one test covers them all.
  if (!r.ok()) {
    // decodeTaskList passes null here, as it reports no reason for a failure.
    if (err) *err = r.error();
    return false;
  }
  t.createdAt = created;
  return true;
}

}  // namespace

void TaskItem::writeJson(json::Writer& w) const {
  w.beginObject()
      .field("id", id)
      .field("title", title)
      .field("description", description)
      .field("status", status)
      .field("role", role);
  if (!assignedSessionId.empty()) w.field("assigned_session_id", assignedSessionId);
  w.field("created_at", static_cast<long long>(createdAt));
  if (sample) w.field("sample", true);
  w.endObject();
}

std::optional<TaskItem> decodeTaskItem(std::string_view body, json::DecodeError& err) {
  auto v = json::parseObjectBody(body, "models.TaskItem", err);
  if (!v) return std::nullopt;
  TaskItem t;
  if (!readTask(*v, t, &err)) return std::nullopt;
  return t;
}

std::optional<std::vector<TaskItem>> decodeTaskList(std::string_view text) {
  // With an error code to fill, parse reports malformed text here instead of throwing.
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  std::vector<TaskItem> out;
  // null is what encodeTaskList writes for no tasks, so an empty board reads back as an empty
  // list, not as a failure.
  if (v.is_null()) return out;
  if (!v.is_array()) return std::nullopt;
  for (const auto& e : v.get_array()) {
    // A null element goes on to readTask as an object does; a number, string or nested array fails
    // the whole list.
    if (!e.is_object() && !e.is_null()) return std::nullopt;
    TaskItem t;
    // One bad record discards the records already read: the caller gets the full list or nothing.
    if (!readTask(e, t, nullptr)) return std::nullopt;
    out.push_back(std::move(t));
  }
  return out;
}

std::string encodeTaskList(const std::vector<TaskItem>& tasks) {
  if (tasks.empty()) return "null";
  json::Writer w;
  w.beginArray();
  for (const auto& t : tasks) t.writeJson(w);
  w.endArray();
  return w.take();
}

std::optional<std::string> taskBeyondBounds(const TaskItem& t) {
  struct Field {
    const char* name;
    // A reference, so a long description is not copied just to be measured; the table must not
    // outlive `t`.
    const std::string& value;
    std::size_t limit;
  };
  const Field fields[] = {
      {"id", t.id, kMaxTaskShortFieldBytes},
      {"title", t.title, kMaxTaskTitleBytes},
      {"description", t.description, kMaxTaskDescriptionBytes},
      {"status", t.status, kMaxTaskShortFieldBytes},
      {"role", t.role, kMaxTaskShortFieldBytes},
      {"assigned_session_id", t.assignedSessionId, kMaxTaskShortFieldBytes},
  };
  for (const auto& f : fields) {
    // Sizes are bytes, not characters, and the limit itself still fits: a title of 500 bytes
    // passes, one of 501 is reported. The order of the table decides which member is named when
    // several are too long.
    if (f.value.size() > f.limit) {
      return std::string("Task ") + f.name + " is too long: at most " + std::to_string(f.limit) +
             " bytes";
    }
  }
  return std::nullopt;
}

}  // namespace tl
