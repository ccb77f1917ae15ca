// Task board routes, store and the end-of-session marking. Lock order: the store's save mutex
// before tasksMu; tasksMu is never held while a file is written or an event is broadcast.
#include "features/tasks.h"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>

#include "core/fs.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/text.h"
#include "features/projects_path.h"
#include "features/session_launch.h"
#include "server/events.h"
#include "server/member_handler.h"
#include "server/reply.h"

namespace tl {
using http::Context;
using http::Status;

namespace {

std::string taskJson(const TaskItem& t) {
  json::Writer w;
  t.writeJson(w);
  return w.take();
}

}  // namespace

std::vector<TaskItem> seedTasks(std::int64_t now) {
  // Examples of what a board holds, marked as such: none is in progress, as no agent works on
  // them.
  std::vector<TaskItem> seeds = {
      {"task-1", "회원 인증 API 리팩토링",
       "JWT 토큰 유효성 검사 로직 보완 및 리프레시 토큰 로테이션 적용", std::string(kTaskTodo),
       "backend", "", now - 3600},
      {"task-2", "다크모드 테마 토글 버그 수정",
       "모바일 화면에서 다크모드 전환 시 깜빡임 현상 해결", std::string(kTaskTodo), "frontend", "",
       now - 1800},
      {"task-3", "CI/CD 파이프라인 자동화", "GitHub Actions 테스트 및 릴리스 빌드 파이프라인 구성",
       std::string(kTaskDone), "devops", "", now - 900},
  };
  for (auto& t : seeds) t.sample = true;
  return seeds;
}

TaskBoard::TaskBoard(Services& services) : services_(services), store_(getTasksFilePath()) {
  loadTasks();
  sessionEnds_ = services_.sessions.observe(
      {.onSessionEnded = [this](const pty::StateChange& c) { onSessionEnded(c); }});
}

std::string TaskBoard::getTasksFilePath() {
  std::string dir = stateDir();
  makeDirs(dir, 0700);
  return dir + "/tasks.json";
}

void TaskBoard::registerRoutes(http::RouteTable& routes) {
  using http::Access;
  routes.add("GET", "/api/tasks", Access::Token,
             http::bindHandler(this, &TaskBoard::handleListTasks));
  routes.add("POST", "/api/tasks", Access::Token,
             http::bindHandler(this, &TaskBoard::handleCreateTask));
  routes.add("PATCH", "/api/tasks/{id}", Access::Token,
             http::bindHandler(this, &TaskBoard::handleUpdateTask));
  routes.add("DELETE", "/api/tasks/{id}", Access::Token,
             http::bindHandler(this, &TaskBoard::handleDeleteTask));
  routes.add("POST", "/api/tasks/{id}/dispatch", Access::Token,
             http::bindHandler(this, &TaskBoard::handleDispatchTask));
}

// Runs once at construction, before the daemon listens: the disk work may block here.
void TaskBoard::loadTasks() {
  auto content =
      store_.loadOrSetAside([](std::string_view text) { return decodeTaskList(text).has_value(); });
  std::vector<TaskItem> loaded;
  if (content) loaded = *decodeTaskList(*content);
  // A board that exists keeps what it holds, an emptied one included; only a missing store (or
  // one set aside as unreadable) is seeded.
  if (content) {
    std::unique_lock lock(tasksMu);
    tasksDB.clear();
    for (auto& t : loaded) {
      std::string id = t.id;
      tasksDB.insert_or_assign(std::move(id), std::move(t));
    }
    return;
  }
  {
    std::unique_lock lock(tasksMu);
    tasksDB.clear();
    for (auto& t : seedTasks(services_.clock.unixSeconds())) tasksDB.emplace(t.id, t);
  }
  if (auto err = saveTasksNow(store_.noteChange()))
    logLine("Could not write the task board: " + logValue(*err));
}

std::string TaskBoard::snapshotText() const {
  std::vector<TaskItem> tasks;
  {
    std::shared_lock lock(tasksMu);
    tasks.reserve(tasksDB.size());
    for (const auto& [id, t] : tasksDB) tasks.push_back(t);
  }
  return storeText(encodeTaskList(tasks));
}

std::optional<std::string> TaskBoard::saveTasksNow(std::uint64_t ticket) {
  getTasksFilePath();  // the folder may have been removed since start
  return store_.save(ticket, [this] { return snapshotText(); });
}

boost::asio::awaitable<void> TaskBoard::saveTasks() {
  // The ticket is taken now, after the change: a write started by any other request after
  // this point includes it, and this save then costs no write of its own.
  auto work = [this, ticket = store_.noteChange()] { return saveTasksNow(ticket); };
  auto err = co_await services_.pool.run(work);
  // The change stays in memory; the reply does not depend on the disk.
  if (err) logLine("Could not write the task board: " + logValue(*err));
}

boost::asio::awaitable<void> TaskBoard::saveAndAnnounce(const std::string& type,
                                                        const std::string& dataJson) {
  co_await saveTasks();
  services_.events->broadcastEvent(type, dataJson);
}

std::string TaskBoard::freshTaskId() const {
  // The clock's last five digits, moved on to the next free number when taken, so that two
  // tasks created in the same millisecond never replace each other.
  const auto now = services_.clock.unixMillis();
  auto n = static_cast<std::uint32_t>(now % 100000);
  for (int tries = 0; tries < 100000; ++tries, n = (n + 1) % 100000) {
    std::string id = "task-" + std::to_string(n);
    if (!tasksDB.contains(id)) return id;
  }
  return "task-" + std::to_string(now % 100000);
}

void TaskBoard::handleListTasks(Context& ctx) {
  json::Writer w;
  {
    std::shared_lock lock(tasksMu);
    if (tasksDB.empty()) return http::replyJson(ctx, "null");
    w.beginArray();
    for (const auto& [id, t] : tasksDB) t.writeJson(w);
    w.endArray();
  }
  http::replyJson(ctx, w);
}

boost::asio::awaitable<void> TaskBoard::handleCreateTask(Context& ctx) {
  json::DecodeError err;
  auto task = decodeTaskItem(ctx.req.body(), err);
  if (!task) {
    http::replyError(ctx, Status::bad_request, err.message);
    co_return;
  }
  // Only the daemon seeds samples: a task a client writes is the user's, whatever it says.
  task->sample = false;
  if (task->status.empty()) task->status = kTaskTodo;
  if (task->createdAt == 0) task->createdAt = services_.clock.unixSeconds();
  if (auto beyond = taskBeyondBounds(*task)) {
    http::replyDetail(ctx, Status::payload_too_large, *beyond);
    co_return;
  }
  bool full = false;
  {
    std::unique_lock lock(tasksMu);
    if (task->id.empty()) task->id = freshTaskId();
    // Replacing a task never grows the board; a new one must fit.
    full = tasksDB.size() >= kMaxTasks && !tasksDB.contains(task->id);
    if (!full) tasksDB.insert_or_assign(task->id, *task);
  }
  if (full) {
    http::replyDetail(
        ctx, Status::payload_too_large,
        "The task board is full: it holds at most " + std::to_string(kMaxTasks) + " tasks");
    co_return;
  }
  std::string body = taskJson(*task);
  std::string type = "task_created";
  co_await saveAndAnnounce(type, body);
  http::replyJson(ctx, body);
}

boost::asio::awaitable<void> TaskBoard::handleUpdateTask(Context& ctx) {
  const std::string id = ctx.params["id"];
  // Parsed before the lock is taken; an unknown task still answers 404 before a bad body 400.
  json::DecodeError err;
  auto updates = json::parseObjectBody(ctx.req.body(), "map[string]interface {}", err);
  std::optional<TaskItem> updated;
  std::optional<std::string> beyond;  // a member the update would make too long
  bool found = false;
  {
    std::unique_lock lock(tasksMu);
    auto it = tasksDB.find(id);
    if (it != tasksDB.end()) {
      found = true;
      if (updates) {
        TaskItem t = it->second;
        auto text = [&](std::string_view key) -> const boost::json::string* {
          if (!updates->is_object()) return nullptr;
          auto* v = updates->get_object().if_contains(key);
          return v && v->is_string() ? &v->get_string() : nullptr;
        };
        if (auto* s = text("status")) t.status = std::string(*s);
        if (auto* s = text("title"); s && !s->empty()) t.title = std::string(*s);
        if (auto* s = text("description")) t.description = std::string(*s);
        if (auto* s = text("role"); s && !s->empty()) t.role = std::string(*s);
        // A sample the user rewrote is the user's task now; moving it between columns is not
        // rewriting it.
        if (t.title != it->second.title || t.description != it->second.description ||
            t.role != it->second.role)
          t.sample = false;
        beyond = taskBeyondBounds(t);
        if (!beyond) it->second = t;
        updated = std::move(t);
      }
    }
  }
  if (!found) {
    http::replyNotFound(ctx);
    co_return;
  }
  if (!updated) {
    http::replyError(ctx, Status::bad_request, err.message);
    co_return;
  }
  if (beyond) {
    http::replyDetail(ctx, Status::payload_too_large, *beyond);
    co_return;
  }
  std::string body = taskJson(*updated);
  std::string type = "task_updated";
  co_await saveAndAnnounce(type, body);
  http::replyJson(ctx, body);
}

boost::asio::awaitable<void> TaskBoard::handleDeleteTask(Context& ctx) {
  const std::string id = ctx.params["id"];
  bool erased = false;
  {
    std::unique_lock lock(tasksMu);
    erased = tasksDB.erase(id) > 0;
  }
  if (!erased) {
    http::replyNotFound(ctx);
    co_return;
  }
  json::Writer w;
  w.beginObject().field("id", id).endObject();
  std::string body = w.take();
  std::string type = "task_deleted";
  co_await saveAndAnnounce(type, body);
  http::replyOk(ctx);
}

// What a dispatch may choose: the program ("shell", or nothing, for the launch shell) and a
// folder under the projects directory. A body that is no JSON object is ignored, as it always
// was; an object whose members have the wrong types is refused (`bad` set): starting the launch
// shell in the default folder instead of what it asked for would report a failure as success.
struct DispatchChoice {
  std::string command;
  std::string cwd;
  bool bad = false;
};

static DispatchChoice decodeDispatch(std::string_view body) {
  DispatchChoice c;
  const std::string_view text = trimView(body);
  if (text.empty()) return c;
  DispatchChoice read;
  if (!json::decodeObject(body, "dispatchRequest",
                          [&](auto& r) { r.get("command", read.command).get("cwd", read.cwd); }))
    c = read;
  else if (text.front() == '{')
    c.bad = true;
  c.command = trimSpace(c.command);
  return c;
}

boost::asio::awaitable<void> TaskBoard::handleDispatchTask(Context& ctx) {
  const std::string id = ctx.params["id"];
  const DispatchChoice choice = decodeDispatch(ctx.req.body());
  if (choice.bad) {
    http::replyDetail(ctx, Status::bad_request,
                      "Invalid dispatch request: \"command\" and \"cwd\" must be strings");
    co_return;
  }
  const bool shell = choice.command.empty() || choice.command == "shell";
  // The folder is checked before anything changes: a refused one changes nothing.
  std::string cwd;
  if (!choice.cwd.empty()) {
    auto resolve = [&choice] { return resolveSafeProjectsPath(choice.cwd); };
    auto confined = co_await services_.pool.run(resolve);
    if (!confined.ok()) {
      http::replyDetail(ctx, Status::bad_request, confined.error);
      co_return;
    }
    cwd = confined.path;
  }
  std::optional<TaskItem> task;
  std::string statusBefore;
  {
    std::unique_lock lock(tasksMu);
    auto it = tasksDB.find(id);
    if (it != tasksDB.end()) {
      statusBefore = it->second.status;
      it->second.status = kTaskInProgress;
      task = it->second;
    }
  }
  if (!task) {
    http::replyNotFound(ctx);
    co_return;
  }
  co_await saveTasks();

  LaunchRequest request;
  request.spec.name = "Agent-" + task->title;
  request.spec.role = task->role;
  request.spec.taskId = task->id;
  request.spec.cwd = cwd;
  request.clientIp = ctx.remoteHost();
  request.announce = false;
  if (shell) {
    request.spec.command = "bash";
    // The shell prints the launch line, then becomes an interactive bash that receives the
    // initial prompt as its first command line.
    request.spec.args = {"-c", R"(echo "$1"; exec bash)", "_", "🚀 " + task->title + " 시작..."};
    request.spec.hasArgs = true;
    request.spec.initialPrompt = "[" + task->id + "] " + task->title + ": " + task->description;
    request.daemonChosen = true;
  } else {
    // An agent is given the task itself as its first instruction; the program is checked as
    // any client's choice is.
    request.spec.command = choice.command;
    request.spec.initialPrompt =
        task->description.empty() ? task->title : task->title + ": " + task->description;
    if (cwd.empty()) request.spec.cwd = ".";  // the projects directory itself
  }
  auto outcome = co_await launchSession(services_, request);
  if (!outcome.ok()) {
    // Nothing works on the task: it goes back to where it was instead of showing progress.
    std::optional<TaskItem> restored;
    {
      std::unique_lock lock(tasksMu);
      auto it = tasksDB.find(id);
      if (it != tasksDB.end() && it->second.status == kTaskInProgress) {
        it->second.status = statusBefore;
        restored = it->second;
      }
    }
    if (restored) {
      std::string body = taskJson(*restored);
      std::string type = "task_updated";
      co_await saveAndAnnounce(type, body);
    }
    const bool refused = outcome.status == Status::bad_request;
    http::replyError(ctx, refused ? Status::bad_request : Status::internal_server_error,
                     outcome.startError.empty() ? outcome.error : outcome.startError);
    co_return;
  }

  // Only the session ID is stored: a "DONE" set meanwhile by the session's end survives, and a
  // task deleted meanwhile stays deleted.
  std::optional<TaskItem> assigned;
  {
    std::unique_lock lock(tasksMu);
    auto it = tasksDB.find(id);
    if (it != tasksDB.end()) {
      it->second.assignedSessionId = outcome.info.id;
      assigned = it->second;
    }
  }
  if (assigned) {
    std::string body = taskJson(*assigned);
    std::string type = "task_updated";
    co_await saveAndAnnounce(type, body);
  }
  http::replyJson(ctx, outcome.infoJson);
}

// Runs on the session's notification strand (an I/O thread): the save goes to the pool.
void TaskBoard::onSessionEnded(const pty::StateChange& change) {
  if (change.taskId.empty()) return;
  // A session removed through the API no longer finishes its task.
  if (!services_.sessions.GetSession(change.sessionId)) return;
  std::optional<TaskItem> done;
  {
    std::unique_lock lock(tasksMu);
    auto it = tasksDB.find(change.taskId);
    if (it == tasksDB.end()) return;
    it->second.status = kTaskDone;
    done = it->second;
  }
  auto announce = [this, data = taskJson(*done)]() -> boost::asio::awaitable<void> {
    const std::string type = "task_updated";
    co_await saveAndAnnounce(type, data);
  };
  boost::asio::co_spawn(services_.ioc, std::move(announce), boost::asio::detached);
}

}  // namespace tl
