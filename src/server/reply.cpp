// Response helpers; the byte format of replies is what clients parse.
#include "server/reply.h"

#include <boost/beast/http/field.hpp>

namespace tl::http {

// Fills the status, content type and body of the response held in the request context; nothing
// here sends it. JSON successes and plain-text errors each end in one newline, added here, so
// callers pass text without it. The short helpers funnel into the string form of replyJson or into
// replyError, which keeps headers uniform.
void replyJson(Context& ctx, std::string_view encoded) {
  ctx.res.result(Status::ok);
  ctx.res.set(bhttp::field::content_type, "application/json");
  std::string body;
  body.reserve(encoded.size() + 1);
  body.append(encoded);
  body.push_back('\n');
  ctx.res.body() = std::move(body);
}

void replyJsonOwned(Context& ctx, std::string&& encoded) {
  ctx.res.result(Status::ok);
  ctx.res.set(bhttp::field::content_type, "application/json");
  // The newline goes into the caller's own buffer, which then becomes the body, so no second
  // full-size string is built.
  encoded.push_back('\n');
  ctx.res.body() = std::move(encoded);
}

void replyJson(Context& ctx, const json::Writer& w) {
  replyJson(ctx, w.str());
}

void replyOk(Context& ctx) {
  replyJson(ctx, R"({"ok":true})");
}

void replyError(Context& ctx, Status status, std::string_view message) {
  ctx.res.result(status);
  ctx.res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  ctx.res.set("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body.push_back('\n');
  ctx.res.body() = std::move(body);
}

std::string detailBody(std::string_view detail) {
  json::Writer w;
  w.beginObject().field("detail", detail).endObject();
  return w.take();
}

void replyDetail(Context& ctx, Status status, std::string_view detail) {
  // Going through replyError means this JSON text is still labelled text/plain.
  replyError(ctx, status, detailBody(detail));
}

void replyNotFound(Context& ctx) {
  replyError(ctx, Status::not_found, "404 page not found");
}

}  // namespace tl::http
