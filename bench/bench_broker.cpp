// Relay broker benchmark: one broker holding many agent links (paired daemons, played here by
// small clients that echo what a phone types) and as many phone sockets; the broker's memory per
// connection, and the round trip phone -> broker -> PC -> broker -> phone against the daemon's own
// terminal socket (typed bytes echoed by `cat` under a PTY) in the same run.
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <thread>

#include "bench_support.h"
#include "bench_ws.h"
#include "broker/broker_store.h"

using namespace tlbench;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One claimed pairing. The id goes into the agent's header, its hello and the phone's URL path,
// while the token is used on the agent side alone.
struct Paired {
  std::string id, token;
};

// Makes an awaited operation store its outcome in ec instead of throwing. The coroutines are
// spawned detached, so nobody would catch an exception for them; they test ec after the await
// instead. ec is held by reference and has to outlive the await.
auto onError(beast::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

// Each connection comes from an address of its own (through the broker's trusted-proxy header),
// as links from many machines would: the per-address limits then count each one alone.
std::string clientAddress(int i) {
  // Writes i as the low three bytes of a 10.x.x.x address: 100000 gives 100000 / 65536 = 1, 390 %
  // 256 = 134 and 100000 % 256 = 160, so 10.1.134.160. Agents count from 0 and phones from 100000,
  // so the two ranges stay apart up to 100000 links.
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Takes a stream from unconnected to upgraded and returns false at the first failed step. The
// stream is borrowed by reference, so the caller must keep it alive across the await, as agentLink
// and phoneSocket do by holding it in their own frames.
asio::awaitable<bool> open(websocket::stream<beast::tcp_stream>& ws, unsigned short port,
                           const std::string& target, const Headers& headers) {
  beast::error_code ec;
  co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), onError(ec));
  if (ec) co_return false;
  // The echoes are tiny frames; without this, Nagle's algorithm could hold one back until an
  // earlier one is acknowledged and add that wait to the measured round trip.
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);
  // Has to be set before the handshake, which runs the decorator on its upgrade request. The
  // headers are captured by copy because the stream keeps the decorator.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), target, onError(ec));
  co_return !ec;
}

// A paired daemon's link: the handshake, then every typed text comes back as output.
asio::awaitable<void> agentLink(unsigned short port, Paired device, int index,
                                std::atomic<int>& ready, std::atomic<int>& failed) {
  // The stream runs on the executor the coroutine was spawned on, so all links and idle phones
  // share the single I/O thread.
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  beast::error_code ec;
  // Named locals: GCC 12 mishandles temporaries built inside a co_await expression.
  const std::string target = "/ws/relay/agent";
  Headers headers = {{"Authorization", "Bearer " + device.token},
                     {"X-Device-Id", device.id},
                     {"X-Forwarded-For", clientAddress(index)}};
  if (!co_await open(ws, port, target, headers)) {
    ++failed;
    co_return;
  }
  // Built by hand with id and token unescaped, so it stays valid JSON as long as neither holds a
  // quote or a backslash.
  std::string hello = R"({"device_id":")" + device.id +
                      R"(","device_name":"bench","platform":)"
                      R"("darwin","token":")" +
                      device.token +
                      R"(","type":"agent_handshake"})"
                      "\n";
  co_await ws.async_write(asio::buffer(hello), onError(ec));
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, onError(ec));
  // A link counts as up only after the broker has accepted the hello; the upgrade alone is not
  // enough. The reply is searched as text, not parsed.
  if (ec || beast::buffers_to_string(buffer.data()).find("handshake_ok") == std::string::npos) {
    ++failed;
    co_return;
  }
  // A link raises either ready or failed, once, and a later disconnect changes neither. waitCount
  // relies on this when it compares their sum with the number of links.
  ++ready;
  for (;;) {
    // async_read appends to the buffer, so without clearing it the next message would be parsed
    // together with the one before.
    buffer.clear();
    co_await ws.async_read(buffer, onError(ec));
    if (ec) co_return;
    boost::system::error_code parseError;
    auto v = boost::json::parse(beast::buffers_to_string(buffer.data()), parseError);
    // Messages without a data field are passed over without an answer, and the link stays up.
    if (parseError || !v.is_object() || !v.as_object().contains("data")) continue;
    // The reply is the bare text, not JSON: a message whose data is "R7;" is answered with R7;
    // alone. The local string keeps the bytes alive until the write completes.
    std::string output(v.as_object().at("data").as_string());
    ws.text(true);
    co_await ws.async_write(asio::buffer(output), onError(ec));
    if (ec) co_return;
  }
}

