// Kills the stand-in broker at random points of the connection (before TLS, after it, after
// the upgrade request, with a garbage answer, before the handshake answer, mid-stream) many
// times over and checks after each kill that the daemon reconnects on its schedule, that no
// output is lost once it is connected again, and that descriptors and memory stay flat.
// The daemon runs in this process with a schedule in which one second lasts a millisecond.
// Usage: fault_relay [trials]   (FAULT_TRIALS, default 200)
#include <dirent.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "app/server.h"
#include "core/text.h"
#include "relay/relay_api.h"
#include "server/embedded_files.h"
#include "server/listener.h"
#include "support/stand_in_broker.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;
using tl::test::AgentLink;
using tl::test::StandInBroker;
using Misbehaviour = StandInBroker::Misbehaviour;

namespace {

int openFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n - 2;
}

long rssKb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

unsigned short freePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct Failure {
  std::string what;
};

void require(bool ok, const std::string& what) {
  if (!ok) throw Failure{what};
}

// Output of the attached session until `marker` followed by the end line shows; checks that
// every numbered line between arrived, in order.
void checkNoLoss(AgentLink& link, int trial) {
  std::string tag = "t" + std::to_string(trial) + "-";
  std::string command = "for i in $(seq 1 300); do echo " + tag + "$i; done; echo " + tag + "end\n";
  require(link.send(command), "typing the check command failed");
  std::string seen;
  auto end = link.readUntil(
      [&](const std::string& m) {
        seen += m;
        return seen.find("\n" + tag + "end") != std::string::npos ||
               seen.find("\r\n" + tag + "end") != std::string::npos;
      },
      20s);
  require(end.has_value(),
          "the check output never ended; got " + std::to_string(seen.size()) + " bytes");
  // The first line may follow the shell's own control sequences rather than a line end.
  std::size_t at = seen.find(tag + "1\r\n");
  require(at != std::string::npos, "first line missing in " + seen.substr(0, 400));
  at += tag.size() + 1;
  for (int i = 2; i <= 300; ++i) {
    std::string want = "\r\n" + tag + std::to_string(i) + "\r\n";
    std::size_t next = seen.find(want, at);
    require(next != std::string::npos, "line " + std::to_string(i) + " lost");
    at = next + want.size() - 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int trials = argc > 1 ? std::atoi(argv[1]) : std::atoi(tl::envValue("FAULT_TRIALS").c_str());
  if (trials <= 0) trials = 200;
  tl::test::TempDir home, certs;
  auto pki = tl::test::TestPki::create(certs.path());
  const unsigned short brokerPort = freePort();
  const std::string brokerURL = "https://127.0.0.1:" + std::to_string(brokerPort);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("TIDE_LOOM_AUTH_TOKEN", "fault-token", 1);
  ::setenv("TIDE_LOOM_PROJECTS_DIR", home.path().c_str(), 1);
  ::setenv("ALLOW_INSECURE_DEV", "true", 1);
  ::setenv("TIDE_LOOM_DEV_RELAY_BROKER_URL", brokerURL.c_str(), 1);
  ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
  ::setenv("RELAY_DEVICE_ID", "fault-device", 1);
  ::setenv("RELAY_TOKEN", "fault-relay-token", 1);
  ::setenv("RELAY_ENABLED", "true", 1);
  ::unsetenv("RELAY_BROKER_URL");

  std::mutex mu;
  std::vector<int> waits;
  tl::relay::RelayTimings timings;
  timings.scheduleSecond = 1ms;
  timings.handshakeAnswer = 300ms;
  timings.heartbeat = 200ms;
  timings.onWait = [&](std::chrono::seconds s) {
    std::lock_guard lock(mu);
    waits.push_back(static_cast<int>(s.count()));
  };

  boost::asio::io_context ioc;
  auto broker = std::make_unique<StandInBroker>(&pki, brokerPort);
  auto server = std::make_unique<tl::Server>(ioc, tl::embeddedCockpit(), tl::embeddedWebsite(),
                                             tl::DaemonSettings::fromEnvironment(),
                                             tl::pty::SessionTimings{}, timings);
  auto work = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });

  std::mt19937 rng(std::random_device{}());
  const char* stages[] = {"at accept",        "after TLS",  "after the request",  "garbage answer",
                          "before handshake", "mid-stream", "broker gone serving"};
  int fds0 = 0;
  long rss0 = 0;
  int failed = 0, fdsMax = 0;
  long rssMax = 0;
  auto t0 = std::chrono::steady_clock::now();
  int stageCount[7] = {};
  std::shared_ptr<AgentLink> link;
  // A link must not outlive the broker whose I/O it uses.
  auto killBroker = [&] {
    link.reset();
    broker.reset();
    broker = std::make_unique<StandInBroker>(&pki, brokerPort);
  };
  try {
    // The first connection, served: the baseline of descriptors and memory is taken after it.
    link = broker->nextAgent(10s);
    require(link && link->acceptHandshake(), "first connection");
    checkNoLoss(*link, 0);
    for (int trial = 1; trial <= trials; ++trial) {
      int stage = static_cast<int>(rng() % 7);
      ++stageCount[stage];
      std::size_t waitsBefore;
      {
        std::lock_guard lock(mu);
        waitsBefore = waits.size();
      }
      switch (stage) {
        case 0:
        case 1:
        case 2:
        case 3: {
          // The broker goes away and comes back misbehaving once at this stage.
          killBroker();
          broker->setMisbehaviour(stage == 0   ? Misbehaviour::CloseAtAccept
                                  : stage == 1 ? Misbehaviour::CloseAfterTls
                                  : stage == 2 ? Misbehaviour::CloseAfterRequest
                                               : Misbehaviour::GarbageAnswer);
          require(tl::test::waitUntil([&] { return broker->connectionsSeen() >= 1; }, 20s),
                  "no dial after the broker came back");
          broker->setMisbehaviour(Misbehaviour::None);
          break;
        }
        case 4: {
          link->drop();
          auto half = broker->nextAgent(20s);
          require(half != nullptr, "no redial after a drop");
          half->read(5s);  // the handshake, left unanswered: killed before the answer
          half.reset();
          killBroker();
          break;
        }
        case 5: {
          // Killed while output streams.
          link->send("seq 1 100000\n");
          link->read(5s);
          killBroker();
          break;
        }
        case 6: {
          broker->dropAll();
          break;
        }
      }
      link = broker->nextAgent(60s);
      require(link != nullptr, "no reconnect after a kill " + std::string(stages[stage]));
      require(link->acceptHandshake().has_value(), "no handshake after the reconnect");
      require(tl::test::waitUntil(
                  [&] {
                    std::shared_lock lock(server->relayApi().state()->relayMu);
                    return server->relayApi().state()->relayConnected;
                  },
                  10s),
              "not connected after the handshake");
      {
        std::lock_guard lock(mu);
        for (std::size_t i = waitsBefore; i < waits.size(); ++i) {
          require(
              waits[i] == 2 || waits[i] == 4 || waits[i] == 8 || waits[i] == 16 || waits[i] == 32,
              "a wait off the schedule: " + std::to_string(waits[i]));
        }
      }
      checkNoLoss(*link, trial);
      if (trial == 1 || trial == 10) {
        fds0 = openFds();
        rss0 = rssKb();
      }
      if (trial > 10) {
        fdsMax = std::max(fdsMax, openFds());
        rssMax = std::max(rssMax, rssKb());
      }
      if (trial % 20 == 0) {
        std::printf("trial %d: fds %d (baseline %d), rss %ld KiB (baseline %ld KiB)\n", trial,
                    openFds(), fds0, rssKb(), rss0);
        std::fflush(stdout);
      }
    }
  } catch (const Failure& f) {
    std::printf("FAILED: %s\n", f.what.c_str());
    failed = 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("stages:");
  for (int i = 0; i < 7; ++i) std::printf(" %s=%d", stages[i], stageCount[i]);
  std::printf("\n%d trials in %.1f s; fds baseline %d, max %d; rss baseline %ld KiB, max %ld KiB\n",
              trials, seconds, fds0, fdsMax, rss0, rssMax);
  // Flat: a few descriptors of slack (a connection being torn down), memory within 8 MiB.
  bool flat = fdsMax <= fds0 + 4 && rssMax <= rss0 + 8192;
  if (!flat) std::printf("FAILED: descriptors or memory grew\n");

  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  server.reset();
  link.reset();
  broker.reset();
  std::printf(failed || !flat ? "relay fault run: FAILED\n" : "relay fault run: passed\n");
  return failed || !flat ? 1 : 0;
}
