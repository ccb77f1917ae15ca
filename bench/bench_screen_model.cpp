// The screen model's own cost: parsing agent-like output (MB/s, CPU per MB), classifying a
// screen, and a snapshot of a full screen with 1,000 lines of scrollback (size and time). The
// baseline in the same run is a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "pty/classifier.h"
#include "pty/link_scanner.h"
#include "pty/screen_model.h"

namespace {

using tl::pty::ScreenModel;

// Agent-like terminal output: colour, box drawing, Hangul, spinners redrawn in place.
std::string terminalText(std::size_t size) {
  static const char* kLines[] = {
      "\x1b[32m\xe2\x9c\x93\x1b[0m Read src/pty/session.cpp (212 lines)\r\n",
      "\x1b[2K\x1b[1G\xe2\xa0\x8b Thinking\xe2\x80\xa6 (esc to interrupt)\r\n",
      "\xe2\x95\xad\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x95\xae\r\n",
      "$ cmake --build build -j2\r\n[ 42%] Building CXX object core/json_writer.cpp.o\r\n",
      "\xed\x8c\x8c\xec\x9d\xbc\xec\x9d\x84 \xec\xa0\x80\xec\x9e\xa5\xed\x96\x88\xec\x8a\xb5"
      "\xeb\x8b\x88\xeb\x8b\xa4\r\n",
      "  \x1b[31m-\x1b[0m  int fd = open(path.c_str(), O_RDONLY);\r\n",
      "  \x1b[32m+\x1b[0m  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);\r\n",
      "tokens: 12345 \xc2\xb7 cost: $0.0213 \xc2\xb7 model: sonnet\r\n",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) out += kLines[(i * 5) % 8];
  out.resize(size);
  return out;
}

constexpr std::size_t kChunk = 4096;

void BM_CopyBaseline(benchmark::State& state) {
  const std::string text = terminalText(1 << 20);
  std::string sink(kChunk, '\0');
  for (auto _ : state) {
    for (std::size_t at = 0; at + kChunk <= text.size(); at += kChunk) {
      std::memcpy(sink.data(), text.data() + at, kChunk);
      benchmark::DoNotOptimize(sink.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyBaseline);

void BM_ModelFeed(benchmark::State& state) {
  const std::string text = terminalText(1 << 20);
  ScreenModel model(100, 30);
  for (auto _ : state) {
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
      model.feed(std::string_view(text).substr(at, kChunk));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ModelFeed)->Unit(benchmark::kMillisecond);

void BM_LinkScan(benchmark::State& state) {
  const std::string text = terminalText(1 << 20);
  tl::pty::LinkScanner scanner;
  for (auto _ : state) {
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
      benchmark::DoNotOptimize(scanner.feed(std::string_view(text).substr(at, kChunk)));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LinkScan);

// One classification of a full 100x30 screen, as the model does after each batch of output.
void BM_ClassifyScreen(benchmark::State& state) {
  ScreenModel model(100, 30);
  model.feed(terminalText(64 * 1024));
  for (auto _ : state) {
    auto screen = model.text();
    benchmark::DoNotOptimize(tl::pty::classifyScreen(screen));
    benchmark::DoNotOptimize(tl::pty::signInAddressOnScreen(screen));
  }
}
BENCHMARK(BM_ClassifyScreen)->Unit(benchmark::kMicrosecond);

// A snapshot of a full 100x30 screen with 1,000 lines of scrollback.
void BM_Snapshot(benchmark::State& state) {
  ScreenModel model(100, 30);
  model.feed(terminalText(512 * 1024));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string snapshot = model.snapshot();
    size = snapshot.size();
    benchmark::DoNotOptimize(snapshot.data());
  }
  state.counters["snapshot_bytes"] = static_cast<double>(size);
  state.counters["scrollback_lines"] = static_cast<double>(model.scrollbackSize());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
