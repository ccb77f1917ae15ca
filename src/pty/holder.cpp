// The holder's single-threaded poll loop: the master side of the terminal, the listening socket,
// its connections and the program's exit notifier. Output is always read into the ring; while a
// daemon streams it, reading stops once the daemon is a quarter of a megabyte behind, so a slow
// daemon slows the program down instead of losing output.
#include "pty/holder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/exit_notifier.h"
#include "platform/parent_death.h"
#include "platform/process_table.h"
#include "pty/holder_protocol.h"
#include "pty/spawn.h"

extern char** environ;

namespace tl::pty {
namespace {

using holder::Type;

// How far an attached daemon may lag behind the program before the holder stops reading.
constexpr std::size_t kAttachedLag = 256 * 1024;
// Connections a holder serves at once: its daemon, and a new one taking over.
constexpr std::size_t kMaxClients = 8;
// Bytes of frames a connection may send before the holder has parsed them.
constexpr std::size_t kMaxPending = holder::kMaxPayload + 64;
#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SIGPIPE is ignored
#endif
// The exit notifier is missing on some systems: look every this often instead.
constexpr int kExitPollMs = 200;

// The program's recent output. Offsets count every byte the program ever wrote; the ring holds
// [start, end), at most `cap` bytes, and grows to that only as output arrives.
class Ring {
 public:
  explicit Ring(std::size_t cap) : cap_(std::max<std::size_t>(cap, 4096)) {}

  void append(const char* p, std::size_t n) {
    if (n >= cap_) {
      p += n - cap_;
      end_ += n - cap_;
      n = cap_;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap_, end_ + n));
    if (buf_.size() < want) buf_.resize(std::min(cap_, std::max(want, buf_.size() * 2)));
    for (std::size_t done = 0; done < n;) {
      const std::size_t at = static_cast<std::size_t>((end_ + done) % cap_);
      const std::size_t len = std::min(n - done, cap_ - at);
      std::memcpy(buf_.data() + at, p + done, len);
      done += len;
    }
    end_ += n;
    if (end_ - start_ > cap_) start_ = end_ - cap_;
  }

  // The longest contiguous stretch stored from offset `o` (at least start()).
  std::string_view from(std::uint64_t o) const {
    o = std::max(o, start_);
    if (o >= end_) return {};
    const std::size_t at = static_cast<std::size_t>(o % cap_);
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - o, cap_ - at));
    return std::string_view(buf_.data() + at, len);
  }

  std::uint64_t start() const { return start_; }
  std::uint64_t end() const { return end_; }

 private:
  const std::size_t cap_;
  std::string buf_;
  std::uint64_t start_ = 0, end_ = 0;
};

struct Client {
  int fd = -1;
  std::string in;   // received, not parsed yet
  std::string out;  // frames waiting to go out
  bool greeted = false;
  std::uint32_t version = 0;
  bool streaming = false;  // after READ: output goes out raw from `sent`
  std::uint64_t sent = 0;
  bool finished = false;  // the end of the output was signalled (write side shut)
  bool closed = false;
};

struct StartRequest {
  std::uint32_t version = holder::kFramingVersion;
  std::size_t ringBytes = holder::kDefaultRingBytes;
  std::string socketPath;
  SpawnRequest spawn;
};

std::optional<StartRequest> parseStart(const holder::Frame& f) {
  if (f.type != Type::Start) return std::nullopt;
  holder::PayloadReader r(f.payload);
  StartRequest s;
  s.version = r.u32();
  s.ringBytes = r.u32();
  s.spawn.cols = r.u16();
  s.spawn.rows = r.u16();
  s.socketPath = r.str();
  s.spawn.path = r.str();
  s.spawn.cwd = r.str();
  const std::uint32_t argc = r.u32();
  for (std::uint32_t i = 0; i < argc && r.ok() && i < 4096; ++i) s.spawn.argv.push_back(r.str());
  if (!r.ok() || s.version < holder::kOldestFramingVersion || s.version > holder::kFramingVersion ||
      s.socketPath.empty() || s.spawn.path.empty()) {
    return std::nullopt;
  }
  return s;
}

