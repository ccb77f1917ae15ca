// Screen fidelity: a program floods its terminal, then draws a screen once; a viewer stalls at
// the start of the flood for 0 ms to 3 s, then reads on. Reported: the share of runs whose
// viewer ends with the daemon's screen (drawn by the same terminal library), the resyncs and
// their snapshot bytes, and how long the program was held up per stall. Quiet, then busy.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_ws.h"
#include "busy_load.h"
#include "pty/output_queue.h"
#include "pty/screen_model.h"

using namespace tlbench;

namespace {

constexpr int kCols = 100, kRows = 30;  // what the daemon gives every session

// READY, one byte of input, a timed flood, then a header once, a counter in place and the
// flood's duration in milliseconds on the END row.
std::string floodScript(std::size_t bytes) {
  // `head -c 1` holds the program until oneRun types a byte. Raw mode also stops the terminal from
  // turning \n into \r\n, so the script writes each \r itself. The flood's clock includes the time
  // its writes were blocked, which is how a stall shows up in the figure. The final sleep keeps
  // the session alive while its screen is read.
  return "stty raw -echo; echo READY; head -c 1 > /dev/null; s=$(date +%s%N); "
         "yes \"$(printf 'flood line 0123456789 abcdefghijklmnopqrstuvwxyz\\r')\" | head -c " +
         std::to_string(bytes) +
         "; e=$(date +%s%N); printf '\\033[2J\\033[H\\033[1;33mHEADER drawn once\\033[0m\\r\\n'; "
         "i=0; while [ $i -lt 200 ]; do printf '\\033[3;1Hcounter %d\\033[K' $i; i=$((i+1)); "
         "done; printf '\\033[5;1HEND %d\\r\\n' $(( (e - s) / 1000000 )); sleep 600";
}

std::optional<std::string> startFlood(const Daemon& d, std::size_t bytes) {
  // The script holds quotes and backslashes, so it must be escaped to survive as one JSON
  // argument.
  const std::string body = "{\"name\":\"fidelity\",\"command\":\"sh\",\"args\":[\"-c\",\"" +
                           jsonEscape(floodScript(bytes)) + "\"],\"cwd\":\"" +
                           jsonEscape(d.projectsDir()) + "\"}";
  HttpReply r = httpRequest(d.port(), "POST", "/api/sessions", body, {d.bearer()});
  auto at = r.body.find("\"id\":\"");
  if (r.status != 200 || at == std::string::npos) return std::nullopt;
  // Skips the six characters of "id":" so that the id runs from here to the next quote.
  at += 6;
  return r.body.substr(at, r.body.find('"', at) - at);
}

// Used for the stalled viewer as well as for the new one that supplies the reference screen, so
// both start from a snapshot.
bool attachWithSnapshot(WsClient& ws, const Daemon& d, const std::string& id) {
  return ws.connect(d.port(), "/ws/terminal/" + id + "?replay=1", "tide-loom-v1, auth-" + d.token());
}

// The defaults describe a failed run. `same` is set only together with `ok`, and floodMs stays NAN
// when no END row is on the daemon's screen.
struct Run {
  bool ok = false;
  bool same = false;   // the viewer's final screen is the daemon's
  int resyncs = 0;
  std::size_t snapshotBytes = 0;  // of the last resync
  double floodMs = NAN;           // the program's own time for its flood
};

Run oneRun(const Daemon& d, std::size_t bytes, std::chrono::milliseconds stall) {
  Run run;
  auto id = startFlood(d, bytes);
  if (!id) return run;
  // READY shows in the snippet once the program waits for its byte.
  for (int i = 0; i < 200; ++i) {
    // Polls up to 200 times with 20 ms between, about four seconds, and then goes on whether or
    // not READY was seen.
    HttpReply r = httpRequest(d.port(), "GET", "/api/sessions/" + *id, {}, {d.bearer()});
    if (r.body.find("READY") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  WsClient ws;
  if (!attachWithSnapshot(ws, d, *id)) {
    deleteSession(d, *id);
    return run;
  }
  // Has to be as large as the session's terminal, or lines would wrap and scroll differently.
  // Frames are collected first and drawn after the last read, so drawing does not slow the viewer
  // down.
  tl::pty::ScreenModel viewer(kCols, kRows);
  std::vector<std::string> frames;
  if (auto first = ws.read(std::chrono::seconds(5))) frames.emplace_back(*first);
  // Releases the waiting program. The viewer is already attached, so the flood starts with it
  // watching, and the sleep that follows is the stall: nothing is read from the socket meanwhile.
  typeInto(d, *id, "g");
  std::this_thread::sleep_for(stall);
  std::string tail;
  bool ended = false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!ended && Clock::now() < deadline) {
    auto m = ws.read(std::chrono::seconds(10));
    if (!m) break;
    // A frame that starts with the mark is counted as a resync, and the size of the latest one
    // replaces the earlier size.
    if (m->starts_with(tl::pty::kResyncMark)) {
      ++run.resyncs;
      run.snapshotBytes = m->size();
    }
    // Carries over the last two characters, one fewer than END has, so a word split as EN and D
    // between frames is still found.
    tail = tail.substr(tail.size() < 2 ? 0 : tail.size() - 2) + std::string(*m);
    ended = tail.find("END") != std::string::npos;
    frames.emplace_back(*m);
  }
  while (auto m = ws.read(std::chrono::milliseconds(300))) frames.emplace_back(*m);
  // The order of arrival matters, because each frame draws on top of the screen the earlier ones
  // left.
  for (const auto& f : frames) viewer.feed(f);
  const tl::pty::ScreenText seen = viewer.text();

  WsClient fresh;
  tl::pty::ScreenModel model(kCols, kRows);
  // A second viewer attaching now gets the daemon's current screen as its first message, which
  // serves as the reference.
  if (attachWithSnapshot(fresh, d, *id)) {
    if (auto snapshot = fresh.read(std::chrono::seconds(5))) model.feed(*snapshot);
  }
  const tl::pty::ScreenText truth = model.text();
  run.ok = ended;
  // Text and cursor position must both agree; colours are not part of this comparison. A run that
  // never saw END cannot count as the same.
  run.same = ended && seen.rows == truth.rows && seen.cursorRow == truth.cursorRow &&
             seen.cursorCol == truth.cursorCol;
  // The script prints END on terminal row 5, which is index 4 here. "END 812" yields 812 once its
  // first four characters are skipped.
  if (truth.rows[4].starts_with("END ")) run.floodMs = std::atof(truth.rows[4].c_str() + 4);
  deleteSession(d, *id);
  return run;
}

void benchStalls(const Daemon& d, std::size_t bytes, int runs, const std::string& load) {
  // Zero has to come first: its median becomes unstalledMs, which the later stalls are measured
  // against.
  const std::chrono::milliseconds stalls[] = {std::chrono::milliseconds(0),
                                              std::chrono::milliseconds(100),
                                              std::chrono::milliseconds(1000),
                                              std::chrono::milliseconds(3000)};
  int same = 0, total = 0;
  double unstalledMs = NAN;
  for (auto stall : stalls) {
    std::vector<double> flood, snapshots;
    int sameHere = 0, resyncs = 0, failed = 0;
    for (int r = 0; r < runs; ++r) {
      Run run = oneRun(d, bytes, stall);
      if (!run.ok) ++failed;
      sameHere += run.same ? 1 : 0;
      resyncs += run.resyncs;
      // Runs without a resync are left out, so they do not pull the median size towards zero.
      if (run.snapshotBytes > 0) snapshots.push_back(static_cast<double>(run.snapshotBytes));
      if (!std::isnan(run.floodMs)) flood.push_back(run.floodMs);
    }
    same += sameHere;
    total += runs;
    const double floodMs = median(flood);
    if (stall.count() == 0) unstalledMs = floodMs;
    // With a flood of 700 ms unstalled and 900 ms stalled, the program was held up for 200 ms,
    // inside the 250 ms target.
    const double pause = floodMs - unstalledMs;
    line(load + ", stall " + std::to_string(stall.count()) + " ms: same screen in " +
         std::to_string(sameHere) + "/" + std::to_string(runs) + " runs" +
         (failed ? " (" + std::to_string(failed) + " never saw END)" : "") + "; resyncs " +
         std::to_string(resyncs) + ", snapshot " + fmt(median(snapshots) / 1024, 1) +
         " KiB; flood took " + fmt(floodMs, 0) + " ms (program held up " +
         (stall.count() == 0 ? std::string("-") : fmt(pause, 0) + " ms") + ")");
    if (stall.count() > 0) {
      summaryRow("program held up by a " + std::to_string(stall.count()) + " ms stall, " + load +
                     " (ms)",
                 fmt(pause, 0), fmt(unstalledMs, 0) + " (flood, no stall)", "-", "<= 250");
    }
  }
  line(load + ": the viewer ended with the daemon's screen in " + std::to_string(same) + " of " +
       std::to_string(total) + " runs -> " + (same == total ? "met" : "MISSED"));
  summaryRow("screen fidelity, " + load + " (runs with the daemon's screen)",
             std::to_string(same) + "/" + std::to_string(total), "-",
             fmt(100.0 * same / std::max(1, total), 0) + "%", "100%");
}

// The time to build the snapshot of a screen with full scrollback, as a resync does.
void benchSnapshotBuild() {
  // Works on a model in this process, so neither the daemon nor the network is part of the figure.
  tl::pty::ScreenModel model(kCols, kRows);
  std::string flood;
  // 2000 lines are more than the 1000 of scrollback and the 30 on screen, so the history is full.
  // The colour changes with each line, running from 30 to 37.
  for (int i = 0; i < 2000; ++i) {
    flood += "\x1b[1;3" + std::to_string(i % 8) + "mflood line " + std::to_string(i) +
             "\x1b[0m 0123456789 abcdefghijklmnopqrstuvwxyz\r\n";
  }
  model.feed(flood);
  std::vector<double> us;
  std::size_t size = 0;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Clock::now();
    size = model.snapshot().size();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  line("snapshot of 1000 lines of coloured scrollback and the screen: " +
       fmt(static_cast<double>(size) / 1024, 1) + " KiB, built in " + fmt(median(us), 0) +
       " us (median of 200)");
  summaryRow("resync snapshot build (us)", fmt(median(us), 0), "-", "-", "-");
}

}  // namespace

int main() {
  installCleanupHandlers();
  // Given as text in the environment; the runs below are raised to at least 1 so that there is
  // always something to compare.
  const std::size_t bytes =
      std::strtoull(envOr("TL_BENCH_FIDELITY_BYTES", "50000000").c_str(), nullptr, 10);
  const int runs = std::max(1, std::atoi(envOr("TL_BENCH_FIDELITY_RUNS", "5").c_str()));
  section("9. Screen fidelity",
          "A program floods " + std::to_string(bytes) +
              " bytes, then draws a header once, a counter 200 times in place and END. One\n"
              "viewer (replay=1) stalls 0 / 100 / 1000 / 3000 ms at the start of the flood, then "
              "reads to END;\nits frames are drawn by libvterm and compared with a new viewer's "
              "snapshot. " +
              std::to_string(runs) +
              " runs per stall, quiet\nand busy (one compiler loop per core).");
  Daemon d;
  if (!d.start()) {
    std::printf("the daemon did not start: %s\n", d.logTail().c_str());
    return 0;
  }
  benchSnapshotBuild();
  benchStalls(d, bytes, runs, "quiet");
  {
    // The block limits the load object's life to the busy runs. The quiet runs are done before it
    // is created.
    BusyLoad load(d.projectsDir());
    line("busy: " + load.what());
    benchStalls(d, bytes, runs, "busy");
  }
  killTrackedChildren();
  return 0;
}
