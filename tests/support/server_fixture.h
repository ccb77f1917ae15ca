// An in-process daemon on 127.0.0.1 with a temporary HOME and projects folder, for API tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/server.h"
#include "server/listener.h"
#include "support/build_paths.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tl::test {

inline constexpr const char* kTestToken = "test-token-0123456789abcdef";

class ServerFixture : public ::testing::Test {
 protected:
  // Environment of the daemon under test; subclasses may add to it before SetUp runs.
  virtual void configureEnvironment() {}
  // Durations of the relay client of the daemon under test.
  virtual relay::RelayTimings relayTimings() { return {}; }
  // The wall clock of the daemon under test: the system's unless a test sets its own.
  virtual Clock clock() { return {}; }

  void SetUp() override {
    env_.emplace_back(std::make_unique<ScopedEnv>("HOME", home.path().c_str()));
    env_.emplace_back(std::make_unique<ScopedEnv>("TIDE_LOOM_AUTH_TOKEN", kTestToken));
    env_.emplace_back(
        std::make_unique<ScopedEnv>("TIDE_LOOM_PROJECTS_DIR", projects.path().c_str()));
    env_.emplace_back(std::make_unique<ScopedEnv>("TRUSTED_PROXIES", nullptr));
    env_.emplace_back(std::make_unique<ScopedEnv>("ALLOW_INSECURE_DEV", nullptr));
    configureEnvironment();
    startServer();
  }

  void TearDown() override { stopServer(); }

  // Stops the daemon and builds a new one on the same HOME, as a restart of the process would
  // (the port may change). Environment changes are made while no daemon runs: its threads read
  // the environment when they start programs, and setenv may move the whole table.
  void restartServer(const std::vector<std::pair<const char*, std::string>>& envChanges = {}) {
    stopServer();
    for (const auto& [name, value] : envChanges) setEnv(name, value.c_str());
    startServer();
  }

  void startServer() {
    ioc_ = std::make_unique<boost::asio::io_context>(1);  // one I/O thread, as in the daemon
    auto& ioc = *ioc_;
    DaemonSettings settings = DaemonSettings::fromEnvironment();
    // Agent hooks run the real executable's hook command, not this test program.
    settings.hookExecutable = kTideLoomBinary;
    server =
        std::make_unique<Server>(ioc, embeddedCockpit(), embeddedWebsite(), std::move(settings),
                                 pty::SessionTimings{}, relayTimings(), clock());
    listener = std::make_unique<http::Listener>(ioc, server->router());
    auto err = listener->listen("127.0.0.1", "0");
    ASSERT_FALSE(err) << *err;
    port = listener->port();
    listener->start();
    work_.emplace(ioc.get_executor());
    thread_ = std::thread([&ioc] { ioc.run(); });
  }

  void stopServer() {
    if (!ioc_) return;
    work_.reset();
    ioc_->stop();
    if (thread_.joinable()) thread_.join();
    listener.reset();
    server.reset();
    ioc_.reset();  // work left over from this daemon goes with it, never into the next one
  }

  // Sets a variable until the test ends. While a daemon runs, change only variables that are
  // already set (PATH, the projects folder): a new one may move the environment table under a
  // daemon thread that is reading it. New ones go in configureEnvironment or restartServer.
  void setEnv(const char* name, const char* value) {
    env_.emplace_back(std::make_unique<ScopedEnv>(name, value));
  }

  Headers bearer() const { return {{"Authorization", std::string("Bearer ") + kTestToken}}; }

  // Signs in as a browser does and returns the Cookie header value it is given
  // ("tide_loom_session=<session id>"); empty when sign-in failed.
  std::string signInCookie() {
    auto r = httpRequest(port, "POST", "/api/auth/login",
                         std::string("{\"token\":\"") + kTestToken + "\"}");
    std::string set = r.header("Set-Cookie");
    EXPECT_EQ(r.status, 200) << r.body;
    return set.substr(0, set.find(';'));
  }

  HttpResult get(const std::string& target, const Headers& headers = {}) {
    return httpRequest(port, "GET", target, {}, headers);
  }
  HttpResult authed(const std::string& method, const std::string& target,
                    const std::string& body = {}) {
    return httpRequest(port, method, target, body, bearer());
  }

  TempDir home;
  TempDir projects;
  std::unique_ptr<boost::asio::io_context> ioc_;
  std::unique_ptr<Server> server;
  std::unique_ptr<http::Listener> listener;
  unsigned short port = 0;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;  // the daemon's one I/O thread
};

}  // namespace tl::test
