// PTYSession: start, reader task, classification, fan-out, input, resize, termination, reaping.
#include "pty/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "core/json_writer.h"
#include "pty/kill_session.h"
#include "pty/model_thread.h"
#include "pty/reaper.h"
#include "pty/spawn.h"

extern char** environ;

namespace tl::pty {
namespace asio = boost::asio;
namespace {

constexpr std::size_t kReadSize = 4096;
// Reads taken without waiting after a large one, before the subscribers are called back, and
// the most output one turn of the reader takes (the viewers' queues allow for it).
constexpr int kBurstReads = 15;
constexpr std::size_t kTurnBytes = 64 * 1024;
constexpr std::size_t kSnippetBytes = 300;
// While output streams the screen is classified at most this often; a cursor that changes rows
// after a quiet moment (a command entered, a prompt drawn) is classified at once.
constexpr auto kClassifyEvery = std::chrono::milliseconds(50);
// The CPU time a round of the model aims at, so that the thread's budget is kept closely.
constexpr std::chrono::nanoseconds kRoundTarget = std::chrono::microseconds(1500);
constexpr std::size_t kMinSlice = 4 * 1024, kMaxSlice = 256 * 1024;
// A model with nothing to do for this long gives libvterm's cells back (about 110 KB for 100x30)
// until it is used again; drawing them back takes well under a millisecond.
constexpr auto kModelSleepAfter = std::chrono::seconds(1);
// After a cut the model looks this far for the next line's start before it picks up anywhere.
constexpr std::size_t kSeekLimit = 64 * 1024;
// How long a prompt is on screen before an answer is typed into it.
constexpr auto kAnswerSettle = std::chrono::milliseconds(400);
// How long the keys for an approval a channel showed wait for its menu to be drawn.
constexpr auto kShownMenuWait = std::chrono::seconds(5);
// How often the initial prompt's writer looks whether the screen has settled.
constexpr auto kReadyPoll = std::chrono::milliseconds(25);

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// How often a session under a holder stores its screen there, while the screen changes, and
// every how many of those stores it is also kept on disk.
constexpr auto kSnapshotEvery = std::chrono::seconds(1);
constexpr int kScreenKeptEvery = 10;

// The line a reattached screen shows where output was lost: the holder's ring overflowed while
// no daemon read it.
std::string lostOutputLine(std::uint64_t bytes) {
  return "\r\n\x1b[7m[tide-loom: " + std::to_string(bytes) +
         " bytes of output were dropped while no daemon was running]\x1b[0m\r\n";
}

// How often a writer waiting for room in a full input queue looks again.
constexpr auto kInputRetry = std::chrono::milliseconds(20);

const std::string kWriteClosed = "write /dev/ptmx: file already closed";
const std::string kWriteAgain = "write /dev/ptmx: " + errnoText(EAGAIN);

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// How long the Enter after a pasted line waits for the program to draw the paste, at most; and
// how long after that it waits still. Gemini CLI takes an Enter it reads within 30 ms of a key,
// or 40 ms of a paste, for a new line in the text.
constexpr auto kEnterAfterPaste = std::chrono::seconds(3);
constexpr auto kEnterAfterDrawn = std::chrono::milliseconds(150);
// The end of a typed text that shows it on screen: enough characters to tell it from others.
constexpr std::size_t kDrawnMarkChars = 24;

// `s` without its white space: a text the program wraps or pads is found as typed.
std::string squeezed(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') out += c;
  }
  return out;
}

std::size_t occurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Collects `pid` when it has ended; true when it is gone (also when it was collected elsewhere).
bool reapIfExited(int pid) {
  pid_t r = ::waitpid(pid, nullptr, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

PTYSession::PTYSession(asio::any_io_executor ex, SessionConfig config)
    : config_(std::move(config)),
      profile_(profileFor(config_.spec.command)),
      ex_(ex),
      strand_(asio::make_strand(ex)),
      notifyStrand_(asio::make_strand(ex)),
      viewerRoom_(strand_),
      modelStrand_(asio::make_strand(modelThreadExecutor())) {
  name_ = config_.spec.name;
  modelLink_->session = this;
}

PTYSession::~PTYSession() {
  detachModel();
}

void PTYSession::detachModel() {
  std::lock_guard round(modelLink_->mu);
  modelLink_->session = nullptr;
}

std::optional<std::string> PTYSession::Start(std::uint16_t cols, std::uint16_t rows) {
  std::unique_lock lock(mu_);
  if (pty_) return "pty already started";

  LookupResult found = lookPath(config_.spec.command);
  if (found.error) {
    return "command '" + config_.spec.command + "' was not found in system PATH: " + *found.error;
  }
  SpawnRequest req;
  req.path = found.path;
  req.argv.push_back(found.path);
  req.argv.insert(req.argv.end(), config_.spec.channelArgs.begin(), config_.spec.channelArgs.end());
  req.argv.insert(req.argv.end(), config_.spec.args.begin(), config_.spec.args.end());
  req.argv.insert(req.argv.end(), config_.launchArgs.begin(), config_.launchArgs.end());
  req.env = agentEnvironment(environ, profile_);
  // The channel's variables stand in for the user's of the same name (Gemini CLI's home).
  for (const auto& entry : config_.spec.channelEnv) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(req.env, [&](const std::string& e) { return e.starts_with(name); });
    req.env.push_back(entry);
  }
  req.cwd = config_.spec.cwd;
  req.cwdFd = config_.spec.cwdDir ? config_.spec.cwdDir->fd() : -1;
  req.cols = cols;
  req.rows = rows;
  if (config_.holder) {
    auto started = startHolder(*config_.holder, config_.id, req);
    if (auto* err = std::get_if<std::string>(&started)) {
      return "failed to start pty process: " + *err;
    }
    auto& holder = std::get<HolderStarted>(started);
    // The holder is the daemon's child until the daemon ends: collected when it exits.
    watchExit(
        ex_, holder.holderPid, [pid = holder.holderPid] { return reapIfExited(pid); }, false);
    auto attached = attachHolder(holder.socketPath, false, 0);
    if (auto* err = std::get_if<std::string>(&attached)) {
      terminateHolder(holder.socketPath);
      return "failed to start pty process: " + *err;
    }
    holderSocket_ = holder.socketPath;
    {
      std::lock_guard modelLock(modelMu_);
      model_.resize(cols, rows);
    }
    state_ = AgentState::Running;
    subscribers_.clear();
    beginHolderStream(std::move(std::get<HolderAttachment>(attached)));
    if (!config_.spec.initialPrompt.empty()) {
      asio::co_spawn(ex_, typeInitialPrompt(shared_from_this()), asio::detached);
    }
    return std::nullopt;
  }
  Spawned child = spawnOnPty(req);
  if (child.error) return "failed to start pty process: " + *child.error;

  pid_ = child.pid;
  {
    std::lock_guard modelLock(modelMu_);
    model_.resize(cols, rows);
    std::lock_guard pendingLock(pendingMu_);
    backlog_.setKeepLines(std::clamp<std::size_t>(rows, 1, kMaxModelRows) + kScrollbackLines + 1);
    backlog_.setCols(std::clamp<std::uint16_t>(cols, 1, kMaxModelCols));
  }
  pty_.emplace(strand_, child.masterFd);
  {
    std::unique_lock fdLock(fdMu_);
    fd_ = child.masterFd;
  }
  state_ = AgentState::Running;
  subscribers_.clear();

  auto self = shared_from_this();
  asio::co_spawn(strand_, readLoop(self), asio::detached);
  // Once the session is gone nobody can signal the pid any more, so it may be reaped directly.
  std::weak_ptr<PTYSession> weak = self;
  watchExit(ex_, pid_, [weak, pid = pid_] {
    if (auto s = weak.lock()) return s->tryReap();
    return reapIfExited(pid);
  });
  if (!config_.spec.initialPrompt.empty()) {
    asio::co_spawn(ex_, typeInitialPrompt(self), asio::detached);
  }
  return std::nullopt;
}

std::optional<std::string> PTYSession::Reattach(const ReattachPlan& plan) {
  std::unique_lock lock(mu_);
  if (pty_) return "pty already started";
  auto attached = attachHolder(plan.socketPath, true);
  if (auto* err = std::get_if<std::string>(&attached)) return *err;
  auto& a = std::get<HolderAttachment>(attached);
  holderSocket_ = plan.socketPath;
  {
    std::lock_guard modelLock(modelMu_);
    const std::uint16_t cols = a.status.cols > 0 ? a.status.cols : config_.spec.cols;
    const std::uint16_t rows = a.status.rows > 0 ? a.status.rows : config_.spec.rows;
    model_.resize(cols, rows);
    // The screen as the last daemon stored it, then what was written since; nothing that was
    // lost goes unmentioned.
    if (a.snapshot) model_.feed(*a.snapshot);
    screenChanged_ = true;
  }
  // Said once the output the holder kept has been replayed, where the screen shows it.
  if (a.streamFrom > a.wanted) {
    lostLine_ = lostOutputLine(a.streamFrom - a.wanted);
    lostLineAt_ = a.status.end;
  }
  state_ = plan.state == AgentState::Done ? AgentState::Running : plan.state;
  stateDetail_ = plan.stateDetail;
  beginHolderStream(std::move(a));
  if (!lostLine_.empty() && streamOffset_ >= lostLineAt_) {
    queueForModel(std::make_shared<const std::string>(std::exchange(lostLine_, {})), streamOffset_);
  }
  lock.unlock();
  startModelLoop();
  return std::nullopt;
}

void PTYSession::MarkEnded(const std::string& detail, const std::optional<std::string>& screen) {
  if (screen) {
    std::lock_guard modelLock(modelMu_);
    model_.feed(*screen);
    snippet_ = tailText(model_.text(), kSnippetBytes);
  }
  std::unique_lock lock(mu_);
  state_ = AgentState::Done;
  stateDetail_ = detail;
  closed_ = true;
  std::unique_lock fdLock(fdMu_);
  fdClosed_ = true;
}

std::string PTYSession::HolderSocket() const {
  std::shared_lock lock(mu_);
  return holderSocket_;
}

void PTYSession::beginHolderStream(HolderAttachment a) {
  pid_ = a.status.pid;
  snapshots_ = a.status.version >= holder::kSnapshotVersion;
  streamOffset_ = snapshotStored_ = a.streamFrom;
  {
    std::lock_guard modelLock(modelMu_);
    std::lock_guard pendingLock(pendingMu_);
    queuedOffset_ = parsedOffset_ = a.streamFrom;
  }
  pty_.emplace(strand_, a.dataFd);
  masterFd_ = a.masterFd;
  ::fcntl(masterFd_, F_SETFL, ::fcntl(masterFd_, F_GETFL) | O_NONBLOCK);
  {
    std::unique_lock fdLock(fdMu_);
    fd_ = a.masterFd;
  }
  auto self = shared_from_this();
  asio::co_spawn(strand_, readLoop(self), asio::detached);
  if (snapshots_) asio::co_spawn(strand_, storeSnapshots(self), asio::detached);
}

asio::awaitable<void> PTYSession::storeSnapshots(std::shared_ptr<PTYSession> self) {
  asio::steady_timer timer(strand_);
  for (int stores = 0;;) {
    timer.expires_after(kSnapshotEvery);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::shared_lock lock(mu_);
      if (closed_ || !pty_ || !pty_->is_open()) co_return;
      if (streamOffset_ == snapshotStored_) continue;
    }
    // Rendered on the model's strand, never the I/O thread.
    auto rendered = co_await asio::co_spawn(modelStrand_, renderSnapshot(), asio::use_awaitable);
    if (!rendered) continue;  // the reader is ahead of the model: the next round stores it
    const std::uint64_t offset = rendered->first;
    const std::string frame = snapshotFrame(offset, rendered->second);
    if (config_.onScreenKept && stores++ % kScreenKeptEvery == 0) {
      config_.onScreenKept(std::move(rendered->second));
    }
    {
      std::unique_lock lock(mu_);
      if (closed_ || !pty_ || !pty_->is_open()) co_return;
      snapshotStored_ = offset;
    }
    startModelLoop();  // what was parsed here is classified there
    // A screen too large for a frame is not stored; the holder's ring then reaches back to the
    // last one that was, as far as it can.
    if (frame.size() > holder::kMaxPayload) continue;
    auto [ec, n] =
        co_await asio::async_write(*pty_, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<std::optional<std::pair<std::uint64_t, std::string>>> PTYSession::renderSnapshot() {
  std::lock_guard modelLock(modelMu_);
  // Everything queued when it starts is parsed; what the reader queues meanwhile waits.
  applyPendingLocked();
  co_return std::make_pair(parsedOffset_, model_.snapshot());
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> PTYSession::writeSomeInput(
    std::string_view bytes) {
  if (masterFd_ < 0 && holderSocket_.empty()) {
    co_return co_await pty_->async_write_some(asio::buffer(bytes),
                                              asio::as_tuple(asio::use_awaitable));
  }
  for (;;) {
    if (masterFd_ < 0)
      co_return std::make_tuple(asio::error::make_error_code(asio::error::bad_descriptor),
                                std::size_t{0});
    const ssize_t n = ::write(masterFd_, bytes.data(), bytes.size());
    if (n >= 0) co_return std::make_tuple(boost::system::error_code(), static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return std::make_tuple(boost::system::error_code(errno, boost::system::system_category()),
                                std::size_t{0});
    }
    const int watched = ::fcntl(masterFd_, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) {
      co_return std::make_tuple(boost::system::error_code(errno, boost::system::system_category()),
                                std::size_t{0});
    }
    masterRoom_.emplace(strand_, watched);
    auto [ec] = co_await masterRoom_->async_wait(asio::posix::stream_descriptor::wait_write,
                                                 asio::as_tuple(asio::use_awaitable));
    masterRoom_.reset();
    if (ec) co_return std::make_tuple(ec, std::size_t{0});
  }
}

asio::awaitable<void> PTYSession::readLoop(std::shared_ptr<PTYSession> self) {
  std::array<char, kReadSize> buf;
  // The reads of a burst must answer would_block rather than wait; failing that, none is taken.
  boost::system::error_code ec;
  pty_->non_blocking(true, ec);
  const int burstReads = ec ? 0 : kBurstReads;
  // A holder's socket answers a read with everything it has, up to the buffer: a shorter answer
  // means it is empty now, and reading on would only find that out. A terminal's reads stop at
  // its line discipline's buffer, whatever waits behind.
  const bool shortReadDrains = masterFd_ >= 0;
  ec = {};
  bool keptUp = true;
  while (!ec) {
    std::size_t n = 0;
    // asio tries a descriptor's read before it waits for it, which finds nothing after a read
    // that took everything; waiting instead costs the same (the reactor re-arms the descriptor
    // and takes another turn), so the read stays.
    std::tie(ec, n) =
        co_await pty_->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (keptUp && !ec && n >= kReadSize / 2 && burstReads > 0) {
      // A large read means output is streaming: what else is there now is taken in this turn
      // and handled as one chunk, instead of one asynchronous completion, one allocation and
      // one frame per read, unless a viewer is behind. A keystroke's echo goes out at once.
      // The turn's bytes are copied out before the next wait, so one buffer serves the thread.
      thread_local const std::unique_ptr<char[]> turn(new char[kTurnBytes]);
      std::memcpy(turn.get(), buf.data(), n);
      std::size_t total = n;
      for (int more = 0; more < burstReads && total < kTurnBytes; ++more) {
        const std::size_t want = kTurnBytes - total;
        const std::size_t got = pty_->read_some(asio::buffer(turn.get() + total, want), ec);
        if (ec == asio::error::would_block) ec = {};
        total += got;
        if (ec || got < kReadSize / 2 || (shortReadDrains && got < want)) break;
      }
      handleChunk(std::string_view(turn.get(), total));
    } else if (n > 0) {
      handleChunk(std::string_view(buf.data(), n));
    }
    keptUp = callOfferFuncs();
    co_await waitForViewers();
  }
  finishOutput();
  // The holder ends once the daemon that took the end of the output hangs up.
  if (masterFd_ >= 0) closeTerminal();
}

asio::awaitable<void> PTYSession::waitForViewers() {
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> wake;
    bool fellBehind = false;
    {
      std::unique_lock lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      for (auto& sub : subscribers_) {
        const auto since = sub.queue->fullSince();
        if (!since) continue;
        const auto limit = *since + kViewerWaitLimit;
        if (now >= limit || sub.queue->resyncedWithin(kViewerWaitGrace)) {
          sub.queue->fallBehind();
          sub.offered = fellBehind = true;
        } else if (!wake || limit < *wake) {
          wake = limit;
        }
      }
    }
    // A viewer that fell behind hears of it now, not at the program's next output.
    if (fellBehind) callOfferFuncs();
    if (!wake) co_return;
    // A viewer taking from its full queue cancels the wait.
    viewerRoom_.expires_at(*wake);
    co_await viewerRoom_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void PTYSession::handleChunk(std::string_view bytes) {
  auto chunk = std::make_shared<const std::string>(bytes);
  const std::int64_t now = steadyNanos();
  std::int64_t none = 0;
  firstOutputAt_.compare_exchange_strong(none, now);
  lastOutputAt_ = now;
  std::vector<std::string> links = links_.feed(bytes);
  std::vector<QueryScanner::Found> queries = queries_.feed(bytes);
  std::string answers;
  std::unique_lock lock(mu_);
  streamOffset_ += bytes.size();
  {
    std::lock_guard pendingLock(pendingMu_);
    for (auto& link : links) pendingLinks_.push_back(std::move(link));
  }
  queueForModel(chunk, streamOffset_);
  for (auto& sub : subscribers_) {
    sub.queue->push(chunk);
    sub.offered = true;
  }
  if (!lostLine_.empty() && streamOffset_ >= lostLineAt_) {
    auto line = std::make_shared<const std::string>(std::exchange(lostLine_, {}));
    queueForModel(line, streamOffset_);
    for (auto& sub : subscribers_) sub.queue->push(line);
  }
  // The program's questions to its terminal are answered here, at once: an agent waits for them
  // before it draws its input. What a viewer's terminal answers itself is left to it while one
  // is open, so each question gets one answer.
  for (const auto& q : queries) {
    if (viewersAnswer(q.query) && !subscribers_.empty()) continue;
    QueryDetail detail{.st = q.st, .indices = q.indices};
    if (q.query == TerminalQuery::CursorPosition) {
      std::lock_guard modelLock(modelMu_);
      applyPendingLocked();
      const ScreenText screen = model_.text();
      detail.row = screen.cursorRow + 1;
      detail.col = screen.cursorCol + 1;
    }
    // Colours are what the Cockpit reported it draws with; a viewer's own terminal leaves
    // these questions to the daemon.
    const TerminalColors colors =
        config_.colors ? config_.colors->get() : TerminalColors::cockpitDefault();
    answers += answerTo(q.query, detail, colors);
  }
  lock.unlock();
  if (!answers.empty()) Write(answers);
}

void PTYSession::queueForModel(OutputChunk chunk, std::uint64_t end) {
  {
    std::lock_guard lock(pendingMu_);
    backlog_.push(std::move(chunk));
    queuedOffset_ = std::max(queuedOffset_, end);
  }
  startModelLoop();
}

void PTYSession::queueResizeForModel(std::uint16_t cols, std::uint16_t rows) {
  {
    std::lock_guard lock(pendingMu_);
    backlog_.pushResize(cols, rows);
    backlog_.setKeepLines(std::clamp<std::size_t>(rows, 1, kMaxModelRows) + kScrollbackLines + 1);
    backlog_.setCols(std::clamp<std::uint16_t>(cols, 1, kMaxModelCols));
  }
  startModelLoop();
}

void PTYSession::startModelLoop() {
  {
    std::lock_guard lock(pendingMu_);
    if (modelRunning_) return;
    modelRunning_ = true;
  }
  // Posted: the caller may hold mu_, which the loop takes.
  asio::post(modelStrand_, [link = modelLink_, strand = modelStrand_] {
    asio::co_spawn(strand, modelLoop(link), asio::detached);
  });
}

asio::awaitable<void> PTYSession::modelLoop(std::shared_ptr<ModelLink> link) {
  asio::steady_timer rest(co_await asio::this_coro::executor);
  ModelBudget& budget = modelBudget();
  for (;;) {
    // Every session's rounds draw on the one budget of the thread they share.
    const auto wait = budget.restNeeded(std::chrono::steady_clock::now());
    if (wait > std::chrono::steady_clock::duration::zero()) {
      rest.expires_after(wait);
      co_await rest.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    RoundResult round;
    {
      std::lock_guard lock(link->mu);
      if (!link->session) co_return;
      const auto cpu = ModelBudget::threadCpu();
      round = link->session->modelRound();
      const auto spent = ModelBudget::threadCpu() - cpu;
      budget.charge(spent, std::chrono::steady_clock::now());
      link->session->fitSlice(spent);
    }
    if (round.worked && round.behindUntil) {
      rest.expires_at(*round.behindUntil);
      co_await rest.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (round.worked) continue;
    if (!round.classifyAt) co_return;
    rest.expires_at(*round.classifyAt);
    co_await rest.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

PTYSession::RoundResult PTYSession::modelRound() {
  RoundResult result;
  ScreenUpdate update;
  {
    std::lock_guard modelLock(modelMu_);
    bool linksWaiting = false;
    {
      std::lock_guard lock(pendingMu_);
      linksWaiting = !pendingLinks_.empty();
      if (backlog_.empty() && !linksWaiting && !screenChanged_) {
        modelRunning_ = false;
        scheduleSleep();
        return result;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    const auto quietSince = parsedAt_;
    roundBytes_ = applyPendingLocked(sliceBytes_);
    const bool parsed = roundBytes_ > 0;
    if (parsed) parsedAt_ = now;
    const bool quietBefore = now - quietSince >= kClassifyEvery;
    const bool due =
        linksWaiting || now - classifiedAt_ >= kClassifyEvery || (cursorRowMoved_ && quietBefore);
    bool more;
    {
      std::lock_guard lock(pendingMu_);
      more = !backlog_.empty();
    }
    result.worked = more || parsed;
    // Output that comes faster than the model parses is cut to the tail that can still be
    // seen, and most of what it would parse meanwhile is cut from view again before anyone
    // could see it. The screen the flood leaves, and any snapshot (which parses what waits
    // first), come out the same however little is parsed during it, so such a flood is
    // followed once per classification instead of with all of the model's allowance.
    if (std::exchange(cutSeen_, false) && more) result.behindUntil = now + kClassifyEvery;
    if (!screenChanged_ && !linksWaiting) return result;
    if (!due) {
      result.classifyAt = classifiedAt_ + kClassifyEvery;
      return result;
    }
    classifiedAt_ = now;
    update = readScreenLocked();
  }
  publish(std::move(update));
  result.worked = true;
  return result;
}

void PTYSession::scheduleSleep() {
  const auto& link = modelLink_;
  if (!link->sleepTimer) link->sleepTimer.emplace(modelStrand_);
  // A newer round's schedule replaces an older one's.
  link->sleepTimer->expires_after(kModelSleepAfter);
  link->sleepTimer->async_wait([link](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard round(link->mu);
    if (link->session) link->session->sleepIfQuiet();
  });
}

void PTYSession::sleepIfQuiet() {
  std::lock_guard modelLock(modelMu_);
  {
    std::lock_guard lock(pendingMu_);
    if (modelRunning_ || !backlog_.empty() || !pendingLinks_.empty()) return;
  }
  if (!screenChanged_) model_.sleep();
}

void PTYSession::fitSlice(std::chrono::nanoseconds spent) {
  // The slice follows the parse rate, so that a round stays near its target whatever the
  // output (coloured text parses several times slower than plain).
  std::lock_guard modelLock(modelMu_);
  if (roundBytes_ < kMinSlice || spent.count() <= 0) return;
  const double perByte = static_cast<double>(spent.count()) / static_cast<double>(roundBytes_);
  sliceBytes_ =
      std::clamp(static_cast<std::size_t>(static_cast<double>(kRoundTarget.count()) / perByte),
                 kMinSlice, kMaxSlice);
}

std::size_t PTYSession::applyPendingLocked(std::size_t maxBytes) {
  ModelBacklog::Batch batch;
  {
    std::lock_guard lock(pendingMu_);
    batch = backlog_.take(maxBytes);
    // Once this batch is parsed, the model is as of this offset of a holder's stream.
    if (backlog_.empty()) parsedOffset_ = queuedOffset_;
  }
  if (batch.resize) model_.resize(batch.resize->cols, batch.resize->rows);
  if (batch.cut) {
    model_.breakSequence();
    seekingLine_ = true;
    cutSeen_ = true;
  }
  seekMarkLines_ += batch.markLines;
  for (const auto& item : batch.items) {
    if (!item.chunk) {
      model_.resize(item.cols, item.rows);
      continue;
    }
    std::string_view bytes = *item.chunk;
    if (seekingLine_) {
      // What was cut ended anywhere: the model picks the stream up at the next line, after a
      // mark where lines that could still be seen are missing.
      // A stream without line breaks (a full-screen program redrawing) is picked up anyway
      // after a while.
      const std::size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos && seekSkipped_ + bytes.size() < kSeekLimit) {
        seekSkipped_ += bytes.size();
        continue;
      }
      if (nl != std::string_view::npos) bytes.remove_prefix(nl + 1);
      seekingLine_ = false;
      seekSkipped_ = 0;
      if (seekMarkLines_ > 0) {
        model_.markSkipped(seekMarkLines_ + (nl != std::string_view::npos ? 1 : 0));
      }
      seekMarkLines_ = 0;
    }
    model_.feed(bytes);
  }
  const ScreenModel::Changes changes = model_.takeChanges();
  screenChanged_ = screenChanged_ || changes.screen;
  cursorRowMoved_ = cursorRowMoved_ || changes.cursorRow;
  return batch.bytes;
}

PTYSession::ScreenUpdate PTYSession::readScreenLocked() {
  screenChanged_ = false;
  cursorRowMoved_ = false;
  ScreenUpdate u;
  ScreenText screen = model_.text();
  u.verdict = classifyScreen(screen, profile_);
  u.snippet = tailText(screen, kSnippetBytes);
  u.onScreen = signInAddressOnScreen(screen);
  std::lock_guard lock(pendingMu_);
  u.links.swap(pendingLinks_);
  return u;
}

void PTYSession::publish(ScreenUpdate u) {
  std::unique_lock lock(mu_);
  snippet_ = std::move(u.snippet);
  if (state_ == AgentState::Done) return;
  std::string url = authUrl_;
  // A newer sign-in address replaces an older one: a link opened now, or an address the
  // screen starts showing.
  if (u.onScreen != screenAddress_) {
    screenAddress_ = u.onScreen;
    if (!u.onScreen.empty()) url = u.onScreen;
  }
  for (auto it = u.links.rbegin(); it != u.links.rend(); ++it) {
    // Only a whole address: a target with spaces or quotes is not one.
    auto found = findAddresses(*it);
    if (isSignInAddress(*it) && found.size() == 1 && found[0] == *it) {
      url = *it;
      break;
    }
  }
  const ScreenVerdict& verdict = u.verdict;
  if (verdict != verdict_) verdictAt_ = std::chrono::steady_clock::now();
  if (verdict.state == AgentState::WaitingApproval &&
      (verdict_.state != AgentState::WaitingApproval || verdict.prompt != verdict_.prompt)) {
    screenPromptSince_ = unixNow();
  }
  // A turn has finished when the program stops showing it works and shows its input again;
  // an agent whose channel reports turn ends is left to it.
  const bool finished = verdict_.busy && !verdict.busy && verdict.ready && !hookSeen_ &&
                        verdict.state == AgentState::Running;
  verdict_ = verdict;
  // A rate limit the agent has worked past counts no more; one shown after the screen stopped
  // showing it, or below it (newer), counts again. Scrolling only moves it up.
  if (verdict_.state != AgentState::Error || verdict_.limitRow > passedLimitRow_) {
    rateLimitPassed_ = false;
  }
  if (rateLimitPassed_) passedLimitRow_ = verdict_.limitRow;
  if (!closed_ && finished) {
    json::Writer w;
    w.beginObject().field("session_id", config_.id).field("source", "screen").endObject();
    emit("turn_finished", w.take());
  }
  settleStateLocked(std::move(url));
}

void PTYSession::settleStateLocked(std::string url) {
  if (state_ == AgentState::Done) return;
  // The agent's own prompt, shown beside its hook, was answered on its screen: the hook is told
  // to say nothing, and the approval is over.
  if (hookApproval_) {
    if (verdict_.state == AgentState::WaitingApproval) {
      hookApproval_->promptSeen = true;
    } else if (hookApproval_->promptSeen) {
      if (auto answer = std::move(hookApproval_->answer)) {
        asio::post(ex_, [answer = std::move(answer)] { answer(std::nullopt); });
      }
      hookApproval_.reset();
    }
  }
  AgentState state = verdict_.state;
  std::string_view detail = verdict_.detail;
  if (state == AgentState::Error && rateLimitPassed_) {
    state = AgentState::Running;
    detail = {};
  }
  // What the agent asked through its channel holds, whatever its screen shows meanwhile.
  if (hookApproval_) {
    state = AgentState::WaitingApproval;
    detail = kDetailApproval;
  }
  const bool changed = state != state_ || detail != stateDetail_ || url != authUrl_;
  if (changed) {
    state_ = state;
    stateDetail_ = detail;
    authUrl_ = std::move(url);
    // A terminated session's registry may be gone: nothing is reported from the model after
    // that.
    if (!closed_) notify(state_, stateDetail_, authUrl_);
  }
  announceApprovalLocked();
}

std::optional<ApprovalRecord> PTYSession::pendingApprovalLocked() const {
  if (hookApproval_) return hookApproval_->record;
  if (state_ != AgentState::WaitingApproval || verdict_.state != AgentState::WaitingApproval) {
    return std::nullopt;
  }
  ApprovalRecord r;
  r.tool = verdict_.prompt.tool;
  r.summary = verdict_.prompt.summary;
  r.detail = verdict_.prompt.detail;
  r.source = "screen";
  r.since = screenPromptSince_;
  return r;
}

void PTYSession::announceApprovalLocked() {
  std::optional<ApprovalRecord> now = pendingApprovalLocked();
  if (now && announced_ && now->sameRequest(*announced_)) return;
  if (!now && !announced_) return;
  if (closed_) return;
  if (announced_) {
    json::Writer w;
    announced_->writeJson(w, config_.id);
    emit("approval_resolved", w.take());
  }
  announced_ = now;
  if (now) {
    json::Writer w;
    now->writeJson(w, config_.id);
    emit("approval_requested", w.take());
  }
}

void PTYSession::emit(std::string name, std::string data) {
  if (!config_.onEvent) return;
  asio::post(notifyStrand_, [f = config_.onEvent, id = config_.id, name = std::move(name),
                             data = std::move(data)] { f(id, name, data); });
}

std::optional<ApprovalRecord> PTYSession::PendingApproval() const {
  std::shared_lock lock(mu_);
  return pendingApprovalLocked();
}

std::uint64_t PTYSession::OfferHookApproval(ApprovalRecord record, HookAnswerFunc answer) {
  std::unique_lock lock(mu_);
  hookSeen_ = true;
  if (state_ == AgentState::Done || closed_) return 0;
  // An agent asks one thing at a time: a new request replaces one it no longer waits for, whose
  // hook is told to say nothing.
  HookAnswerFunc replaced;
  if (hookApproval_) replaced = std::move(hookApproval_->answer);
  const bool promptSeen = verdict_.state == AgentState::WaitingApproval;
  // Asking for a tool, the agent works on a turn: a rate limit on screen is behind it.
  if (verdict_.state == AgentState::Error) passRateLimitLocked();
  record.source = "hook";
  if (record.since == 0) record.since = unixNow();
  const std::uint64_t ticket = nextTicket_++;
  hookApproval_ = HookApproval{ticket, std::move(record), std::move(answer), promptSeen};
  settleStateLocked(authUrl_);
  lock.unlock();
  if (replaced) replaced(std::nullopt);
  return ticket;
}

void PTYSession::WithdrawHookApproval(std::uint64_t ticket) {
  std::unique_lock lock(mu_);
  if (!hookApproval_ || hookApproval_->ticket != ticket) return;
  hookApproval_.reset();
  settleStateLocked(authUrl_);
}

void PTYSession::ReportTurnFinished() {
  std::unique_lock lock(mu_);
  hookSeen_ = true;
  if (closed_) return;
  // The turn is over: whatever its hook still waits on was answered elsewhere (Claude Code keeps
  // a hook running whose menu was answered on screen). The hook is told to say nothing.
  if (hookApproval_) {
    if (auto answer = std::move(hookApproval_->answer)) {
      asio::post(ex_, [answer = std::move(answer)] { answer(std::nullopt); });
    }
    hookApproval_.reset();
    settleStateLocked(authUrl_);
  }
  json::Writer w;
  w.beginObject().field("session_id", config_.id).field("source", "hook").endObject();
  emit("turn_finished", w.take());
}

void PTYSession::ReportAgentWorked() {
  std::unique_lock lock(mu_);
  hookSeen_ = true;
  if (closed_ || verdict_.state != AgentState::Error) return;
  passRateLimitLocked();
  settleStateLocked(authUrl_);
}

void PTYSession::passRateLimitLocked() {
  rateLimitPassed_ = true;
  passedLimitRow_ = verdict_.limitRow;
}

void PTYSession::ReportAgentSession(const std::string& conversationId) {
  std::unique_lock lock(mu_);
  hookSeen_ = true;
  if (closed_) return;
  json::Writer w;
  w.beginObject()
      .field("session_id", config_.id)
      .field("agent", profile_.name)
      .field("conversation_id", conversationId)
      .endObject();
  emit("agent_session_started", w.take());
}

asio::awaitable<AnswerOutcome> PTYSession::AnswerApproval(bool approve) {
  HookAnswerFunc answer;
  {
    std::unique_lock lock(mu_);
    if (hookApproval_ && hookApproval_->answer) {
      answer = std::move(hookApproval_->answer);
      hookApproval_.reset();
      settleStateLocked(authUrl_);
    } else if (state_ != AgentState::WaitingApproval) {
      co_return AnswerOutcome::NotPending;
    }
  }
  if (answer) {
    // Outside the lock: the channel writes the decision to the agent's hook.
    answer(approve);
    co_return AnswerOutcome::Answered;
  }
  co_await WaitForPromptToSettle();
  std::string typed;
  {
    std::shared_lock lock(mu_);
    // The prompt may have gone while the answer waited: nothing lands where it was not asked.
    if (state_ != AgentState::WaitingApproval || verdict_.state != AgentState::WaitingApproval) {
      co_return AnswerOutcome::NotPending;
    }
    typed = approve ? approveBytes(verdict_, profile_) : denyBytes(verdict_, profile_);
  }
  co_await WriteAsync(typed);
  {
    // What the channel showed is answered with the keys; its menu going confirms it.
    std::unique_lock lock(mu_);
    if (hookApproval_ && !hookApproval_->answer) {
      hookApproval_.reset();
      settleStateLocked(authUrl_);
    }
  }
  co_return AnswerOutcome::Answered;
}

bool PTYSession::callOfferFuncs() {
  {
    std::unique_lock lock(mu_);
    for (auto& sub : subscribers_) {
      if (sub.offered && sub.onOffer) offered_.push_back(sub.onOffer);
      sub.offered = false;
    }
  }
  // Outside the lock: a subscriber may write to its socket, or unsubscribe, from here.
  bool all = true;
  for (const auto& f : offered_) all = f() && all;
  offered_.clear();
  return all;
}

void PTYSession::finishOutput() {
  ScreenUpdate update;
  {
    // The last output is on the screen before the session is reported done.
    std::lock_guard modelLock(modelMu_);
    applyPendingLocked();
    update = readScreenLocked();
  }
  publish(std::move(update));
  std::unique_lock lock(mu_);
  hookApproval_.reset();
  announceApprovalLocked();
  state_ = AgentState::Done;
  notify(AgentState::Done, "Process terminated", "");
}

void PTYSession::notify(AgentState state, std::string detail, std::string url) {
  if (!config_.onStateChange) return;
  asio::post(notifyStrand_,
             [f = config_.onStateChange, id = config_.id, state, detail = std::move(detail),
              url = std::move(url)] { f(id, state, detail, url); });
}

asio::awaitable<void> PTYSession::typeInitialPrompt(std::shared_ptr<PTYSession> self) {
  // A program is ready for its prompt once its screen has been quiet for a moment after its
  // first output, and shows its input when its profile knows how it does; one that never
  // settles gets it after the limit.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + (profile_.fullScreen ? config_.timings.agentPromptDelay
                                                     : config_.timings.initialPromptDelay);
  const std::int64_t quiet =
      std::chrono::duration_cast<std::chrono::nanoseconds>(config_.timings.promptQuiet).count();
  asio::steady_timer timer(ex_);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::int64_t last = lastOutputAt_;
    bool ready = profile_.readySigns.empty();
    if (!ready) {
      std::shared_lock lock(mu_);
      ready = verdict_.ready;
    }
    if (firstOutputAt_ != 0 && steadyNanos() - last >= quiet && ready) break;
    timer.expires_after(kReadyPoll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_await TypeLine(config_.spec.initialPrompt);
}

asio::awaitable<WriteResult> PTYSession::TypeLine(std::string text) {
  std::string line = TypedLine(text);
  if (!profile_.separateEnter) co_return co_await WriteAsync(line);
  line.pop_back();  // its Enter goes on its own
  // The program shows that it took the text by drawing it; the Enter follows a moment after,
  // so that it is read apart from the text however late the program reads (a loaded machine).
  // A text the program shows otherwise (a long paste as a placeholder) gets it after the limit.
  std::string mark = squeezed(text);
  if (mark.size() > kDrawnMarkChars) mark.erase(0, mark.size() - kDrawnMarkChars);
  auto drawn = [&] {
    std::lock_guard modelLock(modelMu_);
    std::string screen;
    for (const auto& row : model_.text().rows) screen += squeezed(row);
    return occurrences(screen, mark);
  };
  const std::size_t before = mark.empty() ? 0 : drawn();
  WriteResult r = co_await WriteAsync(line);
  if (r.second) co_return r;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto waited = std::chrono::milliseconds::zero();
       !mark.empty() && waited < kEnterAfterPaste && drawn() <= before; waited += kReadyPoll) {
    timer.expires_after(kReadyPoll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  timer.expires_after(kEnterAfterDrawn);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  WriteResult enter = co_await WriteAsync("\r");
  co_return WriteResult{r.first + enter.first, enter.second};
}

std::string PTYSession::TypedLine(std::string_view text) const {
  bool paste = false;
  {
    std::lock_guard modelLock(modelMu_);
    paste = model_.bracketedPaste();
  }
  // Pasted whole, a text stays one message even with line breaks in it, and the Enter after it
  // submits it: a full-screen agent takes a long run of typed bytes that ends in "\r" for a
  // paste and drops its Enter.
  if (paste) return "\x1b[200~" + std::string(text) + "\x1b[201~\r";
  return std::string(text) + "\r";
}

std::string PTYSession::ApproveBytes() const {
  std::shared_lock lock(mu_);
  return approveBytes(verdict_, profile_);
}

std::string PTYSession::DenyBytes() const {
  std::shared_lock lock(mu_);
  return denyBytes(verdict_, profile_);
}

asio::awaitable<void> PTYSession::WaitForPromptToSettle() {
  // An approval a channel showed can come a moment before its menu is drawn (Gemini CLI's
  // notification after it retried a refused request): its keys wait for the menu, a while.
  const auto menuDeadline = std::chrono::steady_clock::now() + kShownMenuWait;
  for (;;) {
    {
      std::shared_lock lock(mu_);
      const bool shownOnly = hookApproval_ && !hookApproval_->answer;
      if (!shownOnly || verdict_.state == AgentState::WaitingApproval) break;
    }
    if (std::chrono::steady_clock::now() >= menuDeadline) break;
    asio::steady_timer poll(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::chrono::steady_clock::time_point ready;
  {
    std::shared_lock lock(mu_);
    if (state_ != AgentState::WaitingApproval) co_return;
    ready = verdictAt_ + kAnswerSettle;
  }
  if (std::chrono::steady_clock::now() >= ready) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, ready);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::size_t PTYSession::InputBacklog() const {
  std::lock_guard lock(inputMu_);
  return inputBytes_;
}

WriteResult PTYSession::Write(std::string_view bytes) {
  return enqueue(bytes, nullptr, nullptr);
}

WriteResult PTYSession::enqueue(std::string_view bytes, std::shared_ptr<PendingInput::Done> done,
                                std::shared_ptr<PendingInput>* out) {
  // Held throughout, so the descriptor stays open for the direct write below.
  std::shared_lock fdLock(fdMu_);
  if (fd_ < 0 && !fdClosed_) return {0, "pty not open"};
  if (fdClosed_ || terminated_) return {0, kWriteClosed};
  std::unique_lock lock(inputMu_);
  if (inputError_) return {0, *inputError_};
  if (bytes.empty()) return {0, std::nullopt};
  // One message larger than the bound still goes through alone; nothing piles up behind it.
  if (inputBytes_ > 0 && inputBytes_ + bytes.size() > kInputQueueLimit) return {0, kWriteAgain};

  // With nothing queued and no writer running, the bytes go straight to the non-blocking master:
  // a keystroke then reaches the program without a hand-off to the session's strand.
  std::size_t written = 0;
  if (input_.empty() && !writerRunning_) {
    ssize_t n;
    do {
      n = ::write(fd_, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, "write /dev/ptmx: " + errnoText(errno)};
    }
    written = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (written == bytes.size()) return {static_cast<long>(written), std::nullopt};
  }
  // The rest waits for the writer, which writes as the program reads.
  auto item = std::make_shared<PendingInput>();
  item->bytes.assign(bytes);
  item->written = written;
  item->done = std::move(done);
  input_.push_back(item);
  inputBytes_ += bytes.size() - written;
  if (out) *out = item;
  bool startWriter = !writerRunning_;
  writerRunning_ = true;
  lock.unlock();
  fdLock.unlock();
  // Outside the locks: the strand may run the writer at once on this thread.
  if (startWriter) asio::co_spawn(strand_, drainInput(shared_from_this()), asio::detached);
  return {static_cast<long>(bytes.size()), std::nullopt};
}

asio::awaitable<void> PTYSession::drainInput(std::shared_ptr<PTYSession> self) {
  for (;;) {
    std::shared_ptr<PendingInput> item;
    Finished finished;
    {
      std::lock_guard lock(inputMu_);
      while (!input_.empty() && input_.front()->cancelled) {
        inputBytes_ -= input_.front()->bytes.size() - input_.front()->written;
        input_.pop_front();
      }
      if (input_.empty()) {
        writerRunning_ = false;
        co_return;
      }
      item = input_.front();
      if (!pty_ || !pty_->is_open()) finished = failInput(kWriteClosed);
    }
    if (!finished.empty()) co_return reportFinished(finished);
    // Only this coroutine writes, so the item's unwritten part cannot change under the write.
    std::string_view rest = std::string_view(item->bytes).substr(item->written);
    auto [ec, n] = co_await writeSomeInput(rest);
    {
      std::lock_guard lock(inputMu_);
      if (inputError_) co_return;  // the terminal was closed meanwhile; waiters have been told
      item->written += n;
      inputBytes_ -= n;
      if (ec) {
        bool closed = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
        finished = failInput(closed ? kWriteClosed : "write /dev/ptmx: " + errnoText(ec.value()));
      } else if (item->written == item->bytes.size()) {
        input_.pop_front();
        if (item->done) {
          finished.emplace_back(item->done, WriteResult{static_cast<long>(item->written), {}});
        }
      }
    }
    reportFinished(finished);
    if (ec) co_return;
  }
}

PTYSession::Finished PTYSession::failInput(const std::string& error) {
  Finished finished;
  inputError_ = error;
  for (const auto& item : input_) {
    if (item->done) {
      finished.emplace_back(item->done, WriteResult{static_cast<long>(item->written), error});
    }
  }
  input_.clear();
  inputBytes_ = 0;
  writerRunning_ = false;
  return finished;
}

void PTYSession::reportFinished(const Finished& finished) {
  for (const auto& [done, result] : finished) done->try_send(boost::system::error_code(), result);
}

asio::awaitable<WriteResult> PTYSession::WriteAsync(std::string_view bytes, bool untilWritten) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto done = untilWritten ? std::make_shared<PendingInput::Done>(ex, 1) : nullptr;
  std::shared_ptr<PendingInput> item;
  WriteResult queued = enqueue(bytes, done, &item);
  // A keystroke is usually taken at once: it needs neither the clock nor a timer.
  if (queued.second != kWriteAgain && (queued.second || !item || !done)) co_return queued;

  // The stall limit is counted in timer rounds, so no clock is read here.
  auto left = config_.timings.writeStallLimit;
  asio::steady_timer timer(ex);
  while (queued.second == kWriteAgain && left > std::chrono::milliseconds::zero()) {
    timer.expires_after(kInputRetry);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    left -= kInputRetry;
    queued = enqueue(bytes, done, &item);
  }
  if (queued.second || !item || !done) co_return queued;

  timer.expires_after(std::max(left, std::chrono::milliseconds::zero()));
  auto outcome = co_await (done->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) {
    auto [ec, result] = std::get<0>(outcome);
    if (!ec) co_return result;
  }
  // The program did not take the bytes in time: what is left of them is not typed.
  std::lock_guard lock(inputMu_);
  item->cancelled = true;
  co_return WriteResult{static_cast<long>(item->written), kWriteAgain};
}

std::optional<std::string> PTYSession::Resize(std::uint16_t cols, std::uint16_t rows) {
  std::shared_lock fdLock(fdMu_);
  if (fd_ < 0 && !fdClosed_) return "pty not open";
  if (fdClosed_ || terminated_) return errnoText(EBADF);
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0) return errnoText(errno);
  // The model takes the new size after the output printed before it.
  fdLock.unlock();
  queueResizeForModel(cols, rows);
  return std::nullopt;
}

std::string PTYSession::snapshotLocked() {
  std::lock_guard modelLock(modelMu_);
  applyPendingLocked();
  return model_.snapshot();
}

std::shared_ptr<OutputQueue> PTYSession::addSubscriber(OfferFunc onOffer) {
  auto q = std::make_shared<OutputQueue>(ex_);
  q->setOnRoom([strand = strand_, weak = weak_from_this()] {
    asio::post(strand, [weak] {
      if (auto self = weak.lock()) self->viewerRoom_.cancel();
    });
  });
  subscribers_.push_back({q, std::move(onOffer)});
  return q;
}

Replay PTYSession::SubscribeWithSnapshot(OfferFunc onOffer) {
  // Holding mu_ keeps the reader from offering a chunk between the snapshot and the subscribe.
  std::unique_lock lock(mu_);
  std::string snapshot = snapshotLocked();
  auto q = addSubscriber(std::move(onOffer));
  lock.unlock();
  startModelLoop();  // what was parsed here is classified there
  return {std::move(snapshot), q};
}

std::string PTYSession::Resync(const std::shared_ptr<OutputQueue>& q) {
  std::unique_lock lock(mu_);
  std::string snapshot = snapshotLocked();
  q->resynced();
  lock.unlock();
  startModelLoop();
  return snapshot;
}

std::shared_ptr<OutputQueue> PTYSession::Subscribe(OfferFunc onOffer) {
  std::unique_lock lock(mu_);
  return addSubscriber(std::move(onOffer));
}

void PTYSession::Unsubscribe(const std::shared_ptr<OutputQueue>& q) {
  if (!q) return;
  std::unique_lock lock(mu_);
  std::erase_if(subscribers_, [&](const Subscriber& s) { return s.queue == q; });
  q->close();
}

void PTYSession::CloseViewers() {
  std::unique_lock lock(mu_);
  for (auto& sub : subscribers_) sub.queue->close();
  subscribers_.clear();
}

void PTYSession::Terminate() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  terminated_ = true;
  // The program leads its own terminal session: its children and a shell's jobs go with it,
  // found by a walk of /proc that runs without the lock.
  const std::string holder = holderSocket_;
  const int leader = holder.empty() ? killProgram() : 0;
  // The reader may be inside a read on this descriptor: close it on the reader's strand, where
  // the pending read then completes with an error.
  if (pty_) asio::post(strand_, [self = shared_from_this()] { self->closeTerminal(); });
  lock.unlock();
  // A holder ends the whole terminal session, then itself.
  if (!holder.empty()) {
    terminateHolder(holder);
  } else {
    killTerminalSession(leader);
  }
  // A round in progress finishes first and none starts afterwards: the registry may be gone.
  detachModel();
}

int PTYSession::killProgram() {
  if (pid_ <= 0 || reaped_) return 0;
  ::kill(pid_, SIGKILL);
  return pid_;
}

void PTYSession::closeTerminal() {
  {
    std::unique_lock fdLock(fdMu_);
    fdClosed_ = true;
    fd_ = -1;
    boost::system::error_code ignored;
    if (pty_) pty_->close(ignored);
    // A write waiting for room ends with operation_aborted.
    if (masterRoom_) masterRoom_->close(ignored);
    if (masterFd_ >= 0) ::close(masterFd_);
    masterFd_ = -1;
  }
  Finished finished;
  {
    std::lock_guard lock(inputMu_);
    finished = failInput(kWriteClosed);
  }
  reportFinished(finished);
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
  info.name = name_;
  info.command = config_.spec.command;
  info.args = config_.spec.args;
  info.hasArgs = config_.spec.hasArgs;
  info.cwd = config_.spec.cwd;
  info.role = config_.spec.role;
  info.state = state_;
  info.stateDetail = stateDetail_;
  info.authUrl = authUrl_;
  info.createdAt = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(config_.createdAt.time_since_epoch())
          .count());
  info.pid = pid_;
  info.cpuPercent = cpuPercent_;
  info.memoryMb = memoryMb_;
  info.lastOutputSnippet = snippet_;
  info.taskId = config_.spec.taskId;
  info.resumable = state_ == AgentState::Done && !config_.conversationId.empty();
  return info;
}

void PTYSession::Rename(std::string name) {
  std::unique_lock lock(mu_);
  name_ = std::move(name);
}

int PTYSession::ProcessSession() const {
  std::shared_lock lock(mu_);
  return reaped_ ? 0 : pid_;
}

void PTYSession::SetUsage(double cpuPercent, double memoryMb) {
  std::unique_lock lock(mu_);
  cpuPercent_ = cpuPercent;
  memoryMb_ = memoryMb;
}

}  // namespace tl::pty