int listenAt(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::unlink(path.c_str());
  // Readable and writable by the user alone from the moment it exists.
  const mode_t old = ::umask(077);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::listen(fd, static_cast<int>(kMaxClients)) == 0;
  ::umask(old);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Holder {
 public:
  Holder(StartRequest req, int listenFd, pid_t pid, int master)
      : req_(std::move(req)),
        ring_(req_.ringBytes),
        listen_(listenFd),
        pid_(pid),
        master_(master),
        exitFd_(platform::openExitNotifier(pid)) {}

  int run();

 private:
  holder::HolderStatus status() const;
  void acceptClients();
  void readMaster();
  void readClient(Client& c);
  void writeClient(Client& c);
  void handleFrame(Client& c, const holder::Frame& f);
  void checkExit();
  void endSession();
  [[noreturn]] void terminate(Client& c);
  Client* streamer();

  StartRequest req_;
  Ring ring_;
  int listen_;
  pid_t pid_;
  int master_;
  int exitFd_;
  bool masterDone_ = false;
  bool reaped_ = false;
  int exitStatus_ = 0;
  std::optional<std::pair<std::uint64_t, std::string>> snapshot_;
  std::vector<std::unique_ptr<Client>> clients_;
  bool deliveredOnce_ = false;  // a daemon has been given the end of the output
};

holder::HolderStatus Holder::status() const {
  holder::HolderStatus s;
  s.version = req_.version;
  s.pid = pid_;
  struct winsize ws {};
  if (master_ >= 0 && ::ioctl(master_, TIOCGWINSZ, &ws) == 0) {
    s.cols = ws.ws_col;
    s.rows = ws.ws_row;
  }
  s.start = ring_.start();
  s.end = ring_.end();
  s.exited = reaped_;
  s.exitStatus = exitStatus_;
  return s;
}

Client* Holder::streamer() {
  for (auto& c : clients_) {
    if (c->streaming && !c->closed) return c.get();
  }
  return nullptr;
}

void Holder::acceptClients() {
  for (;;) {
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The socket's folder and mode keep other users out; the peer's uid is checked all the same.
    if (!holder::peerIsSameUser(fd) || clients_.size() >= kMaxClients) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    clients_.push_back(std::move(c));
  }
}

void Holder::readMaster() {
  char buf[16384];
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // EIO (Linux) or end of file: every process has closed the terminal.
      masterDone_ = true;
      return;
    }
    ring_.append(buf, static_cast<std::size_t>(n));
    if (Client* s = streamer(); s && ring_.end() - s->sent >= kAttachedLag) return;
  }
}

void Holder::readClient(Client& c) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      c.closed = true;
      return;
    }
    c.in.append(buf, static_cast<std::size_t>(n));
    if (c.in.size() > kMaxPending) {
      c.closed = true;
      return;
    }
  }
  while (c.in.size() >= 5 && !c.closed) {
    holder::PayloadReader r(std::string_view(c.in).substr(0, 5));
    const auto type = static_cast<Type>(r.u8());
    const std::size_t len = r.u32();
    if (len > holder::kMaxPayload) {
      c.closed = true;
      return;
    }
    if (c.in.size() < 5 + len) return;
    holder::Frame f{type, c.in.substr(5, len)};
    c.in.erase(0, 5 + len);
    handleFrame(c, f);
  }
}

void Holder::handleFrame(Client& c, const holder::Frame& f) {
  auto reply = [&c](Type t, std::string_view payload) {
    // A streaming connection carries raw output only: nothing is answered on it.
    if (!c.streaming) c.out += holder::encodeFrame(t, payload);
  };
  if (!c.greeted) {
    holder::PayloadReader r(f.payload);
    const std::uint32_t theirs = r.u32();
    if (f.type != Type::Hello || !r.ok() || theirs < holder::kOldestFramingVersion) {
      reply(Type::Error, "expected hello");
      c.closed = true;  // after the error goes out
      return;
    }
    c.greeted = true;
    c.version = std::min(theirs, req_.version);
    holder::HolderStatus s = status();
    s.version = c.version;
    reply(Type::Hello, holder::encodeStatus(s));
    return;
  }
  const bool snapshots = c.version >= holder::kSnapshotVersion;
  switch (f.type) {
    case Type::Read: {
      holder::PayloadReader r(f.payload);
      std::uint64_t offset = r.u64();
      offset = std::clamp(offset, ring_.start(), ring_.end());
      reply(Type::Reading, holder::PayloadWriter().u64(offset).take());
      // One daemon streams at a time: a newer one takes over from one that may be dying.
      for (auto& other : clients_) {
        if (other.get() != &c && other->streaming) other->closed = true;
      }
      c.streaming = true;
      c.sent = offset;
      return;
    }
    case Type::Master:
      if (c.streaming) return;
      // Sent at once: the descriptor travels beside its byte, ahead of nothing else queued.
      writeClient(c);
      if (!c.out.empty() || !holder::sendDescriptor(c.fd, master_)) c.closed = true;
      return;
    case Type::Signal: {
      holder::PayloadReader r(f.payload);
      const int sig = static_cast<int>(r.u32());
      if (r.ok() && !reaped_ && sig > 0 && sig < 64) ::kill(-pid_, sig);
      reply(Type::Ok, {});
      return;
    }
    case Type::Terminate:
      terminate(c);
    case Type::PutSnapshot: {
      if (!snapshots) break;
      holder::PayloadReader r(f.payload);
      const std::uint64_t offset = r.u64();
      std::string bytes = r.rest();
      if (r.ok() && offset <= ring_.end()) snapshot_.emplace(offset, std::move(bytes));
      return;
    }
    case Type::GetSnapshot: {
      if (!snapshots) break;
      holder::PayloadWriter w;
      if (snapshot_) {
        w.u64(snapshot_->first).raw(snapshot_->second);
      } else {
        w.u64(~std::uint64_t{0});
      }
      reply(Type::Snapshot, w.take());
      return;
    }
    default:
      break;
  }
  reply(Type::Error, "unknown request");
}

