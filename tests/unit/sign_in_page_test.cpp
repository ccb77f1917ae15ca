// The sign-in page's file:// address: what a browser reads back as the page's own path.
#include "server/sign_in_page.h"

#include <gtest/gtest.h>

namespace tl::http {
namespace {

TEST(FileURL, EscapesAllButUnreservedCharactersAndSlashes) {
  struct Case {
    const char *path, *url;
  } cases[] = {
      {"/run/user/1000/tide-loom/sign-in-0a1b.html",
       "file:///run/user/1000/tide-loom/sign-in-0a1b.html"},
      {"/x~y_z.-/A9", "file:///x~y_z.-/A9"},
      {"/tmp/a b.html", "file:///tmp/a%20b.html"},
      {"/a#b?c%d&e", "file:///a%23b%3Fc%25d%26e"},
      {"/home/\xec\x82\xac/x", "file:///home/%EC%82%AC/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileURL(c.path), c.url) << c.path;
}

}  // namespace
}  // namespace tl::http
