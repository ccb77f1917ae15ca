// Soak run of the real daemon: long-running chatty sessions, a rolling crowd of terminal and
// event sockets, API and create/delete load; checks that memory, descriptors and threads stay
// flat and that no session process outlives its deletion or the daemon.
#include <sys/prctl.h>

#include <climits>

#include "soak_load.h"

using namespace tlsoak;

namespace {

// ---- knobs and limits ----

constexpr int kSampleSeconds = 10;
// The limit is inclusive and works both ways: 10 descriptors more or fewer than the baseline still
// pass. settle() uses the same number to decide when it can stop waiting.
constexpr int kFdTolerance = 10;
// Growth has to stay below both RSS limits. They meet at 40 MB, where 20% is 8 MB: a daemon at 20
// MB may grow by less than 4 MB, one at 100 MB by less than 8 MB.
constexpr double kRssGrowthRatio = 0.20;
constexpr double kRssGrowthMb = 8.0;

// Unset or empty gives `fallback`. Other values go through atoi and are then clamped, so text that
// is not a number counts as 0 and ends up at `lo`: SOAK_SECONDS=abc runs for 10 s, not 600.
int envInt(const char* name, int fallback, int lo, int hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::clamp(std::atoi(v), lo, hi);
}

// The first signal ends the load and cleans up; a second one kills at once.
void installSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    // exchange() sets the flag and returns its old value in one step, so only the first signal
    // sees false and returns to the running code.
    if (gInterrupted.exchange(true)) {
      // _exit runs no destructors, so SoakRun's cleanup is skipped and the children have to be
      // killed here.
      killTrackedChildren();
      ::_exit(130);
    }
  };
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// ---- readings of the daemon ----

struct Sample {
  double t = 0;  // seconds since the load began
  // All three are long so that printFigure can pick any of them through one pointer-to-member
  // type.
  long rssKb = 0, fds = 0, threads = 0;
  // Counted on this client's side, unlike the readings above, which come from the daemon's
  // process.
  int openSockets = 0;
};

// Each entry of /proc/<pid>/fd is one open descriptor. Returns -1 when the directory cannot be
// read at all, which fdCheck turns into a failure.
long countFds(pid_t pid) {
  long n = 0;
  std::error_code ec;
  // The error_code forms keep a process that vanishes during the walk from throwing; an error
  // simply ends the loop.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec && n == 0 ? -1 : n;
}

// The values are read one after another, not as one snapshot. `loadStart` only sets the zero of
// `t`; the set-up readings pass the current time and so show about 0.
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
  // `daemon` is our own child, not an orphan.
  void sweep(pid_t daemon) {
    // An orphan is reported only when two sweeps in a row find it. With sweeps every 10 s, one
    // first seen at t=20 and still alive at t=30 is reported at t=30; one that ends in between is
    // not counted.
    std::map<pid_t, Tracked> now;
    for (pid_t pid : childrenOf(::getpid())) {
      if (pid == daemon) continue;
      Tracked t{pid, readProc(pid).startTime, cmdline(pid)};
      if (fateOf(t) != Fate::Alive) continue;
      auto seen = seen_.find(pid);
      // A pid alone could have been reused since the last sweep; the same pid with the same start
      // time is the same process.
      if (seen != seen_.end() && seen->second.startTime == t.startTime) {
        noteLeftover("orphan of a session still running: pid " + std::to_string(pid) + " [" +
                     t.what + "]");
        ++survivors_;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Already killed and collected, so it stays out of `now` and cannot be reported a second
        // time.
        continue;
      }
      now[pid] = t;
    }
    // Replacing the whole map also drops the orphans that have ended since the last sweep.
    seen_ = std::move(now);
  }
  long survivors() const { return survivors_; }

 private:
  std::map<pid_t, Tracked> seen_;
  long survivors_ = 0;
};

