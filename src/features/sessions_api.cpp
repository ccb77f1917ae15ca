// Session endpoints. Creation runs only programs from the allowed table, in a confined folder.
#include "features/sessions_api.h"

#include <unistd.h>

#include <climits>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/text.h"
#include "features/projects_path.h"
#include "pty/manager.h"
#include "server/events.h"
#include "server/reply.h"
#include "server/server.h"

namespace tl {
using http::Context;
using http::Status;

namespace {

struct SessionCreateRequest {
  std::string name, command;
  std::vector<std::string> args;
  bool hasArgs = false;
  std::string cwd, role, taskId, initialPrompt;
};

std::optional<SessionCreateRequest> decodeCreate(std::string_view body) {
  json::DecodeError err;
  auto v = json::parseObjectBody(body, "models.SessionCreateRequest", err);
  if (!v) return std::nullopt;
  SessionCreateRequest r;
  json::ObjectReader reader(*v, "SessionCreateRequest");
  reader.get("name", r.name)
      .get("command", r.command)
      .get("args", r.args, r.hasArgs)
      .get("cwd", r.cwd)
      .get("role", r.role)
      .get("task_id", r.taskId)
      .get("initial_prompt", r.initialPrompt);
  if (!reader.ok()) return std::nullopt;
  return r;
}

std::string currentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string sessionJson(const SessionInfo& info) {
  json::Writer w;
  info.writeJson(w);
  return w.take();
}

}  // namespace

std::string remoteHost(const Context& ctx) {
  const std::string& a = ctx.remoteAddr;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find("]:");
    return close == std::string::npos ? std::string() : a.substr(1, close - 1);
  }
  auto colon = a.rfind(':');
  if (colon == std::string::npos || a.find(':') != colon) return {};
  return a.substr(0, colon);
}

void SessionsApi::registerRoutes(http::Router& mux) {
  auto& g = server_.guards();
  auto route = [this, &g](void (SessionsApi::*m)(Context&)) {
    return g.authMiddleware([this, m](Context& ctx) { (this->*m)(ctx); });
  };
  mux.handle("GET", "/api/sessions", route(&SessionsApi::handleListSessions));
  mux.handle("POST", "/api/sessions", route(&SessionsApi::handleCreateSession));
  mux.handle("GET", "/api/sessions/{id}", route(&SessionsApi::handleGetSession));
  mux.handle("DELETE", "/api/sessions/{id}", route(&SessionsApi::handleDeleteSession));
  mux.handle("POST", "/api/sessions/{id}/resize", route(&SessionsApi::handleResizeSession));
  mux.handle("POST", "/api/sessions/{id}/input", route(&SessionsApi::handleInputSession));
  mux.handle("POST", "/api/sessions/{id}/approve", route(&SessionsApi::handleApproveSession));
}

void SessionsApi::handleListSessions(Context& ctx) {
  auto sessions = server_.ptyManager().ListSessions();
  if (sessions.empty()) return http::replyJson(ctx, "null");
  json::Writer w;
  w.beginArray();
  for (const auto& s : sessions) s.writeJson(w);
  w.endArray();
  http::replyJson(ctx, w);
}

void SessionsApi::handleCreateSession(Context& ctx) {
  std::string ip = remoteHost(ctx);
  auto req = decodeCreate(ctx.req.body());
  if (!req) return http::replyDetail(ctx, Status::bad_request, "Invalid JSON payload");

  std::string command = trimSpace(req->command);
  if (command.empty()) command = "bash";
  if (command.find_first_of(" \t/\\") != std::string::npos) {
    return http::replyDetail(
        ctx, Status::bad_request,
        "Command must be a single executable binary name without args or slashes");
  }
  if (!isAllowedCommand(command)) {
    logLine("[AUDIT] Disallowed command blocked: " + command + " from IP " + ip);
    return http::replyDetail(ctx, Status::bad_request,
                             "Command '" + command + "' is not permitted");
  }

  // A refused folder does not fail the creation: the session starts in a safe default.
  auto confined = resolveSafeProjectsPath(req->cwd.empty() ? "/projects" : req->cwd);
  std::string cwd = confined.ok() ? confined.path
                                  : (::access("/projects", F_OK) == 0 ? "/projects" : currentDir());

  auto created =
      server_.ptyManager().CreateSession(100, 30, req->name, command, req->args, req->hasArgs, cwd,
                                         req->role, req->taskId, req->initialPrompt);
  if (auto* error = std::get_if<std::string>(&created)) {
    return http::replyDetail(ctx, Status::internal_server_error,
                             "Failed to create session: " + *error);
  }
  auto info = std::get<std::shared_ptr<pty::PTYSession>>(created)->GetInfo();
  logLine("[AUDIT] Session created id=" + info.id + " name='" + info.name + "' cmd='" + command +
          "' cwd='" + cwd + "' ip=" + ip);
  std::string body = sessionJson(info);
  server_.events().broadcastEvent("session_created", body);
  http::replyJson(ctx, body);
}

void SessionsApi::handleGetSession(Context& ctx) {
  auto session = server_.ptyManager().GetSession(ctx.params["id"]);
  if (!session) return http::replyNotFound(ctx);
  http::replyJson(ctx, sessionJson(session->GetInfo()));
}

void SessionsApi::handleDeleteSession(Context& ctx) {
  const std::string& id = ctx.params["id"];
  server_.ptyManager().RemoveSession(id);
  logLine("[AUDIT] Session terminated id=" + id + " ip=" + remoteHost(ctx));
  json::Writer w;
  w.beginObject().field("session_id", id).endObject();
  server_.events().broadcastEvent("session_deleted", w.str());
  http::replyOk(ctx);
}

namespace {

// The three session commands: 404 for an unknown session; a body that does not decode is
// ignored and still answered {"ok":true}.
template <class Act>
void actOnSession(pty::PTYManager& sessions, Context& ctx, std::string_view type, Act act) {
  auto session = sessions.GetSession(ctx.params["id"]);
  if (!session) return http::replyNotFound(ctx);
  json::DecodeError err;
  if (auto v = json::parseObjectBody(ctx.req.body(), type, err)) {
    json::ObjectReader body(*v, std::string(type));
    act(*session, body);
  }
  http::replyOk(ctx);
}

}  // namespace

void SessionsApi::handleResizeSession(Context& ctx) {
  actOnSession(server_.ptyManager(), ctx, "resizeRequest",
               [](pty::PTYSession& session, json::ObjectReader& body) {
                 long long cols = 0, rows = 0;
                 body.get("cols", cols).get("rows", rows);
                 if (body.ok()) {
                   session.Resize(static_cast<std::uint16_t>(cols),
                                  static_cast<std::uint16_t>(rows));
                 }
               });
}

void SessionsApi::handleInputSession(Context& ctx) {
  actOnSession(server_.ptyManager(), ctx, "inputRequest",
               [](pty::PTYSession& session, json::ObjectReader& body) {
                 std::string data;
                 body.get("data", data);
                 if (body.ok()) session.Write(data);
               });
}

void SessionsApi::handleApproveSession(Context& ctx) {
  actOnSession(server_.ptyManager(), ctx, "approveRequest",
               [](pty::PTYSession& session, json::ObjectReader& body) {
                 bool approve = false;
                 body.get("approve", approve);
                 if (body.ok()) {
                   session.Write(approve ? std::string_view("y\n") : std::string_view("\x03", 1));
                 }
               });
}

}  // namespace tl