void Holder::writeClient(Client& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.closed = true;
      return;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
  }
  if (!c.streaming) return;
  for (;;) {
    std::string_view part = ring_.from(c.sent);
    if (part.empty()) break;
    ssize_t n = ::send(c.fd, part.data(), part.size(), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.closed = true;
      return;
    }
    c.sent = std::max(c.sent, ring_.start()) + static_cast<std::uint64_t>(n);
  }
  // Everything the program wrote has been delivered: the stream ends, which the daemon takes
  // for the end of the session.
  if (masterDone_ && !c.finished) {
    ::shutdown(c.fd, SHUT_WR);
    c.finished = true;
  }
}

void Holder::checkExit() {
  if (reaped_) return;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    exitStatus_ = st;
    if (exitFd_ >= 0) ::close(exitFd_);
    exitFd_ = -1;
  }
}

void Holder::endSession() {
  if (!reaped_) ::kill(-pid_, SIGKILL);
  // Jobs a shell put in groups of their own are still in the terminal session.
  for (int p : platform::processesInSessions({pid_})) ::kill(p, SIGKILL);
  if (!reaped_) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  ::unlink(req_.socketPath.c_str());
}

void Holder::terminate(Client& c) {
  endSession();
  c.out += holder::encodeFrame(Type::Ok, {});
  // Blocking now: the answer is the holder's last word.
  ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);
  holder::sendAll(c.fd, c.out, 2000);
  ::_exit(0);
}

int Holder::run() {
  std::vector<pollfd> fds;
  for (;;) {
    Client* s = streamer();
    const bool readOutput = !masterDone_ && (!s || ring_.end() - s->sent < kAttachedLag);
    fds.clear();
    fds.push_back({listen_, POLLIN, 0});
    fds.push_back({readOutput ? master_ : -1, POLLIN, 0});
    fds.push_back({exitFd_, POLLIN, 0});
    for (auto& c : clients_) {
      short ev = POLLIN;
      if (!c->out.empty() ||
          (c->streaming && (c->sent < ring_.end() || (masterDone_ && !c->finished)))) {
        ev |= POLLOUT;
      }
      fds.push_back({c->fd, ev, 0});
    }
    const int timeout = (exitFd_ < 0 && !reaped_) ? kExitPollMs : -1;
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return 1;
    if (n < 0) continue;
    if (fds[0].revents & POLLIN) acceptClients();
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) readMaster();
    checkExit();
    for (std::size_t i = 0; i < clients_.size() && i + 3 < fds.size(); ++i) {
      Client& c = *clients_[i];
      const short re = fds[i + 3].revents;
      if (re & (POLLIN | POLLHUP | POLLERR)) readClient(c);
      if (!c.closed) writeClient(c);
    }
    // Output read this round goes to the streaming daemon at once.
    if (Client* st = streamer(); st && !st->closed) writeClient(*st);
    std::erase_if(clients_, [](const std::unique_ptr<Client>& c) {
      if (!c->closed) return false;
      ::close(c->fd);
      return true;
    });
    // Done: the program has ended, all its output reached a daemon, and that daemon hung up.
    if (masterDone_) {
      bool delivered = false;
      for (auto& c : clients_) delivered = delivered || c->finished;
      if (!delivered && deliveredOnce_) {
        endSession();
        return 0;
      }
      deliveredOnce_ = deliveredOnce_ || delivered;
    }
  }
}

}  // namespace

int runSessionHolder(int startFd) {
  // A terminal session of its own: the daemon's Ctrl-C, hang-up and process group are not its.
  ::setsid();
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  auto frame = holder::readFrame(startFd, 10000);
  auto req = frame ? parseStart(*frame) : std::nullopt;
  if (!req) return 2;
  auto fail = [&](const std::string& text) {
    holder::sendAll(startFd, holder::encodeFrame(Type::Error, text), 2000);
    return 1;
  };
  const int listenFd = listenAt(req->socketPath);
  if (listenFd < 0) return fail("listen " + req->socketPath + ": " + std::strerror(errno));
  req->spawn.env.clear();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) req->spawn.env.emplace_back(*e);
  Spawned child = spawnOnPty(req->spawn);
  if (child.error) {
    ::unlink(req->socketPath.c_str());
    return fail(*child.error);
  }
  // Where the kernel cannot end a child with its parent, a guard ends the program with its holder.
  platform::guardSession(child.pid);
  holder::sendAll(
      startFd,
      holder::encodeFrame(
          Type::Started, holder::PayloadWriter().u32(static_cast<std::uint32_t>(child.pid)).take()),
      2000);
  ::close(startFd);
  // Holding no folder open: the program's working directory is its own business.
  (void)!::chdir("/");
  Holder h(std::move(*req), listenFd, child.pid, child.masterFd);
  return h.run();
}

}  // namespace tl::pty
