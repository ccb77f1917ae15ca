// Shared helpers of the daemon benchmarks: child processes that die with the benchmark,
// temporary folders, free ports, a raw HTTP/1.1 client, /proc readings, statistics, summary rows.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tlbench {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

inline double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// ---- children: every process started here is killed on every way out ----

inline std::atomic<pid_t> gChildren[256];

inline void trackChild(pid_t pid) {
  for (auto& slot : gChildren) {
    pid_t zero = 0;
    if (slot.compare_exchange_strong(zero, pid)) return;
  }
}

inline void untrackChild(pid_t pid) {
  for (auto& slot : gChildren) {
    pid_t p = pid;
    if (slot.compare_exchange_strong(p, 0)) return;
  }
}

inline void killTrackedChildren() {
  for (auto& slot : gChildren) {
    pid_t p = slot.exchange(0);
    if (p > 0) {
      ::kill(-p, SIGKILL);  // each child leads its own process group (nginx workers too)
      ::kill(p, SIGKILL);
    }
  }
}

// A signal to the benchmark takes its daemons, servers and shells with it.
inline void installCleanupHandlers() {
  auto onSignal = [](int sig) {
    killTrackedChildren();
    ::_exit(128 + sig);
  };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, onSignal);
  ::signal(SIGPIPE, SIG_IGN);
}

// Kills `pid` and collects it, bounded: SIGKILL cannot be ignored.
inline void killAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  untrackChild(pid);
}

struct SpawnOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
  std::string outputFile;                  // stdout and stderr; /dev/null when empty
  int stdoutPipe = -1;                     // when >= 0, stdout goes to this descriptor instead
  Clock::time_point* startedAt = nullptr;  // set just before the fork
};

// fork + execve; the child dies with this process (PR_SET_PDEATHSIG), so nothing outlives a crash.
inline pid_t spawnProcess(const SpawnOptions& o) {
  std::vector<char*> argv, envp;
  for (auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : o.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string out = o.outputFile.empty() ? "/dev/null" : o.outputFile;
  pid_t parent = ::getpid();
  if (o.startedAt) *o.startedAt = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int nul = ::open("/dev/null", O_RDONLY);
    if (nul >= 0) ::dup2(nul, 0);
    if (fd >= 0) {
      ::dup2(o.stdoutPipe >= 0 ? o.stdoutPipe : fd, 1);
      ::dup2(fd, 2);
    }
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid > 0) trackChild(pid);
  return pid;
}

// Runs a program to its end (bounded by `limit`), returning its standard output.
inline std::optional<std::string> runCapture(const std::vector<std::string>& argv,
                                             std::chrono::seconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  SpawnOptions o;
  o.argv = argv;
  for (char** e = environ; *e; ++e) o.env.emplace_back(*e);
  o.stdoutPipe = fds[1];
  pid_t pid = spawnProcess(o);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  auto deadline = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  killAndReap(pid);
  return out;
}

inline std::string findProgram(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string p = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  for (const char* d : {"/usr/sbin/", "/sbin/"}) {
    std::string p = d + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// ---- temporary folders and ports ----

// A folder under $TMPDIR (run.sh points it at its own temporary folder), removed on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// A port the kernel just handed out on 127.0.0.1; free again once this returns.
inline unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  unsigned short port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

inline std::string randomHex(std::size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned char c = static_cast<unsigned char>(in.get());
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  return static_cast<bool>(f);
}

// ---- raw HTTP/1.1 over 127.0.0.1 ----

struct HttpReply {
  int status = -1;  // -1: no connection; 0: connected but no valid reply
  std::string body;
};

inline int connectLoopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request on a fresh connection; reads the status line, headers and a Content-Length body.
inline HttpReply httpRequest(unsigned short port, const std::string& method,
                             const std::string& target, const std::string& body = {},
                             const std::vector<std::string>& headers = {},
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  HttpReply r;
  int fd = connectLoopback(port);
  if (fd < 0) return r;
  r.status = 0;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST") {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return r;
  }
  std::string in;
  auto deadline = Clock::now() + limit;
  std::size_t headerEnd = std::string::npos, want = std::string::npos;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    if (headerEnd == std::string::npos) {
      headerEnd = in.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        std::string head = in.substr(0, headerEnd);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto cl = head.find("\r\ncontent-length:");
        if (cl != std::string::npos) want = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
      }
    }
    if (headerEnd != std::string::npos && want != std::string::npos &&
        in.size() >= headerEnd + 4 + want) {
      break;
    }
  }
  ::close(fd);
  if (in.rfind("HTTP/1.", 0) == 0 && in.size() >= 12) r.status = std::atoi(in.c_str() + 9);
  if (headerEnd != std::string::npos) r.body = in.substr(headerEnd + 4);
  return r;
}

