// The watch action handler on any body, against a real server with no sessions: a body that does
// not decode is answered 400 with the decoder's one-line message, any other names no session.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/server.h"
#include "features/watch.h"
#include "fuzz_support.h"

namespace {

using tl::fuzz::show;
namespace http = tl::http;

boost::asio::io_context& ioc() {
  static boost::asio::io_context context;
  return context;
}

tl::Server& server() {
  static const tl::EmbeddedTree empty{nullptr, 0};
  static auto s = tl::NewServer(ioc(), empty, empty);
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tl::WatchApi watch(server().services());
  std::string_view body(reinterpret_cast<const char*>(data), size);

  http::Context ctx;
  ctx.req.method(http::bhttp::verb::post);
  ctx.req.target("/api/watch/action");
  ctx.req.body() = std::string(body);
  ctx.req.prepare_payload();
  ctx.remoteAddr = "127.0.0.1:40000";
  // The handler is a coroutine; with no session registered it never leaves this thread.
  boost::asio::co_spawn(ioc(), watch.handleWatchAction(ctx), boost::asio::detached);
  ioc().restart();
  ioc().run();

  const std::string& reply = ctx.res.body();
  TL_FUZZ_CHECK(
      ctx.res.result() == http::Status::bad_request || ctx.res.result() == http::Status::not_found,
      show(body) + " -> " + std::to_string(ctx.res.result_int()));
  TL_FUZZ_CHECK(reply.size() > 1 && reply.find('\n') == reply.size() - 1, show(reply));
  if (ctx.res.result() == http::Status::not_found) {
    TL_FUZZ_CHECK(reply == "404 page not found\n", show(reply));
  }
  return 0;
}
