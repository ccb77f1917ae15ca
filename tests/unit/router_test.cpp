// Routing: canonical paths, wildcard segments, HEAD for GET, prefix and fallback.
#include "server/router.h"

#include <gtest/gtest.h>

namespace tl::http {
namespace {

TEST(CleanPath, ResolvesDotsAndSlashes) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"/", "/"},         {"", "/"},           {"/a/b", "/a/b"},       {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},   {"/../../etc", "/etc"}, {"/a/b/", "/a/b/"},
      {"/a/b/..", "/a"},  {"/a/b/../", "/a/"}, {"//x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

struct RouteFixture : ::testing::Test {
  Router router;
  std::string hit;
  void SetUp() override {
    router.handle("GET", "/api/sessions", [this](Context&) { hit = "list"; });
    router.handle("POST", "/api/sessions", [this](Context&) { hit = "create"; });
    router.handle("GET", "/api/sessions/{id}",
                  [this](Context& c) { hit = "get:" + c.params["id"]; });
    router.handlePrefix("/website/", [this](Context& c) { hit = "site:" + c.path; });
    router.setFallback([this](Context& c) { hit = "cockpit:" + c.path; });
  }
  Context request(bhttp::verb method, std::string target) {
    Context ctx;
    ctx.req.method(method);
    ctx.req.target(target);
    hit.clear();
    auto m = router.route(ctx);
    if (m.http) (*m.http)(ctx);
    return ctx;
  }
};

TEST_F(RouteFixture, DispatchesByMethodAndPath) {
  struct Case {
    bhttp::verb method;
    const char* target;
    const char* want;
  } cases[] = {
      {bhttp::verb::get, "/api/sessions", "list"},
      {bhttp::verb::head, "/api/sessions", "list"},
      {bhttp::verb::post, "/api/sessions", "create"},
      {bhttp::verb::put, "/api/sessions", "cockpit:/api/sessions"},
      {bhttp::verb::get, "/api/sessions/ab12cd34", "get:ab12cd34"},
      {bhttp::verb::get, "/api/sessions/a%20b", "get:a b"},
      {bhttp::verb::get, "/api/sessions/a%2Fb", "get:a/b"},
      {bhttp::verb::get, "/api/sessions/", "cockpit:/api/sessions/"},
      {bhttp::verb::get, "/api/sessions/x/y", "cockpit:/api/sessions/x/y"},
      {bhttp::verb::get, "/website/", "site:/website/"},
      {bhttp::verb::get, "/website/index.html?x=1", "site:/website/index.html"},
      {bhttp::verb::get, "/some/client/route", "cockpit:/some/client/route"},
  };
  for (const auto& c : cases) {
    request(c.method, c.target);
    EXPECT_EQ(hit, c.want) << c.target;
  }
}

TEST_F(RouteFixture, RedirectsToCanonicalPaths) {
  struct Case {
    const char *target, *location;
  } cases[] = {
      {"/a/../api/sessions", "/api/sessions"}, {"//api//sessions", "/api/sessions"},
      {"/./x?token=1", "/x?token=1"},          {"/website", "/website/"},
      {"/dist/..%2F..%2Fetc", "/etc"},
  };
  for (const auto& c : cases) {
    auto ctx = request(bhttp::verb::get, c.target);
    EXPECT_EQ(ctx.res.result(), Status::moved_permanently) << c.target;
    EXPECT_EQ(ctx.res[bhttp::field::location], c.location) << c.target;
    EXPECT_EQ(hit, "") << c.target;
  }
}

}  // namespace
}  // namespace tl::http
