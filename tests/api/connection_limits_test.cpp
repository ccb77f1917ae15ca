// The real daemon with few descriptors: many idle clients neither make it spin nor keep it
// from serving once they leave.
#include <dirent.h>

#include <fstream>

#include "cli/cli_harness.h"

namespace tl::clitest {
namespace {

// CPU time (user + system) the process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

int openDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int n = 0;
  while (auto* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// An idle client: connected (or still connecting) and silent.
int idleClient(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

class ConnectionLimits : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (!exists("/proc/self/stat")) GTEST_SKIP() << "needs /proc";
    writeLocalConfig("limits-token-0123456789");
#if defined(__SANITIZE_ADDRESS__)
    // UBSan tests whether memory is readable by writing it to a pipe. In a daemon that has run
    // out of descriptors no pipe opens, and a sound vptr (a starting thread's) reads as invalid.
    // Only this test starves the daemon of descriptors, so only its daemon ignores vptr checks.
    const std::string suppressions = home + "/ubsan.supp";
    writeText(suppressions, "vptr_check:*\n");
    extraEnv["UBSAN_OPTIONS"] = "suppressions=" + suppressions;
#endif
  }
  // The daemon under a shell that first sets the descriptor limits with `ulimit`.
  Process& launchWithLimit(const std::string& ulimitArgs) {
    return launchProgram(
        {"/bin/sh", "-c", "ulimit " + ulimitArgs + " && exec \"$0\" daemon", kTideLoomBinary});
  }
};

TEST_F(ConnectionLimits, IdleClientsBeyondTheLimitNeitherSpinNorStick) {
  struct Case {
    const char* maxConnections;  // nullptr: the default, half of 256
    int descriptorCap;           // most descriptors the daemon may hold while flooded
  } cases[] = {
      {nullptr, 128 + 32},
      {"40", 40 + 32},
      {"100000", 256},  // the cap cannot help: the daemon runs out of descriptors
  };
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxConnections ? c.maxConnections : "default");
    if (c.maxConnections) {
      extraEnv["TIDE_LOOM_MAX_CONNECTIONS"] = c.maxConnections;
    } else {
      extraEnv.erase("TIDE_LOOM_MAX_CONNECTIONS");
    }
    // Soft and hard limit alike, so raising the soft limit cannot help.
    Process& daemon = launchWithLimit("-n 256");
    ASSERT_TRUE(healthy()) << daemon.err();

    std::vector<int> clients;
    for (int i = 0; i < 400; ++i) clients.push_back(idleClient(portNumber()));
    // The daemon takes what it can; then a spinning accept loop would show within half a second.
    waitUntil(
        [&, last = -1]() mutable {
          int now = openDescriptors(daemon.pid());
          return std::exchange(last, now) == now;
        },
        2s, 100ms);
    long before = cpuTicks(daemon.pid());
    std::this_thread::sleep_for(500ms);
    long used = cpuTicks(daemon.pid()) - before;
    EXPECT_LT(used, ticksPerSecond / 20) << "CPU ticks in half a second while flooded";
    EXPECT_LE(openDescriptors(daemon.pid()), c.descriptorCap);

    // Most clients leave; the daemon serves again by itself.
    for (std::size_t i = 20; i < clients.size(); ++i) ::close(clients[i]);
    auto left = std::chrono::steady_clock::now();
    EXPECT_TRUE(healthy(10s)) << daemon.err();
    auto recovery = std::chrono::steady_clock::now() - left;
    std::cout << "[ figures  ] cap " << (c.maxConnections ? c.maxConnections : "default") << ": "
              << used << " ticks in 0.5 s while flooded, /healthz "
              << std::chrono::duration_cast<std::chrono::milliseconds>(recovery).count()
              << " ms after the clients left\n";
    for (std::size_t i = 0; i < 20; ++i) ::close(clients[i]);
    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.wait(5s));
  }
}

TEST_F(ConnectionLimits, DaemonRaisesItsSoftDescriptorLimit) {
  Process& daemon = launchWithLimit("-Sn 256");
  ASSERT_TRUE(healthy()) << daemon.err();
  std::ifstream limits("/proc/" + std::to_string(daemon.pid()) + "/limits");
  std::string line;
  std::string soft, hard;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(sizeof("Max open files") - 1));
    words >> soft >> hard;
  }
  ASSERT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "256");
}

}  // namespace
}  // namespace tl::clitest
