// Session endpoints. Creation runs only programs from the allowed table, in a confined folder.
#include "features/sessions_api.h"

#include <algorithm>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/text.h"
#include "features/session_launch.h"
#include "pty/manager.h"
#include "pty/terminal_size.h"
#include "server/events.h"
#include "server/member_handler.h"
#include "server/reply.h"

namespace tl {
using http::Context;
using http::Status;

// The body can fill just the members listed here. The daemonChosen and announce switches belong to
// LaunchRequest, not to the spec, so a client cannot turn off the launch checks through its JSON.
std::optional<pty::SessionSpec> decodeCreate(std::string_view body) {
  pty::SessionSpec r;
  auto err = json::decodeObject(body, "models.SessionCreateRequest", [&](auto& reader) {
    reader.get("name", r.name)
        .get("command", r.command)
        .get("args", r.args, r.hasArgs)
        .get("cwd", r.cwd)
        .get("role", r.role)
        .get("task_id", r.taskId)
        .get("initial_prompt", r.initialPrompt);
  });
  // A set error means the decode failed; members read before the failure are discarded with r.
  if (err) return std::nullopt;
  return r;
}

namespace {

std::string sessionJson(const SessionInfo& info) {
  json::Writer w;
  info.writeJson(w);
  return w.take();
}

}  // namespace

void SessionsApi::registerRoutes(http::RouteTable& routes) {
  using http::Access;
  routes.add("GET", "/api/sessions", Access::Token,
             http::bindHandler(this, &SessionsApi::handleListSessions));
  routes.add("POST", "/api/sessions", Access::Token,
             http::bindHandler(this, &SessionsApi::handleCreateSession));
  routes.add("GET", "/api/sessions/{id}", Access::Token,
             http::bindHandler(this, &SessionsApi::handleGetSession));
  routes.add("PATCH", "/api/sessions/{id}", Access::Token,
             http::bindHandler(this, &SessionsApi::handleRenameSession));
  routes.add("DELETE", "/api/sessions/{id}", Access::Token,
             http::bindHandler(this, &SessionsApi::handleDeleteSession));
  routes.add("POST", "/api/sessions/{id}/resume", Access::Token,
             http::bindHandler(this, &SessionsApi::handleResumeSession));
  routes.add("POST", "/api/sessions/{id}/resize", Access::Token,
             http::bindHandler(this, &SessionsApi::handleResizeSession));
  routes.add("POST", "/api/sessions/{id}/input", Access::Token,
             http::bindHandler(this, &SessionsApi::handleInputSession));
  routes.add("POST", "/api/sessions/{id}/approve", Access::Token,
             http::bindHandler(this, &SessionsApi::handleApproveSession));
  routes.add("GET", "/api/sessions/{id}/approval", Access::Token,
             http::bindHandler(this, &SessionsApi::handleGetApproval));
}

void SessionsApi::handleListSessions(Context& ctx) {
  auto sessions = services_.sessions.ListSessions();
  // An empty list is answered as null, not [], and clients have to accept both forms.
  if (sessions.empty()) return http::replyJson(ctx, "null");
  json::Writer w;
  w.beginArray();
  for (const auto& s : sessions) s.writeJson(w);
  w.endArray();
  http::replyJson(ctx, w);
}

boost::asio::awaitable<void> SessionsApi::handleCreateSession(Context& ctx) {
  auto spec = decodeCreate(ctx.req.body());
  if (!spec) {
    http::replyDetail(ctx, Status::bad_request, "Invalid JSON payload");
    co_return;
  }
  // The remaining members keep their defaults: daemonChosen false, so the command and folder are
  // checked, and announce true, so the event goes out. It is a named local because launchSession
  // holds a reference to it until it completes.
  LaunchRequest request{std::move(*spec), ctx.remoteHost()};
  auto outcome = co_await launchSession(services_, request);
  if (!outcome.ok()) {
    // The outcome brings its own status: 400 for a refused command, 500 for a program that did not
    // start.
    http::replyDetail(ctx, outcome.status, outcome.error);
    co_return;
  }
  http::replyJson(ctx, outcome.infoJson);
}

void SessionsApi::handleGetSession(Context& ctx) {
  auto session = services_.sessions.GetSession(ctx.params["id"]);
  if (!session) return http::replyNotFound(ctx);
  http::replyJson(ctx, sessionJson(session->GetInfo()));
}

bool isSessionName(std::string_view name) {
  // JSON strings are well-formed UTF-8 already, so characters are counted as the bytes that
  // start one: the Cockpit's field counts characters, and a Hangul syllable takes three bytes.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Control characters, C0 and C1 (U+0080..U+009F, written C2 80..C2 9F), would reach
    // terminals and logs as commands.
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xa0)
      return false;
    if ((c & 0xc0) != 0x80) ++characters;
  }
  return characters <= kSessionNameLimit;
}

void SessionsApi::handleRenameSession(Context& ctx) {
  auto session = services_.sessions.GetSession(ctx.params["id"]);
  if (!session) return http::replyNotFound(ctx);
  std::string name;
  if (json::decodeObject(ctx.req.body(), "renameRequest",
                         [&](auto& body) { body.get("name", name); }))
    return http::replyDetail(ctx, Status::bad_request, "Invalid JSON payload");
  name = trimSpace(name);
  if (name.empty()) return http::replyDetail(ctx, Status::bad_request, "name must not be empty");
  if (!isSessionName(name)) {
    return http::replyDetail(ctx, Status::bad_request,
                             "name must be one line of at most 120 characters of text");
  }
  session->Rename(name);
  const std::string body = sessionJson(session->GetInfo());
  services_.events->broadcastEvent("session_updated", body);
  http::replyJson(ctx, body);
}

