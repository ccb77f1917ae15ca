// Shared fixture of the session tests: an io_context on two threads, a registry whose state
// callback records every notification, and bounded waits on real programs.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pty/manager.h"
#include "support/wait_until.h"

namespace tl::pty::testing {

using namespace std::chrono_literals;

struct Notice {
  std::string id, state, detail, url;
  bool operator==(const Notice&) const = default;
  bool operator<(const Notice& o) const {
    return std::tie(state, detail, url) < std::tie(o.state, o.detail, o.url);
  }
};

inline std::ostream& operator<<(std::ostream& os, const Notice& n) {
  return os << "(" << n.state << ", " << n.detail << ", " << n.url << ")";
}

using tl::test::waitUntil;

// True when `pid` no longer names a child of this process, living or zombie.
inline bool processGone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  int ppid = std::atoi(stat.c_str() + close + 4);
  return state != 'Z' && ppid != ::getpid();
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class PtyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    manager_ = std::make_unique<PTYManager>(io_.get_executor(), timings());
    observer_ = manager_->observe({.onStateChange = [this](const StateChange& c) {
      std::lock_guard lock(noticesMu_);
      notices_.push_back({c.sessionId, std::string(jsonName(c.state)), c.detail, c.authUrl});
    }});
  }

  // Short enough that no test waits long on a timer, long enough to order what tests check.
  virtual SessionTimings timings() const {
    return {.initialPromptDelay = 200ms, .writeStallLimit = 1000ms};
  }

  void TearDown() override {
    observer_.reset();
    manager_.reset();  // terminates what is left
    work_.reset();
    // Every reader and reaper ends once its program is gone; give them a bounded time.
    bool drained = waitUntil([this] { return io_.stopped(); }, 10s);
    EXPECT_TRUE(drained) << "asynchronous work still pending after the registry was destroyed";
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Ends the registry and waits until the I/O threads have run out of work: every notification
  // a session was going to send has arrived by then.
  void finishAllWork() {
    manager_.reset();
    work_.reset();
    ASSERT_TRUE(waitUntil([this] { return io_.stopped(); }, 10s));
  }

  std::shared_ptr<PTYSession> start(const std::string& command, std::vector<std::string> args,
                                    const std::string& initialPrompt = "") {
    auto result = manager_->CreateSession({.name = "test",
                                           .command = command,
                                           .args = std::move(args),
                                           .hasArgs = true,
                                           .role = "backend",
                                           .initialPrompt = initialPrompt});
    if (auto* err = std::get_if<std::string>(&result)) {
      ADD_FAILURE() << "start failed: " << *err;
      return nullptr;
    }
    return std::get<std::shared_ptr<PTYSession>>(result);
  }

  std::shared_ptr<PTYSession> startShell(const std::string& script,
                                         const std::string& initialPrompt = "") {
    return start("sh", {"-c", script}, initialPrompt);
  }

  std::vector<Notice> notices(const std::string& id) {
    std::lock_guard lock(noticesMu_);
    std::vector<Notice> out;
    for (const auto& n : notices_) {
      if (n.id == id) out.push_back(n);
    }
    return out;
  }

  bool waitNotices(const std::string& id, std::size_t count, std::chrono::milliseconds t = 10s) {
    return waitUntil([&] { return notices(id).size() >= count; }, t);
  }

  bool waitDone(const std::string& id) {
    return waitUntil([&] {
      for (const auto& n : notices(id)) {
        if (n.state == "done") return true;
      }
      return false;
    });
  }

  static std::string snippet(const PTYSession& s) { return s.GetInfo().lastOutputSnippet; }

  static bool waitSnippet(const PTYSession& s, const std::string& text,
                          std::chrono::milliseconds limit = 10s) {
    return waitUntil([&] { return snippet(s).find(text) != std::string::npos; }, limit);
  }

  // Everything queued right now.
  static std::vector<std::string> drain(OutputQueue& q) {
    std::vector<std::string> out;
    while (OutputChunk c = q.take()) out.push_back(*c);
    return out;
  }

  static std::string join(const std::vector<std::string>& chunks) {
    std::string out;
    for (const auto& c : chunks) out += c;
    return out;
  }

  boost::asio::io_context io_;
  std::unique_ptr<PTYManager> manager_;
  ObserverHandle observer_;

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex noticesMu_;
  std::vector<Notice> notices_;
};

}  // namespace tl::pty::testing
