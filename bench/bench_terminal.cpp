// Terminal benchmarks: output throughput to 1 and 4 attached sockets, keystroke echo round trip,
// each against a bare forkpty of the same program in the same run; daemon memory per session.
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <termios.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_ws.h"
#include "busy_load.h"
#include "terminal_client.h"

using namespace tlbench;

namespace {

constexpr unsigned short kCols = 100, kRows = 30;  // what the daemon gives every session
// Both markers are written as the terminal delivers them, with every \n turned into \r\n. The line
// end after BEGIN belongs to this marker and the one before END to the other, so neither counts as
// payload. The typed command does not contain either marker, so its echo cannot start or end a
// count.
constexpr std::string_view kBegin = "TLBENCH-BEGIN\r\n";
constexpr std::string_view kEnd = "\r\nTLBENCH-END";
// Typed without Enter, so that its echo can be awaited before the clock starts. The measured time
// then begins with a finished command line and holds no line editing.
constexpr std::string_view kTyped = "sh gen.sh";
constexpr std::string_view kLine = "The quick brown fox jumps over the lazy dog 0123456789";

// The environment an agent gets from the daemon: its allow-list plus the two terminal names.
std::vector<std::string> agentEnv(const std::string& home) {
  // execve gets exactly this list and nothing else is inherited, so a variable set in the shell
  // that runs the benchmark cannot change what the bare program does.
  return {"PATH=" + envOr("PATH", "/usr/local/bin:/usr/bin:/bin"),
          "HOME=" + home,
          "LANG=" + envOr("LANG", "C.UTF-8"),
          "TMPDIR=" + envOr("TMPDIR", "/tmp"),
          "TERM=xterm-256color",
          "COLORTERM=truecolor"};
}

// A program on a bare pseudo-terminal of the daemon's size: the raw limit.
class PtyChild {
 public:
  PtyChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
           const std::string& cwd) {
    // Both arrays are built before the fork and borrow the storage of argv and env, which outlive
    // the constructor body. The const_cast only satisfies execve's signature; the strings are not
    // written to.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    // The size is handed to forkpty, so the program finds it in place from its first instruction
    // and need not handle a resize later.
    winsize ws{};
    ws.ws_col = kCols;
    ws.ws_row = kRows;
    // Read before the fork because the child compares it with getppid() after asking for the death
    // signal. If the parent died in between, that signal would never come, and the comparison is
    // what makes the child leave.
    pid_t parent = ::getpid();
    // forkpty starts the child in a new session with the terminal as its controlling one. The
    // child therefore leads its own process group, and killAndReap's group kill also reaches
    // programs in that group without a setpgid call here.
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      // Ignored signals stay ignored across execve, and installCleanupHandlers ignores SIGPIPE in
      // this process. The script relies on the default action: `yes` has to be ended by SIGPIPE
      // once `head` has its bytes and closes the pipe.
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    if (pid_ > 0) trackChild(pid_);
  }
  ~PtyChild() {
    // Closing the master hangs up the terminal first, then the kill ends whatever is left. After a
    // failed forkpty pid_ is -1, which killAndReap turns away; passed on to kill() it would
    // address every process the user may signal.
    if (fd_ >= 0) ::close(fd_);
    killAndReap(pid_);
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  bool ok() const { return pid_ > 0 && fd_ >= 0; }
  int fd() const { return fd_; }

  // True only when a single write took the whole string. A short write is not continued, so this
  // suits the few bytes of a command line, not bulk input.
  bool write(std::string_view s) {
    return ::write(fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }

  // One read of up to 4096 bytes, or -1 when nothing came within `ms`.
  ssize_t readSome(char* buf, int ms) {
    // The caller sees three outcomes: a positive count, 0 at end of file, and -1 for silence, a
    // failed poll or a failed read. Linux reports a master whose other side is fully closed as a
    // read error, so that case also arrives as -1.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    return ::read(fd_, buf, 4096);
  }

  // Reads until `needle` was seen (when given) and then nothing came for `quietMs`.
  void settle(std::string_view needle, int quietMs, std::chrono::milliseconds limit) {
    // Output is collected until the needle is found, so a needle split over two reads is still
    // recognised. After that, bytes are read and dropped.
    std::string seen;
    // An empty needle counts as already seen, so the first quiet spell ends the wait. That is how
    // the callers wait for a prompt whose text they do not know.
    bool found = needle.empty();
    auto deadline = Clock::now() + limit;
    char buf[4096];
    while (Clock::now() < deadline) {
      ssize_t n = readSome(buf, quietMs);
      // Silence ends the wait only once the needle was seen; before that it just means the program
      // is still working. End of file ends it in either case. The caller is not told whether the
      // needle came or the limit ran out.
      if (n <= 0) {
        if (found || n == 0) return;
        continue;
      }
      if (!found) {
        seen.append(buf, static_cast<std::size_t>(n));
        found = seen.find(needle) != std::string::npos;
      }
    }
  }

 private:
  int fd_ = -1;
  pid_t pid_ = 0;
};

// Counts the output bytes between the begin and end markers, whatever the chunking.
class MarkerCounter {
 public:
  // The window holds the last carried_ bytes of earlier chunks followed by the new ones, and
  // positions in it are converted to offsets in the whole stream. With 100 bytes seen and 28
  // carried, window_[0] is stream byte 72.
  void feed(std::string_view data) {
    // Once the end marker was found the result is fixed, and the prompt that follows the script
    // cannot change it.
    if (done_) return;
    window_.append(data);
    // Must be computed before offset_ grows, since offset_ and carried_ both still describe the
    // state before this chunk.
    const std::size_t base = offset_ - carried_;  // stream offset of window_[0]
    offset_ += data.size();
    if (begin_ == npos) {
      auto at = window_.find(kBegin);
      // Points at the first payload byte, just past the marker. With base 72 and the 15-byte
      // marker found at window position 10, begin_ becomes 97.
      if (at != std::string::npos) begin_ = base + at + kBegin.size();
    }
    if (begin_ != npos) {
      // The search for the end starts at the payload when its start is still in the window: begin_
      // 97 and base 72 give 25. Once the start has been trimmed away, begin_ is no longer above
      // base and the whole window is searched; the test also keeps the unsigned subtraction from
      // wrapping.
      std::size_t from = begin_ > base ? begin_ - base : 0;
      auto at = window_.find(kEnd, from);
      if (at != std::string::npos) {
        // The difference of two stream offsets, so it does not depend on how much was trimmed. An
        // end marker at stream byte 1097 with begin_ 97 gives 1000 payload bytes.
        payload_ = base + at - begin_;
        done_ = true;
        return;
      }
    }
    // Keep only what a marker split across chunks may need.
    carried_ = std::min(window_.size(), kBegin.size() + kEnd.size());
    // The markers are 15 and 13 bytes long, so 28 carried bytes cover the part of either one that
    // a chunk boundary cut off. Memory stays bounded by one chunk plus 28 bytes, however long the
    // stream is.
    window_.erase(0, window_.size() - carried_);
  }
  bool begun() const { return begin_ != npos; }
  bool done() const { return done_; }
  // Payload bytes seen: exact when done, otherwise what arrived after the begin marker.
  std::size_t payload() const {
    if (done_) return payload_;
    // Without an end marker the count runs to the last byte fed, which can include the first bytes
    // of an end marker that was cut short. Before the begin marker the answer is 0, even if other
    // output has arrived.
    return begin_ == npos || offset_ < begin_ ? 0 : offset_ - begin_;
  }

 private:
  static constexpr std::size_t npos = std::string::npos;
  std::string window_;
  std::size_t carried_ = 0;
  std::size_t offset_ = 0;
  // npos stands for "no begin marker yet"; any other value is the stream offset of the first
  // payload byte and is not changed again.
  std::size_t begin_ = npos;
  std::size_t payload_ = 0;
  bool done_ = false;
};

// A default result stands for a path that could not be set up: ok is false, and the NAN time makes
// mbps() NAN, which fmt and ratioText print as n/a.
struct RunResult {
  bool ok = false;
  std::size_t bytes = 0;  // payload bytes received
  double seconds = NAN;   // from the Enter key to the end marker (or the last byte)
  bool complete = false;  // the end marker arrived
  // Decimal megabytes of received payload per second: 203,636,363 bytes in 2 s give about 101.8. A
  // comparison with NAN is false, so an unset time yields NAN and a zero time is not divided by.
  double mbps() const { return seconds > 0 ? bytes / seconds / 1e6 : NAN; }
};

// CPU spent during one run, to read the figures apart from the machine's other load.
struct CpuUse {
  double clientMs = NAN;  // this process's readers: the same client code on every path
  double serverMs = NAN;  // the daemon process (all threads) or the bare relay's thread
};

// The newline that printf writes first ends a last line `head -c` may have cut anywhere, and the
// terminal turns it into the \r\n at the start of kEnd. Without it a cut line would run into the
// marker and the end would not be found.
std::string genScript(std::size_t bytes) {
  return "echo TLBENCH-BEGIN\nyes '" + std::string(kLine) + "' | head -c " + std::to_string(bytes) +
         "\nprintf '\\nTLBENCH-END\\n'\n";
}

// Counts the calling thread only, unlike selfCpuMs, which covers the whole process. That lets the
// relay's share be taken out of a process total and one round trip's cost be read in the loop that
// makes it.
double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// What one client saw of a run.
struct Consumed {
  MarkerCounter counter;
  // Stamped by consume for each successful read. It stays at the epoch when no read succeeded, and
  // resultOf uses it only when payload was counted.
  Clock::time_point lastByte{};
};

// The client loop of every path: reads `fd` until the end marker, the end of the stream, or 4 s
// without a byte, counting the payload between the markers. `websocket` streams are split into
// frames first; `sawTyped`, when given, is set once the output shows the typed command.
Consumed consume(int fd, bool websocket, std::string_view early, ClientMode mode,
                 std::atomic<bool>* sawTyped) {
  Consumed c;
  FrameDecoder frames;
  std::string typedWindow;
  auto onPayload = [&](std::string_view payload) {
    // Only the reader that was given a flag pays for this search, and only until the echo has been
    // seen. The flag is atomic because the thread that types the command polls it.
    if (sawTyped && !*sawTyped) {
      typedWindow.append(payload);
      if (typedWindow.find(kTyped) != std::string::npos) *sawTyped = true;
      // The echo may be split over payloads, so the last 9 bytes, the length of the command, are
      // kept when the window is cut. One byte less would do for a split match, since a complete
      // one has already been found.
      if (typedWindow.size() > 4096) typedWindow.erase(0, typedWindow.size() - kTyped.size());
    }
    c.counter.feed(payload);
  };
  auto onBytes = [&](std::string_view bytes) {
    if (websocket) {
      frames.feed(bytes, onPayload);
    } else {
      onPayload(bytes);
    }
  };
  // These bytes came before the loop's first read, so they go through the same decoder first. A
  // frame that begins in them can then be completed by what is read next.
  if (!early.empty()) onBytes(early);
  std::vector<char> buf(kClientReadSize);
  while (!c.counter.done() && !frames.closed()) {
    ssize_t n = readSome(fd, buf.data(), buf.size(), mode, 4000);
    if (n <= 0) break;
    // Taken before the bytes are parsed, so decoding the last chunk is not part of the run's time.
    // When the end marker never comes, the 4 s of silence that ended the loop are left out as
    // well.
    c.lastByte = Clock::now();
    onBytes(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return c;
}

RunResult resultOf(const Consumed& c, Clock::time_point t0) {
  RunResult r;
  r.ok = c.counter.begun();
  r.complete = c.counter.done();
  r.bytes = c.counter.payload();
  // Without payload there is no meaningful last byte, so the time stays NAN and the run yields no
  // rate instead of a false one.
  if (r.bytes > 0) r.seconds = std::chrono::duration<double>(c.lastByte - t0).count();
  return r;
}

// ---- 4. output throughput ----

// The bare PTY: the client reads the master itself.
RunResult rawThroughput(const std::string& bash, const std::string& home, const std::string& dir,
                        ClientMode mode, CpuUse* cpu) {
  // argv[0] has to be a path, since execve does not search PATH; main gets it from findProgram.
  // The working folder is the one that holds gen.sh.
  PtyChild c({bash}, agentEnv(home), dir);
  if (!c.ok()) return {};
  c.settle({}, 300, std::chrono::seconds(5));  // the prompt
  // The command and its Enter are sent separately. Waiting for the echo in between means that bash
  // is idle with a complete line when the clock starts.
  c.write(kTyped);
  c.settle(kTyped, 100, std::chrono::seconds(5));  // its echo
  // The mode is set only now, after the settling reads, so that the timed loop is the part that
  // differs between a sleeping and a polling client.
  setNonBlocking(c.fd(), mode == ClientMode::kPolling);
  const double cpu0 = selfCpuMs();
  const auto t0 = Clock::now();
  c.write("\r");
  Consumed seen = consume(c.fd(), false, {}, mode, nullptr);
  // No relay thread runs on this path, so the CPU of the whole process is booked to the reader.
  // serverMs stays NAN because nothing stands between the reader and the terminal.
  cpu->clientMs = selfCpuMs() - cpu0;
  return resultOf(seen, t0);
}

// The least any relay over a WebSocket can cost: one thread reads the same bare PTY 4096 bytes at
// a time and writes each read as one text frame to a loopback TCP connection, which the client
// reads as it reads the daemon's sockets.
RunResult relayThroughput(const std::string& bash, const std::string& home, const std::string& dir,
                          ClientMode mode, CpuUse* cpu) {
  // Built like the bare run, with the same program, environment, folder and typed command, so that
  // what differs between the two is the relay thread, the framing and the TCP connection.
  PtyChild c({bash}, agentEnv(home), dir);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays 0 from the zeroed struct, so the kernel picks a free one on bind. getsockname
  // then writes the chosen port back into `a` for the client to connect to.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!c.ok() || listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listener >= 0) ::close(listener);
    return {};
  }
  // One thread can connect first and accept afterwards, because the kernel completes the handshake
  // for a listening socket and queues the connection until it is accepted.
  int client = connectLoopback(ntohs(a.sin_port));
  int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  // Without this the kernel may hold back a small frame until earlier data is acknowledged, and
  // the relay's figure would contain that wait. connectLoopback sets the same option on the
  // client's end.
  int one = 1;
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c.settle({}, 300, std::chrono::seconds(5));
  c.write(kTyped);
  c.settle(kTyped, 100, std::chrono::seconds(5));
  setNonBlocking(client, mode == ClientMode::kPolling);

  std::atomic<bool> stop{false};
  double relayMs = 0;
  std::thread relay([&] {
    const double t = threadCpuMs();
    char buf[4096];
    while (!stop) {
      pollfd p{c.fd(), POLLIN, 0};
      // The timeout is there for the shutdown: after the script ends bash sits silent at its
      // prompt, and a poll without a limit would never look at `stop` again, so join() would hang.
      // The wait of up to 100 ms falls outside the measured time.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(c.fd(), buf, sizeof buf);
      if (n <= 0) break;
      unsigned char header[4] = {0x81, 0, 0, 0};
      std::size_t headerLen = 2;
      // WebSocket framing: a length below 126 fits into the second byte; from 126 on, that byte is
      // 126 and the length follows in two bytes, high byte first. A full read of 4096 gives 126,
      // 0x10, 0x00. The 64-bit form is not needed because a read never exceeds the 4096-byte
      // buffer.
      if (n < 126) {
        header[1] = static_cast<unsigned char>(n);
      } else {
        header[1] = 126;
        header[2] = static_cast<unsigned char>(n >> 8);
        header[3] = static_cast<unsigned char>(n & 0xff);
        headerLen = 4;
      }
      // Header and payload leave in one system call, without first being copied together, which
      // keeps the relay's own cost low. A short write ends the relay, since the stream could not
      // be continued at a frame boundary.
      iovec iov[2] = {{header, headerLen}, {buf, static_cast<std::size_t>(n)}};
      if (::writev(server, iov, 2) != static_cast<ssize_t>(headerLen + n)) break;
    }
    // A plain double is enough: the thread writes it as its last act, and the other side reads it
    // only after join(), which orders the two.
    relayMs = threadCpuMs() - t;
  });
  const double cpu0 = selfCpuMs();
  const auto t0 = Clock::now();
  c.write("\r");
  Consumed seen = consume(client, true, {}, mode, nullptr);
  // Read before the relay is stopped and joined, so that the shutdown wait is not charged to the
  // client.
  const double clientAndRelayMs = selfCpuMs() - cpu0;
  stop = true;
  relay.join();
  cpu->serverMs = relayMs;
  // The process total contains both threads, so the relay's own clock is taken off: 900 ms
  // together with 300 ms in the relay leaves 600 ms for the client.
  cpu->clientMs = clientAndRelayMs - relayMs;
  ::close(client);
  ::close(server);
  return resultOf(seen, t0);
}

// Attaches `clients` sockets to one new bash session, types the command through the input
// API, and counts what each socket receives after the Enter key.
std::vector<RunResult> daemonThroughput(const Daemon& d, int clients, ClientMode mode, CpuUse* cpu,
                                        std::string* error) {
  // On failure the result is an empty vector and the reason is in `error`; callers test for empty
  // before they look at any element.
  auto id = createSession(d, "bash", d.projectsDir(), error);
  if (!id) return {};
  std::vector<int> fds;
  // Sized before any socket is opened, because each reader thread later refers to its own element
  // and growing the vector would move them.
  std::vector<std::string> early(clients);
  for (int i = 0; i < clients; ++i) {
    int fd = openTerminalSocket(d.port(), *id, d.token(), &early[i]);
    if (fd < 0) {
      *error = "terminal socket refused";
      // The sockets opened so far and the session are given back, so a failed run leaves nothing
      // behind that would load the daemon in later runs.
      for (int f : fds) ::close(f);
      deleteSession(d, *id);
      return {};
    }
    setNonBlocking(fd, mode == ClientMode::kPolling);
    fds.push_back(fd);
  }
  // One element per client, allocated before the threads start. Each thread writes only its own
  // element and they are read after the joins, so no lock is needed.
  std::vector<Consumed> seen(clients);
  std::atomic<bool> echoSeen{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < clients; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. The vectors are
    // captured by reference and must stay alive and unresized until the joins. Only the first
    // reader looks for the echo; one sighting is enough.
    readers.emplace_back(
        [&, i] { seen[i] = consume(fds[i], true, early[i], mode, i == 0 ? &echoSeen : nullptr); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // bash draws its prompt
  typeInto(d, *id, kTyped);
  // Waits at most 5 s for the echo, 500 steps of 10 ms, and then goes on regardless, so a missed
  // echo cannot block the benchmark.
  for (int i = 0; i < 500 && !echoSeen; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The other sockets may get the echo slightly later than the first one. This pause lets that
  // traffic pass before the CPU counters are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double self0 = selfCpuMs(), daemon0 = procCpuMs(d.pid());
  // The clock starts before the call that sends Enter, so the time this call takes to reach bash
  // counts against the daemon. On the bare path the same step is a single write to the master.
  const auto t0 = Clock::now();
  typeInto(d, *id, "\r");
  for (auto& t : readers) t.join();
  // Covers all the reader threads together as well as the sending of Enter, so with 4 clients it
  // is the sum of their cost and not the cost of one.
  cpu->clientMs = selfCpuMs() - self0;
  cpu->serverMs = procCpuMs(d.pid()) - daemon0;
  std::vector<RunResult> results;
  for (int i = 0; i < clients; ++i) results.push_back(resultOf(seen[i], t0));
  for (int f : fds) ::close(f);
  deleteSession(d, *id);
  return results;
}

// Runs raw, relay and daemon in turn `runs` times with one client in `mode`, and reports the
// medians of the per-turn ratios (the machine's load drifts between turns, less within one).
void benchThroughputMode(const Daemon& d, const std::string& bash, std::size_t bytes, int runs,
                         ClientMode mode, const std::string& load) {
  const std::size_t lineLen = kLine.size() + 1;
  // The script's size is counted before the terminal adds a \r to each line. A line is 54
  // characters and a newline, so 200,000,000 bytes hold 3,636,363 whole lines and 203,636,363
  // bytes are expected.
  const std::size_t expected = bytes + bytes / lineLen;  // ONLCR turns each \n into \r\n
  // CPU figures are divided by the size the script was asked for, while mbps() uses the bytes
  // received, which include the added carriage returns.
  const double mb = static_cast<double>(bytes) / 1e6;
  // A fresh, empty HOME keeps the user's own bash startup files out of the bare runs.
  TempDir home("tl-rawhome");
  std::vector<double> raws, daemons, ratios, relayRatios, daemonCpu, relayCpu, rawCpu, wsClientCpu;
  std::size_t worstLoss = 0;
  int failed = 0;
  std::string error;
  const std::string m = std::string(modeName(mode)) + ", " + load;
  for (int r = 0; r < runs; ++r) {
    CpuUse rawUse, relayUse, daemonUse;
    RunResult raw = rawThroughput(bash, home.path(), d.projectsDir(), mode, &rawUse);
    RunResult relay = relayThroughput(bash, home.path(), d.projectsDir(), mode, &relayUse);
    std::vector<RunResult> one = daemonThroughput(d, 1, mode, &daemonUse, &error);
    // A failed daemon run drops the whole turn, raw and relay figures included, so that each ratio
    // compares paths of the same turn. The failure is counted and later rules out "met".
    if (one.empty()) {
      ++failed;
      line(m + " run " + std::to_string(r + 1) + ": daemon failed: " + error);
      continue;
    }
    const RunResult& tl = one[0];
    // The comparison comes first because both numbers are unsigned: a surplus would otherwise wrap
    // around to an enormous loss. With 203,636,363 expected and 203,636,000 received, the loss is
    // 363.
    worstLoss = std::max(worstLoss, expected > tl.bytes ? expected - tl.bytes : 0);
    daemons.push_back(tl.mbps());
    daemonCpu.push_back(daemonUse.serverMs / mb);
    wsClientCpu.push_back(daemonUse.clientMs / mb);
    // A bare run that lost its end marker is no valid baseline, so it enters neither the medians
    // nor a ratio. The daemon's figures are kept even when incomplete, and its loss shows in
    // worstLoss.
    if (raw.complete) {
      raws.push_back(raw.mbps());
      rawCpu.push_back(rawUse.clientMs / mb);
      ratios.push_back(tl.mbps() / raw.mbps());
      if (relay.complete) relayRatios.push_back(relay.mbps() / raw.mbps());
    }
    if (relay.complete) relayCpu.push_back(relayUse.serverMs / mb);
    line(m + " run " + std::to_string(r + 1) + ": bare PTY " + fmt(raw.mbps(), 1) +
         " MB/s, bare relay " + fmt(relay.mbps(), 1) + " MB/s, daemon " + fmt(tl.mbps(), 1) +
         " MB/s (" + ratioText(tl.mbps(), raw.mbps()) + "), delivered " +
         fmt(100.0 * tl.bytes / expected, 3) + "%" + (tl.complete ? "" : " (end marker lost)") +
         "; CPU ms/MB: daemon " + fmt(daemonUse.serverMs / mb, 2) + ", relay " +
         fmt(relayUse.serverMs / mb, 2) + ", client " + fmt(daemonUse.clientMs / mb, 2) +
         " (bare PTY client " + fmt(rawUse.clientMs / mb, 2) + ")");
  }
  // This can differ from the ratio of the two medians. Bare rates of 100, 50 and 80 against daemon
  // rates of 96, 45 and 80 give per-turn ratios of 0.96, 0.90 and 1.00, so 0.96, while the medians
  // 80 and 80 would give 1.00.
  const double ratio = median(ratios);
  line(m + " median: bare PTY " + fmt(median(raws), 1) + " MB/s, daemon " +
       fmt(median(daemons), 1) + " MB/s, " + fmt(ratio, 2) + "x (bare relay " +
       fmt(median(relayRatios), 2) + "x); most bytes lost in a run " + std::to_string(worstLoss) +
       "; CPU per MB: daemon " + fmt(median(daemonCpu), 2) + " ms, bare relay " +
       fmt(median(relayCpu), 2) + " ms, bare PTY reader " + fmt(median(rawCpu), 2) +
       " ms, socket client " + fmt(median(wsClientCpu), 2) + " ms");
  // The ratio is a goal on a quiet machine; on a busy one, only that nothing is lost.
  const bool quiet = load == "quiet";
  // With no valid ratio at all the median is NAN, the comparison with 0.95 is false, and a quiet
  // run is reported as missed. On a busy machine the ratio is not looked at.
  const bool met = !daemons.empty() && failed == 0 && worstLoss == 0 && (!quiet || ratio >= 0.95);
  line("target (" + m + "): " + (quiet ? ">= 0.95x the bare PTY, " : "") + "nothing lost -> " +
       (met ? "met" : "MISSED"));
  summaryRow("terminal throughput, " + m + " client (MB/s)", fmt(median(daemons), 1),
             fmt(median(raws), 1) + " (bare PTY)", fmt(ratio, 2) + "x", quiet ? ">= 0.95x" : "-");
  summaryRow("terminal bytes lost, " + m + " client (worst of " + std::to_string(runs) + ")",
             std::to_string(worstLoss) + (failed ? " (" + std::to_string(failed) + " failed)" : ""),
             "0", "-", "0");
  summaryRow("daemon CPU per MB, " + m + " client (ms)", fmt(median(daemonCpu), 2),
             fmt(median(relayCpu), 2) + " (bare relay)",
             ratioText(median(daemonCpu), median(relayCpu)), "<= 1.0x");
}

// 4 sockets on one session, sleeping clients: each must receive every byte in every run.
void benchFanOut(const Daemon& d, std::size_t bytes, int runs, const std::string& load) {
  // Overwrites the script of the single-socket runs with one of the fan-out size. Callers that run
  // benchThroughputMode afterwards have to write theirs again, as benchThroughput does for each
  // load.
  writeFile(d.projectsDir() + "/gen.sh", genScript(bytes));
  // The same allowance for added carriage returns as in the single-socket runs: 50,000,000 bytes
  // give 50,909,090.
  const std::size_t expected = bytes + bytes / (kLine.size() + 1);
  int whole = 0;
  std::vector<double> together, cpu;
  std::string error;
  for (int r = 0; r < runs; ++r) {
    CpuUse use;
    std::vector<RunResult> four = daemonThroughput(d, 4, ClientMode::kSleeping, &use, &error);
    if (four.empty()) {
      line("4 sockets, " + load + ", run " + std::to_string(r + 1) + " failed: " + error);
      continue;
    }
    double sum = 0;
    bool all = true;
    std::string each;
    for (const auto& s : four) {
      sum += s.mbps();
      // Equality is required, so surplus bytes fail a run just as missing ones do, and the end
      // marker must have arrived too.
      all = all && s.complete && s.bytes == expected;
      each += (each.empty() ? "" : ", ") + fmt(100.0 * s.bytes / expected, 3) + "%";
    }
    // Runs that failed outright never get here, yet the verdict compares with the number of runs
    // asked for, so they count as runs without every byte.
    whole += all ? 1 : 0;
    together.push_back(sum);
    // Divided by the output of the script once, not by the four copies delivered, so it shows what
    // the daemon spends per MB produced when four clients watch.
    cpu.push_back(use.serverMs / (static_cast<double>(bytes) / 1e6));
    line("4 sockets, " + load + ", run " + std::to_string(r + 1) + ": " + fmt(sum, 1) +
         " MB/s together, delivered " + each + "; daemon CPU " + fmt(cpu.back(), 2) + " ms/MB");
  }
  line("4 sockets, " + load + ": every socket got every byte in " + std::to_string(whole) + " of " +
       std::to_string(runs) + " runs -> " + (whole == runs ? "met" : "MISSED"));
  summaryRow("terminal 4 sockets, " + load + ": runs with every byte",
             std::to_string(whole) + "/" + std::to_string(runs), "-", "-",
             std::to_string(runs) + "/" + std::to_string(runs));
  summaryRow("terminal 4 sockets together, " + load + " (MB/s)", fmt(median(together), 1), "-", "-",
             "-");
}

void benchThroughput(const Daemon& d, const std::string& bash, std::size_t bytes, int runs,
                     std::size_t fanOutBytes, int fanOutRuns) {
  section(
      "4. Terminal output throughput",
      "bash runs `sh gen.sh` (yes | head -c " + std::to_string(bytes) +
          " between two marker lines); payload bytes between the markers\nper second from "
          "the Enter key to the end marker. Three paths, the same client code reading each "
          "(" +
          std::to_string(kClientReadSize) +
          "-byte reads,\neither sleeping in poll() or spinning on non-blocking reads): the bare "
          "PTY master (the limit), a bare relay\nthread writing each 4096-byte PTY read as a "
          "WebSocket frame to loopback TCP (the floor of any relay),\nand a daemon session's "
          "terminal socket. " +
          std::to_string(runs) +
          " turns per client mode; ratios are medians of per-turn ratios. Then 4 sleeping\n"
          "sockets on one session, " +
          std::to_string(fanOutRuns) + " runs of " + std::to_string(fanOutBytes) +
          " bytes. All of it on a quiet machine, then on a busy one\n(one compiler loop per "
          "core, started here).");
  for (const std::string load : {"quiet", "busy"}) {
    // Declared inside the loop so that the load ends with its turn. On the quiet turn the optional
    // stays empty and no load is started.
    std::optional<BusyLoad> busy;
    if (load == "busy") {
      busy.emplace(d.projectsDir());
      line("busy: " + busy->what());
    }
    writeFile(d.projectsDir() + "/gen.sh", genScript(bytes));
    benchThroughputMode(d, bash, bytes, runs, ClientMode::kSleeping, load);
    benchThroughputMode(d, bash, bytes, runs, ClientMode::kPolling, load);
    benchFanOut(d, fanOutBytes, fanOutRuns, load);
  }
}

// ---- 5. keystroke echo ----

constexpr std::string_view kRawEcho = "stty raw -echo; exec cat";

// A forked process on the other end of a 127.0.0.1 TCP connection that writes every byte back:
// what one extra process hop over a socket costs, the floor of any relay on top of the PTY.
class TcpEchoPeer {
 public:
  // The listener exists before the fork and the child inherits it. The parent can therefore close
  // its copy and connect at once: the child's copy keeps the port listening, and the kernel queues
  // the connection until the child accepts it.
  TcpEchoPeer() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listener);
      return;
    }
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Leaves with _exit, as the echo loop does, so that the child neither flushes output buffers
      // copied from the parent nor runs the parent's cleanup.
      if (::getppid() != parent) ::_exit(0);
      int c = ::accept(listener, nullptr, nullptr);
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char b[64];
      for (;;) {
        // The parent closing its end makes read return 0, which ends the child. A short write or
        // an error ends it too, and the parent then sees a closed connection instead of an echo.
        ssize_t n = ::read(c, b, sizeof b);
        if (n <= 0 || ::write(c, b, static_cast<std::size_t>(n)) != n) ::_exit(0);
      }
    }
    ::close(listener);
    if (pid_ > 0) {
      trackChild(pid_);
      fd_ = connectLoopback(ntohs(a.sin_port));
    }
  }
  ~TcpEchoPeer() {
    if (fd_ >= 0) ::close(fd_);
    // The child stays in the benchmark's process group, so killAndReap's group kill finds no such
    // group and its second, direct kill is the one that ends the child.
    killAndReap(pid_);
  }
  TcpEchoPeer(const TcpEchoPeer&) = delete;
  TcpEchoPeer& operator=(const TcpEchoPeer&) = delete;
  int fd() const { return fd_; }

 private:
  pid_t pid_ = 0;
  // Stays -1 when the listener, the fork or the connection failed; benchEcho then leaves this path
  // out.
  int fd_ = -1;
};

// One byte out and back; the time in microseconds, or nullopt when it did not come back within
// 2 s. The PTY and the socket are read by the same loop; the socket's bytes are framed.
std::optional<double> roundTrip(int fd, bool websocket, char ch) {
  char buf[4096];
  // A new decoder for each trip expects the stream to stand at a frame boundary. That holds as
  // long as one byte is under way at a time and its echo was read before the next call.
  FrameDecoder frames;
  bool back = false;
  // Started before the send, so the cost of framing and writing the byte is part of the round
  // trip.
  auto t = Clock::now();
  const bool sent = websocket ? sendFrame(fd, std::string_view(&ch, 1)) : ::write(fd, &ch, 1) == 1;
  if (!sent) return std::nullopt;
  while (!back) {
    ssize_t n = readSome(fd, buf, sizeof buf, ClientMode::kSleeping, 2000);
    if (n <= 0) return std::nullopt;
    std::string_view bytes(buf, static_cast<std::size_t>(n));
    if (websocket) {
      // One read can hold several frames and the callback runs for each, so the result is
      // accumulated; a later frame without the byte must not undo an earlier hit.
      frames.feed(bytes, [&](std::string_view p) { back = back || p.find(ch) != p.npos; });
    } else {
      back = bytes.find(ch) != bytes.npos;
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// Reads whatever arrives until `quietMs` pass without a byte (at most 5 s).
void drain(int fd, int quietMs) {
  // Drops the bytes undecoded. It is meant for the quiet moments between steps, because the next
  // roundTrip starts with an empty decoder.
  char buf[4096];
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline &&
         readSome(fd, buf, sizeof buf, ClientMode::kSleeping, quietMs) > 0) {
  }
}

void benchEcho(const Daemon& d, int rounds) {
  section("5. Keystroke echo round trip",
          "one byte sent, until it comes back, to `" + std::string(kRawEcho) +
              "`, through a session's terminal\nsocket (masked binary frame in, text frame out) "
              "and through the same program on a bare forkpty\nwritten and read directly, by the "
              "same sleeping client loop; " +
              std::to_string(rounds) +
              " round trips each after 50 warm-up ones, in blocks of\n50 per path taking turns, so "
              "that all see the same load. A 1-byte TCP echo to another process is measured "
              "alongside.");
  TempDir home("tl-echohome");
  PtyChild bare({"/bin/sh", "-c", std::string(kRawEcho)}, agentEnv(home.path()), home.path());
  // With echo switched off, the program prints nothing that could be waited for. The 300 ms of
  // silence give stty and cat time to start; a byte sent earlier would be answered by the
  // terminal's own echo instead of cat.
  bare.settle({}, 300, std::chrono::seconds(5));

  std::string error, early;
  auto id = createSession(d, "bash", d.projectsDir(), &error);
  int ws = id ? openTerminalSocket(d.port(), *id, d.token(), &early) : -1;
  if (id && ws < 0) error = "terminal socket refused";
  if (ws < 0) {
    line("daemon: " + error);
    summaryRow("echo round trip p50 (us)", "failed", "", "", "<= 1.25x");
    // createSession may have succeeded when the socket was refused, so the session is removed
    // here. The bare child is cleaned up by its destructor.
    if (id) deleteSession(d, *id);
    return;
  }
  drain(ws, 300);  // the prompt
  sendFrame(ws, std::string(kRawEcho) + "\r", true);
  drain(ws, 300);  // its echo; then cat owns the terminal in raw mode
  TcpEchoPeer tcp;

  std::vector<double> raw, sock, net;
  double daemonCpu0 = 0, clientCpuMs = 0;
  long switches0 = 0;
  bool ok = true;
  // Blocks of kBlock round trips per path in turn: each path runs warm within a block, and the
  // turns spread the machine's changing load evenly over the three. The first block warms up.
  constexpr int kBlock = 50;
  // Rounds are rounded up to whole blocks and one warm-up block is added: 2000 rounds give 40 + 1
  // = 41 blocks, and 2001 give 42 with 2050 measured trips per path.
  const int blocks = (rounds + kBlock - 1) / kBlock + 1;
  for (int b = 0; ok && b < blocks; ++b) {
    const bool keep = b > 0;
    // The daemon's counters start with the first measured block, so the warm-up is in neither the
    // times nor the CPU and switch figures.
    if (b == 1) {
      daemonCpu0 = procCpuMs(d.pid());
      switches0 = contextSwitches(d.pid());
    }
    for (int k = 0; ok && k < 3; ++k) {
      // The order shifts by one with each block: 0 1 2, then 1 2 0, then 2 0 1. Each path thus
      // takes its turn at going first, and no path always starts a block.
      const int path = (b + k) % 3;  // rotate which path follows which
      for (int i = 0; ok && i < kBlock; ++i) {
        // Neighbouring trips use different letters, so a late echo of the previous letter is not
        // mistaken for the current one.
        const char ch = static_cast<char>('a' + i % 26);
        if (path == 0) {
          auto us = roundTrip(bare.fd(), false, ch);
          if (!us) error = "bare PTY: no echo within 2 s";
          if (us && keep) raw.push_back(*us);
          // A lost echo on the bare terminal or the session's socket clears `ok`, which ends all
          // three loops. The samples taken so far are still reported.
          ok = us.has_value();
        } else if (path == 1) {
          const double cpu0 = threadCpuMs();
          auto us = roundTrip(ws, true, ch);
          if (!us) error = "terminal socket: no echo within 2 s";
          if (us && keep) {
            sock.push_back(*us);
            clientCpuMs += threadCpuMs() - cpu0;
          }
          ok = us.has_value();
        } else if (tcp.fd() >= 0) {
          // The TCP echo is only a yardstick: a failed trip leaves a gap in `net` but does not
          // stop the run, and with no samples at all its figures print as n/a.
          auto us = roundTrip(tcp.fd(), false, ch);
          if (us && keep) net.push_back(*us);
        }
      }
    }
  }
  // Read before the socket is closed and the session deleted, so tearing them down is not charged
  // to the round trips.
  const double daemonCpuMs = procCpuMs(d.pid()) - daemonCpu0;
  const long switches = contextSwitches(d.pid()) - switches0;
  ::close(ws);
  deleteSession(d, *id);
  if (!error.empty()) line(error);

  const double rawP50 = median(raw), rawP99 = percentile(raw, 99);
  const double wsP50 = median(sock), wsP99 = percentile(sock, 99);
  const double tcpP50 = median(net);
  line("bare forkpty:    p50 " + fmt(rawP50, 1) + " us, p99 " + fmt(rawP99, 1) + " us (" +
       std::to_string(raw.size()) + " round trips)");
  line("terminal socket: p50 " + fmt(wsP50, 1) + " us, p99 " + fmt(wsP99, 1) + " us (" +
       std::to_string(sock.size()) + " round trips)");
  line("TCP echo:        p50 " + fmt(tcpP50, 1) + " us, p99 " + fmt(percentile(net, 99), 1) +
       " us");
  line("ratio p50 " + ratioText(wsP50, rawP50) + ", p99 " + ratioText(wsP99, rawP99));
  if (!sock.empty()) {
    const double n = static_cast<double>(sock.size());
    // Milliseconds over all trips become microseconds per trip: 80 ms over 2000 trips are 40 us.
    line("per socket round trip: daemon " + fmt(daemonCpuMs * 1e3 / n, 1) + " us CPU and " +
         fmt(static_cast<double>(switches) / n, 1) + " context switches, client " +
         fmt(clientCpuMs * 1e3 / n, 1) + " us CPU");
  }
  // The floor adds two medians measured separately: 10 us on the terminal and 15 us over TCP give
  // 25 us, or 2.50x the bare PTY.
  line("floor of any relay through a second process: bare PTY + TCP echo = " +
       fmt(rawP50 + tcpP50, 1) + " us (" + ratioText(rawP50 + tcpP50, rawP50) +
       " of the bare PTY); the terminal socket is at " + ratioText(wsP50, rawP50 + tcpP50) +
       " of that floor");
  // Without bare samples the medians are NAN and the comparisons false, so a run that measured
  // nothing is reported as missed.
  const bool met = !sock.empty() && wsP50 <= 1.25 * rawP50 && wsP99 <= 1.4 * rawP99;
  line(std::string("target: p50 <= 1.25x and p99 <= 1.4x of the bare PTY -> ") +
       (met ? "met" : "MISSED"));
  summaryRow("echo round trip p50 (us)", fmt(wsP50, 1), fmt(rawP50, 1) + " (bare PTY)",
             ratioText(wsP50, rawP50), "<= 1.25x");
  summaryRow("echo round trip p99 (us)", fmt(wsP99, 1), fmt(rawP99, 1) + " (bare PTY)",
             ratioText(wsP99, rawP99), "<= 1.4x");
  summaryRow("echo floor: PTY + TCP hop p50 (us)", fmt(rawP50 + tcpP50, 1),
             fmt(rawP50, 1) + " (bare PTY)", ratioText(rawP50 + tcpP50, rawP50), "-");
}

// ---- 6. memory per session ----

// A flood with every character in its own colour, as agents' diffs and spinners print: eleven
// bytes of escape sequence per character, which the screen model parses far slower than text.
std::string colouredLine() {
  std::string out;
  // The foreground cycles through 31 to 37 and the background through 40 to 47: the first
  // character gets 31;40, the eighth 31;47, the ninth 32;40. A pair repeats only after 56
  // characters, so within this 54-character line no two characters share one.
  for (std::size_t i = 0; i < kLine.size(); ++i) {
    out += "\x1b[3" + std::to_string(1 + i % 7) + ";4" + std::to_string(i % 8) + "m";
    out += kLine[i];
  }
  return out + "\x1b[0m";
}

std::string genScript(std::size_t bytes, bool coloured) {
  if (!coloured) return genScript(bytes);
  // `head -c` can cut the flood before the line's own colour reset, so printf sends one ahead of
  // the end marker. Its bytes come before kEnd and therefore count as payload.
  return "echo TLBENCH-BEGIN\nyes '" + colouredLine() + "' | head -c " + std::to_string(bytes) +
         "\nprintf '\\033[0m\\nTLBENCH-END\\n'\n";
}

struct SessionMemory {
  double perIdleKb = NAN;  // private memory per idle session
  double floodKb = NAN;    // what one session added after a coloured flood, once idle again
  std::string note;
};

// Private dirty growth of `binary`'s daemon per idle bash session at `count` sessions, then of
// one of them after a coloured flood of `floodBytes`.
SessionMemory sessionMemory(const std::string& binary, int count, std::size_t floodBytes) {
  SessionMemory m;
  // Every measurement gets a daemon of its own, so memory kept from earlier sessions cannot blur
  // the figure. Its destructor also ends the sessions made here.
  Daemon d({}, binary);
  if (!d.start()) {
    m.note = "the daemon did not start";
    return m;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const PrivateMemory before = privateMemory(d.pid());
  int created = 0;
  std::string error, first;
  for (int i = 0; i < count; ++i) {
    // A session that could not be created is left out, and the growth is later divided by the
    // number that exist, not by the number asked for.
    if (auto id = createSession(d, "bash", d.projectsDir(), &error)) {
      if (first.empty()) first = *id;
      ++created;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const PrivateMemory idle = privateMemory(d.pid());
  m.note = "private dirty idle " + std::to_string(before.privateDirtyKb) + " KB, with " +
           std::to_string(created) + " sessions " + std::to_string(idle.privateDirtyKb) +
           " KB (anonymous " + std::to_string(before.anonKb) + " -> " +
           std::to_string(idle.anonKb) + " KB)";
  if (created < count) m.note += "; only " + std::to_string(created) + " created: " + error;
  if (created == 0) return m;
  // Growth over the idle daemon, shared out evenly: from 4,000 KB to 8,800 KB with 200 sessions is
  // 24 KB each.
  m.perIdleKb = static_cast<double>(idle.privateDirtyKb - before.privateDirtyKb) / created;
  if (floodBytes == 0) return m;
  writeFile(d.projectsDir() + "/flood.sh", genScript(floodBytes, true));
  typeInto(d, first, "sh flood.sh\r");
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    HttpReply r = httpRequest(d.port(), "GET", "/api/sessions/" + first, {}, {d.bearer()});
    // The typed command does not contain the marker, so finding it in the session's reply means
    // the script has printed its last line. After 60 s the measurement goes on without it.
    if (r.body.find("TLBENCH-END") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const PrivateMemory after = privateMemory(d.pid());
  // Compared with the state in which all sessions were idle, not with the empty daemon, so it
  // holds only what the flood added.
  m.floodKb = static_cast<double>(after.privateDirtyKb - idle.privateDirtyKb);
  m.note += "; after a " + fmt(static_cast<double>(floodBytes) / 1e6, 0) +
            " MB coloured flood in one: " + std::to_string(after.privateDirtyKb) + " KB";
  return m;
}

void benchSessionMemory(const std::string& baseline) {
  section("6. Daemon private memory per idle session",
          "Private dirty memory (/proc/<pid>/smaps_rollup: the heap, stacks and written pages, "
          "not the\nshared code pages RSS also counts) of the daemon process alone, idle and 2 s "
          "after creating\n50, 100 and 200 bash sessions; then what one of them adds after a "
          "coloured flood, once idle.");
  const std::size_t flood = 20'000'000;
  for (int count : {50, 100, 200}) {
    // Only the largest round includes the flood; a size of 0 makes sessionMemory return after the
    // idle figure and leaves floodKb at NAN.
    SessionMemory now = sessionMemory(daemonBinary(), count, count == 200 ? flood : 0);
    line("this build, " + std::to_string(count) + " sessions: " + now.note + ": " +
         fmt(now.perIdleKb, 1) + " KB per session");
    std::string base = "n/a", ratio = "n/a";
    if (!baseline.empty()) {
      SessionMemory was = sessionMemory(baseline, count, 0);
      line("build before the screen model: " + was.note + ": " + fmt(was.perIdleKb, 1) +
           " KB per session");
      base = fmt(was.perIdleKb, 1) + " (build before)";
      ratio = ratioText(now.perIdleKb, was.perIdleKb);
    }
    // A measurement that failed leaves NAN, for which the comparison is false, so it is reported
    // as missed and not as met.
    line(std::string("target: <= 64 KB per idle session -> ") +
         (now.perIdleKb <= 64 ? "met" : "MISSED"));
    summaryRow("daemon private memory per idle session, " + std::to_string(count) + " (KB)",
               fmt(now.perIdleKb, 1), base, ratio, "<= 64 KB");
    if (count == 200) {
      line(std::string("target: <= 1 MB for a session after a flood -> ") +
           (now.floodKb <= 1024 ? "met" : "MISSED"));
      summaryRow("private memory a session keeps after a coloured flood (KB)", fmt(now.floodKb, 0),
                 "-", "-", "<= 1024 KB");
    }
  }
}

struct Echo {
  double p50Us = NAN;
  double daemonCpuUsPerKey = NAN;  // all the daemon's threads, per echoed key
};

// The median echo round trip through one session's terminal socket, and the daemon's CPU per
// key over the measured rounds.
std::optional<Echo> echoP50(const Daemon& d, int rounds) {
  std::string error, early;
  auto id = createSession(d, "bash", d.projectsDir(), &error);
  int ws = id ? openTerminalSocket(d.port(), *id, d.token(), &early) : -1;
  if (ws < 0) {
    if (id) deleteSession(d, *id);
    return std::nullopt;
  }
  drain(ws, 300);
  sendFrame(ws, std::string(kRawEcho) + "\r", true);
  drain(ws, 300);
  std::vector<double> times;
  double cpu0 = NAN;
  for (int i = 0; i < rounds + 50; ++i) {
    // The first 50 trips are warm-up. The CPU counter is read when they are done, so it covers the
    // same trips as `times`.
    if (i == 50) cpu0 = procCpuMs(d.pid());
    auto t = roundTrip(ws, true, static_cast<char>('a' + i % 26));
    // A lost echo ends the loop but keeps the trips already measured. If it happens during the
    // warm-up, `times` is empty and the function returns nullopt, so the unset cpu0 is never used
    // in a result.
    if (!t) break;
    if (i >= 50) times.push_back(*t);
  }
  const double cpu = procCpuMs(d.pid()) - cpu0;
  ::close(ws);
  deleteSession(d, *id);
  if (times.empty()) return std::nullopt;
  return Echo{median(times), cpu * 1000.0 / static_cast<double>(times.size())};
}

// The same throughput and echo against the build before the screen model, in turns: plain and
// coloured floods, on a quiet machine and with every core busy.
void benchAgainstBaseline(const std::string& baseline, const std::string& bash, std::size_t bytes,
                          int runs, int rounds) {
  section("7. Screen model on: this build against the build before it",
          "the same sleeping client and bash program as in 4, plain and with every character "
          "coloured,\nquiet and with a compiler loop on every core, and the echo of 5, on a "
          "daemon of this build\nand one of the build before the screen model (" +
              baseline +
              "),\ntaking turns; ratios are medians of per-turn ratios. The model thread's CPU "
              "is read from its own\nclock (/proc/<pid>/task/<tid>/schedstat) over each flood.");
  (void)bash;
  // The goals are a two-core machine's: both daemons, their programs, the client and the busy
  // load share that many cores of this one.
  CoreLimit cores(std::atoi(envOr("TL_BENCH_MODEL_CORES", "2").c_str()));
  if (!cores.what().empty()) line("on " + cores.what() + " (TL_BENCH_MODEL_CORES)");
  // The cases to run (TL_BENCH_FLOODS, words among plain-quiet plain-busy coloured-quiet
  // coloured-busy echo; all by default).
  const std::string cases =
      " " + envOr("TL_BENCH_FLOODS", "plain-quiet plain-busy coloured-quiet coloured-busy echo") +
      " ";
  // Matches whole words only: the character on each side must be a space or a comma. The spaces
  // added around the list provide those neighbours for the first and last word and keep both index
  // accesses inside the string.
  auto wanted = [&](const std::string& name) {
    for (std::size_t at = cases.find(name); at != std::string::npos;
         at = cases.find(name, at + 1)) {
      const char after = cases[at + name.size()];
      if ((cases[at - 1] == ' ' || cases[at - 1] == ',') && (after == ' ' || after == ',')) {
        return true;
      }
    }
    return false;
  };
  // TL_BENCH_HOLDERS=off: this build's sessions without holders, which the build before did not
  // have either, to tell the screen model's cost apart from the holder's hop.
  std::vector<std::string> nowEnv;
  if (envOr("TL_BENCH_HOLDERS", "") == "off") {
    nowEnv.push_back("TIDE_LOOM_SESSION_HOLDERS=off");
    line("this build's sessions run without holders (TL_BENCH_HOLDERS=off)");
  }
  Daemon now(nowEnv, daemonBinary()), before({}, baseline);
  if (!now.start() || !before.start()) {
    line("a daemon did not start");
    return;
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  for (bool busyMachine : {false, true}) {
    const std::string load = busyMachine ? "busy" : "quiet";
    // Tested before the load is started, so a machine state nobody asked for costs no time.
    if (!wanted("plain-" + load) && !wanted("coloured-" + load)) continue;
    std::optional<BusyLoad> busy;
    TempDir loadDir("tl-busy");
    if (busyMachine) {
      busy.emplace(loadDir.path());
      line("busy: " + busy->what());
    }
    for (bool coloured : {false, true}) {
      if (!wanted(std::string(coloured ? "coloured-" : "plain-") + load)) continue;
      writeFile(now.projectsDir() + "/gen.sh", genScript(bytes, coloured));
      writeFile(before.projectsDir() + "/gen.sh", genScript(bytes, coloured));
      const std::string kind = std::string(coloured ? "coloured" : "plain") + ", " + load;
      std::vector<double> ratios, cpuNow, cpuBefore, modelShare;
      std::string error;
      for (int r = 0; r < runs; ++r) {
        CpuUse a, b;
        auto was = daemonThroughput(before, 1, ClientMode::kSleeping, &b, &error);
        // NAN when the daemon has no thread of that name. The difference is then NAN too, and the
        // turn adds nothing to modelShare.
        const double model0 = namedThreadCpuMs(now.pid(), "tl-model");
        const auto t0 = Clock::now();
        auto is = daemonThroughput(now, 1, ClientMode::kSleeping, &a, &error);
        // The time spans the whole daemonThroughput call, including creating the session, waiting
        // for the prompt and deleting the session. The thread's CPU is read around the same call,
        // so both cover one interval.
        const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const double modelMs = namedThreadCpuMs(now.pid(), "tl-model") - model0;
        if (was.empty() || is.empty()) {
          line(kind + " run " + std::to_string(r + 1) + " failed: " + error);
          continue;
        }
        ratios.push_back(is[0].mbps() / was[0].mbps());
        cpuNow.push_back(a.serverMs / mb);
        cpuBefore.push_back(b.serverMs / mb);
        // 300 ms of thread CPU in a call of 2,000 ms are 15 % of one core.
        if (wallMs > 0 && !std::isnan(modelMs)) modelShare.push_back(100.0 * modelMs / wallMs);
        line(kind + " run " + std::to_string(r + 1) + ": before " + fmt(was[0].mbps(), 1) +
             " MB/s, now " + fmt(is[0].mbps(), 1) + " MB/s (" +
             ratioText(is[0].mbps(), was[0].mbps()) + "); daemon CPU ms/MB before " +
             fmt(b.serverMs / mb, 2) + ", now " + fmt(a.serverMs / mb, 2) + "; model thread " +
             fmt(modelShare.empty() ? NAN : modelShare.back(), 1) + " % of a core");
      }
      const double ratio = median(ratios);
      // Here the two medians are divided, unlike the throughput figure above, which is the median
      // of the per-turn ratios.
      const double cpuRatio = median(cpuNow) / median(cpuBefore);
      line(kind + ": target throughput >= 0.95x -> " + (ratio >= 0.95 ? "met" : "MISSED") +
           "; CPU per MB <= 1.3x -> " + (cpuRatio <= 1.3 ? "met" : "MISSED") +
           "; model thread <= 25 % -> " + (median(modelShare) <= 25 ? "met" : "MISSED"));
      summaryRow("throughput with the screen model, " + kind + " (ratio)", fmt(ratio, 2) + "x",
                 "1.0 (build before)", fmt(ratio, 2) + "x", ">= 0.95x");
      summaryRow("daemon CPU per MB, " + kind + " (ms)", fmt(median(cpuNow), 2),
                 fmt(median(cpuBefore), 2) + " (build before)", fmt(cpuRatio, 2) + "x", "<= 1.3x");
      summaryRow("model thread CPU over the flood, " + kind + " (% of a core)",
                 fmt(median(modelShare), 1), "-", "-", "<= 25 %");
    }
  }
  if (!wanted("echo")) return;
  std::vector<double> echoRatios, cpuRatios;
  for (int r = 0; r < runs; ++r) {
    // The rounds are shared out over the turns: 2000 rounds in 5 runs are 400 per daemon and turn.
    // The division relies on main keeping `runs` at 1 or more.
    auto e0 = echoP50(before, rounds / runs), e1 = echoP50(now, rounds / runs);
    if (!e0 || !e1) continue;
    echoRatios.push_back(e1->p50Us / e0->p50Us);
    cpuRatios.push_back(e1->daemonCpuUsPerKey / e0->daemonCpuUsPerKey);
    line("echo run " + std::to_string(r + 1) + ": p50 before " + fmt(e0->p50Us, 1) + " us, now " +
         fmt(e1->p50Us, 1) + " us; daemon CPU per key before " + fmt(e0->daemonCpuUsPerKey, 1) +
         " us, now " + fmt(e1->daemonCpuUsPerKey, 1) + " us");
  }
  summaryRow("echo p50 with the screen model (ratio to the build before)",
             fmt(median(echoRatios), 2) + "x", "1.0 (build before)",
             fmt(median(echoRatios), 2) + "x", "<= 1.0x");
  summaryRow("daemon CPU per echoed key (ratio to the build before)",
             fmt(median(cpuRatios), 2) + "x", "1.0 (build before)", fmt(median(cpuRatios), 2) + "x",
             "<= 1.1x");
}

// Output and keystrokes through a session holder against the daemon's own pseudo-terminal, in
// the same run: a daemon whose sessions run under holders, and one with
// TIDE_LOOM_SESSION_HOLDERS=off, taking turns.
void benchHolderAgainstDirect(std::size_t bytes, int runs, int rounds) {
  section("8. Session holders: through a holder against the daemon's own terminal",
          "the same sleeping client and bash program as in 4, and the echo of 5, on a daemon "
          "whose sessions run\nunder holders (output through the holder's socket, input "
          "straight to the terminal) and on one\nwith TIDE_LOOM_SESSION_HOLDERS=off (the "
          "program is the daemon's own child), taking turns.");
  // Both daemons are alive throughout and differ only in this one setting; each has its own home,
  // port and token, so they do not meet.
  Daemon viaHolder, direct(std::vector<std::string>{"TIDE_LOOM_SESSION_HOLDERS=off"});
  if (!viaHolder.start() || !direct.start()) {
    line("a daemon did not start");
    return;
  }
  writeFile(viaHolder.projectsDir() + "/gen.sh", genScript(bytes));
  writeFile(direct.projectsDir() + "/gen.sh", genScript(bytes));
  const double mb = static_cast<double>(bytes) / 1e6;
  std::vector<double> ratios, cpuHolder, cpuDirect, echoRatios;
  std::string error;
  for (int r = 0; r < runs; ++r) {
    CpuUse a, b;
    auto was = daemonThroughput(direct, 1, ClientMode::kSleeping, &b, &error);
    auto is = daemonThroughput(viaHolder, 1, ClientMode::kSleeping, &a, &error);
    if (was.empty() || is.empty()) {
      line("run " + std::to_string(r + 1) + " failed: " + error);
      continue;
    }
    ratios.push_back(is[0].mbps() / was[0].mbps());
    cpuHolder.push_back(a.serverMs / mb);
    cpuDirect.push_back(b.serverMs / mb);
    // Measured right after this turn's floods, so that throughput and echo are taken under similar
    // load. A missing echo leaves the turn's throughput figures in place.
    auto e0 = echoP50(direct, rounds / runs), e1 = echoP50(viaHolder, rounds / runs);
    if (e0 && e1) echoRatios.push_back(e1->p50Us / e0->p50Us);
    line("run " + std::to_string(r + 1) + ": direct " + fmt(was[0].mbps(), 1) + " MB/s, holder " +
         fmt(is[0].mbps(), 1) + " MB/s (" + ratioText(is[0].mbps(), was[0].mbps()) +
         "); daemon CPU ms/MB direct " + fmt(b.serverMs / mb, 2) + ", holder " +
         fmt(a.serverMs / mb, 2) +
         (e0 && e1 ? "; echo p50 direct " + fmt(e0->p50Us, 1) + " us, holder " + fmt(e1->p50Us, 1) +
                         " us"
                   : ""));
  }
  const double ratio = median(ratios);
  line("target: throughput >= 0.95x the direct terminal -> " +
       std::string(ratio >= 0.95 ? "met" : "MISSED"));
  summaryRow("terminal throughput through a holder (ratio to the direct terminal)",
             fmt(ratio, 2) + "x", "1.0 (direct)", fmt(ratio, 2) + "x", ">= 0.95x");
  summaryRow("daemon CPU per MB through a holder (ms)", fmt(median(cpuHolder), 2),
             fmt(median(cpuDirect), 2) + " (direct)",
             ratioText(median(cpuHolder), median(cpuDirect)), "-");
  summaryRow("echo p50 through a holder (ratio to the direct terminal)",
             fmt(median(echoRatios), 2) + "x", "1.0 (direct)", fmt(median(echoRatios), 2) + "x",
             "within the PTY+TCP floor");
}

}  // namespace

int main() {
  // Has to come before the first child is started, so that an interrupt at any later point kills
  // the tracked children.
  installCleanupHandlers();
  const std::size_t bytes =
      std::strtoull(envOr("TL_BENCH_TERMINAL_BYTES", "200000000").c_str(), nullptr, 10);
  const int rounds = std::atoi(envOr("TL_BENCH_ECHO_ROUNDS", "2000").c_str());
  // At least one run, also when the variable is 0 or not a number: later sections divide the echo
  // rounds by this value.
  const int runs = std::max(1, std::atoi(envOr("TL_BENCH_TERMINAL_RUNS", "5").c_str()));
  const std::size_t fanOutBytes =
      std::strtoull(envOr("TL_BENCH_FANOUT_BYTES", "50000000").c_str(), nullptr, 10);
  const std::string bash = findProgram("bash");
  // The sections to run, by number ("4567": all of them).
  const std::string sections = envOr("TL_BENCH_TERMINAL_SECTIONS", "45678");
  auto runs_section = [&](char n) { return sections.find(n) != std::string::npos; };
  // Sections 4 and 5 share one daemon, and the block ends its life before the later sections start
  // their own, so it does not compete with them for cores.
  if (runs_section('4') || runs_section('5')) {
    Daemon d;
    if (!d.start()) {
      std::printf("the daemon did not start: %s\n", d.logTail().c_str());
      // A daemon that does not start is reported in the output, not in the exit status, and the
      // remaining sections are skipped.
      return 0;
    }
    if (bash.empty()) {
      line("bash not found: terminal throughput skipped");
    } else if (runs_section('4')) {
      benchThroughput(d, bash, bytes, runs, fanOutBytes, runs);
    }
    if (runs_section('5')) benchEcho(d, rounds);
  }
  // $TL_BASELINE_BINARY: a daemon of the build before the screen model (bench/run.sh builds one).
  const std::string baseline = envOr("TL_BASELINE_BINARY", "");
  if (runs_section('6')) benchSessionMemory(baseline);
  if (runs_section('7') && !baseline.empty() && !bash.empty()) {
    // These sections run two daemons and so twice as many floods per turn, which the cap keeps
    // shorter: the default of 200,000,000 bytes becomes 100,000,000, while a smaller setting is
    // used as it is.
    benchAgainstBaseline(baseline, bash, std::min<std::size_t>(bytes, 100000000), runs, rounds);
  }
  if (runs_section('8') && !bash.empty()) {
    benchHolderAgainstDirect(std::min<std::size_t>(bytes, 100000000), runs, rounds);
  }
  // A last sweep for children that are still tracked; the daemons of the sections above have been
  // stopped by their destructors by now.
  killTrackedChildren();
  return 0;
}