// Polls GET /healthz until it answers 200 or `limit` passes; the time of the first 200 in ms.
inline std::optional<double> waitHealthy(unsigned short port, Clock::time_point t0,
                                         std::chrono::milliseconds limit, pid_t pid = 0) {
  auto deadline = t0 + limit;
  while (Clock::now() < deadline) {
    HttpReply r = httpRequest(port, "GET", "/healthz", {}, {}, std::chrono::seconds(2));
    if (r.status == 200) return msSince(t0);
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) {
      untrackChild(pid);
      return std::nullopt;  // it died
    }
    // Refused: the listener is not up yet. A short pause leaves the starting process its core.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::nullopt;
}

// ---- /proc ----

inline long procStatusKb(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string key = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

inline long rssKb(pid_t pid) {
  return procStatusKb(pid, "VmRSS");
}

// What a process holds for itself, from /proc/<pid>/smaps_rollup: its anonymous resident pages
// (heap, stacks) and its private dirty pages (those, and file pages it wrote to). RSS also
// counts the executable's and shared libraries' clean file pages, which are shared and come
// back from the page cache whenever they are dropped: they are no cost of the daemon's.
struct PrivateMemory {
  long anonKb = -1;
  long privateDirtyKb = -1;
};

inline PrivateMemory privateMemory(pid_t pid) {
  PrivateMemory m;
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string l; std::getline(f, l);) {
    if (l.rfind("Anonymous:", 0) == 0) m.anonKb = std::atol(l.c_str() + 10);
    if (l.rfind("Private_Dirty:", 0) == 0) m.privateDirtyKb = std::atol(l.c_str() + 14);
  }
  return m;
}

// CPU time (user + system) of the threads of `pid` named `name`, in ms; NAN when none is.
inline double namedThreadCpuMs(pid_t pid, const std::string& name) {
  double ns = 0;
  bool any = false;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream f(task.path() / "schedstat");
    double onCpu = 0;
    if (f >> onCpu) {
      ns += onCpu;
      any = true;
    }
  }
  return any ? ns / 1e6 : NAN;
}

// Field `index` (1-based, as in proc(5)) of /proc/<pid>/stat.
inline long procStatField(pid_t pid, int index) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  for (int i = 3; rest >> field; ++i) {
    if (i == index) return std::atol(field.c_str());
  }
  return -1;
}

inline long minorFaults(pid_t pid) {
  return procStatField(pid, 10);
}

// CPU time (user + system) of every thread of `pid` so far, in ms.
inline double procCpuMs(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  bool any = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    double onCpu = 0;
    if (f >> onCpu) {
      ns += onCpu;
      any = true;
    }
  }
  if (any) return ns / 1e6;
  // Without scheduler statistics: utime + stime in clock ticks.
  double ticks = static_cast<double>(procStatField(pid, 14) + procStatField(pid, 15));
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Voluntary plus involuntary context switches of every thread of `pid`.
inline long contextSwitches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return total;
}

