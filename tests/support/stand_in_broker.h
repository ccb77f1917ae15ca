// A stand-in relay broker on 127.0.0.1 for tests and benchmarks: the pairing claim endpoint
// with scripted answers, and the agent WebSocket endpoint whose accepted connections the test
// drives message by message. TLS with a throwaway authority, or plain.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_pki.h"

namespace tl::test {

// One accepted agent connection, seen from the broker's side. Thread-safe.
class AgentLink {
 public:
  virtual ~AgentLink() = default;
  // The next message the daemon sent (text or binary); nullopt on close or when `timeout`
  // passes.
  virtual std::optional<std::string> read(std::chrono::milliseconds timeout) = 0;
  virtual bool send(const std::string& message, bool binary = false) = 0;
  // Sends a closing frame with `code`.
  virtual void closeWith(int code) = 0;
  // Closes the network connection without a closing frame.
  virtual void drop() = 0;
  // Stops reading the connection for `duration`, from after the message being read now.
  virtual void pauseReading(std::chrono::milliseconds duration) = 0;
  // Whether the connection has ended (by either side) within `timeout`.
  virtual bool waitClosed(std::chrono::milliseconds timeout) = 0;
  virtual int pingsSeen() const = 0;
  // Bytes of messages received so far, for throughput measurements.
  virtual std::size_t bytesReceived() const = 0;
  // Reads the handshake message and answers it with `answer` (unless empty); returns the
  // handshake text.
  std::optional<std::string> acceptHandshake(
      const std::string& answer = R"({"type":"handshake_ok","status":"ok"})",
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads messages until one satisfies `pred`.
  std::optional<std::string> readUntil(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds timeout);
};

class StandInBroker {
 public:
  struct Claim {
    std::string contentType;
    std::string body;
  };
  struct Upgrade {
    std::string target;
    std::string host;
    std::string authorization;
    std::string deviceId;
    std::string protocol;    // Sec-WebSocket-Protocol
    std::string extensions;  // Sec-WebSocket-Extensions
  };
  // What the broker does with a connection before it reads the request.
  enum class Misbehaviour {
    None,
    CloseAtAccept,     // closes the TCP connection at once
    CloseAfterTls,     // completes TLS (when on) and closes
    GarbageAnswer,     // reads the request and answers bytes that are not HTTP
    CloseAfterRequest  // reads the request and closes without an answer
  };

  // TLS with the certificates of `pki` when it is given, plain otherwise; on `port` when it is
  // not 0 (a broker that comes back where it was), else on a free one.
  explicit StandInBroker(const TestPki* pki, unsigned short port = 0);
  ~StandInBroker();
  StandInBroker(const StandInBroker&) = delete;
  StandInBroker& operator=(const StandInBroker&) = delete;

  unsigned short port() const { return port_; }
  // Limits the receive buffer (SO_RCVBUF) of the connections accepted from now on, as a phone
  // on a slow network would: a link that stops reading then backs up at once.
  void setReceiveBuffer(int bytes);
  // "https://127.0.0.1:<port>" (or http:// without TLS).
  std::string url() const;

  // The next claims are answered with this status, body and optional Location header.
  void setClaimAnswer(int status, std::string body, std::string location = {});
  std::vector<Claim> claims() const;

  // The next `count` upgrade requests are refused with `status`.
  void refuseUpgrades(int status, int count = 1000000);
  // The next upgrade requests get these answers in order: an HTTP status to refuse with, or 0
  // to accept. Afterwards every upgrade is accepted.
  void scriptUpgrades(std::vector<int> answers);
  void setMisbehaviour(Misbehaviour m);
  std::vector<Upgrade> upgrades() const;
  int connectionsSeen() const { return connections_.load(); }

  // The next accepted agent connection, waiting up to `timeout`.
  std::shared_ptr<AgentLink> nextAgent(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Drops every open agent connection (the broker "goes away").
  void dropAll();

 private:
  struct Impl;
  friend struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
  bool tls_ = false;
  std::atomic<int> connections_{0};
};

}  // namespace tl::test
