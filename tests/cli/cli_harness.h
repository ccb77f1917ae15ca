// Runs the real tide-loom binary as a user would: its own HOME, working directory, PATH (with a
// stand-in `open` that records the URL instead of starting a browser) and a free port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/http_client.h"
#include "support/log_messages.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace tl::clitest {

using tl::test::logMessages;

using test::kTideLoomBinary;

using namespace std::chrono_literals;

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using tl::test::waitUntil;

// A port nobody listens on right now.
inline unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Holds 127.0.0.1:port and answers nothing useful: every connection is accepted and closed.
class PortHolder {
 public:
  explicit PortHolder(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) ::close(c);
        }
      }
    });
  }
  ~PortHolder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A started child with its standard output and error in files; killed and reaped when dropped.
class Process {
 public:
  Process(pid_t pid, std::string outPath, std::string errPath)
      : pid_(pid), outPath_(std::move(outPath)), errPath_(std::move(errPath)) {}
  ~Process() {
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + signal number for a killed child), or nullopt while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    waitUntil(
        [&] {
          if (status_) return true;
          int raw = 0;
          pid_t r = ::waitpid(pid_, &raw, WNOHANG);
          if (r == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          } else if (r < 0) {
            status_ = -1;  // reaped elsewhere
          }
          return status_.has_value();
        },
        limit);
    return status_;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  bool running() { return !wait(0ms); }
  std::string out() const { return readText(outPath_); }
  std::string err() const { return readText(errPath_); }

 private:
  pid_t pid_;
  std::string outPath_;
  std::string errPath_;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts `argv` (argv[0] is the program path) with exactly `env`, in `cwd`.
inline std::unique_ptr<Process> spawn(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, const std::string& cwd,
                                      const std::string& outPath, const std::string& errPath,
                                      int stdinFd = -1) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(stdinFd >= 0 ? stdinFd : ::open("/dev/null", O_RDONLY), 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(errFd);
  return std::make_unique<Process>(pid, outPath, errPath);
}

// Alive and not a zombie. As the tests' subreaper we collect what the daemon left behind.
inline bool processAlive(pid_t pid) {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Each test: a temporary root with home/ (HOME), work/ (working directory), bin/ (first on PATH,
// holding the stand-in URL openers) and a port picked for it.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __linux__
    // Background daemons outlive the `start` command; as their reaper we can end them cleanly.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    root_ = std::make_unique<tl::test::TempDir>();
    home = *root_ / "home";
    work = *root_ / "work";
    bin = *root_ / "bin";
    openLog = *root_ / "open.log";
    for (const auto& d : {home, work, bin}) std::filesystem::create_directories(d);
    // Stand-ins for every name a desktop's URL opener goes by.
    for (const char* opener : {"/open", "/xdg-open"}) {
      writeText(bin + opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + openLog + "'\n");
      ::chmod((bin + opener).c_str(), 0755);
    }
    port = std::to_string(freePort());
    path = bin + ":/usr/local/bin:/usr/bin:/bin";
  }

  void TearDown() override {
    processes_.clear();
    for (pid_t pid : daemons_) {
      ::kill(pid, SIGKILL);
      waitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, 5s);
    }
    // Sessions outlive their daemon: whatever a test left running ends with it.
    if (exists(stateDir() + "/run")) {
      processes_.push_back(spawn({kTideLoomBinary, "stop", "--all"}, environment(), work,
                                 *root_ / "stop-all.out", *root_ / "stop-all.err"));
      processes_.back()->wait(20s);
      processes_.clear();
    }
    // Stand-in openers orphaned by a finished command.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  std::string stateDir() const {
    return home + "/.tide-loom";
  }
  std::string configPath() const {
    return stateDir() + "/config.env";
  }
  std::string pidPath() const {
    return stateDir() + "/daemon.pid";
  }
  std::string logPath() const {
    return stateDir() + "/daemon.log";
  }

  void writeConfig(const std::string& content) {
    std::filesystem::create_directories(stateDir());
    writeText(configPath(), content);
    ::chmod(configPath().c_str(), 0600);
  }
  // A config.env with a known token on 127.0.0.1 and this test's port.
  void writeLocalConfig(const std::string& token) {
    writeConfig("TIDE_LOOM_AUTH_TOKEN=" + token +
                "\nTIDE_LOOM_BIND=127.0.0.1\nTIDE_LOOM_PORT=" + port + "\n");
  }

