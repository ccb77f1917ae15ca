// Workspace features under load, against the real daemon binary:
// 1. A git review of 2,000 changed files (about 20 MB of diff): the request's time against the
//    same git commands run alone in the same run, and the daemon's peak RSS against the reply.
// 2. The task board: 1,000 creates and updates per second, with /healthz latency during the
//    burst against idle (no I/O thread may wait on a save).
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

using namespace tlbench;

namespace {

// Runs two benchmarks in sequence, each with its own Daemon, and prints detail lines followed by
// summary rows. The review half builds a repository under the daemon's projects directory before
// starting it, then alternates direct git runs with HTTP requests and compares medians. The task
// half samples health latency on a probe thread, first with no other load from this program and
// then while client threads send changes. Threads share an atomic stop flag, atomic counters and a
// mutex-guarded latency list; the other results are read only after a join.
constexpr int kFiles = 2000;
// Sets the diff size: a generated line is 48 bytes and appears once removed and once added, each
// with a one-character prefix, so 2000 * 100 * 2 * 49 is about 19.6 MB.
constexpr int kLines = 100;

// True only when the cd and the whole line exit with status 0. The braces make the redirection
// cover every command in the line, and the single quotes mean dir must not contain a single quote
// itself.
bool sh(const std::string& dir, const std::string& line) {
  std::string cmd = "cd '" + dir + "' && { " + line + "; } >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A repository with kFiles committed files, then every line of every file changed.
bool makeRepo(const std::string& dir) {
  fs::create_directories(dir);
  if (!sh(dir, "git init -q -b main")) return false;
  // The tag is the first character of each line, so a second pass with another tag changes every
  // line while the paths and line counts stay the same.
  auto writeAll = [&](char tag) {
    for (int f = 0; f < kFiles; ++f) {
      std::string text;
      for (int l = 0; l < kLines; ++l) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%c line %04d of file %04d: lorem ipsum dolor sit\n", tag, l,
                      f);
        text += buf;
      }
      // Spreads the files over 20 directories of 100 each; file 43, for example, lands in d3.
      std::string sub = dir + "/d" + std::to_string(f % 20);
      fs::create_directories(sub);
      if (!writeFile(sub + "/f" + std::to_string(f) + ".txt", text)) return false;
    }
    return true;
  };
  if (!writeAll('a')) return false;
  // The identity is passed with -c so the commit works on a machine where git has no user
  // configured.
  if (!sh(dir, "git add -A && git -c user.name=b -c user.email=b@b commit -qm base")) return false;
  // These edits stay uncommitted, which is what makes them show up in a diff against HEAD.
  return writeAll('b');
}

double runAlone(const std::string& dir, std::size_t& bytes) {
  // The commands the daemon runs for a review, in its order, each read to its end.
  const std::vector<std::vector<std::string>> commands = {
      {"git", "-C", dir, "rev-parse", "--show-toplevel"},
      {"git", "-C", dir, "rev-parse", "--abbrev-ref", "HEAD"},
      {"git", "-C", dir, "diff", "--no-color", "--no-ext-diff", "--src-prefix=a/",
       "--dst-prefix=b/", "-U3", "HEAD"},
      {"git", "-C", dir, "status", "--porcelain"},
  };
  // Looked up before the clock starts, so the search is not part of the measured time.
  std::string git = findProgram("git");
  auto t0 = Clock::now();
  bytes = 0;
  // Iterates by copy because argv[0] is replaced. A command that yields no output object adds
  // nothing to bytes, though its time still counts.
  for (auto argv : commands) {
    argv[0] = git;
    auto out = runCapture(argv, std::chrono::seconds(60));
    if (out) bytes += out->size();
  }
  return msSince(t0);
}

