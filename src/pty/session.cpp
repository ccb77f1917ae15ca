// PTYSession: start, reader task, classification, fan-out, input, resize, termination, reaping.
#include "pty/session.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "pty/reaper.h"
#include "pty/spawn.h"

extern char** environ;

namespace tl::pty {
namespace asio = boost::asio;
namespace {

constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kSnippetBytes = 300;
// How long a write may wait for a program that does not read its input.
constexpr auto kWriteStallLimit = std::chrono::seconds(10);
// How often a waiting write looks whether the session was terminated.
constexpr int kWritePollMillis = 20;

const std::string kWriteClosed = "write /dev/ptmx: file already closed";

// Collects `pid` when it has ended; true when it is gone (also when it was collected elsewhere).
bool reapIfExited(int pid) {
  pid_t r = ::waitpid(pid, nullptr, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

PTYSession::PTYSession(asio::any_io_executor ex, SessionConfig config)
    : config_(std::move(config)), ex_(ex), strand_(asio::make_strand(ex)) {}

std::optional<std::string> PTYSession::Start(std::uint16_t cols, std::uint16_t rows) {
  std::unique_lock lock(mu_);
  if (pty_) return "pty already started";

  LookupResult found = lookPath(config_.command);
  if (found.error) {
    return "command '" + config_.command + "' was not found in system PATH: " + *found.error;
  }
  SpawnRequest req;
  req.path = found.path;
  req.argv.push_back(found.path);
  req.argv.insert(req.argv.end(), config_.args.begin(), config_.args.end());
  req.env = agentEnvironment(environ);
  req.cwd = config_.cwd;
  req.cols = cols;
  req.rows = rows;
  Spawned child = spawnOnPty(req);
  if (child.error) return "failed to start pty process: " + *child.error;

  pid_ = child.pid;
  pty_.emplace(strand_, child.masterFd);
  {
    std::unique_lock fdLock(fdMu_);
    fd_ = child.masterFd;
  }
  state_ = kStateRunning;
  subscribers_.clear();

  auto self = shared_from_this();
  asio::co_spawn(strand_, readLoop(self), asio::detached);
  // Once the session is gone nobody can signal the pid any more, so it may be reaped directly.
  std::weak_ptr<PTYSession> weak = self;
  watchExit(ex_, pid_, [weak, pid = pid_] {
    if (auto s = weak.lock()) return s->tryReap();
    return reapIfExited(pid);
  });
  if (!config_.initialPrompt.empty()) {
    asio::co_spawn(ex_, typeInitialPrompt(self), asio::detached);
  }
  return std::nullopt;
}

asio::awaitable<void> PTYSession::readLoop(std::shared_ptr<PTYSession> self) {
  std::array<char, kReadSize> buf;
  for (;;) {
    auto [ec, n] =
        co_await pty_->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) handleChunk(std::string_view(buf.data(), n));
    if (ec) break;
  }
  finishOutput();
}

void PTYSession::handleChunk(std::string_view bytes) {
  auto chunk = std::make_shared<const std::string>(bytes);
  std::unique_lock lock(mu_);
  if (recentOutput_.feed(*chunk)) {
    Classification c = recentOutput_.current();
    state_ = c.state;
    stateDetail_ = c.detail;
    authUrl_ = c.url;
    notify(state_, stateDetail_, authUrl_);
  }
  for (const auto& q : subscribers_) q->try_send(boost::system::error_code(), chunk);
}

void PTYSession::finishOutput() {
  std::unique_lock lock(mu_);
  state_ = kStateDone;
  notify(std::string(kStateDone), "Process terminated", "");
}

void PTYSession::notify(std::string state, std::string detail, std::string url) {
  if (!config_.onStateChange) return;
  asio::post(ex_,
             [f = config_.onStateChange, id = config_.id, state = std::move(state),
              detail = std::move(detail), url = std::move(url)] { f(id, state, detail, url); });
}

asio::awaitable<void> PTYSession::typeInitialPrompt(std::shared_ptr<PTYSession> self) {
  asio::steady_timer timer(ex_, std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  Write(config_.initialPrompt + "\n");
}

std::pair<long, std::optional<std::string>> PTYSession::Write(std::string_view bytes) {
  std::lock_guard serial(writeMu_);
  std::shared_lock fdLock(fdMu_);
  if (fd_ < 0 && !fdClosed_) return {0, "pty not open"};
  if (fdClosed_ || terminated_) return {0, kWriteClosed};

  // The master is non-blocking: a full input buffer is waited out here, bounded, so a large
  // paste into a busy program is not cut short.
  const auto deadline = std::chrono::steady_clock::now() + kWriteStallLimit;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      return {static_cast<long>(done), "write /dev/ptmx: " + errnoText(err)};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return {static_cast<long>(done), "write /dev/ptmx: " + errnoText(EAGAIN)};
    }
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, kWritePollMillis);
    if (terminated_) return {static_cast<long>(done), kWriteClosed};
  }
  return {static_cast<long>(done), std::nullopt};
}

std::optional<std::string> PTYSession::Resize(std::uint16_t cols, std::uint16_t rows) {
  std::shared_lock fdLock(fdMu_);
  if (fd_ < 0 && !fdClosed_) return "pty not open";
  if (fdClosed_ || terminated_) return errnoText(EBADF);
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0) return errnoText(errno);
  return std::nullopt;
}

std::shared_ptr<OutputQueue> PTYSession::Subscribe() {
  auto q = std::make_shared<OutputQueue>(ex_, kOutputQueueCapacity);
  std::unique_lock lock(mu_);
  subscribers_.push_back(q);
  return q;
}

void PTYSession::Unsubscribe(const std::shared_ptr<OutputQueue>& q) {
  if (!q) return;
  std::unique_lock lock(mu_);
  std::erase(subscribers_, q);
  q->close();
}

void PTYSession::Terminate() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  terminated_ = true;
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  // The reader may be inside a read on this descriptor: close it on the reader's strand, where
  // the pending read then completes with an error.
  if (pty_) asio::post(strand_, [self = shared_from_this()] { self->closeTerminal(); });
}

void PTYSession::closeTerminal() {
  std::unique_lock fdLock(fdMu_);
  fdClosed_ = true;
  fd_ = -1;
  boost::system::error_code ignored;
  pty_->close(ignored);
}

bool PTYSession::tryReap() {
  std::unique_lock lock(mu_);
  if (!reaped_ && pid_ > 0) reaped_ = reapIfExited(pid_);
  return reaped_ || pid_ <= 0;
}

SessionInfo PTYSession::GetInfo() const {
  std::shared_lock lock(mu_);
  SessionInfo info;
  info.id = config_.id;
  info.name = config_.name;
  info.command = config_.command;
  info.args = config_.args;
  info.hasArgs = config_.hasArgs;
  info.cwd = config_.cwd;
  info.role = config_.role;
  info.state = state_;
  info.stateDetail = stateDetail_;
  info.authUrl = authUrl_;
  info.createdAt = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(config_.createdAt.time_since_epoch())
          .count());
  info.pid = pid_;
  const std::string& recent = recentOutput_.buffer();
  info.lastOutputSnippet =
      recent.size() > kSnippetBytes ? recent.substr(recent.size() - kSnippetBytes) : recent;
  info.taskId = config_.taskId;
  return info;
}

}  // namespace tl::pty
