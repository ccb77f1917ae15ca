// Store files: Go-style indentation, unparsable content kept aside, atomic saves that keep the
// file's mode, and the clean-up of saves a crash cut short.
#include "core/json_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/fs.h"
#include "core/json_pretty.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;

TEST(JsonPretty, IndentsLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"null", "null"},
      {R"({"a":1})", "{\n  \"a\": 1\n}"},
      {R"({"a":[],"b":{},"c":null})", "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": null\n}"},
      {R"([1,[2,{"x":true}]])", "[\n  1,\n  [\n    2,\n    {\n      \"x\": true\n    }\n  ]\n]"},
      {R"({"s":"a,b:{c}[d] \"e\" \\"})", "{\n  \"s\": \"a,b:{c}[d] \\\"e\\\" \\\\\"\n}"},
      {R"({ "a" : [ 1 , 2 ] })", "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      {"{\"k\":\"한글\\u003c\"}", "{\n  \"k\": \"한글\\u003c\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::prettyPrint(c.in), c.out) << c.in;
}

TEST(JsonPretty, StaysInsideBrokenInput) {
  // Not JSON, but never read past the end nor made negative.
  for (std::string in : {"\"unterminated\\", "]]]", "{\"a\":[", "\"\\", "}{"}) {
    std::string out = json::prettyPrint(in);
    EXPECT_LE(out.size(), in.size() * 8 + 16) << in;
  }
}

class JsonStore : public ::testing::Test {
 protected:
  static std::string read(const std::string& path) { return readFile(path).value_or("<none>"); }
  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir;
  std::string path = dir / "store.json";
  static bool isObject(std::string_view s) { return s.starts_with("{") && s.ends_with("}"); }
};

TEST_F(JsonStore, LoadsWhatParsesAndSetsAsideWhatDoesNot) {
  JsonStoreFile store(path);
  EXPECT_FALSE(store.loadOrSetAside(isObject));  // nothing stored yet, nothing renamed
  EXPECT_EQ(namesIn(dir.path()).size(), 0u);

  write(path, "{\"ok\":1}");
  EXPECT_EQ(store.loadOrSetAside(isObject), "{\"ok\":1}");

  write(path, "{\"cut");
  ::chmod(path.c_str(), 0644);
  EXPECT_FALSE(store.loadOrSetAside(isObject));
  auto names = namesIn(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("store.json.corrupt-")) << names[0];
  EXPECT_EQ(read(dir / names[0]), "{\"cut");  // the user's bytes, whole
  EXPECT_EQ(modeOf(dir / names[0]), 0600u);

  // A second bad file in the same second does not replace the first one kept aside.
  write(path, "{\"again");
  EXPECT_FALSE(store.loadOrSetAside(isObject));
  EXPECT_EQ(namesIn(dir.path()).size(), 2u);
}

TEST_F(JsonStore, SavesAtomicallyKeepingTheMode) {
  JsonStoreFile store(dir / "sub/dir/store.json");
  EXPECT_FALSE(store.save([] { return std::string("{\"n\":1}"); }));
  EXPECT_EQ(read(dir / "sub/dir/store.json"), "{\"n\":1}");
  EXPECT_EQ(modeOf(dir / "sub/dir/store.json"), 0600u);  // a new file
  EXPECT_EQ(modeOf(dir / "sub/dir"), 0700u);

  ::chmod((dir / "sub/dir/store.json").c_str(), 0640);
  EXPECT_FALSE(store.save([] { return std::string("{\"n\":2}"); }));
  EXPECT_EQ(read(dir / "sub/dir/store.json"), "{\"n\":2}");
  EXPECT_EQ(modeOf(dir / "sub/dir/store.json"), 0640u);  // an existing file keeps its mode
  EXPECT_EQ(namesIn(dir / "sub/dir"), std::vector<std::string>{"store.json"});
}

TEST_F(JsonStore, AFailedSaveLeavesThePreviousFile) {
  JsonStoreFile store(path);
  ASSERT_FALSE(store.save([] { return std::string("{\"n\":1}"); }));
  // A file-size limit makes the write fail as a full disk would (EFBIG instead of ENOSPC).
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto error = store.save([] { return "{\"big\":\"" + std::string(64 * 1024, 'x') + "\"}"; });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("write"), std::string::npos) << *error;
  EXPECT_EQ(read(path), "{\"n\":1}");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"store.json"});  // no temporary left
}

TEST_F(JsonStore, RemovesTemporariesOfInterruptedSaves) {
  write(dir / "store.json.tmp.a1b2c3d4e5f6", "{\"half");
  write(dir / "other.json.tmp.a1b2c3d4e5f6", "not ours");
  write(path, "{}");
  JsonStoreFile store(path);
  EXPECT_EQ(store.loadOrSetAside(isObject), "{}");
  EXPECT_EQ(namesIn(dir.path()),
            (std::vector<std::string>{"other.json.tmp.a1b2c3d4e5f6", "store.json"}));
}

TEST_F(JsonStore, ConcurrentSavesLeaveTheLastSnapshot) {
  JsonStoreFile store(path);
  std::atomic<int> counter{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        store.save([&] { return "{\"n\":" + std::to_string(++counter) + "}"; });
      }
    });
  }
  for (auto& t : threads) t.join();
  // Snapshots are taken inside the save lock: the file holds the very last one.
  EXPECT_EQ(read(path), "{\"n\":100}");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"store.json"});
}

}  // namespace
}  // namespace tl
