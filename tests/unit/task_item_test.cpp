// TaskItem decoding for requests and the store, and its JSON form.
#include "models/task_item.h"

#include <gtest/gtest.h>

#include "core/json_read.h"
#include "core/json_writer.h"

namespace tl {
namespace {

// Checks TaskItem in both directions: writing its JSON in a fixed field order, and decoding it
// from a request body or from a whole store file. Requests report failure through an empty
// optional plus an error message, store files through an empty optional alone. In both, null is
// valid input and yields an empty result.
TEST(TaskItem, WritesFieldsInOrderAndLeavesOutAnEmptySession) {
  TaskItem t{"t<1", "T", "D", "TODO", "backend", "", 42};
  json::Writer w;
  t.writeJson(w);
  EXPECT_EQ(
      w.str(),
      R"({"id":"t\u003c1","title":"T","description":"D","status":"TODO","role":"backend","created_at":42})");
  t.assignedSessionId = "abcd1234";
  json::Writer w2;
  t.writeJson(w2);
  EXPECT_EQ(
      w2.str(),
      R"({"id":"t\u003c1","title":"T","description":"D","status":"TODO","role":"backend","assigned_session_id":"abcd1234","created_at":42})");
}

TEST(TaskItem, DecodesRequests) {
  struct Case {
    std::string body;
    bool ok;
    std::string id, title;
    std::int64_t created;
  } cases[] = {
      {R"({"title":"x"})", true, "", "x", 0},
      {R"({"ID":"a","Title":"b","created_at":7,"extra":[1]})", true, "a", "b", 7},
      {"null", true, "", "", 0},
      {R"({"title":5})", false, "", "", 0},
      {R"({"created_at":1.5})", false, "", "", 0},
      {R"({"created_at":"1"})", false, "", "", 0},
      {"[1]", false, "", "", 0},
      {"{", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const auto& c : cases) {
    json::DecodeError err;
    // Keys match in any case and unknown ones are skipped, but a wrong type fails the whole body;
    // 1.5 is not accepted as a time.
    auto t = decodeTaskItem(c.body, err);
    EXPECT_EQ(t.has_value(), c.ok) << c.body;
    if (t) {
      EXPECT_EQ(t->id, c.id);
      EXPECT_EQ(t->title, c.title);
      EXPECT_EQ(t->createdAt, c.created);
    } else {
      EXPECT_FALSE(err.message.empty()) << c.body;
    }
  }
}

TEST(TaskItem, DecodesStoreFiles) {
  struct Case {
    std::string text;
    std::optional<std::size_t> count;
  } cases[] = {
      {"null", 0},
      {"[]", 0},
      {" [\n  {\"id\": \"a\"},\n  null\n] \n", 2},
      {"[{\"id\":\"a\"}] x", std::nullopt},
      {"[{\"id\":\"a\"}", std::nullopt},
      {"{\"id\":\"a\"}", std::nullopt},
      {"[1]", std::nullopt},
      {"[{\"created_at\":\"x\"}]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decodeTaskList(c.text);
    // ASSERT is needed because the next line dereferences the expected count whenever a list came
    // back. A null element counts as an item, hence 2 for the list with one object and one null.
    ASSERT_EQ(got.has_value(), c.count.has_value()) << c.text;
    if (got) EXPECT_EQ(got->size(), *c.count) << c.text;
  }
}

}  // namespace
}  // namespace tl