// An idle phone on a device's socket.
asio::awaitable<void> phoneSocket(unsigned short port, std::string deviceId, std::string owner,
                                  int index, std::atomic<int>& ready, std::atomic<int>& failed) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  const std::string target = "/ws/relay/phone/" + deviceId;
  // The cookie carries the same owner token that main puts in the store, and Origin names the
  // broker's own address and port.
  Headers headers = {{"Cookie", "tide_loom_session=" + owner},
                     {"Origin", "http://127.0.0.1:" + std::to_string(port)},
                     {"X-Forwarded-For", clientAddress(100000 + index)}};
  if (!co_await open(ws, port, target, headers)) {
    ++failed;
    co_return;
  }
  ++ready;
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (!ec) {
    buffer.clear();
    co_await ws.async_read(buffer, onError(ec));
  }
}

// Waits until each connection has either come up or failed, so failures do not use up the whole
// limit. With n = 1000, 998 ready and 2 failed end the wait at once, and the result is false.
bool waitCount(const std::atomic<int>& ready, const std::atomic<int>& failed, int n,
               std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (ready + failed < n && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready == n;
}

// Round trips of `text + i` typed on one socket until it comes back; microseconds each.
template <class Send>
std::vector<double> roundTrips(WsClient& ws, int rounds, const std::string& prefix, Send send) {
  // May end with fewer than `rounds` values: a failed send, or five seconds without a message,
  // stops the loop and keeps what was measured so far.
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    // The closing semicolon keeps one marker from matching inside another: R1; does not occur in
    // R12; although R1 would.
    const std::string marker = prefix + std::to_string(i) + ";";
    auto t0 = Clock::now();
    if (!send(marker)) break;
    // An echo may arrive split over several messages, so they are joined before the search.
    // Starting empty each round keeps old output out of the match.
    std::string seen;
    bool back = false;
    while (!back) {
      auto m = ws.read(std::chrono::seconds(5));
      if (!m) break;
      seen.append(*m);
      back = seen.find(marker) != std::string::npos;
    }
    if (!back) break;
    // Taken before the pause below, so the pause is not part of the figure. msSince gives
    // milliseconds: 0.25 becomes 250 microseconds.
    out.push_back(msSince(t0) * 1000.0);
    // Below the broker's 200 messages a second per phone, on both paths alike.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

}  // namespace

int main() {
  installCleanupHandlers();
  // Must be at least 1: the memory figures divide by it and the measured phone uses the last
  // device.
  const int links = std::stoi(envOr("TL_BENCH_BROKER_LINKS", "1000"));
  const int rounds = std::stoi(envOr("TL_BENCH_ECHO_ROUNDS", "1000"));
  section("11. Relay broker: " + std::to_string(links) + " agent links and " +
              std::to_string(links) + " phone sockets",
          "the broker's resident memory per connection, and the phone -> broker -> PC -> phone "
          "round trip of\na typed text (the PC side answers at once) against the daemon's own "
          "terminal socket typing into\n`cat` under a PTY, in the same run, " +
              std::to_string(rounds) + " round trips each.");
  // Each connection costs a descriptor here and another in the broker, so 1000 links and 1000
  // phones need about 2000 on either side. The limit is raised before the broker is spawned
  // because a child process inherits it.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  // The pairings are made in the store itself: the broker's claim limits would, rightly, not
  // let one address pair a thousand devices.
  TempDir data("tl-broker");
  const std::string owner = randomHex(32);
  std::vector<Paired> devices;
  {
    // The enclosing block ends the store's life before the broker is started on the same
    // directory.
    auto opened = tl::broker::BrokerStore::open(data.path());
    if (opened.index() != 0) {
      line("store: " + std::get<std::string>(opened));
      return 1;
    }
    auto& store = *std::get<0>(opened);
    std::string error;
    const std::string ownerId = store.addOwner(owner, 1, &error);
    for (int i = 0; i < links; ++i) {
      // Gives each device a pin of its own: the first is 100000 and the thousandth 100999.
      const std::string pin = std::to_string(100000 + i);
      store.addPin(pin, ownerId, 1, &error);
      auto grant = store.claimPin(pin, "bench-" + std::to_string(i), "linux", 2);
      if (grant.index() != 0) {
        line("could not pair device " + std::to_string(i));
        return 1;
      }
      auto& g = std::get<tl::broker::ClaimGrant>(grant);
      // Keeps the order of i, so that agent link i and idle phone i belong to the same device.
      devices.push_back({g.device.id, g.token});
    }
  }

  const unsigned short port = freePort();
  SpawnOptions o;
  o.argv = {TL_BROKER_BINARY, "--listen",  "127.0.0.1:" + std::to_string(port),
            "--data",         data.path(), "--trusted-proxies",
            "127.0.0.1"};
  o.env = {"HOME=" + data.path(), "PATH=/usr/bin:/bin"};
  o.outputFile = data.path() + "/broker.log";
  Clock::time_point started;
  o.startedAt = &started;
  pid_t broker = spawnProcess(o);
  if (!waitHealthy(port, started, std::chrono::seconds(10), broker)) {
    line("the broker did not start");
    return 1;
  }
  // Read before any connection exists, so that subtracting it leaves the cost of the connections
  // alone.
  const long idleKb = rssKb(broker);

  asio::io_context ioc{1};
  // Keeps run() from returning while no coroutine has been spawned yet.
  auto work = asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  std::atomic<int> agentsReady{0}, agentsFailed{0}, phonesReady{0}, phonesFailed{0};
  for (int i = 0; i < links; ++i) {
    asio::co_spawn(ioc, agentLink(port, devices[i], i, agentsReady, agentsFailed), asio::detached);
  }
  // All agents settle before the first phone is spawned; this is what lets the two memory
  // differences be told apart.
  bool agentsUp = waitCount(agentsReady, agentsFailed, links, std::chrono::seconds(60));
  const long agentsKb = rssKb(broker);
  for (int i = 0; i < links; ++i) {
    asio::co_spawn(ioc, phoneSocket(port, devices[i].id, owner, i, phonesReady, phonesFailed),
                   asio::detached);
  }
  bool phonesUp = waitCount(phonesReady, phonesFailed, links, std::chrono::seconds(60));
  const long allKb = rssKb(broker);
  line("agent links: " + std::to_string(agentsReady.load()) + " up, " +
       std::to_string(agentsFailed.load()) +
       " failed; phones: " + std::to_string(phonesReady.load()) + " up, " +
       std::to_string(phonesFailed.load()) + " failed");
  // Dividing by links is right only if all of them came up, so a partial start yields NAN. For
  // example, 10000 KiB idle and 30000 KiB with 1000 links give 20 KiB each.
  const double perAgent = agentsUp ? (agentsKb - idleKb) * 1.0 / links : NAN;
  const double perPhone = phonesUp ? (allKb - agentsKb) * 1.0 / links : NAN;
  line("broker RSS: " + std::to_string(idleKb) + " KiB idle, " + std::to_string(agentsKb) +
       " KiB with the links, " + std::to_string(allKb) + " KiB with the phones");
  line("per agent link: " + fmt(perAgent, 1) + " KiB; per phone socket: " + fmt(perPhone, 1) +
       " KiB");
  summaryRow("broker KiB per agent link", fmt(perAgent, 1), "", "", "");
  summaryRow("broker KiB per phone socket", fmt(perPhone, 1), "", "", "");

  // The measured phone watches the last device, with every other link and phone connected.
  const std::string target = "/ws/relay/phone/" + devices.back().id;
  std::vector<double> relayed;
  Daemon daemon;
  bool daemonUp = daemon.start();
  std::vector<double> direct;
  std::string error;
  auto session =
      daemonUp ? createSession(daemon, "sh", daemon.projectsDir(), &error) : std::nullopt;
  WsClient terminal;
  if (session && attachTerminal(terminal, daemon, *session)) {
    // Raw mode hands bytes to cat without waiting for a newline, which the markers do not have.
    // With echo off, the marker that comes back has been through cat and is not the terminal's own
    // echo.
    terminal.send("stty raw -echo; exec cat\r");
    terminal.read(std::chrono::milliseconds(300));
    direct =
        roundTrips(terminal, rounds, "D", [&](const std::string& m) { return terminal.send(m); });
  }
  WsClient relayPhone;
  relayPhone.setHeaders({{"Cookie", "tide_loom_session=" + owner},
                         {"Origin", "http://127.0.0.1:" + std::to_string(port)},
                         {"X-Forwarded-For", "10.200.0.1"}});
  if (relayPhone.connect(port, target, "")) {
    relayPhone.read(std::chrono::seconds(2));  // the device's status
    // The marker goes into the JSON unescaped, which works because it is made of a letter, digits
    // and a semicolon. agentLink takes it out of data and sends it back bare.
    relayed = roundTrips(relayPhone, rounds, "R", [&](const std::string& m) {
      return relayPhone.send(R"({"type":"terminal_input","data":")" + m + R"("})", true);
    });
  }
  // The number of round trips is printed because roundTrips may have stopped early.
  auto report = [&](const char* name, const std::vector<double>& v) {
    return std::string(name) + ": p50 " + fmt(percentile(v, 50), 0) + " us, p99 " +
           fmt(percentile(v, 99), 0) + " us (" + std::to_string(v.size()) + " round trips)";
  };
  line(report("through the broker", relayed));
  line(report("terminal socket  ", direct));
  const double p50 = percentile(relayed, 50), p99 = percentile(relayed, 99);
  const double d50 = percentile(direct, 50), d99 = percentile(direct, 99);
  summaryRow("broker echo p50 (us)", fmt(p50, 0), fmt(d50, 0), ratioText(p50, d50), "");
  summaryRow("broker echo p99 (us)", fmt(p99, 0), fmt(d99, 0), ratioText(p99, d99), "");

  work.reset();
  // Releasing the guard is not enough, since the links and phones still wait in reads; stop()
  // makes run() return regardless. The thread must be joined before main ends, because destroying
  // a joinable std::thread terminates the program.
  ioc.stop();
  io.join();
  killAndReap(broker);
  return 0;
}
