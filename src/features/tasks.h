// The task board: tasks kept in memory and in ~/.tide-loom/tasks.json, announced on the event
// stream, dispatched to new bash sessions and marked "DONE" when their session ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json_store.h"
#include "models/task_item.h"
#include "pty/manager.h"
#include "server/route_table.h"
#include "server/services.h"

namespace tl {

// The three sample tasks of a new board, created `now` (Unix seconds).
std::vector<TaskItem> seedTasks(std::int64_t now);

class TaskBoard {
 public:
  // Loads the board (or seeds it) and starts watching sessions for their end.
  explicit TaskBoard(Services& services);
  TaskBoard(const TaskBoard&) = delete;
  TaskBoard& operator=(const TaskBoard&) = delete;

  void registerRoutes(http::RouteTable& routes);
  // No session end is handled after this returns; the daemon calls it before its registry goes.
  void stopObserving() { sessionEnds_.reset(); }

  // ~/.tide-loom/tasks.json; creates the folder (0700) each time, as saves may follow.
  static std::string getTasksFilePath();

  void handleListTasks(http::Context& ctx);
  boost::asio::awaitable<void> handleCreateTask(http::Context& ctx);
  boost::asio::awaitable<void> handleUpdateTask(http::Context& ctx);
  boost::asio::awaitable<void> handleDeleteTask(http::Context& ctx);
  boost::asio::awaitable<void> handleDispatchTask(http::Context& ctx);

  // Writes the board on the blocking-work pool; the caller resumes once it is on disk.
  boost::asio::awaitable<void> saveTasks();
  // How many times the store file was written (coalesced saves count once).
  std::uint64_t storeWrites() const { return store_.writes(); }

 private:
  void loadTasks();
  // Blocking: snapshot under the read lock, then the write with no lock held.
  std::optional<std::string> saveTasksNow(std::uint64_t ticket);
  std::string snapshotText() const;
  // A "task-%d" ID from the clock that names no task yet. Call with tasksMu held.
  std::string freshTaskId() const;
  void onSessionEnded(const pty::StateChange& change);
  // Saves, then broadcasts the event: subscribers hear of a change once it is on disk.
  // Both texts must stay alive until the returned awaitable completes (await it at once).
  boost::asio::awaitable<void> saveAndAnnounce(const std::string& type,
                                               const std::string& dataJson);

  Services& services_;
  mutable std::shared_mutex tasksMu;
  std::unordered_map<std::string, TaskItem> tasksDB;
  JsonStoreFile store_;
  pty::ObserverHandle sessionEnds_;
};

}  // namespace tl
