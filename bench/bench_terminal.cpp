// Terminal benchmarks: output throughput to 1 and 4 attached sockets, keystroke echo round trip,
// each against a bare forkpty of the same program in the same run; daemon memory per session.
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_ws.h"

using namespace tlbench;

namespace {

constexpr unsigned short kCols = 100, kRows = 30;  // what the daemon gives every session
constexpr std::string_view kBegin = "TLBENCH-BEGIN\r\n";
constexpr std::string_view kEnd = "\r\nTLBENCH-END";
constexpr std::string_view kTyped = "sh gen.sh";
constexpr std::string_view kLine = "The quick brown fox jumps over the lazy dog 0123456789";

// The environment an agent gets from the daemon: its allow-list plus the two terminal names.
std::vector<std::string> agentEnv(const std::string& home) {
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
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    winsize ws{};
    ws.ws_col = kCols;
    ws.ws_row = kRows;
    pid_t parent = ::getpid();
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    if (pid_ > 0) trackChild(pid_);
  }
  ~PtyChild() {
    if (fd_ >= 0) ::close(fd_);
    killAndReap(pid_);
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  bool ok() const { return pid_ > 0 && fd_ >= 0; }
  int fd() const { return fd_; }

  bool write(std::string_view s) {
    return ::write(fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }

  // One read of up to 4096 bytes, or -1 when nothing came within `ms`.
  ssize_t readSome(char* buf, int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    return ::read(fd_, buf, 4096);
  }

  // Reads until `needle` was seen (when given) and then nothing came for `quietMs`.
  void settle(std::string_view needle, int quietMs, std::chrono::milliseconds limit) {
    std::string seen;
    bool found = needle.empty();
    auto deadline = Clock::now() + limit;
    char buf[4096];
    while (Clock::now() < deadline) {
      ssize_t n = readSome(buf, quietMs);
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
  void feed(std::string_view data) {
    if (done_) return;
    window_.append(data);
    const std::size_t base = offset_ - carried_;  // stream offset of window_[0]
    offset_ += data.size();
    if (begin_ == npos) {
      auto at = window_.find(kBegin);
      if (at != std::string::npos) begin_ = base + at + kBegin.size();
    }
    if (begin_ != npos) {
      std::size_t from = begin_ > base ? begin_ - base : 0;
      auto at = window_.find(kEnd, from);
      if (at != std::string::npos) {
        payload_ = base + at - begin_;
        done_ = true;
        return;
      }
    }
    // Keep only what a marker split across chunks may need.
    carried_ = std::min(window_.size(), kBegin.size() + kEnd.size());
    window_.erase(0, window_.size() - carried_);
  }
  bool begun() const { return begin_ != npos; }
  bool done() const { return done_; }
  // Payload bytes seen: exact when done, otherwise what arrived after the begin marker.
  std::size_t payload() const {
    if (done_) return payload_;
    return begin_ == npos || offset_ < begin_ ? 0 : offset_ - begin_;
  }

 private:
  static constexpr std::size_t npos = std::string::npos;
  std::string window_;
  std::size_t carried_ = 0;
  std::size_t offset_ = 0;
  std::size_t begin_ = npos;
  std::size_t payload_ = 0;
  bool done_ = false;
};

struct RunResult {
  bool ok = false;
  std::size_t bytes = 0;     // payload bytes received
  std::size_t messages = 0;  // reads (raw) or text frames (socket) from the Enter key on
  double seconds = NAN;      // from the Enter key to the end marker (or the last byte)
  bool complete = false;     // the end marker arrived
  double mbps() const { return seconds > 0 ? bytes / seconds / 1e6 : NAN; }
};

// CPU spent during one run, to read the figures apart from the machine's other load.
struct CpuUse {
  double readerMs = NAN;  // this process: the raw reader, or every socket client
  double daemonMs = NAN;  // the daemon process, all threads
};

std::string genScript(std::size_t bytes) {
  return "echo TLBENCH-BEGIN\nyes '" + std::string(kLine) + "' | head -c " + std::to_string(bytes) +
         "\nprintf '\\nTLBENCH-END\\n'\n";
}

// ---- 4. output throughput ----

RunResult rawThroughput(const std::string& bash, const std::string& home, const std::string& dir,
                        CpuUse* cpu) {
  RunResult r;
  PtyChild c({bash}, agentEnv(home), dir);
  if (!c.ok()) return r;
  c.settle({}, 300, std::chrono::seconds(5));  // the prompt
  c.write(kTyped);
  c.settle(kTyped, 100, std::chrono::seconds(5));  // its echo
  MarkerCounter mc;
  char buf[4096];
  const double cpu0 = selfCpuMs();
  auto t0 = Clock::now();
  auto last = t0;
  c.write("\r");
  while (!mc.done()) {
    ssize_t n = c.readSome(buf, 5000);
    if (n <= 0) break;
    last = Clock::now();
    ++r.messages;
    mc.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  cpu->readerMs = selfCpuMs() - cpu0;
  r.ok = mc.begun();
  r.complete = mc.done();
  r.bytes = mc.payload();
  r.seconds = std::chrono::duration<double>(last - t0).count();
  return r;
}

// Attaches `clients` sockets to one new bash session, types the command through the input
// API, and counts what each socket receives after the Enter key.
std::vector<RunResult> daemonThroughput(const Daemon& d, int clients, CpuUse* cpu,
                                        std::string* error) {
  auto id = createSession(d, "bash", d.projectsDir(), error);
  if (!id) return {};
  std::vector<std::unique_ptr<WsClient>> ws;
  for (int i = 0; i < clients; ++i) {
    ws.push_back(std::make_unique<WsClient>());
    if (!attachTerminal(*ws.back(), d, *id)) {
      *error = "terminal socket refused";
      deleteSession(d, *id);
      return {};
    }
  }
  std::vector<RunResult> results(clients);
  std::vector<Clock::time_point> lastByte(clients);
  std::atomic<bool> echoSeen{false};
  std::atomic<bool> counting{false};  // frames are counted from the Enter key on
  Clock::time_point t0{};
  std::vector<std::thread> readers;
  for (int i = 0; i < clients; ++i) {
    readers.emplace_back([&, i] {
      MarkerCounter mc;
      std::string early;
      for (;;) {
        // Quiet for 4 s: the end marker was lost (or never comes); stop counting.
        auto msg = ws[i]->read(std::chrono::seconds(4));
        if (!msg) break;
        lastByte[i] = Clock::now();
        if (counting) ++results[i].messages;
        if (!echoSeen && i == 0 && early.size() < 65536) {
          early.append(*msg);
          if (early.find(kTyped) != std::string::npos) echoSeen = true;
        }
        mc.feed(*msg);
        if (mc.done()) break;
      }
      results[i].ok = mc.begun();
      results[i].complete = mc.done();
      results[i].bytes = mc.payload();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // bash draws its prompt
  typeInto(d, *id, kTyped);
  for (int i = 0; i < 500 && !echoSeen; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  counting = true;
  const double self0 = selfCpuMs(), daemon0 = procCpuMs(d.pid());
  t0 = Clock::now();
  typeInto(d, *id, "\r");
  for (auto& t : readers) t.join();
  cpu->readerMs = selfCpuMs() - self0;
  cpu->daemonMs = procCpuMs(d.pid()) - daemon0;
  for (int i = 0; i < clients; ++i) {
    if (results[i].bytes > 0) {
      results[i].seconds = std::chrono::duration<double>(lastByte[i] - t0).count();
    }
  }
  for (auto& w : ws) w->close();
  deleteSession(d, *id);
  return results;
}

void benchThroughput(const Daemon& d, const std::string& bash, std::size_t bytes, int pairs) {
  section("4. Terminal output throughput",
          "bash in a session runs `sh gen.sh` (yes | head -c " + std::to_string(bytes) +
              ", between two marker lines); payload bytes between\nthe markers received per "
              "second from the Enter key to the end marker, with delivered/expected\nbytes. "
              "Raw limit: the same bash and command on a bare forkpty " +
              std::to_string(kCols) + "x" + std::to_string(kRows) + " read in 4096-byte\nchunks. " +
              std::to_string(pairs) +
              " pairs (raw run, then 1 socket) for a ratio per pair, then 4 sockets on one "
              "session\nand a last raw run; ratios are medians, as the machine's load drifts.");
  writeFile(d.projectsDir() + "/gen.sh", genScript(bytes));
  const std::size_t lineLen = kLine.size() + 1;
  const std::size_t expected = bytes + bytes / lineLen;  // ONLCR turns each \n into \r\n
  TempDir home("tl-rawhome");
  auto perMb = [&](double ms) { return fmt(ms / (static_cast<double>(bytes) / 1e6), 2); };
  auto avgChunk = [](const RunResult& r) {
    return r.messages ? fmt(static_cast<double>(r.bytes) / r.messages, 0) : std::string("n/a");
  };
  auto delivered = [&](const RunResult& r) { return static_cast<double>(r.bytes) / expected; };
  auto deliveredText = [&](const RunResult& r) {
    return "delivered " + fmt(delivered(r) * 100, 3) + "%" +
           (r.complete ? "" : " (end marker lost: time to the last byte)");
  };

  std::vector<double> raws, ones, ratios;
  double worstOne = 1;
  std::string error;
  for (int p = 0; p < pairs; ++p) {
    CpuUse rawCpu, oneCpu;
    RunResult raw = rawThroughput(bash, home.path(), d.projectsDir(), &rawCpu);
    std::vector<RunResult> one = daemonThroughput(d, 1, &oneCpu, &error);
    if (raw.complete && raw.bytes != expected) {
      line("note: raw payload " + std::to_string(raw.bytes) + " bytes, computed " +
           std::to_string(expected));
    }
    if (raw.complete) raws.push_back(raw.mbps());
    line("pair " + std::to_string(p + 1) + ": raw " + fmt(raw.mbps(), 1) + " MB/s (" +
         avgChunk(raw) + " B per read, reader CPU " + perMb(rawCpu.readerMs) + " ms/MB)" +
         (raw.complete ? "" : ", raw end marker missing"));
    if (one.empty()) {
      line("        1 socket failed: " + error);
      continue;
    }
    ones.push_back(one[0].mbps());
    worstOne = std::min(worstOne, delivered(one[0]));
    if (raw.complete) ratios.push_back(one[0].mbps() / raw.mbps());
    line("        1 socket " + fmt(one[0].mbps(), 1) + " MB/s (" +
         ratioText(one[0].mbps(), raw.mbps()) + "), " + deliveredText(one[0]) + ", " +
         avgChunk(one[0]) + " B per frame; CPU per MB: daemon " + perMb(oneCpu.daemonMs) +
         " ms, client " + perMb(oneCpu.readerMs) + " ms");
  }

  CpuUse fourCpu, lastCpu;
  std::vector<RunResult> four = daemonThroughput(d, 4, &fourCpu, &error);
  RunResult last = rawThroughput(bash, home.path(), d.projectsDir(), &lastCpu);
  if (last.complete) raws.push_back(last.mbps());
  double sum = 0, slowest = INFINITY, worstFour = 1;
  for (std::size_t i = 0; i < four.size(); ++i) {
    line("4 sockets, socket " + std::to_string(i + 1) + ": " + fmt(four[i].mbps(), 1) + " MB/s, " +
         deliveredText(four[i]));
    sum += four[i].mbps();
    slowest = std::min(slowest, four[i].mbps());
    worstFour = std::min(worstFour, delivered(four[i]));
  }
  if (four.empty()) {
    line("4 sockets failed: " + error);
  } else {
    line("4 sockets together " + fmt(sum, 1) + " MB/s; CPU per MB: daemon " +
         perMb(fourCpu.daemonMs) + " ms, 4 clients " + perMb(fourCpu.readerMs) + " ms");
  }
  line("last raw run: " + fmt(last.mbps(), 1) + " MB/s");

  const double rawMed = median(raws), oneMed = median(ones), ratio = median(ratios);
  line("median: raw " + fmt(rawMed, 1) + " MB/s, 1 socket " + fmt(oneMed, 1) +
       " MB/s, ratio per pair " + fmt(ratio, 2) + "x; worst delivery " + fmt(worstOne * 100, 3) +
       "% (1 socket), " + fmt(worstFour * 100, 3) + "% (4 sockets)");
  bool met = !ones.empty() && worstOne == 1.0 && ratio >= 0.9;
  line(std::string("target: 1 socket >= 0.9x raw with zero loss -> ") + (met ? "met" : "MISSED"));

  summaryRow("terminal 1 socket (MB/s)", fmt(oneMed, 1), fmt(rawMed, 1) + " (forkpty)",
             ones.empty() ? "n/a" : fmt(ratio, 2) + "x (pairs)", ">= 0.9x, no loss");
  summaryRow("terminal 1 socket delivered", ones.empty() ? "n/a" : fmt(worstOne * 100, 3) + "%",
             "100%", "-", "100%");
  if (!four.empty()) {
    summaryRow("terminal 4 sockets, slowest (MB/s)", fmt(slowest, 1), fmt(rawMed, 1) + " (forkpty)",
               ratioText(slowest, rawMed), "-");
    summaryRow("terminal 4 sockets, worst delivered", fmt(worstFour * 100, 3) + "%", "100%", "-",
               "-");
  }
}

// ---- 5. keystroke echo ----

constexpr std::string_view kRawEcho = "stty raw -echo; exec cat";

double threadCpuUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A forked process on the other end of a 127.0.0.1 TCP connection that writes every byte back:
// what one extra process hop over a socket costs, the floor of any relay on top of the PTY.
class TcpEchoPeer {
 public:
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
      if (::getppid() != parent) ::_exit(0);
      int c = ::accept(listener, nullptr, nullptr);
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char b[64];
      for (;;) {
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
    killAndReap(pid_);
  }
  TcpEchoPeer(const TcpEchoPeer&) = delete;
  TcpEchoPeer& operator=(const TcpEchoPeer&) = delete;
  int fd() const { return fd_; }

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
};

// One byte out and back through each path; the time in microseconds, or nullopt when it did not
// come back within 2 s.
std::optional<double> ptyRoundTrip(PtyChild& c, char ch) {
  char buf[4096];
  auto t = Clock::now();
  if (!c.write(std::string_view(&ch, 1))) return std::nullopt;
  for (;;) {
    ssize_t n = c.readSome(buf, 2000);
    if (n <= 0) return std::nullopt;
    if (std::string_view(buf, static_cast<std::size_t>(n)).find(ch) != std::string::npos) break;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

std::optional<double> socketRoundTrip(WsClient& ws, char ch) {
  auto t = Clock::now();
  if (!ws.send(std::string_view(&ch, 1))) return std::nullopt;
  for (;;) {
    auto msg = ws.read(std::chrono::seconds(2));
    if (!msg) return std::nullopt;
    if (msg->find(ch) != std::string::npos) break;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

std::optional<double> tcpRoundTrip(int fd, char ch) {
  char back = 0;
  auto t = Clock::now();
  if (::write(fd, &ch, 1) != 1) return std::nullopt;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0 || ::read(fd, &back, 1) != 1) return std::nullopt;
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

void benchEcho(const Daemon& d, int rounds) {
  section("5. Keystroke echo round trip",
          "one byte sent, until it comes back, to `" + std::string(kRawEcho) +
              "`, through a session's terminal\nsocket (binary frame in, text frame out) and "
              "through the same program on a bare forkpty\nwritten and read directly; " +
              std::to_string(rounds) +
              " round trips each after 50 warm-up ones, in blocks of 50 per path taking\nturns, "
              "so that all see the same load. A 1-byte TCP echo to another process is measured "
              "alongside.");
  TempDir home("tl-echohome");
  PtyChild bare({"/bin/sh", "-c", std::string(kRawEcho)}, agentEnv(home.path()), home.path());
  bare.settle({}, 300, std::chrono::seconds(5));

  std::string error;
  auto id = createSession(d, "bash", d.projectsDir(), &error);
  WsClient ws;
  if (id && !attachTerminal(ws, d, *id)) error = "terminal socket refused";
  if (!id || !error.empty()) {
    line("daemon: " + error);
    summaryRow("echo round trip p50 (us)", "failed", "", "", "<= 1.2x");
    if (id) deleteSession(d, *id);
    return;
  }
  auto drain = [&](std::chrono::milliseconds quiet) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && ws.read(quiet)) {
    }
  };
  drain(std::chrono::milliseconds(300));  // the prompt
  ws.send(std::string(kRawEcho) + "\r", true);
  drain(std::chrono::milliseconds(300));  // its echo; then cat owns the terminal in raw mode
  TcpEchoPeer tcp;

  std::vector<double> raw, sock, net;
  double daemonCpu0 = 0, clientCpuUs = 0;
  long switches0 = 0;
  bool ok = true;
  // Blocks of kBlock round trips per path in turn: each path runs warm within a block, and the
  // turns spread the machine's changing load evenly over the three. The first block warms up.
  constexpr int kBlock = 50;
  const int blocks = (rounds + kBlock - 1) / kBlock + 1;
  for (int b = 0; ok && b < blocks; ++b) {
    const bool keep = b > 0;
    if (b == 1) {
      daemonCpu0 = procCpuMs(d.pid());
      switches0 = contextSwitches(d.pid());
    }
    for (int k = 0; ok && k < 3; ++k) {
      const int path = (b + k) % 3;  // rotate which path follows which
      for (int i = 0; ok && i < kBlock; ++i) {
        const char ch = static_cast<char>('a' + i % 26);
        if (path == 0) {
          auto us = ptyRoundTrip(bare, ch);
          if (!us) error = "bare PTY: no echo within 2 s";
          if (us && keep) raw.push_back(*us);
          ok = us.has_value();
        } else if (path == 1) {
          double cpu0 = threadCpuUs();
          auto us = socketRoundTrip(ws, ch);
          if (!us) error = "terminal socket: no echo within 2 s";
          if (us && keep) {
            sock.push_back(*us);
            clientCpuUs += threadCpuUs() - cpu0;
          }
          ok = us.has_value();
        } else if (tcp.fd() >= 0) {
          auto us = tcpRoundTrip(tcp.fd(), ch);
          if (us && keep) net.push_back(*us);
        }
      }
    }
  }
  const double daemonCpuMs = procCpuMs(d.pid()) - daemonCpu0;
  const long switches = contextSwitches(d.pid()) - switches0;
  ws.close();
  deleteSession(d, *id);
  if (!error.empty()) line(error);

  double rawP50 = median(raw), rawP99 = percentile(raw, 99);
  double wsP50 = median(sock), wsP99 = percentile(sock, 99);
  double tcpP50 = median(net);
  line("bare forkpty:    p50 " + fmt(rawP50, 1) + " us, p99 " + fmt(rawP99, 1) + " us (" +
       std::to_string(raw.size()) + " round trips)");
  line("terminal socket: p50 " + fmt(wsP50, 1) + " us, p99 " + fmt(wsP99, 1) + " us (" +
       std::to_string(sock.size()) + " round trips)");
  line("TCP echo:        p50 " + fmt(tcpP50, 1) + " us, p99 " + fmt(percentile(net, 99), 1) +
       " us");
  line("ratio p50 " + ratioText(wsP50, rawP50) + ", p99 " + ratioText(wsP99, rawP99));
  if (!sock.empty()) {
    const double n = static_cast<double>(sock.size());
    line("per socket round trip: daemon " + fmt(daemonCpuMs * 1e3 / n, 1) + " us CPU and " +
         fmt(static_cast<double>(switches) / n, 1) + " context switches, Beast client " +
         fmt(clientCpuUs / n, 1) + " us CPU");
  }
  line("floor of any relay through a second process: bare PTY + TCP echo = " +
       fmt(rawP50 + tcpP50, 1) + " us (" + ratioText(rawP50 + tcpP50, rawP50) +
       " of the bare PTY);");
  line("the terminal socket is at " + ratioText(wsP50, rawP50 + tcpP50) + " of that floor");
  line(std::string("target: p50 within 1.2x of the bare PTY -> ") +
       (!sock.empty() && wsP50 <= 1.2 * rawP50 ? "met" : "MISSED"));
  summaryRow("echo round trip p50 (us)", fmt(wsP50, 1), fmt(rawP50, 1) + " (forkpty)",
             ratioText(wsP50, rawP50), "<= 1.2x");
  summaryRow("echo round trip p99 (us)", fmt(wsP99, 1), fmt(rawP99, 1) + " (forkpty)",
             ratioText(wsP99, rawP99), "-");
  summaryRow("echo floor: PTY + TCP hop p50 (us)", fmt(rawP50 + tcpP50, 1),
             fmt(rawP50, 1) + " (forkpty)", ratioText(rawP50 + tcpP50, rawP50), "-");
}

// ---- 6. memory per session ----

void benchSessionMemory(int count) {
  section("6. Daemon memory per idle session",
          "VmRSS of the daemon process alone (its bash children excluded) when idle, then 2 s "
          "after\ncreating " +
              std::to_string(count) + " bash sessions through POST /api/sessions.");
  Daemon d;
  if (!d.start()) {
    line("the daemon did not start");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long before = rssKb(d.pid());
  int created = 0;
  std::string error;
  for (int i = 0; i < count; ++i) {
    if (createSession(d, "bash", d.projectsDir(), &error)) ++created;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long after = rssKb(d.pid());
  long threads = procStatusKb(d.pid(), "Threads");
  double per = created ? static_cast<double>(after - before) / created : NAN;
  line("idle " + std::to_string(before) + " KB, with " + std::to_string(created) + " sessions " +
       std::to_string(after) + " KB (threads " + std::to_string(threads) + "): " + fmt(per, 1) +
       " KB per session");
  if (created < count) line("only " + std::to_string(created) + " created: " + error);
  line(std::string("target: < 100 KB per session -> ") + (per < 100 ? "met" : "MISSED"));
  summaryRow("daemon RSS per idle session (KB)", fmt(per, 1), "n/a", "n/a", "< 100 KB");
}

}  // namespace

int main() {
  installCleanupHandlers();
  const std::size_t bytes =
      std::strtoull(envOr("TL_BENCH_TERMINAL_BYTES", "200000000").c_str(), nullptr, 10);
  const int rounds = std::atoi(envOr("TL_BENCH_ECHO_ROUNDS", "2000").c_str());
  const int pairs = std::max(1, std::atoi(envOr("TL_BENCH_TERMINAL_PAIRS", "3").c_str()));
  const std::string bash = findProgram("bash");
  {
    Daemon d;
    if (!d.start()) {
      std::printf("the daemon did not start: %s\n", d.logTail().c_str());
      return 0;
    }
    if (bash.empty()) {
      line("bash not found: terminal throughput skipped");
    } else {
      benchThroughput(d, bash, bytes, pairs);
    }
    benchEcho(d, rounds);
  }
  benchSessionMemory(50);
  killTrackedChildren();
  return 0;
}
