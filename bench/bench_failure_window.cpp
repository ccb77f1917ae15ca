// Cost of one lock-out check and one recorded failure while the failure window holds many
// addresses (a proxy forwarding a fresh address per request), against an empty window.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "server/auth.h"

namespace {

std::string address(long n) {
  return "198.18." + std::to_string((n / 250) % 256) + "." + std::to_string(n % 250 + 1);
}

// Audit lines would dominate the figures: they go to /dev/null for the run.
void silenceLog() {
  static bool done = [] {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
  }();
  (void)done;
}

void BM_Check(benchmark::State& state) {
  silenceLog();
  tl::http::Guards guards("tok", false);
  for (long i = 0; i < state.range(0); ++i) guards.recordLoginFailure(address(i));
  for (auto _ : state) benchmark::DoNotOptimize(guards.checkLoginRateLimit("203.0.113.1"));
  state.counters["held"] = static_cast<double>(guards.failureWindowSize());
}

// Each iteration: a new address is checked and fails, as in the flood itself.
void BM_CheckAndFail(benchmark::State& state) {
  silenceLog();
  tl::http::Guards guards("tok", false);
  long n = 0;
  for (; n < state.range(0); ++n) guards.recordLoginFailure(address(n));
  for (auto _ : state) {
    std::string a = "10.1." + std::to_string(n % 65536 / 256) + "." + std::to_string(n % 256);
    ++n;
    benchmark::DoNotOptimize(guards.checkLoginRateLimit(a));
    guards.recordLoginFailure(a);
  }
  state.counters["held"] = static_cast<double>(guards.failureWindowSize());
}

BENCHMARK(BM_Check)->Arg(0)->Arg(20000);
BENCHMARK(BM_CheckAndFail)->Arg(0)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
