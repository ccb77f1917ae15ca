// The real tide-loom-broker as a child process on 127.0.0.1 with TLS from the test authority:
// started, killed with SIGKILL, and started again on the same port and data folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "core/fs.h"
#include "support/build_paths.h"
#include "support/wait_until.h"

namespace tl::test {

// Forks the broker binary and learns its port and owner token by polling the files its output goes
// to. start() returns once a new listening line shows up, kill9() ends and reaps the child, and a
// later start() reuses the same folder. Call kill9() between two starts, since start() overwrites
// pid_ and would lose the earlier child.
class BrokerProcess {
 public:
  BrokerProcess(std::string dir, std::string certFile, std::string keyFile)
      : dir_(std::move(dir)), certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}
  ~BrokerProcess() { kill9(); }

  // Starts it (on `port`, or a free one) and waits until it listens.
  bool start(unsigned short port = 0) {
    const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Appending keeps the output of earlier runs, which the count of listening lines relies on.
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<std::string> args = {kTideLoomBrokerBinary,
                                       "--listen",
                                       "127.0.0.1:" + std::to_string(port),
                                       "--data",
                                       dir_ + "/data",
                                       "--tls-cert",
                                       certFile_,
                                       "--tls-key",
                                       keyFile_};
      // These pointers refer into args, so args must not change before execv; the list has to end
      // in a null pointer.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // After one successful start this is 2, so the old line still in the log does not pass for the
    // new one.
    const std::size_t starts = startsSeen_ + 1;
    std::smatch m;
    bool up = waitUntil([&] {
      std::string log = readFile(err).value_or("");
      std::regex listening(R"(listening on https://127\.0\.0\.1:(\d+))");
      std::size_t seen = 0;
      for (auto it = std::sregex_iterator(log.begin(), log.end(), listening);
           it != std::sregex_iterator(); ++it) {
        // With port 0 the system picks the port, so the real number comes from the log.
        if (++seen == starts) port_ = static_cast<unsigned short>(std::stoi((*it)[1]));
      }
      return seen >= starts;
    });
    // pid_ stays set, so the destructor still ends a child that never listened.
    if (!up) return false;
    startsSeen_ = starts;
    std::smatch token;
    std::string printed = readFile(out).value_or("");
    // Read once and kept across restarts.
    if (ownerToken.empty() &&
        std::regex_search(printed, token, std::regex("keep it safe\\): ([0-9a-f]{64})"))) {
      ownerToken = token[1];
    }
    return true;
  }

  void kill9() {
    // kill() with -1 would signal every process it may reach, and with 0 the whole process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second call, such as the destructor's, do nothing.
    pid_ = -1;
  }

  unsigned short port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return readFile(dir_ + "/stderr").value_or(""); }

  std::string ownerToken;

 private:
  const std::string dir_, certFile_, keyFile_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::size_t startsSeen_ = 0;
};

}  // namespace tl::test
