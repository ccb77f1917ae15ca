// Relay benchmark: terminal output through the relay to a stand-in broker (over TLS and plain),
// against the same output through the terminal socket in the same run; whether a broker that
// keeps up loses anything; and the daemon's CPU per megabyte with and without TLS.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "bench_ws.h"
#include "support/stand_in_broker.h"
#include "support/test_pki.h"

using namespace tlbench;

namespace {

constexpr std::string_view kEnd = "TLBENCH-END";

std::size_t benchBytes() {
  return static_cast<std::size_t>(std::stoul(envOr("TL_BENCH_RELAY_BYTES", "16000000")));
}

// The generator: waits for one line, then prints `bytes` of 'a' in lines of 100 and the marker.
std::string generatorScript(std::size_t bytes) {
  return "read go; head -c " + std::to_string(bytes) +
         " /dev/zero | tr '\\0' a | fold -w 100; echo; echo " + std::string(kEnd);
}

// A daemon paired with the broker at `brokerURL` (its development default) at start.
class RelayDaemon {
 public:
  RelayDaemon(const std::string& brokerURL, const std::string& caFile)
      : daemon_({"ALLOW_INSECURE_DEV=true", "TIDE_LOOM_DEV_RELAY_BROKER_URL=" + brokerURL,
                 "SSL_CERT_FILE=" + caFile, "RELAY_DEVICE_ID=bench-device",
                 "RELAY_TOKEN=bench-token", "RELAY_ENABLED=true"}) {
    daemon_.spawn();
  }

  bool healthy() {
    return daemon_.pid() > 0 && waitHealthy(daemon_.port(), daemon_.startedAt(),
                                            std::chrono::seconds(10), daemon_.pid());
  }
  pid_t pid() const { return daemon_.pid(); }
  unsigned short port() const { return daemon_.port(); }
  const std::string& token() const { return daemon_.token(); }

  std::optional<std::string> createGenerator(std::size_t bytes) {
    std::string body = "{\"name\":\"gen\",\"command\":\"sh\",\"args\":[\"-c\",\"" +
                       jsonEscape(generatorScript(bytes)) + "\"],\"cwd\":\"" +
                       jsonEscape(daemon_.projectsDir()) + "\"}";
    HttpReply r = httpRequest(port(), "POST", "/api/sessions", body, {daemon_.bearer()});
    auto at = r.body.find("\"id\":\"");
    if (r.status != 200 || at == std::string::npos) return std::nullopt;
    at += 6;
    return r.body.substr(at, r.body.find('"', at) - at);
  }

 private:
  Daemon daemon_;
};

struct Run {
  bool ok = false;
  double ms = 0;
  std::size_t payload = 0;  // 'a' bytes received
  double daemonCpuMs = 0;
};

std::size_t countA(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c == 'a';
  return n;
}

// Counts the payload of the messages `next` gives until the end marker; false when a message
// does not come in time.
template <class Next>
bool countUntilEnd(Next next, Run& run) {
  std::string tail;
  for (;;) {
    auto m = next();
    if (!m) return false;
    run.payload += countA(*m);
    tail += *m;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    if (tail.find(kEnd) != std::string::npos) return true;
  }
}

// Output of a generator session through the relay: the broker selects it and types the line.
Run throughRelay(RelayDaemon& d, tl::test::AgentLink& link, std::size_t bytes) {
  Run run;
  auto id = d.createGenerator(bytes);
  if (!id) return run;
  link.send("{\"type\":\"select_session\",\"session_id\":\"" + *id + "\"}");
  // Let the select land before the go line, so the whole output is attached.
  link.send("{\"type\":\"ping\"}");
  if (!link.readUntil([](const std::string& m) { return m == "{\"type\":\"pong\"}\n"; },
                      std::chrono::seconds(10)))
    return run;
  double cpu0 = procCpuMs(d.pid());
  auto t0 = Clock::now();
  link.send("{\"type\":\"terminal_input\",\"data\":\"go\\n\"}");
  auto next = [&link]() -> std::optional<std::string> {
    for (;;) {
      auto m = link.read(std::chrono::seconds(30));
      if (!m || m->find("\"heartbeat\"") == std::string::npos) return m;
    }
  };
  if (!countUntilEnd(next, run)) return run;
  run.ms = msSince(t0);
  run.daemonCpuMs = procCpuMs(d.pid()) - cpu0;
  run.ok = true;
  return run;
}

// The same output through the terminal socket.
Run throughTerminalSocket(RelayDaemon& d, std::size_t bytes) {
  Run run;
  auto id = d.createGenerator(bytes);
  if (!id) return run;
  WsClient ws;
  if (!ws.connect(d.port(), "/ws/terminal/" + *id, "tide-loom-v1, auth-" + d.token())) return run;
  double cpu0 = procCpuMs(d.pid());
  auto t0 = Clock::now();
  ws.send("go\n");
  if (!countUntilEnd([&ws] { return ws.read(std::chrono::seconds(30)); }, run)) return run;
  run.ms = msSince(t0);
  run.daemonCpuMs = procCpuMs(d.pid()) - cpu0;
  run.ok = true;
  return run;
}

double mbPerS(const Run& r) {
  return r.ms > 0 ? static_cast<double>(r.payload) / 1e6 / (r.ms / 1000.0) : 0;
}
double cpuPerMb(const Run& r) {
  return r.payload > 0 ? r.daemonCpuMs / (static_cast<double>(r.payload) / 1e6) : 0;
}

struct Measured {
  Run relay;                          // the fastest run
  Run terminal;                       // the fastest run
  std::size_t relayWorst = SIZE_MAX;  // bytes received in the run that lost most
  std::size_t terminalWorst = SIZE_MAX;
};

std::optional<Measured> measure(bool tls, const tl::test::TestPki& pki, std::size_t bytes) {
  tl::test::StandInBroker broker(tls ? &pki : nullptr);
  RelayDaemon d(broker.url(), pki.caFile);
  if (!d.healthy()) {
    line("daemon did not start");
    return std::nullopt;
  }
  auto link = broker.nextAgent(std::chrono::seconds(10));
  if (!link || !link->acceptHandshake()) {
    line("the relay client did not connect");
    return std::nullopt;
  }
  Measured m;
  // Alternating, best of three each, so drift in the machine's load hits both alike.
  for (int i = 0; i < 3; ++i) {
    Run r = throughRelay(d, *link, bytes);
    Run t = throughTerminalSocket(d, bytes);
    if (!r.ok || !t.ok) {
      line("a run did not finish");
      return std::nullopt;
    }
    if (!m.relay.ok || r.ms < m.relay.ms) m.relay = r;
    if (!m.terminal.ok || t.ms < m.terminal.ms) m.terminal = t;
    // Loss is reported from the worst run, not the fastest.
    m.relayWorst = std::min(m.relayWorst, r.payload);
    m.terminalWorst = std::min(m.terminalWorst, t.payload);
  }
  return m;
}

}  // namespace