// Whether the id names a session is not checked: an unknown one still gets the audit line, the
// event and an ok, so repeating a delete gives the same answer. Removal also keeps the task board
// from marking the session's task done, because onSessionEnded skips sessions it can no longer
// look up.
boost::asio::awaitable<void> SessionsApi::handleDeleteSession(Context& ctx) {
  const std::string id = ctx.params["id"];
  // Ending a program's whole terminal session walks /proc: on the pool, never the I/O thread.
  co_await services_.pool.run([this, &id] {
    // The id is captured by reference, which holds because this coroutine's frame stays alive
    // while it awaits the pool.
    services_.sessions.RemoveSession(id);
    return 0;
  });
  logLine("[AUDIT] Session terminated id=" + logValue(id) + " ip=" + logValue(ctx.remoteHost()));
  json::Writer w;
  w.beginObject().field("session_id", id).endObject();
  services_.events->broadcastEvent("session_deleted", w.str());
  http::replyOk(ctx);
}

boost::asio::awaitable<void> SessionsApi::handleResumeSession(Context& ctx) {
  const std::string id = ctx.params["id"];
  if (!services_.sessions.GetSession(id)) {
    http::replyNotFound(ctx);
    co_return;
  }
  // Starting the program forks: on the pool.
  auto resumed =
      co_await services_.pool.run([this, &id] { return services_.sessions.ResumeSession(id); });
  if (auto* err = std::get_if<std::string>(&resumed)) {
    http::replyDetail(ctx, Status::conflict, "Failed to resume session: " + *err);
    co_return;
  }
  logLine("[AUDIT] Session resumed id=" + logValue(id) + " ip=" + logValue(ctx.remoteHost()));
  http::replyJson(ctx, sessionJson(std::get<std::shared_ptr<pty::PTYSession>>(resumed)->GetInfo()));
}

namespace {

// The session commands: 404 for an unknown session; a body that does not decode is ignored and
// still answered {"ok":true}. `act` returns the bytes to type, if any.
template <class Act>
boost::asio::awaitable<void> actOnSession(pty::PTYManager& sessions, Context& ctx,
                                          std::string_view type, Act act) {
  // Looked up before the body is parsed, so an unknown session answers 404 even when the body is
  // bad too.
  auto session = sessions.GetSession(ctx.params["id"]);
  if (!session) {
    http::replyNotFound(ctx);
    co_return;
  }
  // Stays empty when the body does not parse or act returns nothing, and then nothing is written
  // to the terminal.
  std::optional<std::string> typed;
  json::DecodeError err;
  if (auto v = json::parseObjectBody(ctx.req.body(), type, err)) {
    json::ObjectReader body(*v, std::string(type));
    typed = act(*session, body);
  }
  // Waits, without holding a thread, while the program is slow to take its input.
  if (typed) co_await session->WriteAsync(*typed);
  http::replyOk(ctx);
}

}  // namespace

void SessionsApi::handleResizeSession(Context& ctx) {
  auto session = services_.sessions.GetSession(ctx.params["id"]);
  if (!session) return http::replyNotFound(ctx);
  // Wide integers let an oversized request reach clampedSize with its real value instead of being
  // cut down first. Starting at 0 gives a size left out of the body a defined value, which is
  // clamped as well.
  long long cols = 0, rows = 0;
  // decodeObject returns an error or nothing, so the negation means success; a bad body leaves the
  // size as it was.
  if (!json::decodeObject(ctx.req.body(), "resizeRequest",
                          [&](auto& body) { body.get("cols", cols).get("rows", rows); })) {
    auto [c, r] = pty::clampedSize(cols, rows);
    session->Resize(c, r);
  }
  http::replyOk(ctx);
}

// Not a coroutine itself: it hands back actOnSession's awaitable. That is sound because the lambda
// is passed by value and captures nothing, while ctx must live until the awaitable completes.
boost::asio::awaitable<void> SessionsApi::handleInputSession(Context& ctx) {
  return actOnSession(services_.sessions, ctx, "inputRequest",
                      [](pty::PTYSession&, json::ObjectReader& body) -> std::optional<std::string> {
                        std::string data;
                        body.get("data", data);
                        // A data member of the wrong type types nothing, whereas an empty string
                        // is still a value and goes on to the write.
                        if (!body.ok()) return std::nullopt;
                        return data;
                      });
}

boost::asio::awaitable<void> SessionsApi::handleApproveSession(Context& ctx) {
  auto session = services_.sessions.GetSession(ctx.params["id"]);
  if (!session) {
    http::replyNotFound(ctx);
    co_return;
  }
  // A body that does not decode is ignored and still answered {"ok":true}.
  bool yes = false;
  if (json::decodeObject(ctx.req.body(), "approveRequest",
                         [&](auto& body) { body.get("approve", yes); })) {
    http::replyOk(ctx);
    co_return;
  }
  // Through the agent's channel when it asked there, else the keys its prompt on screen takes;
  // with nothing asked nothing is typed, where it could only land in the agent's input.
  if (co_await session->AnswerApproval(yes) == pty::AnswerOutcome::NotPending) {
    http::replyDetail(ctx, Status::conflict, std::string(pty::kNoApprovalPending));
    co_return;
  }
  http::replyOk(ctx);
}

void SessionsApi::handleGetApproval(Context& ctx) {
  auto session = services_.sessions.GetSession(ctx.params["id"]);
  if (!session) return http::replyNotFound(ctx);
  auto pending = session->PendingApproval();
  if (!pending) return http::replyNotFound(ctx);
  json::Writer w;
  pending->writeJson(w);
  http::replyJson(ctx, w);
}

}  // namespace tl
