// Starting, attaching to and ending holders, over their Unix sockets.
#include "pty/holder_client.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/text.h"
#include "platform/descriptors.h"
#include "platform/helper_process.h"
#include "pty/holder.h"

namespace tl::pty {
namespace {

using holder::Type;

constexpr int kStartTimeoutMs = 15000;  // a fork and exec on a loaded machine
// This limits each send and each read separately, so one request with its answer can take up to
// twice this long.
constexpr int kExchangeTimeoutMs = 5000;

// Gives eight hex digits, zero-padded, which with the terminating null fill `buf` exactly. The
// multiplication wraps modulo 2^32, as the hash requires, and an empty string gives 811c9dc5.
std::string hexKey(std::string_view s) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

// A directory that is ours alone, made if missing.
std::optional<std::string> ownPrivateDir(const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  // The result of mkdir is ignored because an existing folder is the normal case; any other
  // failure shows up here or in the checks below. lstat does not follow a symbolic link, so a link
  // at this path fails the folder test even when it points to a folder.
  if (::lstat(dir.c_str(), &st) != 0) return "stat " + dir + ": " + errnoText(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return dir + " is not the user's folder";
  // Only a folder with group or other bits is changed: 0755 & 077 is 055, so it becomes 0700,
  // while 0700 gives 0 and is left as it is.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return "chmod " + dir + ": " + errnoText(errno);
  }
  // Here nullopt means success; a string is the error text that startHolder passes on.
  return std::nullopt;
}

int connectTo(const std::string& path) {
  sockaddr_un addr{};
  // The terminating null must fit too, since the copy below takes size() + 1 bytes.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = platform::nonBlockingSocket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // A Unix stream socket connects at once or fails, even when non-blocking, so there is no pending
  // state to wait for.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request, then one answer. The answer's type is not checked here: an Error frame comes back
// like any other, so callers must compare the type before they use the payload.
std::optional<holder::Frame> ask(int fd, Type type, std::string_view payload) {
  if (!holder::sendAll(fd, holder::encodeFrame(type, payload), kExchangeTimeoutMs)) {
    return std::nullopt;
  }
  return holder::readFrame(fd, kExchangeTimeoutMs);
}

// Connects and greets; the holder's status, or nullopt with `fd` closed.
std::optional<holder::HolderStatus> greet(int fd) {
  // The greeting must come first on a connection. It leaves `fd` open on failure as well;
  // attachHolder and terminateHolder each close it themselves.
  auto hello = ask(fd, Type::Hello, holder::PayloadWriter().u32(holder::kFramingVersion).take());
  if (!hello || hello->type != Type::Hello) return std::nullopt;
  auto status = holder::decodeStatus(hello->payload);
  if (!status || status->version < holder::kOldestFramingVersion) return std::nullopt;
  return status;
}

}  // namespace

std::string holderSocketDir(const std::string& stateDir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value falls through to the state folder. That path needs no key,
  // as it already lies inside the folder the key would name.
  if (runtime != nullptr && runtime[0] == '/') {
    return std::string(runtime) + "/tide-loom-" + hexKey(stateDir);
  }
  return stateDir + "/run";
}

// The snapshot follows the 8-byte offset without a length of its own, because it runs to the end
// of the payload; attachHolder takes a Snapshot answer apart the same way.
std::string snapshotFrame(std::uint64_t offset, std::string_view snapshot) {
  return holder::encodeFrame(Type::PutSnapshot,
                             holder::PayloadWriter().u64(offset).raw(snapshot).take());
}

std::variant<HolderStarted, std::string> startHolder(const HolderPlan& plan, const std::string& id,
                                                     const SpawnRequest& req) {
  // Made with the first session, so a daemon that never starts one leaves nothing behind.
  if (auto err = ownPrivateDir(plan.socketDir)) return *err;
  HolderStarted out;
  out.socketPath = plan.socketDir + "/" + id + ".sock";
  // Checked before anything is spawned, with the same bound connectTo uses, so a holder is never
  // started on a path that could not be reached later.
  if (out.socketPath.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return "socket path too long: " + out.socketPath;
  }
  int fds[2];
  if (!platform::closeOnExecSocketPair(fds)) return "socketpair: " + errnoText(errno);

  std::string command(kSessionHolderCommand);
  std::string name = id;
  std::vector<char*> argv = {const_cast<char*>(plan.executable.c_str()), command.data(),
                             name.data(), nullptr};
  // These pointers borrow the strings in `req`. The environment travels only this way; the Start
  // frame below does not carry it.
  std::vector<char*> envp;
  for (const auto& e : req.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int err = platform::spawnHelper(plan.executable.c_str(), argv.data(), envp.data(), fds[0],
                                        {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}, &pid);
  ::close(fds[0]);
  // The holder's end is closed by now whether or not the spawn worked. If it stayed open here, a
  // holder that died early would not show as end of stream, and the read below would wait out its
  // whole timeout.
  if (err != 0) {
    ::close(fds[1]);
    return "start session holder " + plan.executable + ": " + errnoText(err);
  }
  out.holderPid = pid;

  // The fields have no tags, so their order and widths are the format. The argument count comes
  // before the arguments so that the reader knows how many strings follow.
  holder::PayloadWriter w;
  w.u32(plan.framing)
      .u32(static_cast<std::uint32_t>(plan.ringBytes))
      .u16(req.cols)
      .u16(req.rows)
      .str(out.socketPath)
      .str(req.path)
      .str(req.cwd)
      .u32(static_cast<std::uint32_t>(req.argv.size()));
  for (const auto& a : req.argv) w.str(a);
  std::optional<holder::Frame> reply;
  if (holder::sendAll(fds[1], holder::encodeFrame(Type::Start, w.take()), kStartTimeoutMs)) {
    reply = holder::readFrame(fds[1], kStartTimeoutMs);
  }
  ::close(fds[1]);
  // Kills before waiting, so the wait cannot hang on a stuck holder, and reaps the child so that
  // no zombie stays behind.
  auto failed = [&](std::string text) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::variant<HolderStarted, std::string>(std::move(text));
  };
  if (!reply) return failed("session holder did not answer");
  if (reply->type == Type::Error) {
    // The holder has exited, or is about to.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::move(reply->payload);
  }
  holder::PayloadReader r(reply->payload);
  // A payload that is too short reads as 0, which the pid check below rejects together with
  // r.ok().
  out.pid = static_cast<int>(r.u32());
  if (reply->type != Type::Started || !r.ok() || out.pid <= 0) {
    return failed("session holder gave an unexpected answer");
  }
  return out;
}

// The order of requests matters: Read comes last, because after its answer the socket carries raw
// output and no more framed replies. On success the caller owns both descriptors; on failure
// neither stays open.
std::variant<HolderAttachment, std::string> attachHolder(const std::string& socketPath,
                                                         bool fromSnapshot, std::uint64_t from) {
  int fd = connectTo(socketPath);
  if (fd < 0) return "connect " + socketPath + ": " + errnoText(errno);
  auto fail = [&](std::string text) {
    ::close(fd);
    return std::variant<HolderAttachment, std::string>(std::move(text));
  };
  auto status = greet(fd);
  if (!status) return fail("session holder did not greet");
  HolderAttachment a;
  a.status = *status;
  a.wanted = from;
  // A version 1 holder does not know GetSnapshot, so it is not asked and the stream starts at
  // `from`.
  if (fromSnapshot && status->version >= holder::kSnapshotVersion) {
    auto snap = ask(fd, Type::GetSnapshot, {});
    if (!snap || snap->type != Type::Snapshot) return fail("session holder gave no snapshot");
    holder::PayloadReader r(snap->payload);
    const std::uint64_t offset = r.u64();
    // An offset of all ones marks an answer without a snapshot; `wanted` then stays at `from`.
    if (r.ok() && offset != ~std::uint64_t{0}) {
      a.snapshot = r.rest();
      a.snapshotOffset = a.wanted = offset;
    }
  }
  // ask() does not fit here, since the answer is a single byte with a descriptor attached and not
  // a frame.
  if (!holder::sendAll(fd, holder::encodeFrame(Type::Master, {}), kExchangeTimeoutMs)) {
    return fail("session holder did not take a request");
  }
  a.masterFd = holder::receiveDescriptor(fd, kExchangeTimeoutMs);
  if (a.masterFd < 0) return fail("session holder did not pass the terminal");
  auto reading = ask(fd, Type::Read, holder::PayloadWriter().u64(a.wanted).take());
  // Without an answer the reader gets an empty view, so the read below gives 0 and clears ok() and
  // nothing missing is dereferenced.
  holder::PayloadReader r(reading ? std::string_view(reading->payload) : std::string_view());
  a.streamFrom = r.u64();
  // From here on there are two descriptors to release; fail() closes only the socket.
  if (!reading || reading->type != Type::Reading || !r.ok()) {
    ::close(a.masterFd);
    return fail("session holder did not start the stream");
  }
  a.dataFd = fd;
  return a;
}

// True only when the holder answered Ok; a failed connection, greeting or request all give false.
bool terminateHolder(const std::string& socketPath) {
  int fd = connectTo(socketPath);
  if (fd < 0) return false;
  bool ok = greet(fd).has_value();
  if (ok) {
    auto done = ask(fd, Type::Terminate, {});
    ok = done && done->type == Type::Ok;
  }
  ::close(fd);
  return ok;
}

}  // namespace tl::pty
