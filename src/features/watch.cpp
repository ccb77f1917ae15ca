// Watch glance and actions. A tap on the wrist answers the approval the agent waits for, the
// same way the Cockpit does; with none pending it types nothing.
#include "features/watch.h"

#include "core/json_read.h"
#include "core/json_writer.h"
#include "features/sessions_api.h"
#include "pty/manager.h"
#include "server/reply.h"

namespace tl {
using http::Context;

std::string buildWatchGlance(const std::vector<SessionInfo>& sessions,
                             const std::function<std::string(const std::string& id)>& summaryOf) {
  int running = 0, waiting = 0;
  const SessionInfo* chosen = nullptr;
  for (const auto& s : sessions) {
    if (s.state == AgentState::Running) ++running;
    if (s.state == AgentState::WaitingApproval) {
      ++waiting;
      if (!chosen) chosen = &s;
    }
  }
  json::Writer w;
  w.beginObject()
      .field("active_count", sessions.size())
      .field("running_count", running)
      .field("waiting_approval_count", waiting)
      .key("sessions");
  if (sessions.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& s : sessions) {
      w.beginObject()
          .field("auth_url", s.authUrl)
          .field("detail", s.stateDetail)
          .field("id", s.id)
          .field("name", s.name)
          .field("role", s.role)
          .field("state", jsonName(s.state))
          .endObject();
    }
    w.endArray();
  }
  if (chosen) {
    std::string prompt = summaryOf ? summaryOf(chosen->id) : std::string();
    if (prompt.empty()) prompt = chosen->stateDetail;
    if (prompt.empty()) prompt = "작업 실행 승인이 필요합니다.";
    w.field("latest_approval_prompt", prompt);
    w.field("latest_approval_session_id", chosen->id);
  }
  w.endObject();
  return w.take();
}

void WatchApi::registerRoutes(http::RouteTable& routes) {
  routes.add("GET", "/api/watch/glance", http::Access::Token,
             http::Handler([this](Context& ctx) { handleWatchGlance(ctx); }));
  routes.add("POST", "/api/watch/action", http::Access::Token,
             http::AsyncHandler([this](Context& ctx) { return handleWatchAction(ctx); }));
}

void WatchApi::handleWatchGlance(Context& ctx) {
  http::replyJson(
      ctx, buildWatchGlance(services_.sessions.ListSessions(), [this](const std::string& id) {
        auto session = services_.sessions.GetSession(id);
        auto pending = session ? session->PendingApproval() : std::nullopt;
        return pending ? pending->summary : std::string();
      }));
}

boost::asio::awaitable<void> WatchApi::handleWatchAction(Context& ctx) {
  std::string sessionId, action;
  std::optional<std::string> text;
  auto err = json::decodeObject(ctx.req.body(), "models.WatchActionRequest", [&](auto& r) {
    r.get("session_id", sessionId).get("action", action).get("text", text);
  });
  if (err) {
    http::replyError(ctx, http::Status::bad_request, err->message);
    co_return;
  }

  auto session = services_.sessions.GetSession(sessionId);
  if (!session) {
    http::replyNotFound(ctx);
    co_return;
  }
  // One answer, the one the prompt takes, and only while something is asked: a second "y" or an
  // interrupt would land in the agent's input or end the program.
  if (action == "approve" || action == "deny") {
    if (co_await session->AnswerApproval(action == "approve") == pty::AnswerOutcome::NotPending) {
      http::replyDetail(ctx, http::Status::conflict, std::string(pty::kNoApprovalPending));
      co_return;
    }
  } else if (action == "voice_reply" && text && !text->empty()) {
    co_await session->TypeLine(*text);
  }
  http::replyOk(ctx);
}

}  // namespace tl
