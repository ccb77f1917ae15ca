// The login handler on any body: 400 for a body that does not decode, 401 for a wrong token, and
// a cookie only with the right one; with no token configured, insecure mode admits any body that
// decodes. The window of failures is fresh for every input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "server/auth.h"

namespace {

using tl::fuzz::show;
namespace http = tl::http;

constexpr std::string_view kToken = "0123456789abcdef-fuzz";

http::Context loginRequest(std::string_view body) {
  http::Context ctx;
  ctx.req.method(http::bhttp::verb::post);
  ctx.req.target("/api/auth/login");
  ctx.req.set(http::bhttp::field::content_type, "application/json");
  ctx.req.body() = std::string(body);
  ctx.req.prepare_payload();
  ctx.remoteAddr = "127.0.0.1:40000";
  return ctx;
}

void checkReply(const http::Context& ctx, std::string_view body) {
  const auto& res = ctx.res;
  TL_FUZZ_CHECK(!res.body().empty() && res.body().back() == '\n', show(res.body()));
  TL_FUZZ_CHECK(res.body().find('\n') == res.body().size() - 1, show(res.body()));
  bool cookie = res.find(http::bhttp::field::set_cookie) != res.end();
  TL_FUZZ_CHECK(cookie == (res.result() == http::Status::ok), show(body));
  if (res.result() == http::Status::bad_request) {
    TL_FUZZ_CHECK(res.body() == "{\"detail\":\"Invalid request body\"}\n", show(res.body()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  http::Guards withToken{std::string(kToken), false};
  auto ctx = loginRequest(body);
  withToken.handleLogin(ctx);
  checkReply(ctx, body);
  auto status = ctx.res.result();
  TL_FUZZ_CHECK(status == http::Status::ok || status == http::Status::bad_request ||
                    status == http::Status::unauthorized,
                show(body) + " -> " + std::to_string(ctx.res.result_int()));
  if (status == http::Status::ok) {
    auto cookie = std::string(ctx.res[http::bhttp::field::set_cookie]);
    TL_FUZZ_CHECK(
        cookie.rfind(std::string("tide_loom_session=") + std::string(kToken) + ";", 0) == 0,
        cookie);
  }

  // No token configured: insecure mode lets every well-formed body in, the strict mode none.
  for (bool insecure : {true, false}) {
    http::Guards open{"", insecure};
    auto c = loginRequest(body);
    open.handleLogin(c);
    checkReply(c, body);
    if (status != http::Status::bad_request) {
      TL_FUZZ_CHECK(c.res.result() == (insecure ? http::Status::ok : http::Status::unauthorized),
                    show(body));
    } else {
      TL_FUZZ_CHECK(c.res.result() == http::Status::bad_request, show(body));
    }
  }
  return 0;
}
