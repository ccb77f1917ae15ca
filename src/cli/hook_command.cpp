// The hook command: standard input to the daemon's hook socket, the answer to standard output.
#include "cli/hook_command.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/hook_protocol.h"
#include "core/json_writer.h"

namespace tl::cli {
namespace {

std::string readStdin(std::size_t limit) {
  std::string in;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    if (in.size() > limit) return {};  // too large to be a hook's event: no request at all
  }
  return in;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int connectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int cmdHook(const std::string& event) {
  const char* socketPath = std::getenv(std::string(hooks::kSocketEnv).c_str());
  const char* secret = std::getenv(std::string(hooks::kSecretEnv).c_str());
  const std::string payload = readStdin(hooks::kRequestLimit);
  // Outside a TideLoom session, or with no daemon to ask: nothing printed, the CLI asks itself.
  if (!socketPath || !secret || event.empty()) return 0;
  int fd = connectTo(socketPath);
  if (fd < 0) return 0;
  json::Writer w;
  w.beginObject()
      .field("event", event)
      .field("payload", payload)
      .field("secret", std::string_view(secret))
      .endObject();
  std::string request = w.take() + "\n";
  std::string reply;
  if (sendAll(fd, request)) {
    // The daemon answers once the user has; the CLI's own time limit ends a hook that waits
    // longer. A daemon that goes away ends the read with nothing.
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
      if (reply.size() > hooks::kReplyLimit || reply.find('\n') != std::string::npos) break;
    }
  }
  ::close(fd);
  const auto nl = reply.find('\n');
  if (nl == std::string::npos) return 0;
  boost::system::error_code ec;
  auto value = boost::json::parse(std::string_view(reply).substr(0, nl), ec);
  if (ec || !value.is_object()) return 0;
  const auto& obj = value.get_object();
  const auto* out = obj.if_contains("stdout");
  if (!out || !out->is_string()) return 0;
  sendAll(1, std::string_view(out->get_string()));
  return 0;
}

}  // namespace tl::cli
