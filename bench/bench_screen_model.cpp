// The screen model's own cost: parsing agent-like and coloured output (MB/s, CPU per MB),
// classifying a screen, a snapshot of a full screen with 1,000 lines of scrollback (size and
// time), a reflow to a phone's width and back, and what the scrollback holds. The baseline in
// the same run is a plain copy of the same bytes.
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

// Every character in its own colour, as in a coloured diff: the slowest output to parse.
std::string colouredText(std::size_t size) {
  const std::string_view text = "The quick brown fox jumps over the lazy dog 0123456789";
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    line += "\x1b[3" + std::to_string(1 + i % 7) + ";4" + std::to_string(i % 8) + "m";
    line += text[i];
  }
  line += "\x1b[0m\r\n";
  std::string out;
  while (out.size() < size) out += line;
  out.resize(size);
  return out;
}

void BM_ModelFeedColoured(benchmark::State& state) {
  const std::string text = colouredText(1 << 20);
  ScreenModel model(100, 30);
  for (auto _ : state) {
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
      model.feed(std::string_view(text).substr(at, kChunk));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ModelFeedColoured)->Unit(benchmark::kMillisecond);

// A phone and a desktop taking turns: 100 columns to 43 and back, with a full scrollback of
// 150-character lines.
void BM_ReflowNarrowAndBack(benchmark::State& state) {
  ScreenModel model(100, 30);
  std::string lines;
  for (int i = 0; i < 1100; ++i)
    lines += std::string(150, static_cast<char>('a' + i % 26)) + "\r\n";
  model.feed(lines);
  for (auto _ : state) {
    model.resize(43, 30);
    model.resize(100, 30);
  }
  state.counters["scrollback_lines"] = static_cast<double>(model.scrollbackSize());
}
BENCHMARK(BM_ReflowNarrowAndBack)->Unit(benchmark::kMillisecond);

// What 1,000 lines of coloured scrollback hold, against libvterm's own cells for them.
void BM_ScrollbackMemory(benchmark::State& state) {
  ScreenModel model(100, 30);
  model.feed(colouredText(2 << 20));
  for (auto _ : state) benchmark::DoNotOptimize(model.scrollbackBytes());
  state.counters["scrollback_lines"] = static_cast<double>(model.scrollbackSize());
  state.counters["kept_bytes"] = static_cast<double>(model.scrollbackBytes());
  state.counters["as_libvterm_cells"] =
      static_cast<double>(model.scrollbackSize() * 100 * sizeof(VTermScreenCell));
}
BENCHMARK(BM_ScrollbackMemory);

}  // namespace

BENCHMARK_MAIN();
