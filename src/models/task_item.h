// TaskItem: one task of the board, as replied, announced and stored in tasks.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tl {

namespace json {
class Writer;
struct DecodeError;
}  // namespace json

// The columns the server itself sets; clients may store any other text.
inline constexpr std::string_view kTaskTodo = "TODO";
inline constexpr std::string_view kTaskInProgress = "IN_PROGRESS";
inline constexpr std::string_view kTaskDone = "DONE";

struct TaskItem {
  std::string id;
  std::string title;
  std::string description;
  std::string status;
  std::string role;
  std::string assignedSessionId;  // left out of the JSON when empty
  std::int64_t createdAt = 0;     // Unix seconds
  bool sample = false;            // an example a fresh board shows; written only when set

  void writeJson(json::Writer& w) const;
};

// What the board holds at most: a client can make the daemon keep, and rewrite on every change,
// only this much.
inline constexpr std::size_t kMaxTasks = 1000;
inline constexpr std::size_t kMaxTaskTitleBytes = 500;
inline constexpr std::size_t kMaxTaskDescriptionBytes = 16384;
inline constexpr std::size_t kMaxTaskShortFieldBytes = 128;  // id, status, role, session id

// The reply detail for the first member of `t` beyond its bound ("Task title is too long: at
// most 500 bytes"), or nullopt when every member fits.
std::optional<std::string> taskBeyondBounds(const TaskItem& t);

// A create request: one TaskItem with any subset of its members. Members of the wrong type
// fail the decode with the decoder's message.
std::optional<TaskItem> decodeTaskItem(std::string_view body, json::DecodeError& err);

// The store file's content: a JSON array of TaskItem records or null (an empty list). Nothing
// but white space may follow the value. nullopt when the text is not such a value.
std::optional<std::vector<TaskItem>> decodeTaskList(std::string_view text);

// The compact JSON of a list of tasks; an empty list is null.
std::string encodeTaskList(const std::vector<TaskItem>& tasks);

}  // namespace tl
