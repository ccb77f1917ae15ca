// One relay connection from its dial to its end: the read and write deadlines kept by a
// watchdog, writes one at a time, and the output subscription with the task that forwards it.
// Everything of a connection runs on the client loop's strand, so its state needs no lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "pty/session.h"
#include "relay/broker_dial.h"
#include "relay/relay_client.h"

namespace tl::relay {

// Closed when a served connection ends: the tasks serving it stop waiting.
using DoneQueue = boost::asio::experimental::channel<void(boost::system::error_code)>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::any_io_executor ex, const RelayTimings& timings,
             std::shared_ptr<StopQueue> stop);

  void adopt(std::unique_ptr<AgentSocket> socket) { socket_ = std::move(socket); }
  AgentSocket& socket() { return *socket_; }

  // Closes the network connection once a deadline passes or the stop queue closes.
  boost::asio::awaitable<void> runWatchdog(std::shared_ptr<Connection> self);

  void setReadDeadline(std::chrono::steady_clock::duration d);
  void onPong() { setReadDeadline(timings_.readDeadline); }

  // Every send after the handshake: one at a time, each within the write deadline.
  boost::asio::awaitable<bool> send(std::string_view text);
  boost::asio::awaitable<bool> sendPing();

  void close();
  bool isDone() const { return finished_; }
  std::shared_ptr<DoneQueue> done() const { return done_; }
  const std::shared_ptr<StopQueue>& stop() const { return stop_; }

  // The end of a served connection: its tasks end, the subscription goes, the socket closes.
  void finish();

  // Replaces the output subscription with one on `session` (none when null) and its forwarder.
  void attach(std::shared_ptr<pty::PTYSession> session);

 private:
  using WriteLock = boost::asio::experimental::channel<void(boost::system::error_code)>;

  boost::asio::awaitable<bool> lockWrites();
  void beginWrite();
  void endWrite();
  boost::asio::awaitable<void> forward(std::shared_ptr<Connection> self,
                                       std::shared_ptr<pty::PTYSession> session,
                                       std::shared_ptr<pty::OutputQueue> queue);

  // A copy: detached work (a forwarder, a heartbeat) may outlive the task that dialed.
  const RelayTimings timings_;
  std::shared_ptr<StopQueue> stop_;
  std::unique_ptr<AgentSocket> socket_;
  boost::asio::steady_timer watchdog_;
  std::shared_ptr<DoneQueue> done_;
  WriteLock writeLock_;  // relayWriteMu: holds one token while a write is under way
  std::chrono::steady_clock::time_point readDeadline_;
  std::chrono::steady_clock::time_point writeDeadline_{};
  bool writing_ = false;
  bool closed_ = false;
  bool finished_ = false;

  std::mutex relaySubMu_;
  std::shared_ptr<pty::PTYSession> subSession_;
  std::shared_ptr<pty::OutputQueue> subQueue_;
};

}  // namespace tl::relay
