// Helper programs run to completion: output, exit codes, a missing program, and the time limit
// that kills a program together with what it started.
#include "core/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace tl {
namespace {

using namespace std::chrono_literals;

TEST(RunChild, CapturesOutputAndExitCodes) {
  struct Case {
    std::vector<std::string> argv;
    bool merge;
    std::string output;
    int exitCode;
  } cases[] = {
      {{"sh", "-c", "printf out; printf err >&2"}, false, "out", 0},
      {{"sh", "-c", "printf out; printf err >&2; exit 3"}, true, "outerr", 3},
      {{"sh", "-c", "pwd"}, false, "/\n", 0},
  };
  for (const auto& c : cases) {
    ChildOptions options;
    options.mergeStderr = c.merge;
    options.cwd = "/";
    auto r = runChild(c.argv, options);
    EXPECT_FALSE(r.startError);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.ok(), c.exitCode == 0);
  }
}

TEST(RunChild, MissingProgramIsAStartError) {
  auto r = runChild({"tide-loom-no-such-program"}, {});
  ASSERT_TRUE(r.startError);
  EXPECT_NE(r.startError->find("executable file not found"), std::string::npos);
  EXPECT_FALSE(r.ok());
}

TEST(RunChild, TimeLimitKillsTheProgramAndItsHelpers) {
  test::TempDir dir;
  std::string pidFile = dir / "pid";
  ChildOptions options;
  options.timeLimit = 200ms;
  auto start = std::chrono::steady_clock::now();
  // The helper in the background holds the output pipe open as well.
  auto r =
      runChild({"sh", "-c", "sleep 30 & echo $! > \"$0\"; echo started; wait", pidFile}, options);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, 10s);
  std::ifstream in(pidFile);
  int helper = 0;
  in >> helper;
  ASSERT_GT(helper, 0);
  // The helper was in the killed process group; give the kernel a moment to finish it.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(helper, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(RunChild, EndedProgramIsNotHeldUpByAHelperKeepingThePipe) {
  ChildOptions options;
  options.timeLimit = 20s;
  auto start = std::chrono::steady_clock::now();
  auto r = runChild({"sh", "-c", "sleep 3 & echo done; exit 0"}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(RunChild, OutputPastTheLimitIsDropped) {
  ChildOptions options;
  options.outputLimit = 10;
  auto r = runChild({"sh", "-c", "head -c 100000 /dev/zero"}, options);
  EXPECT_EQ(r.output.size(), 10u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
}  // namespace tl
