// The JSON bytes clients see, and the lenient typed decoding of request bodies.
#include <gtest/gtest.h>

#include "core/json_read.h"
#include "core/json_writer.h"

namespace tl::json {
namespace {

// Checks both directions of the JSON code against exact text. The writing side covers quote,
// formatFloat and the chained Writer. The reading side works in two steps: parseObjectBody turns a
// body into an object or fills a DecodeError, then an ObjectReader copies members into the
// caller's variables and remembers a member whose type does not fit. The name "T" given to both
// steps appears in the error messages.
TEST(JsonWriter, QuotesStringsLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a href='x'>&", R"("\u003ca href='x'\u003e\u0026")"},
      {"한글 ok", "\"한글 ok\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"cut\xE4\xB8", R"("cut\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(JsonWriter, FormatsNumbersLikeGo) {
  EXPECT_EQ(formatFloat(1734567890.0), "1734567890");
  EXPECT_EQ(formatFloat(0.0), "0");
  EXPECT_EQ(formatFloat(1.5), "1.5");
  EXPECT_EQ(formatFloat(1e21), "1e+21");
  EXPECT_EQ(formatFloat(1e-7), "1e-7");
  // The shortest digits that read back as the same double are written, then padded with a zero, so
  // the last places differ from the literal.
  EXPECT_EQ(formatFloat(123456789012345678.0), "123456789012345680");
}

TEST(JsonWriter, NestsContainersWithCommas) {
  Writer w;
  // The writer sets the commas itself; callers only keep keys paired with values and close what
  // they open.
  w.beginObject().field("a", 1).key("b").beginArray().value("x").value(true).null().endArray();
  // The false argument marks the list as absent, which is written as null, not as [].
  w.key("c").beginObject().endObject().key("d").stringList({}, false).field("e", 2.0).endObject();
  EXPECT_EQ(w.str(), R"({"a":1,"b":["x",true,null],"c":{},"d":null,"e":2})");
}

TEST(JsonRead, DecodesTheFirstValueLeniently) {
  DecodeError err;
  auto v = parseObjectBody(R"({"Name":"n","cols":120,"extra":[1]} trailing)", "T", err);
  ASSERT_TRUE(v);
  std::string name;
  long long cols = 0;
  // Starts as true so that a reader storing a default for the missing member would be noticed.
  bool flag = true;
  ObjectReader r(*v, "T");
  r.get("name", name).get("cols", cols).get("missing", flag);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(name, "n");  // member names match without regard to case
  EXPECT_EQ(cols, 120);
  EXPECT_TRUE(flag);  // absent members keep their value
}

TEST(JsonRead, ReportsMalformedBodies) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {"", "EOF"},
      {"   ", "EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1]", "json: cannot unmarshal array into Go value of type T"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a message left from the previous body cannot satisfy the check.
    DecodeError err;
    // A body with nothing but blanks reports "EOF", one that breaks off inside a value "unexpected
    // EOF". The array is valid JSON and is refused only because an object is required.
    EXPECT_FALSE(parseObjectBody(c.body, "T", err)) << c.body;
    EXPECT_EQ(err.message, c.message) << c.body;
  }
}

TEST(JsonRead, RejectsMembersOfTheWrongType) {
  DecodeError err;
  auto v = parseObjectBody(R"({"cols":"wide","args":["a",1]})", "T", err);
  // Parsing succeeds in spite of the wrong types; they are noticed only when a member is asked
  // for.
  ASSERT_TRUE(v);
  long long cols = 0;
  ObjectReader r(*v, "T");
  r.get("cols", cols);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "json: cannot unmarshal string into Go struct field T.cols of type int");

  // An integer member must be written as an integer: 120.0 and 1e3 are refused although their
  // values are whole.
  for (const char* body : {R"({"cols":120.0})", R"({"cols":1e3})", R"({"cols":true})"}) {
    auto f = parseObjectBody(body, "T", err);
    ASSERT_TRUE(f);
    ObjectReader fr(*f, "T");
    fr.get("cols", cols);
    EXPECT_FALSE(fr.ok()) << body;
  }

  std::vector<std::string> args;
  bool present = false;
  // A second reader is needed because r already holds the error from cols. Here the number in
  // second place makes the whole list fail.
  ObjectReader r2(*v, "T");
  r2.get("args", args, present);
  EXPECT_FALSE(r2.ok());
}

TEST(JsonRead, RefusesNumbersPastTheDoubleRange) {
  struct Case {
    const char* body;
    bool ok;
    // What x holds afterwards. Refused rows expect 0 because x starts at 0 and a failed get leaves
    // it alone.
    double value;
  } cases[] = {
      {R"({"x":1.5e300})", true, 1.5e300}, {R"({"x":-2})", true, -2},
      {R"({"x":1e400})", false, 0},        {R"({"x":-1e400})", false, 0},
      {R"({"x":0e383})", false, 0},  // read as 0 times infinity
  };
  for (const auto& c : cases) {
    DecodeError err;
    auto v = parseObjectBody(c.body, "T", err);
    // Even 1e400 passes the parser; the range is checked when the member is read as a double.
    ASSERT_TRUE(v) << c.body;
    double x = 0;
    ObjectReader r(*v, "T");
    r.get("x", x);
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    EXPECT_EQ(x, c.value) << c.body;
    if (!c.ok) {
      EXPECT_EQ(r.error().message,
                "json: cannot unmarshal number into Go struct field T.x of type float64");
    }
  }
}

TEST(JsonRead, TellsNullListsFromEmptyOnes) {
  DecodeError err;
  // The first three bodies all leave an empty vector, so only the present flag separates [] from
  // null or a missing member.
  for (auto [body, wantPresent, wantSize] : {std::tuple{R"({"args":null})", false, 0},
                                             {R"({})", false, 0},
                                             {R"({"args":[]})", true, 0},
                                             {R"({"args":["-c","x"]})", true, 2}}) {
    auto v = parseObjectBody(body, "T", err);
    ASSERT_TRUE(v);
    std::vector<std::string> args;
    bool present = false;
    ObjectReader(*v, "T").get("args", args, present);
    EXPECT_EQ(present, wantPresent) << body;
    EXPECT_EQ(args.size(), static_cast<std::size_t>(wantSize)) << body;
  }
}

}  // namespace
}  // namespace tl::json
