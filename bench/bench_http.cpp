// HTTP throughput and p99 latency with wrk: /healthz and an authenticated /api/status of the
// daemon against nginx serving the same body as a static file, same settings, same run.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace tlbench;

namespace {

// Measures HTTP throughput and latency by running wrk as a child process and reading the figures
// from its printed report. main starts the daemon, measures nginx first as the baseline and stops
// it, then measures the daemon's two endpoints one after the other. For each target runWrk is
// called twice: a 1 s warm-up whose result is dropped, then the measured run. Every result travels
// as a WrkResult from parseWrk to the printed lines and the summary rows, where a missing figure
// stays NaN and prints as "n/a".
struct WrkResult {
  bool ok = false;
  double rps = NAN;
  double p50us = NAN;
  double p99us = NAN;
  long requests = 0;
  long non2xx = 0;
  long socketErrors = 0;
};

// Converts a wrk latency such as "1.50ms" to 1500 or "950.00us" to 950. strtod stops at the unit,
// so the suffix is looked up separately. The bare 's' has to be tested last, because "us" and "ms"
// contain it too.
double toMicros(const std::string& value) {
  double v = std::strtod(value.c_str(), nullptr);
  if (value.find("us") != std::string::npos) return v;
  if (value.find("ms") != std::string::npos) return v * 1e3;
  if (value.find('s') != std::string::npos) return v * 1e6;
  return v;
}

// Goes by the first two words of each line, so the order of the report does not matter. Only the
// "Requests/sec:" line sets ok; output that was cut short or is empty therefore counts as a failed
// run, even if some latencies were read.
WrkResult parseWrk(const std::string& out) {
  WrkResult r;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    std::istringstream words(l);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") {
      r.rps = std::strtod(second.c_str(), nullptr);
      r.ok = true;
    } else if (first == "50%") {
      r.p50us = toMicros(second);
    } else if (first == "99%") {
      r.p99us = toMicros(second);
    } else if (second == "requests") {
      r.requests = std::atol(first.c_str());
    } else if (l.find("Non-2xx") != std::string::npos) {
      r.non2xx = std::atol(l.substr(l.find(':') + 1).c_str());
    } else if (first == "Socket" && second == "errors:") {
      long sum = 0;
      // The words alternate between names and counts, and atol turns a name into 0. "connect 0,
      // read 5, write 0, timeout 2" thus adds up to 7.
      for (std::string w; words >> w;) sum += std::atol(w.c_str());
      r.socketErrors = sum;
    }
  }
  return r;
}

WrkResult runWrk(const std::string& wrk, const std::string& url, const std::string& header,
                 const std::string& connections, const std::string& duration, bool latency) {
  std::vector<std::string> argv = {wrk, "-t1", "-c" + connections, "-d" + duration};
  // Without this flag wrk prints no percentile lines, so p50us and p99us stay NaN. The warm-ups
  // leave it out.
  if (latency) argv.push_back("--latency");
  if (!header.empty()) {
    argv.push_back("-H");
    argv.push_back(header);
  }
  argv.push_back(url);
  // runCapture kills wrk after 60 s and returns what it had printed so far. A configured duration
  // that reaches this limit therefore ends as a failed run.
  auto out = runCapture(argv, std::chrono::seconds(60));
  return out ? parseWrk(*out) : WrkResult{};
}

std::string describe(const WrkResult& r) {
  if (!r.ok) return "wrk failed";
  std::string s = fmt(r.rps, 0) + " req/s, p50 " + fmt(r.p50us, 0) + " us, p99 " + fmt(r.p99us, 0) +
                  " us (" + std::to_string(r.requests) + " requests";
  if (r.non2xx) s += ", " + std::to_string(r.non2xx) + " non-2xx";
  if (r.socketErrors) s += ", " + std::to_string(r.socketErrors) + " socket errors";
  return s + ")";
}

}  // namespace

