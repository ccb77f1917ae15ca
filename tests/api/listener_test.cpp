// The connection layer against raw bytes: requests it cannot read get a status and a reason
// before the close, and replies do not advertise the server's libraries.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/server_fixture.h"

namespace tl::test {
namespace {

using namespace std::chrono_literals;

// Sends `bytes` on a fresh connection and returns everything the daemon sends back until it
// closes the connection (or 10 s pass); a switch to WebSocket ends with the response's head.
std::string exchange(unsigned short port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // EXPECT does not leave the function, so after a failed connect the calls below fail too and the
  // reply comes back empty.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; the signal would end the whole test program.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the daemon may answer and close before reading everything
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at the deadline again when the daemon stays
    // silent.
    if (::poll(&p, 1, 100) != 1) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error such as a reset; both end the reply
    // with what has arrived so far.
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    // After a 101 the connection stays open for WebSocket frames, so waiting for a close would use
    // up the full 10 s.
    if (reply.starts_with("HTTP/1.1 101 ") && reply.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return reply;
}

std::string statusLine(const std::string& reply) {
  // Without a line end, find() gives npos and the whole reply is returned.
  return reply.substr(0, reply.find("\r\n"));
}

std::string bodyOf(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  // The 4 skips the blank line's "\r\n\r\n" itself.
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

class Listener : public ServerFixture {};

TEST_F(Listener, UnreadableRequestsAreAnsweredBeforeTheClose) {
  const std::string big(70 * 1024, 'h');
  struct Case {
    std::string name, request;
    const char* status;
  } cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
       "HTTP/1.1 400 Bad Request"},
      {"unknown version", "GET / HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"header without colon", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nNo colon here\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"control in a header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\x01z\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad length",
       "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad chunk",
       "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"long target", "GET /" + big + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"long header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = exchange(port, c.request);
    EXPECT_EQ(statusLine(reply), c.status);
    EXPECT_EQ(bodyOf(reply), std::string(c.status).substr(9) + "\n");
    EXPECT_NE(reply.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(get("/healthz").status, 200);
}

TEST_F(Listener, RepliesDoNotNameTheLibraries) {
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string name, request;
    const char* status;
  } cases[] = {
      {"plain request", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"refused request", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"upgrade",
       "GET /ws/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade +
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols"},
      {"refused upgrade", "GET /ws/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + "\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = exchange(port, c.request);
    std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    EXPECT_EQ(statusLine(reply), c.status);
    EXPECT_EQ(head.find("Boost"), std::string::npos) << head;
    auto server = head.find("\r\nServer: ");
    if (server != std::string::npos) {
      EXPECT_EQ(head.substr(server + 2, head.find("\r\n", server + 2) - server - 2),
                "Server: tide-loom");
    }
  }
}

}  // namespace
}  // namespace tl::test
