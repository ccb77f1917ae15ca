// The load a soak run puts on the daemon (sockets, API calls, create/delete churn) and the check
// that a deleted session's processes are gone; counters and the problem log they fill.
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_ws.h"
#include "soak_procs.h"

namespace tlsoak {

using namespace tlbench;
namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A deleted session's processes must be gone this soon.
constexpr milliseconds kGoneWithin{5000};
// Problems kept for the report; the counters keep counting.
constexpr std::size_t kMaxErrorsKept = 25;

// Set by the first SIGINT/SIGTERM/SIGHUP: every loop ends early and the run cleans up.
inline std::atomic<bool> gInterrupted{false};

// Sleeps until `until`, waking early when interrupted.
inline void sleepUntil(Clock::time_point until) {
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

inline Counters gCount;
inline std::mutex gErrorMu;
inline std::vector<std::string> gErrorLog;
// The start of the load: problems are logged with their time from it.
inline Clock::time_point gT0 = Clock::now();

inline void keepProblem(const std::string& what) {
  std::lock_guard lock(gErrorMu);
  if (gErrorLog.size() < kMaxErrorsKept) {
    gErrorLog.push_back("t=" + fmt(msSince(gT0) / 1000, 0) + "s " + what);
  }
}

// A request or socket that did not go as it should.
inline void noteError(const std::string& what) {
  ++gCount.errors;
  keepProblem(what);
}

// A process that outlived what should have ended it; counted by the check that looks for it.
inline void noteLeftover(const std::string& what) {
  keepProblem(what);
}

// ---- the API ----

inline HttpReply api(const Daemon& d, const std::string& method, const std::string& target,
                     const std::string& body = {}) {
  HttpReply r = httpRequest(d.port(), method, target, body, {d.bearer()});
  ++gCount.apiRequests;
  gCount.apiBytes += static_cast<long>(r.body.size());
  return r;
}

inline bool expectStatus(const HttpReply& r, int want, const std::string& what) {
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
inline std::optional<Created> createSession(const Daemon& d, const std::string& name,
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
inline std::vector<std::pair<Tracked, Fate>> waitGone(const std::vector<Tracked>& procs,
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
inline void endIfAdopted(const Tracked& t) {
  ProcInfo p = readProc(t.pid);
  if (p.exists && p.startTime == t.startTime && p.ppid == ::getpid()) {
    ::kill(t.pid, SIGKILL);
    ::waitpid(t.pid, nullptr, 0);
  }
}

inline std::string describe(const std::pair<Tracked, Fate>& p) {
  return "pid " + std::to_string(p.first.pid) + " [" + p.first.what + "] " +
         (p.second == Fate::Zombie ? "zombie, not collected" : "still running");
}

// Deletes a session and checks that its program and everything it started are gone in time.
// Returns the processes that are not.
inline std::vector<std::pair<Tracked, Fate>> deleteAndVerify(const Daemon& d, const Created& c) {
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
inline std::string readingLoop(const std::string& tag, int lines, int tenths) {
  return "i=0; while [ $i -lt " + std::to_string(lines) +
         " ]; do i=$((i+1)); printf 'soak %s line %d: the quick brown fox jumps over the lazy "
         "dog\\n' " +
         tag + " $i; read -r -t 0." + std::to_string(tenths) + " l; done";
}

// Prints and waits in a child process (`sleep`), as agents that run tools do.
inline std::string sleepingLoop(const std::string& tag, int lines, int tenths) {
  return "i=0; while [ $i -lt " + std::to_string(lines) +
         " ]; do i=$((i+1)); printf 'soak %s line %d: pack my box with five dozen liquor "
         "jugs\\n' " +
         tag + " $i; sleep 0." + std::to_string(tenths) + "; done";
}

// About 54 KB at once, more than the daemon keeps of a session's recent output.
inline const std::string kOpeningBurst =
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

inline void runOneSocket(Shared& sh, std::mt19937& rng) {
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

inline void socketSlot(Shared& sh, unsigned seed) {
  std::mt19937 rng(seed);
  // Staggered starts: 200 handshakes at once would measure a burst, not a soak.
  sleepUntil(Clock::now() + milliseconds(rng() % 5000));
  for (long n = 0; n < 100000 && !sh.over(); ++n) runOneSocket(sh, rng);
}

// ---- account rotations: a healthy account for the rate-limited churn sessions to switch to ----

// Adds one account that the next rate-limit report can activate, and deletes the one added
// before it, so the pool rotates all the time and stays at its seeds plus one.
inline void rotateAccounts(const Daemon& d, long n) {
  std::string id = "soak-account-" + std::to_string(n % 2);
  std::string other = "soak-account-" + std::to_string((n + 1) % 2);
  expectStatus(api(d, "POST", "/api/accounts",
                   "{\"id\":\"" + id +
                       "\",\"provider\":\"Claude\",\"name\":\"Soak\","
                       "\"api_key_or_token\":\"soak-key-0123456789\",\"priority\":1}"),
               200, "add account");
  HttpReply r = api(d, "DELETE", "/api/accounts/" + other);
  if (r.status != 200 && r.status != 404) expectStatus(r, 200, "delete account");
}

// Creates a task, dispatches it to a new session, then deletes the session (which marks the task
// done on its end) and the task, so neither the board nor the registry grows.
inline void dispatchTask(const Daemon& d, long n) {
  std::string id = "soak-task-" + std::to_string(n);
  if (!expectStatus(api(d, "POST", "/api/tasks", "{\"id\":\"" + id + "\",\"title\":\"Soak\"}"), 200,
                    "create task")) {
    return;
  }
  HttpReply r = api(d, "POST", "/api/tasks/" + id + "/dispatch");
  if (expectStatus(r, 200, "dispatch task")) {
    constexpr std::string_view kId = "{\"id\":\"";
    if (r.body.rfind(kId, 0) == 0 && r.body.size() >= kId.size() + 8) {
      std::string session = r.body.substr(kId.size(), 8);
      expectStatus(api(d, "DELETE", "/api/sessions/" + session), 200, "delete dispatched session");
    } else {
      noteError("dispatch: no session record: " + r.body.substr(0, 60));
    }
  }
  expectStatus(api(d, "DELETE", "/api/tasks/" + id), 200, "delete task");
}

// ---- API load: list, get, resize, input, an unknown ID, the account pool, task dispatches;
// about ten requests a second ----

inline void apiLoad(Shared& sh, unsigned seed) {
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
        if (n % 3 == 0) {
          expectStatus(api(d, "GET", "/api/sessions/soak-missing"), 404, "get unknown");
        } else if (n % 3 == 1) {
          expectStatus(api(d, "GET", "/api/accounts"), 200, "list accounts");
          rotateAccounts(d, n);
        } else {
          dispatchTask(d, n);
        }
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
inline const SessionKind kInteractiveWithJob = {"interactive shell with a background job", "bash",
                                                "", "sleep 30 &\n"};

inline std::vector<SessionKind> churnKinds() {
  return {
      {"printing loop", "bash", readingLoop("churn", 600, 5), ""},
      {"waiting on a child", "bash", "echo churn started; sleep 30; echo never", ""},
      {"background child", "bash", "sleep 30 & " + sleepingLoop("churn-bg", 600, 5), ""},
      {"ends at once", "sh", "echo churn done", ""},
      // Each one switches the active account (an audit line, an event, a save of the pool).
      {"rate-limited", "bash", "echo 'rate limit exceeded'; sleep 30", ""},
      kInteractiveWithJob,
  };
}

inline std::optional<Created> startKind(const Daemon& d, const std::string& label,
                                        const SessionKind& k) {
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

inline void churn(Shared& sh, unsigned seed, long* leftBehind) {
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

}  // namespace tlsoak