int main() {
  installCleanupHandlers();
  const std::string connections = envOr("TL_BENCH_WRK_CONNECTIONS", "32");
  const std::string duration = envOr("TL_BENCH_WRK_DURATION", "5s");
  section("3. HTTP throughput",
          "wrk -t1 -c" + connections + " -d" + duration +
              " --latency on 127.0.0.1 after a 1 s warm-up per target, one target at a time:\n"
              "nginx (1 worker; the daemon runs 1 I/O thread) serving the /healthz body as a\n"
              "static file, the daemon's GET /healthz, and GET /api/status with a Bearer token.");
  const std::string wrk = toolBinary("TL_WRK", "wrk");
  if (wrk.empty()) {
    line("wrk not found: section skipped (apt-get install wrk)");
    summaryRow("/healthz req/s", "skipped (no wrk)", "", "", ">= 0.5x nginx");
    return 0;
  }

  Daemon daemon;
  if (!daemon.start()) {
    line("the daemon did not start: " + daemon.logTail());
    summaryRow("/healthz req/s", "failed", "", "", ">= 0.5x nginx");
    return 0;
  }
  std::string daemonBase = "http://127.0.0.1:" + std::to_string(daemon.port());
  HttpReply check = httpRequest(daemon.port(), "GET", "/api/status", {}, {daemon.bearer()});
  // Only a warning: the run goes on, and wrk's own non-2xx count then shows up in the result line.
  if (check.status != 200) {
    line("warning: GET /api/status with the token answered " + std::to_string(check.status));
  }

  WrkResult ng;
  // Filled only when nginx is installed, since constructing an Nginx already creates its temporary
  // folder.
  std::optional<Nginx> nginx;
  if (Nginx::available()) {
    nginx.emplace();
    if (nginx->start()) {
      std::string url = "http://127.0.0.1:" + std::to_string(nginx->port()) + "/healthz";
      HttpReply body = httpRequest(nginx->port(), "GET", "/healthz");
      // The ratios compare like with like only if both servers send the same bytes.
      if (body.body != kHealthBody) line("warning: nginx body differs from the daemon's");
      runWrk(wrk, url, "", connections, "1s", false);
      ng = runWrk(wrk, url, "", connections, duration, true);
      nginx->stop();  // leave both cores to the daemon's runs
    } else {
      line("nginx did not start: no baseline");
    }
  } else {
    line("nginx not found: no baseline (apt-get install nginx-light)");
  }

  runWrk(wrk, daemonBase + "/healthz", "", connections, "1s", false);
  WrkResult hz = runWrk(wrk, daemonBase + "/healthz", "", connections, duration, true);
  runWrk(wrk, daemonBase + "/api/status", daemon.bearer(), connections, "1s", false);
  WrkResult st =
      runWrk(wrk, daemonBase + "/api/status", daemon.bearer(), connections, duration, true);

  if (ng.ok) line("nginx static    /healthz:    " + describe(ng));
  line("tide-loom       /healthz:    " + describe(hz));
  line("tide-loom       /api/status: " + describe(st));
  if (ng.ok) {
    line("ratio /healthz req/s tide-loom / nginx: " + ratioText(hz.rps, ng.rps) +
         ", p99 latency ratio " + ratioText(hz.p99us, ng.p99us));
    line("ratio /api/status req/s tide-loom / nginx: " + ratioText(st.rps, ng.rps));
    // With nginx at 40000 req/s the daemon needs at least 20000. A failed nginx run never gets
    // here, so the baseline is a real figure.
    bool met = hz.ok && hz.rps >= 0.5 * ng.rps;
    line(std::string("target: /healthz >= 0.5x nginx req/s -> ") + (met ? "met" : "MISSED"));
  }
  std::string base = ng.ok ? fmt(ng.rps, 0) + " (nginx)" : "n/a";
  // No branch is needed for a missing baseline: ng.rps is then NaN and ratioText returns "n/a".
  summaryRow("/healthz req/s", hz.ok ? fmt(hz.rps, 0) : "failed", base, ratioText(hz.rps, ng.rps),
             ">= 0.5x nginx");
  summaryRow("/healthz p99 (us)", fmt(hz.p99us, 0), ng.ok ? fmt(ng.p99us, 0) + " (nginx)" : "n/a",
             ratioText(hz.p99us, ng.p99us), "-");
  summaryRow("/api/status req/s", st.ok ? fmt(st.rps, 0) : "failed", base,
             ratioText(st.rps, ng.rps), "-");
  summaryRow("/api/status p99 (us)", fmt(st.p99us, 0),
             ng.ok ? fmt(ng.p99us, 0) + " (nginx)" : "n/a", ratioText(st.p99us, ng.p99us), "-");
  daemon.stop();
  killTrackedChildren();
  return 0;
}
