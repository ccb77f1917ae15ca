// Soak run of the real daemon: long-running chatty sessions, a rolling crowd of terminal and
// event sockets, API and create/delete load; checks that memory, descriptors and threads stay
// flat and that no session process outlives its deletion or the daemon.
#include <sys/prctl.h>

#include <boost/json.hpp>
#include <climits>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "bench_support.h"
#include "bench_ws.h"
#include "soak_procs.h"

using namespace tlbench;
using namespace tlsoak;
namespace json = boost::json;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- knobs and limits ----

constexpr int kSampleSeconds = 10;
constexpr milliseconds kGoneWithin{5000};  // a deleted session's processes must be gone by then
constexpr int kFdTolerance = 10;
constexpr double kRssGrowthRatio = 0.20;
constexpr double kRssGrowthMb = 8.0;
constexpr std::size_t kMaxErrorsKept = 25;

int envInt(const char* name, int fallback, int lo, int hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::clamp(std::atoi(v), lo, hi);
}

// ---- stopping: the first signal ends the load and cleans up; a second one kills at once ----

std::atomic<bool> gInterrupted{false};

void installSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    if (gInterrupted.exchange(true)) {
      killTrackedChildren();
      ::_exit(130);
    }
  };
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// Sleeps until `until`, waking early when interrupted.
void sleepUntil(Clock::time_point until) {
  while (!gInterrupted && Clock::now() < until) {
    auto step = std::min<Clock::duration>(until - Clock::now(), milliseconds(100));
    std::this_thread::sleep_for(step);
  }
}

// ---- counters and the error log ----

struct Counters {
  std::atomic<long> apiRequests{0}, apiBytes{0};
  std::atomic<long> sessionsCreated{0}, sessionsDeleted{0}, processesChecked{0};
  std::atomic<long> terminalSockets{0}, eventSockets{0}, firstMessageAuths{0};
  std::atomic<long> gracefulCloses{0}, abruptCloses{0}, refusedGone{0};
  std::atomic<long> messages{0}, bytesIn{0}, messagesOut{0};
  std::atomic<int> openSockets{0};
  std::atomic<long> errors{0};
};

Counters gCount;
std::mutex gErrorMu;
std::vector<std::string> gErrorLog;
Clock::time_point gT0 = Clock::now();

void keepProblem(const std::string& what) {
  std::lock_guard lock(gErrorMu);
  if (gErrorLog.size() < kMaxErrorsKept) {
    gErrorLog.push_back("t=" + fmt(msSince(gT0) / 1000, 0) + "s " + what);
  }
}

// A request or socket that did not go as it should.
void noteError(const std::string& what) {
  ++gCount.errors;
  keepProblem(what);
}

// A process that outlived what should have ended it; counted by the check that looks for it.
void noteLeftover(const std::string& what) {
  keepProblem(what);
}

// ---- the API ----

HttpReply api(const Daemon& d, const std::string& method, const std::string& target,
              const std::string& body = {}) {
  HttpReply r = httpRequest(d.port(), method, target, body, {d.bearer()});
  ++gCount.apiRequests;
  gCount.apiBytes += static_cast<long>(r.body.size());
  return r;
}

bool expectStatus(const HttpReply& r, int want, const std::string& what) {
  if (r.status == want) return true;
  noteError(what + ": status " + std::to_string(r.status) + " " + r.body.substr(0, 120));
  return false;
}

struct Created {
  std::string id;
  Tracked proc;
};

// Creates `bash`/`sh` running `script` (an interactive shell when it is empty), then reads its
// pid back with GET.
std::optional<Created> createSession(const Daemon& d, const std::string& name,
                                     const std::string& command, const std::string& script) {
  std::string args = script.empty() ? "" : ",\"args\":[\"-c\",\"" + jsonEscape(script) + "\"]";
  std::string body = "{\"name\":\"" + jsonEscape(name) + "\",\"command\":\"" + command + "\"" +
                     args + ",\"cwd\":\"" + jsonEscape(d.projectsDir()) + "\"}";
  HttpReply r = api(d, "POST", "/api/sessions", body);
  if (!expectStatus(r, 200, "create " + name)) return std::nullopt;
  Created c;
  try {
    c.id = json::value_to<std::string>(json::parse(r.body).at("id"));
    HttpReply g = api(d, "GET", "/api/sessions/" + c.id);
    if (!expectStatus(g, 200, "get new session " + name)) return std::nullopt;
    c.proc.pid = static_cast<pid_t>(json::parse(g.body).at("pid").to_number<long>());
  } catch (const std::exception& e) {
    noteError("create " + name + ": unreadable reply: " + e.what());
    return std::nullopt;
  }
  ProcInfo p = readProc(c.proc.pid);
  c.proc.startTime = p.startTime;
  c.proc.what = name + " (" + command + ")";
  ++gCount.sessionsCreated;
  // A program that already ended may have been collected; a live one must be the daemon's child.
  if (p.exists && p.state != 'Z' && p.ppid != d.pid()) {
    noteError(name + ": pid " + std::to_string(c.proc.pid) + " is not a child of the daemon");
  }
  return c;
}