void gitReviewBench() {
  section("Workspace 1. Git review of 2,000 changed files",
          "GET /api/git/review against the same git commands run alone (median of 3 each);\n"
          "daemon peak RSS (VmHWM of a fresh daemon) against the reply size.");
  if (findProgram("git").empty()) {
    line("git not installed: skipped");
    return;
  }
  Daemon d;
  // The last path component must match the path=big query of the review request below.
  std::string dir = d.projectsDir() + "/big";
  auto t0 = Clock::now();
  if (!makeRepo(dir)) {
    line("could not build the repository: skipped");
    return;
  }
  line("repository built in " + fmt(msSince(t0) / 1000, 1) + " s");
  if (!d.start()) {
    line("daemon did not start: " + d.logTail());
    return;
  }
  // Read before the first review, so it shows the daemon's memory without any diff work.
  long idleKb = rssKb(d.pid());
  std::size_t diffBytes = 0;
  runAlone(dir, diffBytes);  // warm the page cache and the index for both sides
  std::vector<double> alone, request;
  std::size_t replyBytes = 0;
  // Alternating the two sides lets a slow drift in machine load touch both medians alike.
  for (int i = 0; i < 3; ++i) {
    alone.push_back(runAlone(dir, diffBytes));
    auto r0 = Clock::now();
    auto reply = httpRequest(d.port(), "GET", "/api/git/review?path=big", {}, {d.bearer()},
                             std::chrono::seconds(60));
    request.push_back(msSince(r0));
    if (reply.status != 200) {
      line("review failed with status " + std::to_string(reply.status));
      return;
    }
    replyBytes = reply.body.size();
  }
  // VmHWM is a high-water mark, so one reading after the loop covers all three reviews.
  long peakKb = procStatusKb(d.pid(), "VmHWM");
  double a = median(alone), r = median(request);
  line("git output alone: " + fmt(diffBytes / 1e6, 1) + " MB; reply: " + fmt(replyBytes / 1e6, 1) +
       " MB");
  line("git commands alone: " + fmt(a, 0) + " ms; review request: " + fmt(r, 0) + " ms; ratio " +
       ratioText(r, a) + " (target <= 1.3x)");
  // The ratio compares bytes with bytes: a peak of 51200 kB is 52,428,800 bytes, which against a
  // 20,000,000 byte reply gives about 2.6.
  line("daemon RSS idle: " + fmt(idleKb / 1024.0, 1) + " MB; peak: " + fmt(peakKb / 1024.0, 1) +
       " MB; peak / reply " + ratioText(peakKb * 1024.0, static_cast<double>(replyBytes)) +
       " (target < 3x)");
  summaryRow("git review time (2000 files)", fmt(r, 0) + " ms", fmt(a, 0) + " ms git alone",
             ratioText(r, a), "<= 1.3x");
  summaryRow("git review peak RSS", fmt(peakKb / 1024.0, 1) + " MB",
             fmt(replyBytes / 1e6, 1) + " MB reply",
             ratioText(peakKb * 1024.0, static_cast<double>(replyBytes)), "< 3x");
}

