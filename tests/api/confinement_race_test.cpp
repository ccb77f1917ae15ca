// The projects folder against a folder swapped for a link (renameat2 RENAME_EXCHANGE) while the
// daemon checks and uses it: git and sessions run where the check was made, never outside.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/api_support.h"

// renameat2 with RENAME_EXCHANGE is Linux's.
#if defined(__linux__)
namespace tl::test {
namespace {

namespace fs = std::filesystem;

class ConfinementRace : public ApiFixture {
 protected:
  void configureEnvironment() override { setEnv("GIT_CONFIG_NOSYSTEM", "1"); }

  void SetUp() override {
    ApiFixture::SetUp();
    inside = projects / "sub";
    outside = home / "outside";
    for (const auto& [dir, marker] :
         {std::pair{inside, "INSIDE_MARKER"}, {outside, "OUTSIDE_MARKER"}}) {
      fs::create_directories(dir);
      std::ofstream(dir + "/" + marker) << "x\n";
      ASSERT_EQ(std::system(("git init -q '" + dir + "'").c_str()), 0);
    }
    fs::create_directory_symlink(outside, projects / "swap");
  }

  // Swaps "sub" (the folder) and "swap" (the link to the outside folder) over and over until
  // told to stop, for at most a minute.
  void startSwapping() {
    swapper_ = std::thread([this] {
      const std::string a = projects / "sub", b = projects / "swap";
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        ++swaps_;
      }
    });
  }

  void TearDown() override {
    stop_ = true;
    if (swapper_.joinable()) swapper_.join();
    ApiFixture::TearDown();
  }

  std::string inside, outside;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};

 private:
  std::thread swapper_;
};

// The daemon starts git in the folder it checked, by descriptor. (The stand-in lists the folder
// it was started in: real git looks its work tree up again by name, a race of its own.)
TEST_F(ConfinementRace, GitStartsOnlyInTheCheckedFolder) {
  const std::string bin = home / "fakebin";
  fs::create_directories(bin);
  std::ofstream(bin + "/git") << "#!/bin/sh\nls\n";
  ::chmod((bin + "/git").c_str(), 0755);
  setEnv("PATH", (bin + ":" + std::getenv("PATH")).c_str());
  startSwapping();
  int answered = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 300 && std::chrono::steady_clock::now() < until; ++i) {
    auto r = authed("GET", "/api/git/status?path=sub");
    ASSERT_EQ(r.body.find("OUTSIDE_MARKER"), std::string::npos)
        << "request " << i << ": " << r.body;
    if (r.status == 200 && r.body.find("INSIDE_MARKER") != std::string::npos) ++answered;
  }
  EXPECT_GT(swaps_.load(), 0);
  EXPECT_GT(answered, 0) << "the race left no request inside either";
}

TEST_F(ConfinementRace, SessionsNeverStartInTheFolderALinkLeadsTo) {
  startSwapping();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::string> listings;
  for (int i = 0; i < 60 && std::chrono::steady_clock::now() < until; ++i) {
    const std::string out = home / ("ls-" + std::to_string(i));
    auto id = startSession({{"command", "sh"},
                            {"cwd", "sub"},
                            {"args", boost::json::array{"-c", "ls > \"$0\"", out}}});
    ASSERT_FALSE(id.empty());
    listings.push_back(out);
  }
  for (const auto& out : listings) {
    ASSERT_TRUE(waitUntil([&] { return fs::exists(out) && readWholeFile(out).size() > 0; })) << out;
    EXPECT_EQ(readWholeFile(out).find("OUTSIDE_MARKER"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tl::test
#endif  // __linux__
