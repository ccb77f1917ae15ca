// PTYSession: one agent program under a pseudo-terminal. It classifies the program's recent
// output, fans every output chunk out to subscriber queues, and takes input and window sizes.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/session_info.h"
#include "pty/classifier.h"

namespace tl::pty {

using StateChangeFunc = std::function<void(const std::string& id, const std::string& state,
                                           const std::string& detail, const std::string& authUrl)>;
using OutputChunk = std::shared_ptr<const std::string>;
using OutputQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, OutputChunk)>;

inline constexpr std::size_t kOutputQueueCapacity = 128;

// What a session is created with; none of it changes afterwards.
struct SessionConfig {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  bool hasArgs = false;
  std::string cwd;
  std::string role;
  std::string taskId;
  std::string initialPrompt;
  std::chrono::system_clock::time_point createdAt;
  StateChangeFunc onStateChange;
};

class PTYSession : public std::enable_shared_from_this<PTYSession> {
 public:
  // Must be owned by a std::shared_ptr: the reader and the posted work keep it alive.
  PTYSession(boost::asio::any_io_executor ex, SessionConfig config);
  PTYSession(const PTYSession&) = delete;
  PTYSession& operator=(const PTYSession&) = delete;

  // Starts the program at cols x rows; returns the error text, or nullopt.
  std::optional<std::string> Start(std::uint16_t cols, std::uint16_t rows);
  // Types `bytes` into the program; returns the count written and an error.
  std::pair<long, std::optional<std::string>> Write(std::string_view bytes);
  std::optional<std::string> Resize(std::uint16_t cols, std::uint16_t rows);
  // A queue of the output read from now on (no replay), holding up to 128 chunks.
  std::shared_ptr<OutputQueue> Subscribe();
  // Removes and closes the queue; a receiver waiting on it wakes with an error.
  void Unsubscribe(const std::shared_ptr<OutputQueue>& q);
  // Kills the program and closes the terminal; the reader then marks the session "done".
  void Terminate();
  SessionInfo GetInfo() const;

  const std::string& ID() const { return config_.id; }
  const std::string& TaskID() const { return config_.taskId; }

 private:
  boost::asio::awaitable<void> readLoop(std::shared_ptr<PTYSession> self);
  boost::asio::awaitable<void> typeInitialPrompt(std::shared_ptr<PTYSession> self);
  void handleChunk(std::string_view bytes);
  void finishOutput();
  void notify(std::string state, std::string detail, std::string url);  // caller holds mu_
  void closeTerminal();                                                 // on the strand
  bool tryReap();

  const SessionConfig config_;
  const boost::asio::any_io_executor ex_;
  // The reader and the terminal's close run here, one at a time.
  const boost::asio::strand<boost::asio::any_io_executor> strand_;

  mutable std::shared_mutex mu_;
  std::string state_;
  std::string stateDetail_;
  std::string authUrl_;
  int pid_ = 0;
  bool reaped_ = false;  // once set, pid_ may belong to another process: never signal it
  std::optional<boost::asio::posix::stream_descriptor> pty_;  // used on strand_ only
  OutputClassifier recentOutput_;
  std::vector<std::shared_ptr<OutputQueue>> subscribers_;
  bool closed_ = false;

  // Write and Resize use the master's descriptor without mu_, so a write blocked on a full
  // terminal holds up nobody else. fdMu_ keeps the close on the strand from racing them;
  // writeMu_ keeps two writers' bytes from interleaving.
  std::shared_mutex fdMu_;
  std::mutex writeMu_;
  int fd_ = -1;
  bool fdClosed_ = false;
  std::atomic<bool> terminated_{false};
};

}  // namespace tl::pty