// /healthz latencies (ms) sampled every 5 ms until `stop`.
std::vector<double> probeHealth(unsigned short port, const std::atomic<bool>& stop) {
  std::vector<double> out;
  while (!stop.load()) {
    auto t0 = Clock::now();
    auto r = httpRequest(port, "GET", "/healthz");
    // Only 200 replies become samples; a failed probe leaves no trace in the percentiles.
    if (r.status == 200) out.push_back(msSince(t0));
    // The pause starts after the reply, so samples are spaced by 5 ms plus the request's own
    // latency.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

void taskBurstBench() {
  section("Workspace 2. Task board at 1,000 changes per second",
          "Creates and updates paced at 1,000/s for 3 s by 40 clients; /healthz latency during\n"
          "the burst against idle. Every change is saved to tasks.json before it is answered.");
  Daemon d;
  if (!d.start()) {
    line("daemon did not start: " + d.logTail());
    return;
  }
  std::atomic<bool> stop{false};
  std::vector<double> idle;
  {
    std::thread probe([&] { idle = probeHealth(d.port(), stop); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
    probe.join();
  }

  // Each change is answered once it is on disk (about 10 ms here), so 1,000/s needs a dozen or
  // more changes in flight: 40 clients, each paced at 1/40 of the rate.
  constexpr int kClients = 40, kSeconds = 3, kTotalRate = 1000;
  // 3 * 1000 / 40 gives 75 changes per client, 3000 in total.
  constexpr int kPerClient = kSeconds * kTotalRate / kClients;
  std::atomic<long> done{0}, failed{0};
  std::mutex latMu;
  std::vector<double> latencies;
  // Must be cleared before the second probe starts, or its loop would end at once with no samples.
  stop = false;
  std::vector<double> busy;
  std::thread probe([&] { busy = probeHealth(d.port(), stop); });
  auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::vector<double> mine;
      // 1000000 * 40 / 1000 is 40000 microseconds, so each client is due one change every 40 ms.
      const auto period = std::chrono::microseconds(1000000LL * kClients / kTotalRate);
      // Staggers the clients across one period: client 1 starts 1 ms after its base time and
      // client 39 starts 39 ms after, which avoids bursts of 40 at once.
      auto next = Clock::now() + period * c / kClients;
      for (int i = 0; i < kPerClient; ++i) {
        std::this_thread::sleep_until(next);
        // Advances from the planned time, not from the reply, so a client that falls behind sends
        // without sleeping until it has caught up.
        next += period;
        // Two consecutive steps share an id: for client 3, step 6 creates b3-3 and step 7 updates
        // it. The client waits for each reply, so the update is never sent before its create is
        // answered.
        std::string id = "b" + std::to_string(c) + "-" + std::to_string(i / 2);
        auto r0 = Clock::now();
        HttpReply r = (i % 2 == 0)
                          ? httpRequest(d.port(), "POST", "/api/tasks",
                                        "{\"id\":\"" + id + "\",\"title\":\"burst\"}", {d.bearer()})
                          : httpRequest(d.port(), "PATCH", "/api/tasks/" + id,
                                        "{\"status\":\"DONE\"}", {d.bearer()});
        mine.push_back(msSince(r0));
        (r.status == 200 ? done : failed)++;
      }
      // Samples are gathered per thread and merged once at the end, so the lock is not contended
      // during the requests.
      std::lock_guard lock(latMu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : clients) t.join();
  // Taken before the probe is stopped, so waiting for its last request does not lower the rate.
  double seconds = msSince(t0) / 1000;
  stop = true;
  probe.join();
  double rate = done / seconds;
  line("changes answered: " + std::to_string(done.load()) + " in " + fmt(seconds, 2) +
       " s = " + fmt(rate, 0) + "/s (target 1000/s); failed: " + std::to_string(failed.load()));
  line("change latency p50 " + fmt(percentile(latencies, 50)) + " ms, p99 " +
       fmt(percentile(latencies, 99)) + " ms");
  double i50 = percentile(idle, 50), b50 = percentile(busy, 50);
  double i99 = percentile(idle, 99), b99 = percentile(busy, 99);
  line("/healthz idle p50 " + fmt(i50) + " ms p99 " + fmt(i99) + " ms; during burst p50 " +
       fmt(b50) + " ms p99 " + fmt(b99) + " ms (" + std::to_string(busy.size()) + " probes)");
  line("ratio p50 " + ratioText(b50, i50) + ", p99 " + ratioText(b99, i99));
  summaryRow("task changes per second", fmt(rate, 0) + "/s", "1000/s paced", ratioText(rate, 1000),
             ">= 1.0x");
  summaryRow("/healthz p99 during task burst", fmt(b99) + " ms", fmt(i99) + " ms idle",
             ratioText(b99, i99), "small");
}

}  // namespace

int main() {
  // Installed before either benchmark creates a daemon.
  installCleanupHandlers();
  gitReviewBench();
  taskBurstBench();
  return 0;
}