// Ends and collects every process this one adopted: nothing is left running on any way out.
// Called once the daemon is collected, so every child left is an adopted one.
void killAdopted() {
  // Killing a process hands its own children to this subreaper, so each round reaches one
  // generation deeper. The fixed number of rounds keeps the cleanup bounded.
  for (int round = 0; round < 5; ++round) {
    auto kids = childrenOf(::getpid());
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
  // Zeroed because waitid with WNOHANG also returns 0 when the child is still running; si_pid then
  // stays 0 and the comparison below tells the two cases apart.
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so the owner can still collect it and this function can be
  // called again with the same answer.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  if (info.si_pid != pid) return false;
  // For a child killed by a signal si_status holds the signal number, which must not pass for an
  // exit status.
  if (status) *status = info.si_code == CLD_EXITED ? info.si_status : -1;
  return true;
}

// ---- verdicts ----

struct Check {
  bool pass;
  std::string text;
};

// Averages the half-open range [from, to) and converts kB to MB. An empty range gives NAN, and
// since comparisons with NAN are false, a check built on it would fail rather than pass.
double averageRss(const std::vector<Sample>& v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(v[i].rssKb);
  return to > from ? sum / static_cast<double>(to - from) / 1024.0 : NAN;
}

// Compares averages of the first and last third, so a single spike weighs little. In a default run
// of 600 s with 60 s of warm-up about 55 samples count: 18 in each outer third, and the 19 in the
// middle are ignored.
Check rssCheck(const std::vector<Sample>& samples, double warmupS) {
  std::vector<Sample> v;
  for (const auto& s : samples) {
    if (s.t >= warmupS) v.push_back(s);
  }
  // Three samples are the least that give one per third. Shorter runs pass as n/a: with
  // SOAK_SECONDS=10 the warm-up is also 10 s, which leaves a single sample.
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
  // The sign tests matter: two failed readings of -1 would otherwise differ by 0 and pass.
  bool pass = baseline >= 0 && now >= 0 && std::abs(now - baseline) <= kFdTolerance;
  return {pass, "fds " + what + ": " + std::to_string(now) + " vs baseline " +
                    std::to_string(baseline) + " (tolerance ±" + std::to_string(kFdTolerance) +
                    ")"};
}

// `field` selects the column and `scale` divides the raw value, as 1024 does to turn kB into MB.
// `v` must not be empty because front() and back() are read; load() returns false without samples,
// so report() is not reached then.
void printFigure(const char* name, const std::vector<Sample>& v, long Sample::*field, double scale,
                 int decimals, const char* unit) {
  long mx = 0;
  for (const auto& s : v) mx = std::max(mx, s.*field);
  auto f = [&](long x) { return fmt(static_cast<double>(x) / scale, decimals) + unit; };
  line(std::string(name) + "first " + f(v.front().*field) + ", last " + f(v.back().*field) +
       ", max " + f(mx));
}

// The run, phase by phase; each phase is bounded in time.
class SoakRun {
 public:
  // Members are initialised in the order of their declaration, so seconds_ has to be declared
  // before warmupS_ and loopLines_. The warm-up is a tenth of the run within 10 to 60 s. For 600 s
  // loopLines_ is (600 + 300) * 4 = 3600, which at the shortest pause of 0.3 s means 1080 s of
  // sleeping.
  SoakRun()
      : seconds_(envInt("SOAK_SECONDS", 600, 10, 24 * 3600)),
        sessionCount_(envInt("SOAK_SESSIONS", 50, 1, 200)),
        socketCount_(envInt("SOAK_SOCKETS", 200, 0, 500)),
        warmupS_(std::clamp(seconds_ / 10.0, 10.0, 60.0)),
        // Session loops end by themselves well after the run, whatever happens to this program.
        loopLines_((seconds_ + 300) * 4) {}

  // The exit status: 0 when every check passed.
  int run() {
    std::printf("TideLoom soak — %d s, %d sessions, %d sockets; machine load %s\n", seconds_,
                sessionCount_, socketCount_, loadAverage().c_str());
    std::printf("daemon: %s\n", daemonBinary().c_str());
    std::fflush(stdout);
    // Orphaned grandchildren come to us instead of init: we can see them and end them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Declared before the first phase, so its destructor runs on every return below, a failed
    // start included. The daemon must be stopped first: killAdopted() kills every child of this
    // process and would take the daemon with it.
    struct Cleanup {
      Daemon& d;
      ~Cleanup() {
        d.stop();
        killAdopted();
      }
    } cleanup{daemon_};

    // An interruption during set-up also returns false, and so ends with status 1 rather than 130.
    if (!setUp()) return 1;
    if (!load()) {
      std::printf("\n%s; cleaning up.\n%s\n", daemonDied_ ? "The daemon died" : "Interrupted",
                  daemonDied_ ? daemon_.logTail().c_str() : "");
      return daemonDied_ ? 1 : 130;
    }
    // The order carries the checks: settle() is compared with the reading taken while the sessions
    // run, deleteEverything() with the idle one, and stopDaemon() has to come last because the
    // others need a live daemon.
    settle();
    deleteEverything();
    stopDaemon();
    return report();
  }

 private:
  bool setUp() {
    if (!daemon_.start()) {
      std::printf("the daemon did not start:\n%s\n", daemon_.logTail().c_str());
      return false;
    }
    dpid_ = daemon_.pid();
    std::this_thread::sleep_for(milliseconds(500));
    // Taken before any session exists: the descriptor baseline for the reading after every session
    // is deleted.
    idle_ = sample(dpid_, Clock::now());

    section("Set-up",
            "Sessions that print 54 KB at once, then a line every 0.3-0.9 s: half read "
            "typed lines between prints, half wait in a `sleep` child.");
    sh_.daemon = &daemon_;
    for (int i = 0; i < sessionCount_ && !gInterrupted; ++i) {
      const bool reads = i % 2 == 0;
      const std::string tag = "s" + std::to_string(i);
      // Pauses cycle through 0.3 to 0.9 s: session 0 gets 3 tenths, session 6 gets 9, session 7
      // gets 3 again. This keeps the sessions from all printing in step.
      const int tenths = 3 + i % 7;
      auto c = createSession(daemon_, "soak-" + tag, "bash",
                             kOpeningBurst + (reads ? readingLoop(tag, loopLines_, tenths)
                                                    : sleepingLoop(tag, loopLines_, tenths)));
      if (!c) {
        std::printf("could not create session %d:\n%s\n", i, daemon_.logTail().c_str());
        return false;
      }
      sh_.sessions.push_back({*c, reads});
    }
    // Their opening bursts fill every session's recent-output buffer (bounded, about 50 KB): the
    // memory it takes is part of the baseline, not growth during the load.
    std::this_thread::sleep_for(seconds(5));
    // The descriptor baseline for settle(), which also runs with these sessions open.
    base_ = sample(dpid_, Clock::now());
    printSample(idle_, "idle:          ");
    printSample(base_, "with sessions: ");
    return !gInterrupted;
  }

  // False when the daemon died or the run was interrupted.
  bool load() {
    section("Load", "Every " + std::to_string(kSampleSeconds) +
                        " s: the daemon's RSS, open descriptors and threads.");
    loadStart_ = Clock::now();
    const double daemonCpu0 = procCpuMs(dpid_), selfCpu0 = selfCpuMs();
    // gT0 and loadEnd are plain values that the load threads read without a lock, so both must be
    // set before the first thread starts.
    gT0 = loadStart_;
    sh_.loadEnd = loadStart_ + seconds(seconds_);
    std::vector<std::thread> threads;
    for (int i = 0; i < socketCount_; ++i) {
      // A fixed seed per slot gives each its own repeatable series of choices. std::ref is needed
      // because std::thread copies its arguments and Shared, with its mutex and atomic, cannot be
      // copied.
      threads.emplace_back(socketSlot, std::ref(sh_), 1000u + static_cast<unsigned>(i));
    }
    threads.emplace_back(apiLoad, std::ref(sh_), 7u);
    // Only the churn thread writes churnLeft_ while the load runs; it is read after the join.
    threads.emplace_back(churn, std::ref(sh_), 11u, &churnLeft_);

    // The extra round covers lengths that are no multiple of 10: 605 s gives 61 rounds, the last
    // one cut to 605 s by the min below. At 600 s the loop leaves after round 60.
    for (int k = 1; k <= seconds_ / kSampleSeconds + 1 && !gInterrupted; ++k) {
      sleepUntil(std::min(loadStart_ + seconds(k * kSampleSeconds), sh_.loadEnd));
      // Tested before sampling, so that a dead daemon's empty readings do not enter samples_.
      if (exitedWithoutReaping(dpid_)) {
        daemonDied_ = true;
        noteError("the daemon exited during the run");
        break;
      }
      if (gInterrupted) break;
      samples_.push_back(sample(dpid_, loadStart_));
      printSample(samples_.back());
      orphans_.sweep(dpid_);
      if (Clock::now() >= sh_.loadEnd) break;
    }
    // After the daemon's death loadEnd may still be far off; this flag is what makes the threads
    // stop taking new work. They must be joined before the vector goes, as destroying a joinable
    // std::thread terminates the program.
    sh_.loadOver = true;
    for (auto& t : threads) t.join();
    loadS_ = msSince(loadStart_) / 1000;
    daemonCpuS_ = (procCpuMs(dpid_) - daemonCpu0) / 1000;
    selfCpuS_ = (selfCpuMs() - selfCpu0) / 1000;
    // report() relies on at least one sample.
    return !daemonDied_ && !gInterrupted && !samples_.empty();
  }

  // Events sockets notice a departed client only when the next event fails to send: a few
  // creations and deletions give every one of them that chance.
  void settle() {
    section("Settling", "Sockets closed; a few events flush the departed event sockets.");
    for (int i = 0; i < 3; ++i) {
      if (auto c = createSession(daemon_, "flush-" + std::to_string(i), "sh", "echo flush")) {
        deleteAndVerify(daemon_, *c);
      }
      std::this_thread::sleep_for(milliseconds(300));
    }
    settled_ = sample(dpid_, loadStart_);
    // Waits up to 50 * 0.3 = 15 s and stops as soon as the count is within tolerance. If it never
    // is, the last reading stands and fdCheck fails on it.
    for (int i = 0; i < 50 && std::abs(settled_.fds - base_.fds) > kFdTolerance; ++i) {
      std::this_thread::sleep_for(milliseconds(300));
      settled_ = sample(dpid_, loadStart_);
    }
    printSample(settled_, "settled: ");
  }

  void deleteEverything() {
    section("Deleting every session", "Each program and its children must be gone within " +
                                          fmt(kGoneWithin.count() / 1000.0, 0) + " s.");
    // The list comes from the daemon, not from sh_.sessions, so a session left over from the load
    // is deleted here too and shows up as a wrong count.
    std::vector<Created> all = listSessions();
    if (all.size() != sh_.sessions.size()) {
      noteError("final list holds " + std::to_string(all.size()) + " sessions, expected " +
                std::to_string(sh_.sessions.size()));
    }
    for (const auto& c : all) deleteLeft_ += static_cast<long>(deleteAndVerify(daemon_, c).size());
    std::vector<Tracked> kids;
    // Whatever is still a child of the daemon now belongs to no listed session; it gets the same
    // time limit to disappear.
    for (pid_t pid : childrenOf(dpid_)) {
      kids.push_back({pid, readProc(pid).startTime, cmdline(pid)});
    }
    auto left = waitGone(kids, kGoneWithin);
    deleteLeft_ += static_cast<long>(left.size());
    for (const auto& l : left) noteLeftover("daemon child after deleting all: " + describe(l));
    HttpReply after = api(daemon_, "GET", "/api/sessions");
    if (after.body != "null\n") noteError("list after deleting all: " + after.body.substr(0, 80));
    std::this_thread::sleep_for(milliseconds(500));
    emptied_ = sample(dpid_, loadStart_);
    printSample(emptied_, "emptied: ");
    orphans_.sweep(dpid_);
  }

  // Failures are noted rather than thrown. The caller gets the entries read up to then, and the
  // shorter list shows again in its count comparison.
  std::vector<Created> listSessions() {
    std::vector<Created> all;
    HttpReply r = api(daemon_, "GET", "/api/sessions");
    try {
      if (!expectStatus(r, 200, "final list") || r.body == "null\n") return all;
      const json::value list = json::parse(r.body);
      for (const auto& v : list.as_array()) {
        Created c;
        c.id = json::value_to<std::string>(v.at("id"));
        c.proc.pid = static_cast<pid_t>(v.at("pid").to_number<long>());
        c.proc.startTime = readProc(c.proc.pid).startTime;
        c.proc.what = json::value_to<std::string>(v.at("name")) + " " + c.id;
        all.push_back(c);
      }
    } catch (const std::exception& e) {
      noteError(std::string("final list unreadable: ") + e.what());
    }
    return all;
  }

  // Programs running when the daemon is told to stop: a plain loop, one waiting on a child, one
  // that ignores SIGHUP (as nohup'ed jobs and some agents do) and a shell with a background job.
  void stopDaemon() {
    section("Stopping the daemon",
            "SIGTERM with four sessions running; afterwards none of their processes may remain.");
    const std::vector<SessionKind> kinds = {
        {"printing loop", "bash", readingLoop("stop", 600, 5), ""},
        {"waiting on a child", "bash", "echo stop started; sleep 30; echo never", ""},
        {"ignores SIGHUP", "bash", "trap '' HUP; " + sleepingLoop("stop-nohup", 600, 5), ""},
        kInteractiveWithJob,
    };
    std::vector<Created> sessions;
    for (const auto& k : kinds) {
      if (auto c = startKind(daemon_, std::string("stop ") + k.name, k)) {
        c->proc.what = std::string("session: ") + k.name;
        sessions.push_back(*c);
      }
    }
    // Gives the programs time to start their children; the snapshot below can only hold what
    // already runs.
    std::this_thread::sleep_for(milliseconds(1500));
    for (const auto& c : sessions) {
      atStop_.push_back(c.proc);
      // Recorded before SIGTERM: once a session's program ends, its children get another parent
      // and can no longer be found beneath it.
      for (auto& t : descendantsOf(c.proc.pid)) {
        t.what = "child of the " + c.proc.what + ": " + t.what;
        atStop_.push_back(t);
      }
    }
    ::kill(dpid_, SIGTERM);
    int status = -1;
    bool exited = false;
    // 100 polls of 50 ms make the 5 s. The daemon is left uncollected, so its pid stays valid
    // until the cleanup stops it.
    for (int i = 0; i < 100 && !exited; ++i) {
      exited = exitedWithoutReaping(dpid_, &status);
      if (!exited) std::this_thread::sleep_for(milliseconds(50));
    }
    if (!exited) noteError("the daemon did not exit within 5 s of SIGTERM");
    cleanExit_ = exited && status == 0;
    survivors_ = waitGone(atStop_, milliseconds(3000));
    for (const auto& s : survivors_) line("survivor: " + describe(s));
  }

  int report() {
    section("Daemon figures",
            "Idle " + fmt(idle_.rssKb / 1024.0, 1) + " MB / " + std::to_string(idle_.fds) +
                " fds / " + std::to_string(idle_.threads) + " threads; with sessions " +
                fmt(base_.rssKb / 1024.0, 1) + " MB / " + std::to_string(base_.fds) + " fds / " +
                std::to_string(base_.threads) + " threads. Samples during the load:");
    printFigure("RSS:     ", samples_, &Sample::rssKb, 1024.0, 1, " MB");
    printFigure("fds:     ", samples_, &Sample::fds, 1.0, 0, "");
    printFigure("threads: ", samples_, &Sample::threads, 1.0, 0, "");
    printWork();

    // The first four entries must stay the RSS, the two descriptor and the thread checks, in that
    // place: the FLAT verdict below picks them by index.
    std::vector<Check> checks;
    checks.push_back(rssCheck(samples_, warmupS_));
    checks.push_back(
        fdCheck("after the sockets closed (sessions still running)", base_.fds, settled_.fds));
    checks.push_back(fdCheck("after deleting every session", idle_.fds, emptied_.fds));
    checks.push_back(threadCheck());
    checks.push_back({churnLeft_ == 0 && orphans_.survivors() == 0,
                      "deleted sessions' processes gone within " +
                          fmt(kGoneWithin.count() / 1000.0, 0) +
                          " s: " + std::to_string(churnLeft_) + " left behind, " +
                          std::to_string(orphans_.survivors()) + " orphans outlived a period"});
    checks.push_back({deleteLeft_ == 0,
                      "every session deleted at the end, its processes gone, "
                      "no child of the daemon left: " +
                          std::to_string(deleteLeft_) + " left"});
    checks.push_back({cleanExit_, "daemon exits with status 0 on SIGTERM"});
    checks.push_back({survivors_.empty(),
                      "no session process after SIGTERM: " + std::to_string(survivors_.size()) +
                          " of " + std::to_string(atStop_.size()) + " remain"});
    checks.push_back(
        {gCount.errors == 0, "no request or socket errors: " + std::to_string(gCount.errors)});

    section("Checks", "");
    // FLAT speaks only of resources, so the verdict can read FLAT while another check fails; the
    // exit status depends on all of them.
    const bool flat = checks[0].pass && checks[1].pass && checks[2].pass && checks[3].pass;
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

  void printWork() {
    // Counts up to this moment, settling and deletions included, because the counters went on
    // through those phases. The CPU line below uses loadS_, the load alone.
    section("Work done", "Over " + fmt(msSince(loadStart_) / 1000, 0) + " s.");
    line("API requests: " + std::to_string(gCount.apiRequests) + " (" +
         fmt(gCount.apiBytes / 1e6, 2) + " MB of replies)");
    line("sessions: " + std::to_string(sh_.sessions.size()) + " long-running, " +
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
    line("CPU during the load (" + fmt(loadS_, 0) + " s): daemon " + fmt(daemonCpuS_, 1) +
         " s, this client " + fmt(selfCpuS_, 1) + " s; machine load " + loadAverage());
    line("request/socket errors: " + std::to_string(gCount.errors));
    std::lock_guard lock(gErrorMu);
    if (!gErrorLog.empty()) {
      line("problems, in order (the first " + std::to_string(kMaxErrorsKept) + "):");
    }
    for (const auto& e : gErrorLog) line("  " + e);
  }

  // The daemon's thread count over every reading from the set-up to the settling.
  Check threadCheck() const {
    // The idle reading is left out, so threads started along with the first sessions do not count
    // as a change. Equality is strict: one reading of 13 among 12s fails with 12..13.
    std::vector<Sample> all = samples_;
    all.push_back(base_);
    all.push_back(settled_);
    all.push_back(emptied_);
    long lo = LONG_MAX, hi = 0;
    for (const auto& s : all) {
      lo = std::min(lo, s.threads);
      hi = std::max(hi, s.threads);
    }
    return {lo == hi, "threads constant: " + std::to_string(lo) + ".." + std::to_string(hi)};
  }

  const int seconds_, sessionCount_, socketCount_;
  const double warmupS_;
  const int loopLines_;

  // Declared before sh_, which holds a plain pointer to it, so the daemon object outlives that
  // pointer.
  Daemon daemon_;
  pid_t dpid_ = 0;
  Shared sh_;
  OrphanWatch orphans_;
  Clock::time_point loadStart_;
  Sample idle_, base_, settled_, emptied_;
  std::vector<Sample> samples_;
  double loadS_ = 0, daemonCpuS_ = 0, selfCpuS_ = 0;
  bool daemonDied_ = false;
  long churnLeft_ = 0;   // processes of churned sessions left after their deletion
  long deleteLeft_ = 0;  // the same for the final deletions, plus children of the daemon
  // Every session process seen just before SIGTERM; survivors_ is the part of it that waitGone()
  // still found afterwards.
  std::vector<Tracked> atStop_;
  std::vector<std::pair<Tracked, Fate>> survivors_;
  bool cleanExit_ = false;
};

}  // namespace

int main() {
  // Installed before the daemon starts, so a signal during set-up already goes through the orderly
  // cleanup.
  installSignalHandlers();
  return SoakRun().run();
}