// Waits (bounded) until every process in `procs` is gone; returns those that are not.
std::vector<std::pair<Tracked, Fate>> waitGone(const std::vector<Tracked>& procs,
                                               milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::vector<std::pair<Tracked, Fate>> left;
  for (;;) {
    left.clear();
    for (const auto& t : procs) {
      Fate f = fateOf(t);
      if (f != Fate::Gone) left.emplace_back(t, f);
    }
    if (left.empty() || Clock::now() >= deadline) return left;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// A reported survivor that came to us as an orphan is ended, so it is reported only once.
void endIfAdopted(const Tracked& t) {
  ProcInfo p = readProc(t.pid);
  if (p.exists && p.startTime == t.startTime && p.ppid == ::getpid()) {
    ::kill(t.pid, SIGKILL);
    ::waitpid(t.pid, nullptr, 0);
  }
}

std::string describe(const std::pair<Tracked, Fate>& p) {
  return "pid " + std::to_string(p.first.pid) + " [" + p.first.what + "] " +
         (p.second == Fate::Zombie ? "zombie, not collected" : "still running");
}

// Deletes a session and checks that its program and everything it started are gone in time.
// Returns the processes that are not.
std::vector<std::pair<Tracked, Fate>> deleteAndVerify(const Daemon& d, const Created& c) {
  std::vector<Tracked> procs{c.proc};
  for (auto& t : descendantsOf(c.proc.pid)) {
    t.what += " (started by " + c.proc.what + ")";
    procs.push_back(t);
  }
  HttpReply r = api(d, "DELETE", "/api/sessions/" + c.id);
  if (expectStatus(r, 200, "delete " + c.id)) ++gCount.sessionsDeleted;
  auto left = waitGone(procs, kGoneWithin);
  gCount.processesChecked += static_cast<long>(procs.size());
  for (const auto& l : left) {
    noteLeftover("after DELETE " + c.id + ": " + describe(l));
    endIfAdopted(l.first);
  }
  return left;
}

// ---- the session programs: bounded loops that print modestly ----

// Reads typed lines (echoed by the terminal) between prints: keystrokes never pile up.
std::string readingLoop(const std::string& tag, int lines, int tenths) {
  return "i=0; while [ $i -lt " + std::to_string(lines) +
         " ]; do i=$((i+1)); printf 'soak %s line %d: the quick brown fox jumps over the lazy "
         "dog\\n' " +
         tag + " $i; read -r -t 0." + std::to_string(tenths) + " l; done";
}

// Prints and waits in a child process (`sleep`), as agents that run tools do.
std::string sleepingLoop(const std::string& tag, int lines, int tenths) {
  return "i=0; while [ $i -lt " + std::to_string(lines) +
         " ]; do i=$((i+1)); printf 'soak %s line %d: pack my box with five dozen liquor "
         "jugs\\n' " +
         tag + " $i; sleep 0." + std::to_string(tenths) + "; done";
}

// About 54 KB at once, more than the daemon keeps of a session's recent output.
const std::string kOpeningBurst =
    "for ((j = 0; j < 800; j++)); do printf 'warm-up %03d: sphinx of black quartz, judge my "
    "vow, again and again\\n' $j; done; ";

struct LongSession {
  Created s;
  bool readsInput = false;
};

// ---- the shared picture the load threads work from ----

struct Shared {
  const Daemon* daemon = nullptr;
  std::vector<LongSession> sessions;  // fixed once the load starts
  Clock::time_point loadEnd;
  std::atomic<bool> loadOver{false};

  std::mutex churnMu;
  std::vector<std::pair<std::string, bool>> churnIds;  // recent short-lived sessions, deleted?

  bool over() const { return loadOver || gInterrupted || Clock::now() >= loadEnd; }

  std::optional<std::string> recentChurnId(std::mt19937& rng) {
    std::lock_guard lock(churnMu);
    if (churnIds.empty()) return std::nullopt;
    return churnIds[rng() % churnIds.size()].first;
  }
  bool churnDeleted(const std::string& id) {
    std::lock_guard lock(churnMu);
    for (const auto& [cid, deleted] : churnIds) {
      if (cid == id) return deleted;
    }
    return true;  // long forgotten: deleted a while ago
  }
};

// ---- the sockets: each slot opens one socket after another, each living 1-10 s ----

void runOneSocket(Shared& sh, std::mt19937& rng) {
  const Daemon& d = *sh.daemon;
  const bool events = rng() % 10 < 3;
  const bool firstMessage = rng() % 5 == 0;
  std::string target = "/ws/events";
  std::string churnId;
  const LongSession* session = nullptr;
  if (!events) {
    auto recent = rng() % 10 == 0 ? sh.recentChurnId(rng) : std::nullopt;
    if (recent) {
      churnId = *recent;
      target = "/ws/terminal/" + churnId;
    } else {
      session = &sh.sessions[rng() % sh.sessions.size()];
      target = "/ws/terminal/" + session->s.id;
    }
  }
  std::string protocols = firstMessage ? "tide-loom-v1" : "tide-loom-v1, auth-" + d.token();

  auto ws = std::make_unique<WsClient>();
  if (!ws->connect(d.port(), target, protocols)) {
    if (!churnId.empty() && sh.churnDeleted(churnId)) {
      ++gCount.refusedGone;  // the session was deleted first: a 404 is the right answer
    } else {
      noteError("connect " + target + " failed");
    }
    std::this_thread::sleep_for(milliseconds(200));
    return;
  }
  ++(events ? gCount.eventSockets : gCount.terminalSockets);
  ++gCount.openSockets;
  struct Open {
    ~Open() { --gCount.openSockets; }
  } open;

  if (firstMessage) {
    ++gCount.firstMessageAuths;
    auto reply = ws->send("{\"type\":\"auth\",\"token\":\"" + d.token() + "\"}", true)
                     ? ws->read(seconds(5))
                     : std::nullopt;
    if (!reply || *reply != "{\"type\":\"auth_ok\"}\n") {
      noteError(target + ": no auth_ok after the first message");
      ws->close();
      return;
    }
  }

  const auto born = Clock::now();
  const auto end = std::min(born + milliseconds(1000 + rng() % 9000), sh.loadEnd);
  auto nextSend = born + milliseconds(1500 + rng() % 1500);
  long received = 0;
  while (!gInterrupted && Clock::now() < end) {
    auto until = events ? end : std::min(end, nextSend);
    auto wait = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (auto m = ws->read(std::max(wait, milliseconds(1)))) {
      ++gCount.messages;
      gCount.bytesIn += static_cast<long>(m->size());
      ++received;
      continue;
    }
    if (ws->closed()) {
      noteError(target + ": closed by the daemon");
      return;
    }
    if (!events && Clock::now() >= nextSend) {
      // A resize now and then; keystrokes only where the program reads them.
      std::string msg = rng() % 2 == 0 || !session || !session->readsInput
                            ? "{\"type\":\"resize\",\"cols\":" + std::to_string(80 + rng() % 60) +
                                  ",\"rows\":" + std::to_string(24 + rng() % 26) + "}"
                            : std::string("k\r");
      if (ws->send(msg, msg.front() == '{')) {
        ++gCount.messagesOut;
      } else {
        noteError(target + ": send failed");
      }
      nextSend = Clock::now() + milliseconds(1500 + rng() % 1500);
    }
  }
  const bool lived3s = Clock::now() - born >= seconds(3);
  if (session && lived3s && received == 0) noteError(target + ": no output in 3 s or more");

  if (rng() % 3 == 0) {
    ++gCount.abruptCloses;
    ws->close();
  } else {
    ++gCount.gracefulCloses;
    // The events socket never reads after authentication, so its close frame stays unanswered;
    // a terminal socket reads and must answer.
    bool answered = ws->closeGracefully(events ? milliseconds(200) : milliseconds(3000));
    if (!events && !answered && !gInterrupted) noteError(target + ": close frame not answered");
  }
}

void socketSlot(Shared& sh, unsigned seed) {
  std::mt19937 rng(seed);
  // Staggered starts: 200 handshakes at once would measure a burst, not a soak.
  sleepUntil(Clock::now() + milliseconds(rng() % 5000));
  for (long n = 0; n < 100000 && !sh.over(); ++n) runOneSocket(sh, rng);
}

// ---- API load: list, get, resize, input, an unknown ID; about ten requests a second ----

void apiLoad(Shared& sh, unsigned seed) {
  std::mt19937 rng(seed);
  const Daemon& d = *sh.daemon;
  for (long n = 0; n < 1000000 && !sh.over(); ++n) {
    const auto& s = sh.sessions[rng() % sh.sessions.size()];
    const std::string path = "/api/sessions/" + s.s.id;
    switch (rng() % 10) {
      case 0:
      case 1: {
        HttpReply r = api(d, "GET", "/api/sessions");
        if (expectStatus(r, 200, "list") && r.body.rfind("[", 0) != 0) {
          noteError("list: not an array: " + r.body.substr(0, 60));
        }
        break;
      }
      case 2:
      case 3:
      case 4:
        expectStatus(api(d, "GET", path), 200, "get " + s.s.id);
        break;
      case 5:
      case 6:
        expectStatus(api(d, "POST", path + "/resize",
                         "{\"cols\":" + std::to_string(80 + rng() % 60) +
                             ",\"rows\":" + std::to_string(24 + rng() % 26) + "}"),
                     200, "resize " + s.s.id);
        break;
      case 7:
      case 8:
        if (s.readsInput) {
          expectStatus(api(d, "POST", path + "/input", "{\"data\":\"soak input\\n\"}"), 200,
                       "input " + s.s.id);
        }
        break;
      default:
        expectStatus(api(d, "GET", "/api/sessions/soak-missing"), 404, "get unknown");
        break;
    }
    sleepUntil(Clock::now() + milliseconds(100));
  }
}

// ---- create/delete churn: short sessions of five kinds, each checked to be gone ----

struct SessionKind {
  const char* name;
  const char* command;
  std::string script;  // empty: an interactive shell
  std::string typed;   // typed into it once it runs
};

// A shell the way the Cockpit opens one, where the user starts a job in the background: with
// job control the job has a process group of its own.
const SessionKind kInteractiveWithJob = {"interactive shell with a background job", "bash", "",
                                         "sleep 30 &\n"};

std::vector<SessionKind> churnKinds() {
  return {
      {"printing loop", "bash", readingLoop("churn", 600, 5), ""},
      {"waiting on a child", "bash", "echo churn started; sleep 30; echo never", ""},
      {"background child", "bash", "sleep 30 & " + sleepingLoop("churn-bg", 600, 5), ""},
      {"ends at once", "sh", "echo churn done", ""},
      kInteractiveWithJob,
  };
}

std::optional<Created> startKind(const Daemon& d, const std::string& label, const SessionKind& k) {
  auto c = createSession(d, label, k.command, k.script);
  if (!c) return c;
  c->proc.what = std::string(k.name) + " " + c->id;
  if (!k.typed.empty()) {
    expectStatus(api(d, "POST", "/api/sessions/" + c->id + "/input",
                     "{\"data\":\"" + jsonEscape(k.typed) + "\"}"),
                 200, "type into " + c->id);
  }
  return c;
}

void churn(Shared& sh, unsigned seed, long* leftBehind) {
  std::mt19937 rng(seed);
  const Daemon& d = *sh.daemon;
  const auto kinds = churnKinds();
  for (long n = 0; n < 100000 && !sh.over(); ++n) {
    const auto& k = kinds[n % kinds.size()];
    auto c = startKind(d, "churn-" + std::to_string(n), k);
    if (c) {
      {
        std::lock_guard lock(sh.churnMu);
        sh.churnIds.emplace_back(c->id, false);
        if (sh.churnIds.size() > 8) sh.churnIds.erase(sh.churnIds.begin());
      }
      sleepUntil(Clock::now() + milliseconds(1000 + rng() % 3000));
      {
        // Marked before the DELETE goes out: a socket refused from then on was refused rightly.
        std::lock_guard lock(sh.churnMu);
        for (auto& [id, deleted] : sh.churnIds) {
          if (id == c->id) deleted = true;
        }
      }
      *leftBehind += static_cast<long>(deleteAndVerify(d, *c).size());
    }
    sleepUntil(Clock::now() + milliseconds(500 + rng() % 1000));
  }
}

// ---- readings of the daemon ----

struct Sample {
  double t = 0;  // seconds since the load began
  long rssKb = 0, fds = 0, threads = 0;
  int openSockets = 0;
};

long countFds(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec && n == 0 ? -1 : n;
}

Sample sample(pid_t pid, Clock::time_point loadStart) {
  Sample s;
  s.t = msSince(loadStart) / 1000;
  s.rssKb = statusField(pid, "VmRSS");
  s.fds = countFds(pid);
  s.threads = statusField(pid, "Threads");
  s.openSockets = gCount.openSockets;
  return s;
}

void printSample(const Sample& s, const char* label = "") {
  line(std::string(label) + "t=" + fmt(s.t, 0) + "s  rss " + fmt(s.rssKb / 1024.0, 1) +
       " MB  fds " + std::to_string(s.fds) + "  threads " + std::to_string(s.threads) +
       "  | open sockets " + std::to_string(s.openSockets) + ", sockets so far " +
       std::to_string(gCount.terminalSockets + gCount.eventSockets) + ", requests " +
       std::to_string(gCount.apiRequests) + ", errors " + std::to_string(gCount.errors));
}

// Orphans of session programs are adopted by this process (a child subreaper): collect the
// ended ones; report those still running after a full sampling period, then end them.
class OrphanWatch {
 public:
  explicit OrphanWatch(pid_t daemon) : daemon_(daemon) {}
  void sweep() {
    std::map<pid_t, Tracked> now;
    for (pid_t pid : childrenOf(::getpid())) {
      if (pid == daemon_) continue;
      Tracked t{pid, readProc(pid).startTime, cmdline(pid)};
      if (fateOf(t) != Fate::Alive) continue;
      auto seen = seen_.find(pid);
      if (seen != seen_.end() && seen->second.startTime == t.startTime) {
        noteLeftover("orphan of a session still running: pid " + std::to_string(pid) + " [" +
                     t.what + "]");
        ++survivors_;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        continue;
      }
      now[pid] = t;
    }
    seen_ = std::move(now);
  }
  long survivors() const { return survivors_; }

 private:
  pid_t daemon_;
  std::map<pid_t, Tracked> seen_;
  long survivors_ = 0;
};

// Ends and collects every process this one adopted: nothing is left running on any way out.
void killAdopted(pid_t except) {
  for (int round = 0; round < 5; ++round) {
    auto kids = childrenOf(::getpid());
    std::erase(kids, except);
    if (kids.empty()) return;
    for (pid_t pid : kids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

// Whether `pid` has ended, leaving it a zombie: the daemon's owner collects it later, and until
// then its pid cannot name another process. `status` gets the exit status (-1 for a signal).
bool exitedWithoutReaping(pid_t pid, int* status = nullptr) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  if (info.si_pid != pid) return false;
  if (status) *status = info.si_code == CLD_EXITED ? info.si_status : -1;
  return true;
}

// ---- verdicts ----

struct Check {
  bool pass;
  std::string text;
};

double averageRss(const std::vector<Sample>& v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(v[i].rssKb);
  return to > from ? sum / static_cast<double>(to - from) / 1024.0 : NAN;
}

Check rssCheck(const std::vector<Sample>& samples, double warmupS) {
  std::vector<Sample> v;
  for (const auto& s : samples) {
    if (s.t >= warmupS) v.push_back(s);
  }
  if (v.size() < 3) {
    return {true, "RSS flatness: n/a (only " + std::to_string(v.size()) +
                      " samples after the warm-up; run longer)"};
  }
  const std::size_t third = v.size() / 3;
  double first = averageRss(v, 0, third), last = averageRss(v, v.size() - third, v.size());
  double growth = last - first;
  bool pass = growth < kRssGrowthMb && growth < first * kRssGrowthRatio;
  return {pass, "RSS flat: first third " + fmt(first, 1) + " MB, last third " + fmt(last, 1) +
                    " MB, growth " + fmt(growth, 2) + " MB (" + fmt(100 * growth / first, 1) +
                    "%; limit < " + fmt(100 * kRssGrowthRatio, 0) + "% and < " +
                    fmt(kRssGrowthMb, 0) + " MB; " + std::to_string(third) +
                    " sample(s) per third after " + fmt(warmupS, 0) + " s warm-up)"};
}

Check fdCheck(const std::string& what, long baseline, long now) {
  bool pass = baseline >= 0 && now >= 0 && std::abs(now - baseline) <= kFdTolerance;
  return {pass, "fds " + what + ": " + std::to_string(now) + " vs baseline " +
                    std::to_string(baseline) + " (tolerance ±" + std::to_string(kFdTolerance) +
                    ")"};
}

void printFigure(const char* name, const std::vector<Sample>& v, long Sample::*field, double scale,
                 int decimals, const char* unit) {
  long mx = 0;
  for (const auto& s : v) mx = std::max(mx, s.*field);
  auto f = [&](long x) { return fmt(static_cast<double>(x) / scale, decimals) + unit; };
  line(std::string(name) + "first " + f(v.front().*field) + ", last " + f(v.back().*field) +
       ", max " + f(mx));
}

// The whole run; returns the exit status.
int soak() {
  const int seconds_ = envInt("SOAK_SECONDS", 600, 10, 24 * 3600);
  const int sessionCount = envInt("SOAK_SESSIONS", 50, 1, 200);
  const int socketCount = envInt("SOAK_SOCKETS", 200, 0, 500);
  const double warmupS = std::clamp(seconds_ / 10.0, 10.0, 60.0);
  // Session loops end by themselves well after the run, whatever happens to this program.
  const int loopLines = (seconds_ + 300) * 4;

  std::printf("TideLoom soak — %d s, %d sessions, %d sockets; machine load %s\n", seconds_,
              sessionCount, socketCount, loadAverage().c_str());
  std::printf("daemon: %s\n", daemonBinary().c_str());
  std::fflush(stdout);

  // Orphaned grandchildren come to us instead of init: we can see them and end them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  Daemon daemon;
  struct Cleanup {
    Daemon& d;
    ~Cleanup() {
      d.stop();
      killAdopted(0);
    }
  } cleanup{daemon};
  if (!daemon.start()) {
    std::printf("the daemon did not start:\n%s\n", daemon.logTail().c_str());
    return 1;
  }
  const pid_t dpid = daemon.pid();
  std::this_thread::sleep_for(milliseconds(500));
  const Sample idle = sample(dpid, Clock::now());

  section("Set-up",
          "Sessions that print 54 KB at once, then a line every 0.3-0.9 s: half read "
          "typed lines between prints, half wait in a `sleep` child.");
  Shared sh;
  sh.daemon = &daemon;
  for (int i = 0; i < sessionCount && !gInterrupted; ++i) {
    const bool reads = i % 2 == 0;
    const std::string tag = "s" + std::to_string(i);
    const int tenths = 3 + i % 7;
    auto c = createSession(daemon, "soak-" + tag, "bash",
                           kOpeningBurst + (reads ? readingLoop(tag, loopLines, tenths)
                                                  : sleepingLoop(tag, loopLines, tenths)));
    if (!c) {
      std::printf("could not create session %d:\n%s\n", i, daemon.logTail().c_str());
      return 1;
    }
    sh.sessions.push_back({*c, reads});
  }
  // Their opening bursts fill every session's recent-output buffer (bounded, about 50 KB): the
  // memory it takes is part of the baseline, not growth during the load.
  std::this_thread::sleep_for(seconds(5));
  const Sample base = sample(dpid, Clock::now());
  printSample(idle, "idle:          ");
  printSample(base, "with sessions: ");

  section("Load", "Every " + std::to_string(kSampleSeconds) +
                      " s: the daemon's RSS, open descriptors and threads.");
  const auto loadStart = Clock::now();
  const double daemonCpu0 = procCpuMs(dpid), selfCpu0 = selfCpuMs();
  gT0 = loadStart;
  sh.loadEnd = loadStart + seconds(seconds_);
  long churnLeft = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < socketCount; ++i) {
    threads.emplace_back(socketSlot, std::ref(sh), 1000u + static_cast<unsigned>(i));
  }
  threads.emplace_back(apiLoad, std::ref(sh), 7u);
  threads.emplace_back(churn, std::ref(sh), 11u, &churnLeft);

  std::vector<Sample> samples;
  OrphanWatch orphans(dpid);
  bool daemonDied = false;
  for (int k = 1; k <= seconds_ / kSampleSeconds + 1 && !gInterrupted; ++k) {
    sleepUntil(std::min(loadStart + seconds(k * kSampleSeconds), sh.loadEnd));
    if (exitedWithoutReaping(dpid)) {
      daemonDied = true;
      noteError("the daemon exited during the run");
      break;
    }
    if (gInterrupted) break;
    samples.push_back(sample(dpid, loadStart));
    printSample(samples.back());
    orphans.sweep();
    if (Clock::now() >= sh.loadEnd) break;
  }
  sh.loadOver = true;
  for (auto& t : threads) t.join();
  const double loadS = msSince(loadStart) / 1000;
  const double daemonCpuS = (procCpuMs(dpid) - daemonCpu0) / 1000;
  const double selfCpuS = (selfCpuMs() - selfCpu0) / 1000;

  if (daemonDied || gInterrupted || samples.empty()) {
    std::printf("\n%s; cleaning up.\n%s\n",
                daemonDied ? "The daemon died" : "Interrupted or no samples",
                daemonDied ? daemon.logTail().c_str() : "");
    return daemonDied ? 1 : 130;
  }

  // Events sockets notice a departed client only when the next event fails to send: a few
  // creations and deletions give every one of them that chance.
  section("Settling", "Sockets closed; a few events flush the departed event sockets.");
  for (int i = 0; i < 3; ++i) {
    if (auto c = createSession(daemon, "flush-" + std::to_string(i), "sh", "echo flush")) {
      deleteAndVerify(daemon, *c);
    }
    std::this_thread::sleep_for(milliseconds(300));
  }
  Sample settled = sample(dpid, loadStart);
  for (int i = 0; i < 50 && std::abs(settled.fds - base.fds) > kFdTolerance; ++i) {
    std::this_thread::sleep_for(milliseconds(300));
    settled = sample(dpid, loadStart);
  }
  printSample(settled, "settled: ");

  section("Deleting every session", "Each program and its children must be gone within " +
                                        fmt(kGoneWithin.count() / 1000.0, 0) + " s.");
  long deleteLeft = 0;  // processes of deleted sessions, and children of the daemon, left over
  {
    HttpReply r = api(daemon, "GET", "/api/sessions");
    std::vector<Created> all;
    try {
      if (r.status == 200 && r.body != "null\n") {
        const json::value list = json::parse(r.body);
        for (const auto& v : list.as_array()) {
          Created c;
          c.id = json::value_to<std::string>(v.at("id"));
          c.proc.pid = static_cast<pid_t>(v.at("pid").to_number<long>());
          c.proc.startTime = readProc(c.proc.pid).startTime;
          c.proc.what = json::value_to<std::string>(v.at("name")) + " " + c.id;
          all.push_back(c);
        }
      }
    } catch (const std::exception& e) {
      noteError(std::string("final list unreadable: ") + e.what());
    }
    if (all.size() != sh.sessions.size()) {
      noteError("final list holds " + std::to_string(all.size()) + " sessions, expected " +
                std::to_string(sh.sessions.size()));
    }
    for (const auto& c : all) deleteLeft += static_cast<long>(deleteAndVerify(daemon, c).size());
    std::vector<Tracked> kids;
    for (pid_t pid : childrenOf(dpid)) kids.push_back({pid, readProc(pid).startTime, cmdline(pid)});
    auto left = waitGone(kids, kGoneWithin);
    deleteLeft += static_cast<long>(left.size());
    for (const auto& l : left) noteLeftover("daemon child after deleting all: " + describe(l));
    HttpReply after = api(daemon, "GET", "/api/sessions");
    if (after.body != "null\n") noteError("list after deleting all: " + after.body.substr(0, 80));
  }
  std::this_thread::sleep_for(milliseconds(500));
  const Sample emptied = sample(dpid, loadStart);
  printSample(emptied, "emptied: ");
  orphans.sweep();

  // Programs running when the daemon is told to stop: a plain loop, one waiting on a child, one
  // that ignores SIGHUP (as nohup'ed jobs and some agents do) and a shell with a background job.
  section("Stopping the daemon",
          "SIGTERM with four sessions running; afterwards none of their "
          "processes may remain.");
  std::vector<Tracked> atStop;
  const std::vector<SessionKind> stopKinds = {
      {"printing loop", "bash", readingLoop("stop", 600, 5), ""},
      {"waiting on a child", "bash", "echo stop started; sleep 30; echo never", ""},
      {"ignores SIGHUP", "bash", "trap '' HUP; " + sleepingLoop("stop-nohup", 600, 5), ""},
      kInteractiveWithJob,
  };
  std::vector<Created> stopSessions;
  for (const auto& k : stopKinds) {
    if (auto c = startKind(daemon, std::string("stop ") + k.name, k)) {
      c->proc.what = std::string("session: ") + k.name;
      stopSessions.push_back(*c);
    }
  }
  std::this_thread::sleep_for(milliseconds(1500));
  for (const auto& c : stopSessions) {
    atStop.push_back(c.proc);
    for (auto& t : descendantsOf(c.proc.pid)) {
      t.what = "child of the session '" + c.proc.what.substr(9) + "': " + t.what;
      atStop.push_back(t);
    }
  }
  ::kill(dpid, SIGTERM);
  int status = -1;
  bool exited = false;
  for (int i = 0; i < 100 && !exited; ++i) {
    exited = exitedWithoutReaping(dpid, &status);
    if (!exited) std::this_thread::sleep_for(milliseconds(50));
  }
  if (!exited) noteError("the daemon did not exit within 5 s of SIGTERM");
  const bool cleanExit = exited && status == 0;
  auto survivors = waitGone(atStop, milliseconds(3000));
  for (const auto& s : survivors) line("survivor: " + describe(s));

  // ---- report ----
  const double runS = msSince(loadStart) / 1000;
  section("Daemon figures",
          "Idle " + fmt(idle.rssKb / 1024.0, 1) + " MB / " + std::to_string(idle.fds) + " fds / " +
              std::to_string(idle.threads) + " threads; with sessions " +
              fmt(base.rssKb / 1024.0, 1) + " MB / " + std::to_string(base.fds) + " fds / " +
              std::to_string(base.threads) + " threads. Samples during the load:");
  printFigure("RSS:     ", samples, &Sample::rssKb, 1024.0, 1, " MB");
  printFigure("fds:     ", samples, &Sample::fds, 1.0, 0, "");
  printFigure("threads: ", samples, &Sample::threads, 1.0, 0, "");

  section("Work done", "Over " + fmt(runS, 0) + " s.");
  line("API requests: " + std::to_string(gCount.apiRequests) + " (" +
       fmt(gCount.apiBytes / 1e6, 2) + " MB of replies)");
  line("sessions: " + std::to_string(sh.sessions.size()) + " long-running, " +
       std::to_string(gCount.sessionsCreated) + " created and " +
       std::to_string(gCount.sessionsDeleted) + " deleted in all; " +
       std::to_string(gCount.processesChecked) + " processes checked after deletion");
  line("sockets: " + std::to_string(gCount.terminalSockets) + " terminal, " +
       std::to_string(gCount.eventSockets) + " events (" +
       std::to_string(gCount.firstMessageAuths) + " authenticated by first message); " +
       std::to_string(gCount.gracefulCloses) + " closed with a close frame, " +
       std::to_string(gCount.abruptCloses) + " dropped; " + std::to_string(gCount.refusedGone) +
       " refused because their session was already deleted");
  line("received: " + std::to_string(gCount.messages) + " messages, " +
       fmt(gCount.bytesIn / 1e6, 2) + " MB; sent " + std::to_string(gCount.messagesOut) +
       " keystroke/resize messages");
  line("CPU during the load (" + fmt(loadS, 0) + " s): daemon " + fmt(daemonCpuS, 1) +
       " s, this client " + fmt(selfCpuS, 1) + " s; machine load " + loadAverage());
  line("request/socket errors: " + std::to_string(gCount.errors));
  {
    std::lock_guard lock(gErrorMu);
    if (!gErrorLog.empty()) {
      line("problems, in order (the first " + std::to_string(kMaxErrorsKept) + "):");
    }
    for (const auto& e : gErrorLog) line("  " + e);
  }

  std::vector<Sample> all = samples;
  std::vector<Check> checks;
  checks.push_back(rssCheck(samples, warmupS));
  checks.push_back(
      fdCheck("after the sockets closed (sessions still running)", base.fds, settled.fds));
  checks.push_back(fdCheck("after deleting every session", idle.fds, emptied.fds));
  all.push_back(base);
  all.push_back(settled);
  long tmin = LONG_MAX, tmax = 0;
  for (const auto& s : all) {
    tmin = std::min(tmin, s.threads);
    tmax = std::max(tmax, s.threads);
  }
  checks.push_back(
      {tmin == tmax, "threads constant: " + std::to_string(tmin) + ".." + std::to_string(tmax)});
  checks.push_back({churnLeft == 0 && orphans.survivors() == 0,
                    "deleted sessions' processes gone within " +
                        fmt(kGoneWithin.count() / 1000.0, 0) + " s: " + std::to_string(churnLeft) +
                        " left behind, " + std::to_string(orphans.survivors()) +
                        " orphans outlived a period"});
  checks.push_back({deleteLeft == 0,
                    "no child process of the daemon after deleting every "
                    "session: " +
                        std::to_string(deleteLeft) + " left"});
  checks.push_back({cleanExit, "daemon exits with status 0 on SIGTERM"});
  checks.push_back(
      {survivors.empty(), "no session process after SIGTERM: " + std::to_string(survivors.size()) +
                              " of " + std::to_string(atStop.size()) + " remain"});
  checks.push_back(
      {gCount.errors == 0, "no request or socket errors: " + std::to_string(gCount.errors)});

  section("Checks", "");
  bool flat = checks[0].pass && checks[1].pass && checks[2].pass && checks[3].pass;
  bool allPass = true;
  for (const auto& c : checks) {
    line(std::string(c.pass ? "[PASS] " : "[FAIL] ") + c.text);
    allPass = allPass && c.pass;
  }
  std::printf("\nverdict: %s; %s\n", flat ? "FLAT" : "NOT FLAT",
              allPass ? "every check passed" : "some checks failed");
  std::fflush(stdout);
  return allPass ? 0 : 1;
}

}  // namespace

int main() {
  installSignalHandlers();
  return soak();
}
