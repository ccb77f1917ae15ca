// Response conventions shared by every handler: JSON success, plain-text errors.
#pragma once

#include <string_view>

#include "core/json_writer.h"
#include "server/http_types.h"

namespace tl::http {

// 200, application/json, `encoded` followed by a newline.
void replyJson(Context& ctx, std::string_view encoded);
void replyJson(Context& ctx, const json::Writer& w);
// Takes the encoded text over as the body, for large replies that must not be copied.
void replyJsonOwned(Context& ctx, std::string&& encoded);
void replyOk(Context& ctx);  // {"ok":true}

// The status, text/plain with nosniff, `message` followed by a newline.
void replyError(Context& ctx, Status status, std::string_view message);
// The usual error body {"detail": text}.
void replyDetail(Context& ctx, Status status, std::string_view detail);
void replyNotFound(Context& ctx);  // 404 page not found

// A JSON object {"detail": text} as text, for bodies built elsewhere.
std::string detailBody(std::string_view detail);

}  // namespace tl::http