  std::vector<std::string> environment() const {
    std::map<std::string, std::string> env = {{"HOME", home}, {"PATH", path}, {"LANG", "C.UTF-8"}};
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

  // Starts the binary with `args` and leaves it running.
  // Standard input is /dev/null unless `stdinFd` is given.
  Process& launch(const std::vector<std::string>& args, int stdinFd = -1) {
    std::vector<std::string> argv = {kTideLoomBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string n = std::to_string(processes_.size());
    processes_.push_back(
        spawn(argv, environment(), work, *root_ / ("out" + n), *root_ / ("err" + n), stdinFd));
    return *processes_.back();
  }

  // Runs the binary with `args` to its end (bounded) and returns status and output.
  RunResult run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s) {
    Process& p = launch(args);
    auto status = p.wait(limit);
    EXPECT_TRUE(status.has_value()) << "tide-loom did not end in time";
    return RunResult{status.value_or(-1), p.out(), p.err()};
  }

  // Runs an arbitrary program in the test's environment (for unrelated processes).
  Process& launchProgram(const std::vector<std::string>& argv) {
    std::string n = std::to_string(processes_.size());
    processes_.push_back(
        spawn(argv, environment(), work, *root_ / ("out" + n), *root_ / ("err" + n)));
    return *processes_.back();
  }

  // A background daemon started by `start` is killed in tear-down.
  void adoptDaemon(pid_t pid) {
    daemons_.push_back(pid);
  }

  unsigned short portNumber() const {
    return static_cast<unsigned short>(std::stoi(port));
  }

  bool healthy(std::chrono::milliseconds limit = 10s) {
    return waitUntil(
        [&] {
          try {
            return tl::test::httpRequest(portNumber(), "GET", "/healthz").status == 200;
          } catch (...) {
            return false;
          }
        },
        limit);
  }

  // The first address the browser opener was given, once it was given one.
  std::string openedURL(std::chrono::milliseconds limit) const {
    std::string opened;
    waitUntil([&] { return !(opened = readText(openLog)).empty(); }, limit);
    return opened.substr(0, opened.find('\n'));
  }

  // The opener gets a file, never the token nor a code: a page of mode 0600 that forwards to the
  // Cockpit with a one-time code. The code signs one page load in, with a cookie that holds a
  // session id (not the token), and the page is removed once it was used.
  void expectOneTimeSignIn(const std::string& url, const std::string& token) const {
    const std::string pages = stateDir() + "/sign-in/";
    ASSERT_TRUE(
        std::regex_match(url, std::regex("file://" + pages + "sign-in-[0-9a-f]{16}\\.html")))
        << url;
    const std::string page = url.substr(7);
    struct stat st {};
    ASSERT_EQ(::stat(page.c_str(), &st), 0) << page;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::smatch m;
    const std::string html = readText(page);
    const std::string prefix = "http://127.0.0.1:" + port;
    ASSERT_TRUE(
        std::regex_search(html, m, std::regex("url=" + prefix + "(/\\?code=[0-9a-f]{64})\"")))
        << html;
    const std::string target = m[1].str();
    auto first = tl::test::httpRequest(portNumber(), "GET", target);
    EXPECT_TRUE(std::regex_match(first.header("Set-Cookie"),
                                 std::regex("tide_loom_session=[0-9a-f]{64};.*")))
        << first.header("Set-Cookie");
    EXPECT_EQ(first.header("Set-Cookie").find(token), std::string::npos);
    EXPECT_EQ(tl::test::httpRequest(portNumber(), "GET", target).header("Set-Cookie"), "");
    EXPECT_TRUE(waitUntil([&] { return ::access(page.c_str(), F_OK) != 0; }, 5s))
        << "the page outlived its code";
  }

  std::string home, work, bin, openLog, port, path;
  std::map<std::string, std::string> extraEnv;

 private:
  std::unique_ptr<tl::test::TempDir> root_;
  std::vector<std::unique_ptr<Process>> processes_;
  std::vector<pid_t> daemons_;
};

}  // namespace tl::clitest
