// Agent programs end with the daemon, however it ends: stopped by a signal or killed outright,
// even programs that ignore the terminal's hang-up.
#include <csignal>

#include "cli_harness.h"

namespace tl::clitest {
namespace {

class AgentLifetime : public CliTest, public ::testing::WithParamInterface<int> {};

TEST_P(AgentLifetime, AgentsDieWithTheDaemon) {
  const std::string token = "lifetime-token-0123456789";
  writeLocalConfig(token);
  std::string projects = home + "/projects";
  std::filesystem::create_directories(projects);
  extraEnv["TIDE_LOOM_PROJECTS_DIR"] = projects;
  Process& daemon = launch({"daemon"});
  ASSERT_TRUE(healthy()) << daemon.err();

  // A program that ignores hang-ups and has a child of its own.
  std::string script = "trap '' HUP; sleep 600 & echo $! > child.pid; echo $$ > leader.pid; wait";
  std::string body = R"({"command":"sh","cwd":".","args":["-c",")" + script + R"("]})";
  auto res = tl::test::httpRequest(portNumber(), "POST", "/api/sessions", body,
                                   {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(res.status, 200) << res.body;
  pid_t leader = 0, child = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        leader = std::atoi(readText(projects + "/leader.pid").c_str());
        child = std::atoi(readText(projects + "/child.pid").c_str());
        return leader > 0 && child > 0;
      },
      10s));

  daemon.signal(GetParam());
  ASSERT_TRUE(daemon.wait(10s).has_value());
  EXPECT_TRUE(waitUntil([&] { return !processAlive(leader); }, 5s)) << "agent " << leader;
  if (GetParam() != SIGKILL) {
    // A stopping daemon takes the agent's whole process group. A killed one cannot: only the
    // agent itself learns of its parent's death.
    EXPECT_TRUE(waitUntil([&] { return !processAlive(child); }, 5s)) << "agent's child " << child;
  } else if (processAlive(child)) {
    ::kill(child, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, AgentLifetime, ::testing::Values(SIGTERM, SIGINT, SIGKILL),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM  ? "Term"
                                              : info.param == SIGINT ? "Interrupt"
                                                                     : "Kill");
                         });

}  // namespace
}  // namespace tl::clitest
