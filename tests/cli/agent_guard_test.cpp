// The agent guard, as systems without a parent-death signal use it: the real executable's
// hidden command, told of sessions over a pipe, ends the ones it still holds once the pipe
// closes, and leaves the rest alone.
#include "platform/agent_guard.h"

#include <csignal>

#include "cli_harness.h"

namespace tl::clitest {
namespace {

// A program leading a terminal session of its own, with a job a shell would have put in a
// process group of its own.
struct SessionLeader {
  pid_t leader = -1;
  pid_t job = -1;
};

SessionLeader startSession() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    const pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(fds[1], &job, sizeof job);
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  SessionLeader s{leader, -1};
  EXPECT_EQ(::read(fds[0], &s.job, sizeof s.job), static_cast<ssize_t>(sizeof s.job));
  ::close(fds[0]);
  return s;
}

class AgentGuard : public CliTest {
 protected:
  void TearDown() override {
    for (const auto& s : sessions_) {
      for (pid_t pid : {s.leader, s.job}) {
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    }
    CliTest::TearDown();
  }

  SessionLeader session() { return sessions_.emplace_back(startSession()); }

  static bool ended(const SessionLeader& s) {
    return waitUntil([&] { return !processAlive(s.leader) && !processAlive(s.job); }, 10s);
  }

 private:
  std::vector<SessionLeader> sessions_;
};

TEST_F(AgentGuard, SessionsStillHeldWhenTheDaemonGoesAreEndedWithTheirJobs) {
  SessionLeader held = session(), released = session();
  {
    platform::AgentGuardLink link(tl::test::kTideLoomBinary);
    ASSERT_TRUE(link.add(held.leader));
    ASSERT_TRUE(link.add(released.leader));
    ASSERT_TRUE(link.remove(released.leader));
    EXPECT_TRUE(processAlive(held.leader) && processAlive(held.job));
  }  // the pipe closes as it would when the daemon dies
  EXPECT_TRUE(ended(held)) << "leader " << held.leader << ", job " << held.job;
  std::this_thread::sleep_for(200ms);  // the guard has finished; nothing else was signalled
  EXPECT_TRUE(processAlive(released.leader) && processAlive(released.job));
}

TEST_F(AgentGuard, AGuardThatDiedIsReplacedAndToldEverySession) {
  SessionLeader first = session(), second = session();
  {
    platform::AgentGuardLink link(tl::test::kTideLoomBinary);
    ASSERT_TRUE(link.add(first.leader));
    const pid_t guard = link.guardPid();
    ASSERT_GT(guard, 0);
    ASSERT_EQ(::kill(guard, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(guard); }, 5s));
    ASSERT_TRUE(link.add(second.leader));
    EXPECT_NE(link.guardPid(), guard);
  }
  EXPECT_TRUE(ended(first));
  EXPECT_TRUE(ended(second));
}

// Records that are not "+SID" or "-SID" lines change nothing; the session named among them is
// still ended.
TEST_F(AgentGuard, MalformedRecordsAreIgnored) {
  SessionLeader s = session(), bystander = session();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // the guard must not hold the end it waits on
  Process& guard = launch({std::string(platform::kAgentGuardCommand)}, fds[0]);
  ::close(fds[0]);
  const std::string records = "junk\n+abc\n+12x\n-\n+" + std::string(100, '9') + "\n-" +
                              std::to_string(s.leader) + "0\n+" + std::to_string(s.leader) + "\n+" +
                              std::to_string(bystander.leader) + "\n-" +
                              std::to_string(bystander.leader) + "\n";
  ASSERT_EQ(::write(fds[1], records.data(), records.size()), static_cast<ssize_t>(records.size()));
  ::close(fds[1]);
  ASSERT_TRUE(guard.wait(10s).has_value()) << guard.err();
  EXPECT_TRUE(ended(s));
  EXPECT_TRUE(processAlive(bystander.leader) && processAlive(bystander.job));
}

}  // namespace
}  // namespace tl::clitest
