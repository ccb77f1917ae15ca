// Sessions that outlive the daemon: how long a new daemon takes to find 20 and 100 running
// sessions again after its predecessor was killed, against its start with none in the same run,
// and what a session holder costs in memory, idle and with its output ring full.
// Printed only, never asserted; run by bench/run.sh.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_ws.h"

using namespace tlbench;

namespace {

// Every process running this daemon's holder command.
std::vector<pid_t> holderPids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmdline.rfind(daemonBinary() + '\0' + "session-holder" + '\0', 0) == 0) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

long pssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kb = 0;
  while (f >> key) {
    if (key == "Pss:") {
      f >> kb;
      return kb;
    }
  }
  return -1;
}

// How many of the daemon's sessions are listed as running.
int runningSessions(const Daemon& d) {
  HttpReply r = httpRequest(d.port(), "GET", "/api/sessions", {}, {d.bearer()});
  int n = 0;
  for (std::size_t at = 0; (at = r.body.find("\"state\":\"running\"", at)) != std::string::npos;
       ++at) {
    ++n;
  }
  return n;
}

// Milliseconds from the exec of a daemon to its listing `count` running sessions.
std::optional<double> timeToList(Daemon& d, int count) {
  if (!d.spawn()) return std::nullopt;
  if (!waitHealthy(d.port(), d.startedAt(), std::chrono::seconds(30), d.pid())) return std::nullopt;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (runningSessions(d) < count) {
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return msSince(d.startedAt());
}

void benchReattach(int count) {
  Daemon d;
  if (!d.start()) {
    line("the daemon did not start");
    return;
  }
  // Each session has a screen to restore: a page of output before it waits.
  writeFile(d.projectsDir() + "/page.sh",
            "i=0; while [ $i -lt 40 ]; do i=$((i+1)); echo \"line $i of the page\"; done\n"
            "exec sleep 600\n");
  std::string error;
  for (int i = 0; i < count; ++i) {
    const std::string body = "{\"command\":\"sh\",\"args\":[\"page.sh\"],\"cwd\":\"" +
                             jsonEscape(d.projectsDir()) + "\"}";
    if (httpRequest(d.port(), "POST", "/api/sessions", body, {d.bearer()}).status != 200) {
      line("session " + std::to_string(i) + " was not created");
      return;
    }
  }
  // Past the first stored snapshot of every screen.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::vector<double> empty, full;
  for (int run = 0; run < 5; ++run) {
    Daemon fresh;
    auto e = timeToList(fresh, 0);
    fresh.stop();
    d.kill();
    auto f = timeToList(d, count);
    if (e) empty.push_back(*e);
    if (f) full.push_back(*f);
  }
  const double withSessions = median(full), without = median(empty);
  line(std::to_string(count) + " sessions: start to all listed running, median " +
       fmt(withSessions, 1) + " ms; a start with none " + fmt(without, 1) + " ms; " +
       fmt((withSessions - without) / count, 2) + " ms per session");
  const double target = count <= 20 ? 1000 : NAN;
  if (!std::isnan(target)) {
    line(std::string("target: <= 1000 ms for 20 sessions -> ") +
         (withSessions <= target ? "met" : "MISSED"));
  }
  summaryRow("reattach of " + std::to_string(count) + " sessions after kill -9 (ms)",
             fmt(withSessions, 1), fmt(without, 1) + " (start with none)",
             ratioText(withSessions, without), count <= 20 ? "<= 1000 ms" : "-");

  if (count >= 100) {
    auto holders = holderPids();
    long rss = 0, pss = 0;
    for (pid_t p : holders) {
      rss += rssKb(p);
      pss += pssKb(p);
    }
    const double n = std::max<std::size_t>(holders.size(), 1);
    line(std::to_string(holders.size()) + " idle holders: VmRSS " + fmt(rss / n, 0) +
         " KB each, PSS (shared pages split) " + fmt(pss / n, 0) + " KB each");
    summaryRow("holder memory per idle session, PSS (KB)", fmt(pss / n, 0),
               fmt(rss / n, 0) + " (VmRSS)", "-", "-");
  }
  d.stop();
}

// One holder whose ring has filled while no daemon read it.
void benchFullRing() {
  Daemon d;
  if (!d.start()) return;
  const std::string body =
      "{\"command\":\"sh\",\"args\":[\"-c\",\"sleep 1; yes x | head -c "
      "33554432; exec sleep 600\"],\"cwd\":\"" +
      jsonEscape(d.projectsDir()) + "\"}";
  if (httpRequest(d.port(), "POST", "/api/sessions", body, {d.bearer()}).status != 200) return;
  d.kill();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  auto holders = holderPids();
  long rss = 0;
  for (pid_t p : holders) rss = std::max(rss, rssKb(p));
  line("a holder after 32 MiB of output with no daemon reading: VmRSS " + std::to_string(rss) +
       " KB (its ring keeps the last 4 MiB)");
  summaryRow("holder memory with its ring full (KB)", std::to_string(rss), "-", "-",
             "bounded (~4 MiB ring)");
  d.stop();
}

}  // namespace

int main() {
  installCleanupHandlers();
  section("9. Sessions outliving the daemon",
          "a daemon is killed (SIGKILL) with N sessions running under their holders, each having "
          "printed a page;\na new daemon on the same HOME is timed from its exec to listing all N "
          "running, against a daemon\nstarting with no session in the same run (median of 5). "
          "Then the holders' memory.");
  benchReattach(20);
  benchReattach(100);
  benchFullRing();
  killTrackedChildren();
  return 0;
}
