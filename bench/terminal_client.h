// The one client the terminal benchmarks use for every path: it reads a descriptor (a bare PTY
// master or a TCP socket carrying WebSocket frames) into the same buffer with the same loop,
// either sleeping in poll() until bytes arrive or spinning on non-blocking reads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "bench_support.h"

namespace tlbench {

enum class ClientMode { kSleeping, kPolling };

inline const char* modeName(ClientMode m) {
  return m == ClientMode::kSleeping ? "sleeping" : "polling";
}

// Every read asks for this much; a PTY hands out at most its 4096-byte line buffer per read.
inline constexpr std::size_t kClientReadSize = 65536;

// One read of what `fd` has: > 0 bytes, 0 at the end of the stream, -1 when nothing came within
// `timeoutMs`. Polling mode expects `fd` to be non-blocking and never sleeps.
inline ssize_t readSome(int fd, char* buf, std::size_t cap, ClientMode mode, int timeoutMs) {
  if (mode == ClientMode::kSleeping) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeoutMs);
    if (ready <= 0) return -1;
    ssize_t n = ::read(fd, buf, cap);
    return n < 0 ? (errno == EIO ? 0 : -1) : n;  // a PTY whose program left answers EIO
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (unsigned spins = 0;; ++spins) {
    ssize_t n = ::read(fd, buf, cap);
    if (n >= 0) return n;
    if (errno == EIO) return 0;
    if (errno != EAGAIN && errno != EINTR) return -1;
    if ((spins & 1023) == 1023 && Clock::now() >= deadline) return -1;
  }
}

inline void setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Splits a server's byte stream into WebSocket frames (servers never mask) and hands each data
// frame's payload on; a partial frame waits in the buffer for the rest.
class FrameDecoder {
 public:
  template <typename OnPayload>
  void feed(std::string_view bytes, OnPayload&& onPayload) {
    pending_.append(bytes);
    std::size_t at = 0;
    for (;;) {
      std::string_view rest(pending_.data() + at, pending_.size() - at);
      if (rest.size() < 2) break;
      const auto b0 = static_cast<unsigned char>(rest[0]);
      const auto b1 = static_cast<unsigned char>(rest[1]);
      std::size_t header = 2;
      std::uint64_t len = b1 & 0x7f;
      if (len == 126) {
        if (rest.size() < 4) break;
        len = (static_cast<unsigned char>(rest[2]) << 8) | static_cast<unsigned char>(rest[3]);
        header = 4;
      } else if (len == 127) {
        if (rest.size() < 10) break;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(rest[i]);
        header = 10;
      }
      if (rest.size() - header < len) break;
      const int opcode = b0 & 0x0f;
      if (opcode == 0x8) closed_ = true;
      if (opcode <= 0x2) onPayload(rest.substr(header, static_cast<std::size_t>(len)));
      ++frames_;
      at += header + static_cast<std::size_t>(len);
    }
    pending_.erase(0, at);
  }
  bool closed() const { return closed_; }
  std::size_t frames() const { return frames_; }

 private:
  std::string pending_;
  std::size_t frames_ = 0;
  bool closed_ = false;
};

// A client frame: masked, as RFC 6455 requires of clients.
inline bool sendFrame(int fd, std::string_view payload, bool text = false) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | (text ? 0x1 : 0x2)));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  std::size_t sent = 0;
  while (sent < f.size()) {
    ssize_t n = ::write(fd, f.data() + sent, f.size() - sent);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Opens a terminal socket by hand: the upgrade request with the token as a subprotocol, the 101
// answer, and whatever frame bytes came with it (left in `early`). -1 when refused.
inline int openTerminalSocket(unsigned short port, const std::string& sessionId,
                              const std::string& token, std::string* early) {
  int fd = connectLoopback(port);
  if (fd < 0) return -1;
  const std::string request = "GET /ws/terminal/" + sessionId +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Protocol: tide-loom-v1, auth-" +
                              token + "\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string reply;
  char buf[4096];
  auto end = std::string::npos;
  for (int i = 0; i < 100 && end == std::string::npos; ++i) {
    ssize_t n = readSome(fd, buf, sizeof buf, ClientMode::kSleeping, 5000);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    end = reply.find("\r\n\r\n");
  }
  if (end == std::string::npos || reply.compare(0, 12, "HTTP/1.1 101") != 0) {
    ::close(fd);
    return -1;
  }
  *early = reply.substr(end + 4);
  return fd;
}

}  // namespace tlbench
