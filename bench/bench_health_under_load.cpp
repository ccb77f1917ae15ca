// Health under load: GET /healthz asked one request at a time, first of a quiet daemon, then
// while 50 sessions (each with background jobs in its terminal) are deleted at once and a large
// file is downloaded from /dist/. Neither may hold up the I/O thread.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_ws.h"

using namespace tlbench;

namespace {

constexpr int kSessions = 50;

// Samples until `stop` is set, but takes at least atLeast values even if the work ends early and
// no more than atMost if it drags on. Only answers with status 200 are recorded. The pause of 2 ms
// is outside the timed part.
std::vector<double> healthLatencies(const Daemon& d, const std::atomic<bool>& stop,
                                    std::size_t atLeast, std::size_t atMost) {
  std::vector<double> ms;
  while (ms.size() < atMost && (ms.size() < atLeast || !stop.load())) {
    auto t0 = Clock::now();
    HttpReply r = httpRequest(d.port(), "GET", "/healthz");
    if (r.status == 200) ms.push_back(msSince(t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ms;
}

// Reads the whole download as fast as it comes; the bytes of its body.
std::size_t download(unsigned short port, const std::string& target) {
  int fd = connectLoopback(port);
  if (fd < 0) return 0;
  // Connection: close makes the server end the connection after the answer, so the read loop can
  // take end of file as the end of the download without parsing a length.
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::vector<char> buf(256 * 1024);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

// Sends every DELETE before reading any answer, from one thread, so the client's own threads
// do not compete with the daemon for the cores.
void deleteAtOnce(const Daemon& d, const std::vector<std::string>& ids) {
  std::vector<int> fds;
  // A session whose connection fails is skipped and gets no DELETE.
  for (const auto& id : ids) {
    int fd = connectLoopback(d.port());
    if (fd < 0) continue;
    std::string request = "DELETE /api/sessions/" + id + " HTTP/1.1\r\nHost: x\r\n" + d.bearer() +
                          "\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    fds.push_back(fd);
  }
  char buf[4096];
  // The answers are read one after another, but all requests are already with the daemon, so the
  // order does not hold them back. The function returns when the last connection has reached its
  // end.
  for (int fd : fds) {
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
}

// Needs at least one value, because the maximum is read through an iterator. The callers ask
// healthLatencies for 100 or more.
std::string describe(const std::vector<double>& ms) {
  return "p50 " + fmt(percentile(ms, 50), 2) + " ms, p99 " + fmt(percentile(ms, 99), 2) +
         " ms, max " + fmt(*std::max_element(ms.begin(), ms.end()), 2) + " ms (" +
         std::to_string(ms.size()) + " requests)";
}

}  // namespace

int main() {
  installCleanupHandlers();
  const std::size_t megabytes = std::stoul(envOr("TL_BENCH_DOWNLOAD_MB", "100"));
  section("10. Health under load",
          "GET /healthz one at a time (each on a new connection): on a quiet daemon, then while\n" +
              std::to_string(kSessions) +
              " sessions, each with two background jobs, are deleted at once and a " +
              std::to_string(megabytes) + " MB file is downloaded from /dist/.");
  Daemon d;
  if (!d.start()) {
    line("the daemon did not start: " + d.logTail());
    summaryRow("/healthz p99 under load (ms)", "failed", "", "", "< 5");
    return 0;
  }
  {
    // The file must be in place before the first phase, which downloads it. It is written in
    // pieces of 1 MiB, as many as `megabytes` says.
    std::string dir = d.homeDir() + "/public_dist";
    ::mkdir(dir.c_str(), 0755);
    std::string chunk(1 << 20, 'x');
    int fd = ::open((dir + "/tide-loom-big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t i = 0; i < megabytes; ++i) (void)!::write(fd, chunk.data(), chunk.size());
    ::close(fd);
  }

  std::atomic<bool> never{false};
  // With a flag that is never set and equal bounds, this takes exactly 200 samples.
  std::vector<double> quiet = healthLatencies(d, never, 200, 200);
  double outsideP99 = NAN;

  // The same processes killed from outside the daemon: what the machine's own work of ending
  // them costs every program's latency, the baseline for the deletes.
  {
    std::vector<pid_t> groups;
    const std::string bash = findProgram("bash");
    for (int i = 0; i < kSessions && !bash.empty(); ++i) {
      SpawnOptions o;
      // Matches what a session gets later: a bash with two background sleeps. `wait` keeps the
      // shell alive until it is killed.
      o.argv = {bash, "-c", "sleep 600 & sleep 600 & wait"};
      o.env = {"PATH=" + envOr("PATH", "/usr/bin:/bin")};
      groups.push_back(spawnProcess(o));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::atomic<bool> done{false};
    // The kills run on their own thread so that this one can sample during them. The flag is set
    // after the last group is reaped, and sampling may then stop once it has 100 values.
    std::thread killer([&] {
      for (pid_t g : groups) killAndReap(g);
      done = true;
    });
    std::vector<double> outside = healthLatencies(d, done, 100, 20000);
    killer.join();
    line("outside kills (baseline): " + describe(outside));
    outsideP99 = percentile(outside, 99);
  }

  struct Phase {
    const char* name;
    bool deletes, download;
  };
  double worstP99 = 0, worstMax = 0;
  // Each kind of load runs alone before the two run together, so a slow result for both can be
  // traced to one of them or to the combination.
  for (Phase phase :
       {Phase{"download", false, true}, Phase{"deletes", true, false}, Phase{"both", true, true}}) {
    std::vector<std::string> ids;
    // The download phase makes no sessions; ids stays empty and deleteAtOnce returns at once.
    for (int i = 0; phase.deletes && i < kSessions; ++i) {
      std::string error;
      auto id = createSession(d, "bash", d.projectsDir(), &error);
      if (!id) {
        line("a session could not be created: " + error);
        break;
      }
      // The trailing & puts both sleeps in the background, so each session has a shell and two
      // jobs to end.
      typeInto(d, *id, "sleep 600 & sleep 600 &\r");
      ids.push_back(*id);
    }
    if (phase.deletes) std::this_thread::sleep_for(std::chrono::seconds(1));  // jobs started

    std::atomic<bool> done{false};
    std::size_t downloaded = 0;
    double downloadMs = 0, deleteMs = 0;
    // The download gets a thread of its own so that it overlaps the deletes, and both times count
    // from the same t0. The flag is set only after both are finished, so sampling covers the
    // slower of the two.
    std::thread work([&] {
      auto t0 = Clock::now();
      std::thread fetch([&] {
        if (!phase.download) return;
        downloaded = download(d.port(), "/dist/tide-loom-big");
        downloadMs = msSince(t0);
      });
      deleteAtOnce(d, ids);
      deleteMs = msSince(t0);
      fetch.join();
      done = true;
    });
    std::vector<double> loaded = healthLatencies(d, done, 100, 20000);
    // Must come before the totals are read: they are plain variables written on the other threads,
    // and the join makes their values visible here.
    work.join();
    std::string what;
    if (phase.deletes)
      what += std::to_string(ids.size()) + " deleted in " + fmt(deleteMs, 0) + " ms";
    if (phase.download) {
      // Divides by 1048576, so 104857600 bytes print as 100.0 MiB.
      what += (what.empty() ? "" : "; ") + fmt(downloaded / 1048576.0, 1) + " MiB in " +
              fmt(downloadMs, 0) + " ms";
    }
    line(std::string(phase.name) + ": " + describe(loaded) + "; " + what);
    // The worst phase decides, so a good phase cannot hide a bad one in the summary.
    worstP99 = std::max(worstP99, percentile(loaded, 99));
    worstMax = std::max(worstMax, *std::max_element(loaded.begin(), loaded.end()));
  }
  line("quiet: " + describe(quiet));
  line(std::string("target: p99 under 5 ms in every phase -> ") +
       (worstP99 < 5 ? "met" : "MISSED"));
  summaryRow("/healthz p99 under load (ms)", fmt(worstP99, 2),
             fmt(percentile(quiet, 99), 2) + " (quiet)", ratioText(worstP99, percentile(quiet, 99)),
             "< 5");
  summaryRow("/healthz p99, processes killed outside (ms)", fmt(outsideP99, 2), "", "", "-");
  summaryRow("/healthz max under load (ms)", fmt(worstMax, 2),
             fmt(*std::max_element(quiet.begin(), quiet.end()), 2) + " (quiet)", "", "-");
  d.stop();
  killTrackedChildren();
  return 0;
}
