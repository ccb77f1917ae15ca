// Store files on a real folder: keep-aside of unparsable files, modes of new and existing
// files, and concurrent saves that always leave the latest state.
#include "core/json_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

using test::TempDir;

// Runs JsonStoreFile against real files in a temporary folder and checks what is left on disk as
// well as what the calls return. Loading takes a predicate that decides whether the text is
// usable; saving takes a callback that produces the text and returns an error only on failure, so
// a false result means success. The small helpers prepare files, read their modes and find the
// ones set aside. The later tests make a write fail and let several threads save at once.
void writeText(const std::string& path, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before a store opens it.
  std::ofstream(path, std::ios::binary) << text;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  // A failed stat gives 0, so a file that does not exist cannot pass a check for 0600.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> asideFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.find(".corrupt-") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

bool isDigits(std::string_view s) {
  // The empty string is refused, so a name that ends right after ".corrupt-" does not pass.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

TEST(JsonStoreFile, LoadKeepsUnparsableFilesAside) {
  // Stands in for a JSON parser: the store relies on this answer alone, so "bad{" and an empty
  // file both count as unparsable.
  auto parses = [](std::string_view t) { return t == "good"; };
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool returned;
    bool setAside;
  } cases[] = {
      {"missing", std::nullopt, false, false},
      {"parses", "good", true, false},
      {"does not parse", "bad{", false, true},
      {"empty", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps a file set aside earlier out of the next count.
    TempDir dir;
    std::string path = dir / "store.json";
    if (c.content) writeText(path, *c.content);
    JsonStoreFile store(path);
    auto got = store.loadOrSetAside(parses);
    EXPECT_EQ(got.has_value(), c.returned);
    auto aside = asideFiles(dir.path());
    // Has to stop the test on a mismatch, because aside[0] is read below.
    ASSERT_EQ(aside.size(), c.setAside ? 1u : 0u);
    if (c.setAside) {
      auto suffix = aside[0].substr((path + ".corrupt-").size());
      EXPECT_TRUE(isDigits(suffix)) << aside[0];
      EXPECT_EQ(*readFile(aside[0]), *c.content);
      EXPECT_EQ(modeOf(aside[0]), 0600u);
      // The file was moved, not copied: its bytes now exist only under the new name.
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

// Loading deletes leftovers whose names begin with this store's own file name plus ".tmp."; the
// similar file belonging to other.json must survive.
TEST(JsonStoreFile, LoadRemovesTemporariesOfInterruptedSaves) {
  TempDir dir;
  std::string path = dir.path() + "/store.json";
  writeText(path + ".tmp.a1b2c3d4e5f6", "{\"half");
  writeText(dir.path() + "/other.json.tmp.a1b2c3d4e5f6", "not ours");
  writeText(path, "{}");
  JsonStoreFile store(path);
  EXPECT_EQ(store.loadOrSetAside([](std::string_view s) { return s == "{}"; }), "{}");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other.json.tmp.a1b2c3d4e5f6", "store.json"}));
}

TEST(JsonStoreFile, NewFileIs0600AndAnExistingFileKeepsItsMode) {
  TempDir dir;
  std::string path = dir / "store.json";
  JsonStoreFile store(path);
  ASSERT_FALSE(store.save([] { return std::string("one"); }));
  EXPECT_EQ(modeOf(path), 0600u);
  ::chmod(path.c_str(), 0644);
  // New files get 0600, so 0644 survives this second save only if the store carries the old mode
  // over.
  ASSERT_FALSE(store.save([] { return std::string("two"); }));
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(*readFile(path), "two");
  // Nothing but the store itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(JsonStoreFile, FailedSaveLeavesThePreviousFileAndReportsTheError) {
  TempDir dir;
  std::string path = dir / "store.json";
  JsonStoreFile store(path);
  ASSERT_FALSE(store.save([] { return std::string("kept"); }));
  // A full disk, as far as this process is concerned (root too): writes past 4 bytes fail.
  ::signal(SIGXFSZ, SIG_IGN);
  // Kept so that the limit can be put back; otherwise later writes in this process would fail too.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
  // limit, but could not raise a lowered hard limit.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The 22 bytes exceed the limit of 4. The result is only stored here, so the limit is restored
  // before an assertion can leave the test.
  auto err = store.save([] { return std::string("longer than four bytes"); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("write"), std::string::npos) << *err;
  EXPECT_EQ(*readFile(path), "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);  // the temporary file is gone
}

TEST(JsonStoreFile, ConcurrentSavesEndWithTheLatestState) {
  TempDir dir;
  std::string path = dir / "store.json";
  JsonStoreFile store(path);
  std::mutex mu;  // the feature's lock
  int state = 0;
  constexpr int kThreads = 4, kChanges = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kChanges; ++i) {
        {
          // This lock must end before save is called: the callback locks mu again, and a
          // std::mutex cannot be taken twice by one thread.
          std::lock_guard lock(mu);
          ++state;
        }
        // The callback reads the state when the store asks for it, not when the change was made,
        // so a delayed save cannot bring back an older number.
        store.save([&] {
          std::lock_guard lock(mu);
          return std::to_string(state);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every increment is followed by a save, so after the joins the file must hold 4 * 50 = 200.
  EXPECT_EQ(*readFile(path), std::to_string(kThreads * kChanges));
  // Saves may share a write, so the count can be below 200 but not above it.
  EXPECT_LE(store.writes(), static_cast<std::uint64_t>(kThreads * kChanges));
  EXPECT_GE(store.writes(), 1u);
}

}  // namespace
}  // namespace tl
