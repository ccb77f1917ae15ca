// Watch glance and actions. The watch answers twice on approve, and interrupts before "n" on
// deny, because a tap on the wrist cannot see what the agent is waiting for.
#include "features/watch.h"

#include "core/json_read.h"
#include "core/json_writer.h"
#include "features/sessions_api.h"
#include "pty/manager.h"
#include "server/reply.h"

namespace tl {
using http::Context;

// Summarises all sessions for a small remote client and lets it answer one of them. A glance
// request turns the session listing into JSON in two passes: the first counts states and picks one
// waiting session, the second writes the records. An action request is decoded, resolved to a
// session, turned into bytes and written to that session. Nothing is kept here between requests;
// both paths work on the shared session registry.
std::string buildWatchGlance(const std::vector<SessionInfo>& sessions) {
  int running = 0, waiting = 0;
  const SessionInfo* chosen = nullptr;
  for (const auto& s : sessions) {
    if (s.state == AgentState::Running) ++running;
    if (s.state == AgentState::WaitingApproval) {
      ++waiting;
      // The first waiting session in listing order is kept; later ones are only counted. The
      // pointer refers into the caller's vector, which must stay unchanged until the prompt is
      // written below.
      if (!chosen) chosen = &s;
    }
  }
  json::Writer w;
  w.beginObject()
      .field("active_count", sessions.size())
      .field("running_count", running)
      .field("waiting_approval_count", waiting)
      .key("sessions");
  // An empty listing is written as null, not as [].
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
  // Both keys are left out when no session is waiting.
  if (chosen) {
    w.field("latest_approval_prompt", chosen->stateDetail.empty()
                                          ? std::string("작업 실행 승인이 필요합니다.")
                                          : chosen->stateDetail);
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
  http::replyJson(ctx, buildWatchGlance(services_.sessions.ListSessions()));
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
  std::string typed;
  // A line prompt gets the watch's pairs ("y" twice; Ctrl-C, then "n"); a numbered menu the
  // one answer it understands.
  if (action == "approve" || action == "deny") co_await session->WaitForPromptToSettle();
  if (action == "approve") {
    // Asked for only after the wait above, so the answer fits the settled prompt. Only the plain
    // line answer is doubled; a menu answer goes out once.
    typed = session->ApproveBytes();
    if (typed == pty::kLineApprove) typed += pty::kLineApprove;
  } else if (action == "deny") {
    typed = session->DenyBytes();
    if (typed == pty::kLineDeny) typed += "n\n";
  } else if (action == "voice_reply" && text && !text->empty()) {
    typed = session->TypedLine(*text);
  }
  // An unmatched action or a voice reply without text leaves nothing to write, and the request is
  // still answered OK.
  if (!typed.empty()) co_await session->WriteAsync(typed);
  http::replyOk(ctx);
}

}  // namespace tl