int main() {
  installCleanupHandlers();
  const std::size_t bytes = benchBytes();
  section("Relay output throughput",
          "A session prints " + std::to_string(bytes) +
              " bytes; received by the stand-in broker through the relay (its attached session) "
              "and, in the same run, by a terminal socket. Best of three, alternating.");
  TempDir certs("tl-relay-certs");
  auto pki = tl::test::TestPki::create(certs.path());
  auto tls = measure(true, pki, bytes);
  auto plain = measure(false, pki, bytes);
  if (!tls || !plain) return 1;

  for (auto [name, m] : {std::pair{"TLS", *tls}, std::pair{"plain", *plain}}) {
    line(std::string(name) + ": relay " + fmt(mbPerS(m.relay)) + " MB/s (" +
         std::to_string(m.relayWorst) + "/" + std::to_string(bytes) + " bytes), terminal socket " +
         fmt(mbPerS(m.terminal)) + " MB/s; daemon CPU " + fmt(cpuPerMb(m.relay)) +
         " ms/MB relay, " + fmt(cpuPerMb(m.terminal)) + " ms/MB terminal socket");
  }
  // The broker down: the daemon retries on its back-off schedule and otherwise sleeps.
  double idleCpuMs = -1;
  {
    unsigned short closedPort = freePort();
    RelayDaemon down("https://127.0.0.1:" + std::to_string(closedPort), pki.caFile);
    if (down.healthy()) {
      double cpu0 = procCpuMs(down.pid());
      std::this_thread::sleep_for(std::chrono::seconds(10));
      idleCpuMs = procCpuMs(down.pid()) - cpu0;
    }
  }
  line("broker down: daemon CPU " + fmt(idleCpuMs) + " ms over 10 s of retrying");
  summaryRow("relay TLS throughput (MB/s)", fmt(mbPerS(tls->relay)), fmt(mbPerS(tls->terminal)),
             ratioText(mbPerS(tls->relay), mbPerS(tls->terminal)), ">= 0.8x terminal socket");
  summaryRow("relay TLS loss (bytes)", std::to_string(bytes - std::min(bytes, tls->relayWorst)),
             "0", "-", "0 for a broker that keeps up");
  summaryRow("relay plain throughput (MB/s)", fmt(mbPerS(plain->relay)),
             fmt(mbPerS(plain->terminal)), ratioText(mbPerS(plain->relay), mbPerS(plain->terminal)),
             "-");
  summaryRow("relay daemon CPU TLS vs plain (ms/MB)", fmt(cpuPerMb(tls->relay)),
             fmt(cpuPerMb(plain->relay)), ratioText(cpuPerMb(tls->relay), cpuPerMb(plain->relay)),
             "-");
  summaryRow("relay broker down: daemon CPU (ms per 10 s)", fmt(idleCpuMs), "-", "-", "near idle");
  return 0;
}
