// Routing: canonical paths, wildcard segments, HEAD for GET, prefix and fallback, and the
// escaping of redirect targets.
#include "server/router.h"

#include <gtest/gtest.h>

namespace tl::http {
namespace {

// Covers the way from a raw request target to a handler or a redirect. cleanPath is checked alone
// first; the fixture then registers exact, wildcard, prefix and fallback routes whose handlers
// only record that they ran. Its request helper routes one target, calls the handler if there is
// one and returns the context. Dispatch tests therefore read the recorded text, and redirect tests
// read the response.
TEST(CleanPath, ResolvesDotsAndSlashes) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"/", "/"},         {"", "/"},           {"/a/b", "/a/b"},       {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},   {"/../../etc", "/etc"}, {"/a/b/", "/a/b/"},
      {"/a/b/..", "/a"},  {"/a/b/../", "/a/"}, {"//x", "/x"},
  };
  // A ".." at the root is dropped, so "/../../etc" gives "/etc". A trailing slash is kept, but a
  // final ".." leaves none: "/a/b/.." becomes "/a", while "/a/b/../" becomes "/a/".
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

// Each handler writes its own tag into hit, with the parameter or path it received, so one string
// shows both which route won and what it was given. The handlers capture this, so they are tied to
// the fixture object of the running test.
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
    // Clearing first makes an empty hit mean that no handler ran for this target, even when a
    // table sends many through one router.
    hit.clear();
    auto m = router.route(ctx);
    // The handler pointer can be null, so it is tested before the call; a redirect is read from
    // ctx.res afterwards.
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
      // An encoded slash is data inside one segment: nothing to clean, nothing to climb.
      {bhttp::verb::get, "/api/sessions/..%2Fx", "get:../x"},
      {bhttp::verb::get, "/api/sessions/a%2F..%2F..%2Fb", "get:a/../../b"},
      {bhttp::verb::get, "/api%2Fsessions", "cockpit:/api/sessions"},
      {bhttp::verb::get, "/website%2Findex.html", "cockpit:/website/index.html"},
      {bhttp::verb::get, "/api/sessions/%2e%2e%2e", "get:..."},
      {bhttp::verb::get, "/api/sessions/", "cockpit:/api/sessions/"},
      {bhttp::verb::get, "/api/sessions/x/y", "cockpit:/api/sessions/x/y"},
      {bhttp::verb::get, "/website/", "site:/website/"},
      {bhttp::verb::get, "/website/index.html?x=1", "site:/website/index.html"},
      {bhttp::verb::get, "/some/client/route", "cockpit:/some/client/route"},
  };
  for (const auto& c : cases) {
    // Matching splits the path at literal slashes before decoding. "/api%2Fsessions" is thus a
    // single segment that misses the API route, and the fallback sees it decoded. A path with an
    // unregistered method, such as PUT here, also goes to the fallback.
    request(c.method, c.target);
    EXPECT_EQ(hit, c.want) << c.target;
  }
}

TEST_F(RouteFixture, RedirectsToCanonicalPaths) {
  struct Case {
    const char *target, *location;
  } cases[] = {
      {"/a/../api/sessions", "/api/sessions"},
      {"//api//sessions", "/api/sessions"},
      {"/./x?token=1", "/x?token=1"},
      {"/website", "/website/"},
      {"/website?x=1", "/website/?x=1"},
      {"/dir/./", "/dir/"},
      {"/a/b/..", "/a"},
      {"/..", "/"},
      // Dots count as dots however they are written.
      {"/%2e%2e/x", "/x"},
      {"/a/%2E/b", "/a/b"},
      // Segments are encoded again: a backslash cannot turn the target into "//host".
      {"/\\evil.example/.", "/%5Cevil.example"},
      {"/\\/evil.example/.", "/%5C/evil.example"},
      {"//evil.example/..//x", "/x"},
      {"/a%2Fb/.", "/a%2Fb"},
      {"/a%20b/./caf%C3%A9", "/a%20b/caf%C3%A9"},
      {"/evil%0d%0aSet-Cookie:%20x=1/.", "/evil%0D%0ASet-Cookie:%20x=1"},
      // The query keeps its escapes; what may not stand in a URL is escaped.
      {"/x/.?a=1&b=%41", "/x?a=1&b=%41"},
      {"/x/..?q=\"><script>alert(1)</script>", "/?q=%22%3E%3Cscript%3Ealert(1)%3C/script%3E"},
      {"/x/.?q=%zz%", "/x?q=%25zz%25"},
      {"/website?q=\\\\x", "/website/?q=%5C%5Cx"},
      {"/\xed\x95\x9c/../\xea\xb8\x80", "/%EA%B8%80"},
      {"/./a?q=\xc3\xa9", "/a?q=%C3%A9"},
  };
  for (const auto& c : cases) {
    // Path segments are decoded, cleaned and encoded again, so "%0d" returns as "%0D" and a
    // backslash as "%5C". In the query a complete escape such as "%41" is left alone, but the
    // percent signs of "%zz%" become "%25".
    auto ctx = request(bhttp::verb::get, c.target);
    EXPECT_EQ(ctx.res.result(), Status::moved_permanently) << c.target;
    EXPECT_EQ(ctx.res[bhttp::field::location], c.location) << c.target;
    // A redirect must be the whole answer: no route, not even the fallback, may run as well.
    EXPECT_EQ(hit, "") << c.target;
  }
}

TEST_F(RouteFixture, RedirectBodyIsEscapedHtml) {
  struct Case {
    const char *target, *body;
  } cases[] = {
      {"/x/.?q=\"><b>", "<a href=\"/x?q=%22%3E%3Cb%3E\">Moved Permanently</a>.\n\n"},
      {"/x/.?a='1'&b=2", "<a href=\"/x?a=&#39;1&#39;&amp;b=2\">Moved Permanently</a>.\n\n"},
      {"/website", "<a href=\"/website/\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& c : cases) {
    auto ctx = request(bhttp::verb::get, c.target);
    // The link is escaped twice, first as a URL and then as HTML. A double quote is already %22 by
    // the second step, while "'" and "&" pass the first and become &#39; and &amp;.
    EXPECT_EQ(ctx.res.body(), c.body) << c.target;
    EXPECT_EQ(ctx.res[bhttp::field::content_type], "text/html; charset=utf-8");
  }
}

}  // namespace
}  // namespace tl::http
