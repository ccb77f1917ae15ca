// Startup time (exec to the first 200 from /healthz) against nginx, and the daemon's idle memory.
// Printed only, never asserted; run by bench/run.sh.
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

using namespace tlbench;

namespace {

// Bounds each wait for the first 200, for the daemon and nginx alike. A server slower than this
// yields no sample instead of a long one, so it never shifts a median.
constexpr auto kStartLimit = std::chrono::seconds(10);

// One process's cost, filled by position in braces by timeStart and timeVersion, so the field
// order matters. For timeVersion, ms runs to the exit of the process instead of a first answer.
struct StartSample {
  double ms = NAN;     // exec to the first 200
  double cpuMs = NAN;  // CPU the server process had used by then (main process only)
  long faults = -1;    // its minor page faults by then
};

// One cold start: its own HOME, port and token; the clock starts just before the fork.
template <class Server>
std::optional<StartSample> timeStart() {
  Server s;
  if (!s.spawn()) return std::nullopt;
  auto ms = waitHealthy(s.port(), s.startedAt(), kStartLimit, s.pid());
  if (!ms) return std::nullopt;
  // The CPU time and faults are read while the server still runs, since its /proc entry goes away
  // once it has been stopped and reaped.
  StartSample r{*ms, procCpuMs(s.pid()), minorFaults(s.pid())};
  s.stop();
  return r;
}

// exec to exit of `tide-loom version`: loading, linking and static initialisation alone.
std::optional<StartSample> timeVersion() {
  TempDir home("tl-vhome");
  SpawnOptions o;
  o.argv = {daemonBinary(), "version"};
  o.env = {"PATH=" + envOr("PATH", "/usr/bin:/bin"), "HOME=" + home.path()};
  o.cwd = home.path();
  Clock::time_point t0;
  // The start time comes back through this pointer, so t0 has to stay in scope until the child has
  // been reaped and msSince reads it.
  o.startedAt = &t0;
  pid_t pid = spawnProcess(o);
  if (pid <= 0) return std::nullopt;
  // wait4 reaps the child and reports the usage of that one process, which /proc can no longer
  // give after the exit. Using getrusage for children would instead add up all the earlier runs.
  rusage ru{};
  ::wait4(pid, nullptr, 0, &ru);
  // Once reaped, the pid can be reused by the kernel. Dropping it from the tracked children keeps
  // killTrackedChildren from signalling an unrelated process.
  untrackChild(pid);
  // Converts to milliseconds: 0 s and 12500 us give 12.5.
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return StartSample{msSince(t0), ms(ru.ru_utime) + ms(ru.ru_stime), ru.ru_minflt};
}

// Each round times the version command, the daemon and, when present, nginx, so a change in the
// machine's load touches all three series. Medians are taken only over the starts that succeeded.
void benchStartup(int runs) {
  const bool withNginx = Nginx::available();
  section("1. Startup",
          "exec of `tide-loom daemon` (fresh HOME, free port) to the first 200 from GET /healthz,\n"
          "polled with connect+request every 0.2 ms; median of " +
              std::to_string(runs) +
              " runs after one discarded warm-up. Baseline: nginx\n"
              "(foreground, 2 workers) serving the same body as a static file, runs interleaved.");
  if (!withNginx) line("nginx not found: no baseline, absolute figures only");

  std::vector<double> daemon, nginx, version, daemonCpu, versionCpu, daemonFaults, versionFaults;
  int failed = 0;
  // Round -1 is the warm-up: it runs everything but stores nothing, so 15 runs mean 16 rounds and
  // at most 15 samples per series.
  for (int i = -1; i < runs; ++i) {
    auto v = timeVersion();
    if (v && i >= 0) {
      version.push_back(v->ms);
      versionCpu.push_back(v->cpuMs);
      versionFaults.push_back(static_cast<double>(v->faults));
    }
    auto d = timeStart<Daemon>();
    // A failed warm-up is counted here too, although a successful one leaves no sample.
    if (!d) ++failed;
    if (d && i >= 0) {
      daemon.push_back(d->ms);
      daemonCpu.push_back(d->cpuMs);
      daemonFaults.push_back(static_cast<double>(d->faults));
    }
    if (withNginx) {
      auto n = timeStart<Nginx>();
      if (n && i >= 0) nginx.push_back(n->ms);
    }
  }
  // Leaves before any median is taken of an empty series, while still putting a row in the
  // summary.
  if (daemon.empty()) {
    line("the daemon never answered /healthz (binary: " + daemonBinary() + ")");
    summaryRow("startup median (ms)", "failed", "", "", "<= 30 ms");
    return;
  }
  // NAN stands for a missing baseline and is passed on to ratioText below.
  double dMed = median(daemon), nMed = nginx.empty() ? NAN : median(nginx);
  line("tide-loom: median " + fmt(dMed) + " ms, min " + fmt(percentile(daemon, 0)) + " ms, max " +
       fmt(percentile(daemon, 100)) + " ms (" + std::to_string(daemon.size()) + " runs" +
       (failed ? ", " + std::to_string(failed) + " failed" : "") + ")");
  if (!nginx.empty()) {
    line("nginx:     median " + fmt(nMed) + " ms, min " + fmt(percentile(nginx, 0)) + " ms, max " +
         fmt(percentile(nginx, 100)) + " ms");
    line("ratio tide-loom / nginx: " + ratioText(dMed, nMed));
  }
  line("daemon CPU used by its first 200: median " + fmt(median(daemonCpu)) + " ms, " +
       fmt(median(daemonFaults), 0) + " minor page faults");
  line(
      "for reading it, exec to exit of `tide-loom version` (loading, linking, static init): "
      "median " +
      fmt(median(version)) + " ms wall, " + fmt(median(versionCpu)) + " ms CPU, " +
      fmt(median(versionFaults), 0) + " page faults");
  line(std::string("target: median within 30 ms -> ") + (dMed <= 30 ? "met" : "MISSED"));
  summaryRow("startup median (ms)", fmt(dMed), nginx.empty() ? "n/a" : fmt(nMed) + " (nginx)",
             ratioText(dMed, nMed), "<= 30 ms");
}

// Resident KB per mapped file (shared libraries, the executable), largest first.
std::vector<std::pair<long, std::string>> residentFiles(pid_t pid) {
  // Walks smaps as a series of blocks: a header line names the mapping, and the Rss line after it
  // is credited to that name.
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> byFile;
  std::string l, current;
  while (std::getline(f, l)) {
    // A header starts with a hexadecimal address range, so its dash comes before its first space.
    // The first character alone is not enough: "AnonHugePages:" also starts with a hex digit, but
    // has no dash, so find returns npos and the comparison fails.
    if (!l.empty() && std::isxdigit(static_cast<unsigned char>(l[0])) &&
        l.find('-') < l.find(' ')) {
      auto slash = l.find('/');
      // Mappings without a path, such as [heap] and [stack], clear the name, so their Rss is not
      // charged to the file before them.
      current = slash == std::string::npos ? "" : l.substr(slash);
    } else if (l.rfind("Rss:", 0) == 0 && !current.empty()) {
      // A file is usually mapped in several segments, which add up here: 100 KB and 40 KB become
      // 140. The offset 4 skips "Rss:", and atol passes over the padding and stops at the unit.
      byFile[current] += std::atol(l.c_str() + 4);
    }
  }
  std::vector<std::pair<long, std::string>> out;
  // Sums are keyed by full path and shortened only now, so two files with the same base name stay
  // separate entries.
  for (auto& [file, kb] : byFile) out.emplace_back(kb, file.substr(file.rfind('/') + 1));
  // Sorting through reverse iterators puts the largest size first.
  std::sort(out.rbegin(), out.rend());
  return out;
}

// Sizes are in KB and threads is a plain count; -1 marks a figure that was not read.
struct IdleMemory {
  long rss = -1, hwm = -1, threads = -1, anon = -1, file = -1, pss = -1;
  PrivateMemory own;
  long afterUse = -1;  // VmRSS once the Cockpit page and the session list were served
  std::string topFiles;
};

// A freshly started daemon, 1 s after its first 200 from /healthz.
std::optional<IdleMemory> idleMemory(const std::string& binary) {
  Daemon d({}, binary);
  if (!d.start(kStartLimit)) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  IdleMemory m;
  // Everything up to topFiles is read before the first page request, because serving requests can
  // raise the resident size and its peak.
  m.rss = rssKb(d.pid());
  m.own = privateMemory(d.pid());
  m.hwm = procStatusKb(d.pid(), "VmHWM");
  m.threads = procStatusKb(d.pid(), "Threads");
  m.anon = procStatusKb(d.pid(), "RssAnon");
  m.file = procStatusKb(d.pid(), "RssFile");
  std::ifstream f("/proc/" + std::to_string(d.pid()) + "/smaps_rollup");
  for (std::string l; std::getline(f, l);) {
    if (l.rfind("Pss:", 0) == 0) m.pss = std::atol(l.c_str() + 4);
  }
  auto files = residentFiles(d.pid());
  for (std::size_t i = 0; i < files.size() && i < 8; ++i) {
    m.topFiles += (i ? ", " : "") + files[i].second + " " + std::to_string(files[i].first);
  }
  m.topFiles += " (" + std::to_string(files.size()) + " files mapped)";
  // The replies are ignored: these requests only make the daemon do the work whose memory afterUse
  // then shows.
  httpRequest(d.port(), "GET", "/");
  httpRequest(d.port(), "GET", "/api/sessions", {}, {d.bearer()});
  httpRequest(d.port(), "GET", "/api/status", {}, {d.bearer()});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  m.afterUse = rssKb(d.pid());
  return m;
}

void describeIdle(const std::string& who, const IdleMemory& m) {
  line(who + ": private memory: anonymous resident " + std::to_string(m.own.anonKb) +
       " KB, private dirty " + std::to_string(m.own.privateDirtyKb) + " KB");
  line("  VmRSS " + std::to_string(m.rss) + " KB (" + fmt(m.rss / 1024.0) + " MB), peak VmHWM " +
       std::to_string(m.hwm) + " KB, threads " + std::to_string(m.threads));
  // Shared-library and executable pages count in VmRSS too: split them from the heap.
  line("  of which RssAnon " + std::to_string(m.anon) + " KB (heap, stacks), RssFile " +
       std::to_string(m.file) + " KB (executable and shared libraries mapped in)");
  // Pages of shared libraries are shared with every other process using them: PSS splits them.
  line("  PSS (shared pages split among their users) " + std::to_string(m.pss) + " KB");
  line("  largest resident files (KB): " + m.topFiles);
  line("  after serving the Cockpit page, the session list and the status: VmRSS " +
       std::to_string(m.afterUse) + " KB");
}

void benchIdleRss() {
  section("2. Idle memory",
          "Private memory (anonymous resident, private dirty: /proc/<pid>/smaps_rollup) and VmRSS\n"
          "of a freshly started daemon, 1 s after its first 200\n"
          "from /healthz (no sessions, no sockets open); against the baseline build's daemon\n"
          "($TL_BASELINE_BINARY) when there is one, in the same run.");
  auto now = idleMemory(daemonBinary());
  if (!now) {
    line("the daemon did not start");
    summaryRow("idle RSS (KB)", "failed", "n/a", "n/a", "<= 6144 KB");
    return;
  }
  describeIdle("this build", *now);
  std::optional<IdleMemory> base;
  // An unset and an empty variable both mean no baseline. A baseline that fails to start leaves
  // base empty too, and the rows then show n/a.
  if (const char* baseline = std::getenv("TL_BASELINE_BINARY"); baseline && *baseline) {
    base = idleMemory(baseline);
    if (base) describeIdle("baseline build", *base);
  }
  const long own = now->own.privateDirtyKb;
  const double baseOwn = base ? static_cast<double>(base->own.privateDirtyKb) : NAN;
  if (base) line("ratio private dirty this build / baseline: " + ratioText(own, baseOwn));
  // 6144 KB is 6 * 1024, the 6 MB of the message.
  line(std::string("target: <= 6 MB private -> ") + (own <= 6144 ? "met" : "MISSED"));
  summaryRow("idle private dirty (KB)", std::to_string(own),
             base ? std::to_string(base->own.privateDirtyKb) + " (baseline)" : "n/a",
             ratioText(own, baseOwn), "<= 6144 KB");
  summaryRow("idle anonymous resident (KB)", std::to_string(now->own.anonKb),
             base ? std::to_string(base->own.anonKb) + " (baseline)" : "n/a",
             ratioText(now->own.anonKb, base ? static_cast<double>(base->own.anonKb) : NAN), "-");
}

}  // namespace

int main() {
  // Installed before the first child is spawned, so that an interrupted run is covered from the
  // start.
  installCleanupHandlers();
  int runs = std::atoi(envOr("TL_BENCH_STARTUP_RUNS", "15").c_str());
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-3" all fall back to 15.
  if (runs < 1) runs = 15;
  benchStartup(runs);
  benchIdleRss();
  killTrackedChildren();
  return 0;
}