// CPU time of this process (all its threads) so far, in ms.
inline double selfCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- statistics and output ----

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  std::size_t lo = static_cast<std::size_t>(std::floor(rank));
  std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

inline double median(const std::vector<double>& v) {
  return percentile(v, 50);
}

inline std::string fmt(double v, int decimals = 2) {
  if (std::isnan(v)) return "n/a";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

inline std::string ratioText(double value, double baseline) {
  if (std::isnan(value) || std::isnan(baseline) || baseline == 0) return "n/a";
  return fmt(value / baseline, 2) + "x";
}

inline void section(const std::string& title, const std::string& explanation) {
  std::printf("\n== %s ==\n%s\n", title.c_str(), explanation.c_str());
  std::fflush(stdout);
}

inline void line(const std::string& text) {
  std::printf("  %s\n", text.c_str());
  std::fflush(stdout);
}

// One row of the closing table, appended to the file named by $TL_BENCH_SUMMARY (run.sh prints
// it): metric | value | baseline | ratio | target.
inline void summaryRow(const std::string& metric, const std::string& value,
                       const std::string& baseline, const std::string& ratio,
                       const std::string& target) {
  const char* path = std::getenv("TL_BENCH_SUMMARY");
  if (!path || !*path) return;
  std::ofstream f(path, std::ios::app);
  f << metric << '\t' << value << '\t' << baseline << '\t' << ratio << '\t' << target << '\n';
}

inline std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// ---- the two servers under test ----

// The daemon binary: $TL_BINARY when set, else the one this benchmark was built with.
inline std::string daemonBinary() {
#ifdef TL_BINARY
  return envOr("TL_BINARY", TL_BINARY);
#else
  return envOr("TL_BINARY", "./build/tide-loom");
#endif
}

// A foreground `tide-loom daemon` with its own HOME, projects folder, port and token;
// `extraEnv` ("NAME=value") is added to its environment.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> extraEnv = {}, std::string binary = daemonBinary())
      : home_("tl-home"),
        projects_("tl-projects"),
        extraEnv_(std::move(extraEnv)),
        binary_(std::move(binary)) {
    token_ = randomHex(16);
  }
  ~Daemon() { stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the process; the clock of a startup measurement begins just before this call.
  bool spawn() {
    if (!home_.ok() || !projects_.ok()) return false;
    port_ = freePort();
    SpawnOptions o;
    o.argv = {binary_, "daemon"};
    o.env = {"HOME=" + home_.path(),
             "PATH=" + envOr("PATH", "/usr/local/bin:/usr/bin:/bin"),
             "LANG=" + envOr("LANG", "C.UTF-8"),
             "TMPDIR=" + envOr("TMPDIR", "/tmp"),
             "TIDE_LOOM_AUTH_TOKEN=" + token_,
             "TIDE_LOOM_BIND=127.0.0.1",
             "TIDE_LOOM_PORT=" + std::to_string(port_),
             "TIDE_LOOM_PROJECTS_DIR=" + projects_.path()};
    o.env.insert(o.env.end(), extraEnv_.begin(), extraEnv_.end());
    o.cwd = home_.path();
    o.outputFile = home_.path() + "/daemon-output.log";
    o.startedAt = &startedAt_;
    pid_ = spawnProcess(o);
    started_ = started_ || pid_ > 0;
    return pid_ > 0;
  }

  bool start(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return spawn() && waitHealthy(port_, startedAt_, limit, pid_).has_value();
  }

  // Ends the daemon and every session it started: sessions outlive a daemon that is only killed.
  void stop() {
    kill();
    if (!started_) return;
    started_ = false;
    SpawnOptions o;
    o.argv = {binary_, "stop", "--all"};
    o.env = {"HOME=" + home_.path(), "PATH=" + envOr("PATH", "/usr/local/bin:/usr/bin:/bin")};
    o.cwd = home_.path();
    pid_t p = spawnProcess(o);
    if (p > 0) {
      while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
      }
      untrackChild(p);
    }
  }

  // Kills the daemon outright; its sessions go on under their holders.
  void kill() {
    killAndReap(pid_);
    pid_ = 0;
  }

  pid_t pid() const { return pid_; }
  unsigned short port() const { return port_; }
  Clock::time_point startedAt() const { return startedAt_; }
  const std::string& token() const { return token_; }
  const std::string& projectsDir() const { return projects_.path(); }
  // Its HOME, which is also its working directory (downloads are served from public_dist/).
  const std::string& homeDir() const { return home_.path(); }
  std::string bearer() const { return "Authorization: Bearer " + token_; }
  std::string logTail() const {
    std::ifstream f(home_.path() + "/daemon-output.log");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    return s.size() > 600 ? s.substr(s.size() - 600) : s;
  }

 private:
  TempDir home_;
  TempDir projects_;
  std::vector<std::string> extraEnv_;
  std::string binary_;
  std::string token_;
  unsigned short port_ = 0;
  pid_t pid_ = 0;
  bool started_ = false;  // sessions may be running under holders
  Clock::time_point startedAt_;
};

