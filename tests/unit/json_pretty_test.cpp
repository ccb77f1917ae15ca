// The store layout: Go's MarshalIndent with two spaces, checked against hand-written bytes.
#include "core/json_pretty.h"

#include <gtest/gtest.h>

namespace tl::json {
namespace {

TEST(JsonPretty, IndentsLikeMarshalIndent) {
  struct Case {
    const char* compact;
    const char* pretty;
  } cases[] = {
      {"null", "null"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[1,2]", "[\n  1,\n  2\n]"},
      {R"({"a":1,"b":[],"c":{}})", "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {}\n}"},
      {R"([{"id":"x","n":[true,null]}])",
       "[\n  {\n    \"id\": \"x\",\n    \"n\": [\n      true,\n      null\n    ]\n  }\n]"},
      // Structural characters and escapes inside strings are data.
      {R"(["a,b:{c}[d]","q\"\\,"])", "[\n  \"a,b:{c}[d]\",\n  \"q\\\"\\\\,\"\n]"},
      // White space outside strings is dropped; inside it is kept.
      {" { \"a b\" : [ 1 , 2 ] } ", "{\n  \"a b\": [\n    1,\n    2\n  ]\n}"},
      // HTML-sensitive characters are escaped as the compact writer does.
      {R"(["<a&b>","\u003c"])", "[\n  \"\\u003ca\\u0026b\\u003e\",\n  \"\\u003c\"\n]"},
      {"[\"한글\"]", "[\n  \"한글\"\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prettyPrint(c.compact), c.pretty) << c.compact;
  }
}

}  // namespace
}  // namespace tl::json
