// PTYManager on real programs: defaults, IDs, start failures, listing and removal.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "pty_fixture.h"

namespace tl::pty::testing {
namespace {

using PtyManagerTest = PtyFixture;

// An empty request leaves name and command blank and hasArgs false. The result is a variant of
// session or error text, so when it holds no session the assertion prints the error.
TEST_F(PtyManagerTest, EmptyNameAndCommandGetDefaults) {
  auto result = manager_->CreateSession({});
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PTYSession>>(result))
      << std::get<std::string>(result);
  auto s = std::get<std::shared_ptr<PTYSession>>(result);
  SessionInfo info = s->GetInfo();
  EXPECT_EQ(info.name, "Agent");
  EXPECT_EQ(info.command, "bash");
  EXPECT_FALSE(info.hasArgs);
  EXPECT_EQ(info.state, AgentState::Running);
  EXPECT_GT(info.pid, 0);
  manager_->RemoveSession(s->ID());
}

TEST_F(PtyManagerTest, IdsAreEightLowercaseHexDigits) {
  const std::regex idPattern("^[0-9a-f]{8}$");
  // A repeated ID would collapse in the set and leave it smaller than 8. Programs that have
  // already exited stay registered, so the session count is 8 too, however fast `true` ends.
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto s = start("true", {});
    ASSERT_TRUE(s);
    EXPECT_TRUE(std::regex_match(s->ID(), idPattern)) << s->ID();
    EXPECT_EQ(manager_->GetSession(s->ID()), s);
    ids.insert(s->ID());
  }
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(manager_->SessionCount(), 8u);
}

TEST_F(PtyManagerTest, StartFailuresLeaveRegistryUnchanged) {
  auto dir = std::filesystem::temp_directory_path() / ("tl-pty-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string plain = (dir / "not-executable").string();
  // The file exists but mode 0644 has no execute bit, so it must be refused with "permission
  // denied" and not reported as missing.
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);

  struct Case {
    std::string command, cwd, want;
  };
  // A bare name is looked up in PATH, while one with a slash is checked as a path, hence the
  // different endings. The last case has a valid command and a missing working directory, so it
  // gets past the lookup and fails at the start itself, with another prefix.
  const Case cases[] = {
      {"no-such-agent-xyz", "",
       "command 'no-such-agent-xyz' was not found in system PATH: exec: \"no-such-agent-xyz\": "
       "executable file not found in $PATH"},
      {"/no/such/dir/agent", "",
       "command '/no/such/dir/agent' was not found in system PATH: exec: \"/no/such/dir/agent\": "
       "stat /no/such/dir/agent: no such file or directory"},
      {plain, "",
       "command '" + plain + "' was not found in system PATH: exec: \"" + plain +
           "\": permission denied"},
      {"/bin/sh", "/no/such/dir",
       "failed to start pty process: fork/exec /bin/sh: no such file or directory"},
  };

  // One live session makes both mistakes visible: a failed start that adds an entry gives two, and
  // one that clears the registry gives none.
  auto keep = start("sleep", {"30"});
  ASSERT_TRUE(keep);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = manager_->CreateSession({.name = "x", .command = c.command, .cwd = c.cwd});
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), c.want);
    auto list = manager_->ListSessions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, keep->ID());
  }
  std::filesystem::remove_all(dir);
}

TEST_F(PtyManagerTest, RemoveSessionKillsAndForgets) {
  auto s = start("sleep", {"30"});
  ASSERT_TRUE(s);
  const std::string id = s->ID();
  int pid = s->GetInfo().pid;
  manager_->RemoveSession(id);
  EXPECT_EQ(manager_->GetSession(id), nullptr);
  EXPECT_EQ(manager_->SessionCount(), 0u);
  EXPECT_TRUE(waitUntil([&] { return processGone(pid); }, 5s)) << "pid " << pid;
  // The done notice arrives asynchronously, so it must be awaited before the notices are counted
  // below.
  ASSERT_TRUE(waitDone(id));
  manager_->RemoveSession(id);  // already gone: nothing happens
  manager_->RemoveSession("ffffffff");
  EXPECT_EQ(notices(id).size(), 1u);
  EXPECT_EQ(s->GetInfo().state, AgentState::Done);  // a caller's reference still works
}

// Sessions removed together share walks of /proc: each still takes every job of its terminal
// session, those its shell moved to groups of their own included.
TEST_F(PtyManagerTest, SessionsRemovedTogetherTakeTheirJobsWithThem) {
  // processGone() would not do here: a job is the shell's child, so its parent is not this process
  // and it would count as gone while still running. In "123 (sleep) S 1" the last ')' is at index
  // 10 and the state letter at 12; searching from the end copes with a ')' inside the program
  // name.
  auto running = [](int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  constexpr int kSessions = 8;
  std::vector<std::shared_ptr<PTYSession>> sessions;
  std::vector<int> jobs;
  for (int i = 0; i < kSessions; ++i) {
    // With `set -m` the shell puts the background job in its own process group, so a signal to the
    // shell's group alone would miss it. `wait` keeps the shell alive until removal.
    auto s = startShell("set -m; sleep 600 & echo JOB $!; wait");
    ASSERT_TRUE(s);
    std::smatch m;
    // The match holds iterators into this string, so it must outlive the lambda for m[1] to be
    // readable afterwards.
    std::string snippet;
    const std::regex job("JOB ([0-9]+)");
    ASSERT_TRUE(waitUntil(
        [&] {
          snippet = s->GetInfo().lastOutputSnippet;
          return std::regex_search(snippet, m, job);
        },
        10s));
    jobs.push_back(std::stoi(m[1]));
    sessions.push_back(s);
  }
  std::vector<std::thread> removers;
  for (const auto& s : sessions) {
    // Each thread gets its own copy of the ID, and the removals may overlap. All threads are
    // joined before any job is checked.
    removers.emplace_back([this, id = s->ID()] { manager_->RemoveSession(id); });
  }
  for (auto& t : removers) t.join();
  for (int pid : jobs) {
    EXPECT_TRUE(waitUntil([&] { return !running(pid); }, 5s)) << "job " << pid;
  }
}

TEST_F(PtyManagerTest, EndedSessionStaysListedAsDone) {
  EXPECT_TRUE(manager_->ListSessions().empty());
  // This program ends by itself and nobody calls RemoveSession, so the entry must survive with its
  // final state and output.
  auto s = startShell("printf hi");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitDone(s->ID()));
  auto list = manager_->ListSessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, s->ID());
  EXPECT_EQ(list[0].state, AgentState::Done);
  EXPECT_EQ(list[0].lastOutputSnippet, "hi");
  EXPECT_EQ(manager_->GetSession(s->ID()), s);
}

}  // namespace
}  // namespace tl::pty::testing