// The health reply's body, byte for byte, for the static-file baseline.
inline const char* kHealthBody =
    "{\"service\":\"tide-loom-engine-daemon\",\"status\":\"healthy\",\"version\":\"1.3.0\"}\n";

// $TL_NGINX / $TL_WRK name the tools when set (an empty or wrong one means "not installed").
inline std::string toolBinary(const char* envName, const std::string& name) {
  if (const char* v = std::getenv(envName)) return findProgram(v);
  return findProgram(name);
}

inline std::string nginxBinary() {
  return toolBinary("TL_NGINX", "nginx");
}

// nginx in the foreground serving the health body as a static file; every path it writes
// (pid, logs, temporary files) is inside its own temporary folder. `workers` matches the
// daemon's I/O threads.
class Nginx {
 public:
  explicit Nginx(int workers = 1) : dir_("tl-nginx"), workers_(workers) {}
  ~Nginx() { stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  static bool available() { return !nginxBinary().empty(); }

  bool spawn() {
    if (!dir_.ok()) return false;
    port_ = freePort();
    const std::string d = dir_.path();
    std::string conf;
    conf += "daemon off;\nworker_processes " + std::to_string(workers_) + ";\n";
    if (::geteuid() == 0) conf += "user root;\n";  // the temporary folder is private to us
    conf += "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log warn;\n";
    conf += "events { worker_connections 1024; }\nhttp {\n  access_log off;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += std::string("  ") + t + "_temp_path " + d + "/" + t + ";\n";
    }
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n";
    conf += "    location = /healthz { default_type application/json; alias " + d +
            "/healthz; }\n  }\n}\n";
    if (!writeFile(d + "/nginx.conf", conf) || !writeFile(d + "/healthz", kHealthBody)) {
      return false;
    }
    SpawnOptions o;
    o.argv = {nginxBinary(), "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    o.env = {"PATH=" + envOr("PATH", "/usr/bin:/bin")};
    o.outputFile = d + "/output.log";
    o.startedAt = &startedAt_;
    pid_ = spawnProcess(o);
    return pid_ > 0;
  }

  bool start(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return spawn() && waitHealthy(port_, startedAt_, limit, pid_).has_value();
  }

  // The master takes its workers along when it gets SIGTERM (fast shutdown); SIGKILL after.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        untrackChild(pid_);
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-pid_, SIGKILL);  // its own process group: master and workers
    killAndReap(pid_);
    pid_ = 0;
  }

  pid_t pid() const { return pid_; }
  unsigned short port() const { return port_; }
  Clock::time_point startedAt() const { return startedAt_; }

 private:
  TempDir dir_;
  int workers_;
  unsigned short port_ = 0;
  pid_t pid_ = 0;
  Clock::time_point startedAt_;
};

}  // namespace tlbench
