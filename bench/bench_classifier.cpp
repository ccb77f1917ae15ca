// Cost of classifying one 4 KB output chunk: the incremental classifier against a rescan of the
// whole recent-output buffer, with the buffer at about 46 KB before the chunk arrives.
#include <benchmark/benchmark.h>

#include <string>

#include "pty/classifier.h"

namespace {

using tl::pty::classifyBuffer;
using tl::pty::OutputClassifier;

constexpr std::size_t kChunk = 4096;
// Not a multiple of kChunk: 11 full chunks make 45056 bytes, which leaves a last piece of 944.
// With the measured chunk the text is 50096 bytes long.
constexpr std::size_t kHeld = 46000;

// Agent-like terminal output with none of the patterns in it.
std::string terminalText(std::size_t size) {
  // Mixes colour codes, cursor movement, multi-byte UTF-8 and plain ASCII, so the scan meets more
  // than simple letters.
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
  // A step of 5 shares no factor with 8, so the lines come in the order 0, 5, 2, 7, 4, 1, 6, 3 and
  // none is left out before the cycle repeats.
  for (std::size_t i = 0; out.size() < size; ++i) out += kLines[(i * 5) % 8];
  // Cuts to the exact size, even in the middle of a line, an escape sequence or a UTF-8 character.
  out.resize(size);
  return out;
}

// Some 2000 bytes of ordinary output, then one address that runs unbroken to the last byte, so a
// chunk cut from the end lies wholly inside the address.
std::string urlText(std::size_t size) {
  std::string out = terminalText(2000) + "Open https://login.example/oauth/authorize?state=";
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789%-_";
  // The set has 39 characters once the terminating zero is left out; a step of 7 visits all of
  // them before repeating.
  for (std::size_t i = 0; out.size() < size; ++i) out += kChars[(i * 7) % (sizeof kChars - 1)];
  return out;
}

enum class Text { kPlain, kUrlAtEnd };

std::string makeText(Text t, std::size_t size) {
  return t == Text::kPlain ? terminalText(size) : urlText(size);
}

// A long stream: plain output, or sign-in pages each ending in a 38 KB address.
std::string makeStream(Text t) {
  // Plain text fills exactly 256 chunks. With addresses, each page is 40002 bytes including its
  // line end, so 27 pages are needed and the stream comes to 1080054 bytes.
  constexpr std::size_t kSize = 1 << 20;
  if (t == Text::kPlain) return terminalText(kSize);
  std::string out;
  while (out.size() < kSize) out += urlText(40000) + "\r\n";
  return out;
}

// Brings a classifier to the 46000-byte state once, then times one more chunk from a fresh copy of
// it. Feeding the same object again and again would measure an ever longer history instead.
void BM_Incremental(benchmark::State& state, Text t) {
  const std::string text = makeText(t, kHeld + kChunk);
  const std::string_view chunk = std::string_view(text).substr(kHeld);
  OutputClassifier held;
  for (std::size_t at = 0; at < kHeld; at += kChunk) {
    held.feed(std::string_view(text).substr(at, std::min(kChunk, kHeld - at)));
  }
  OutputClassifier c = held;
  for (auto _ : state) {
    state.PauseTiming();
    c = held;
    state.ResumeTiming();
    benchmark::DoNotOptimize(c.feed(chunk));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
  // BM_Rescan reports the same counter, so the two ways can be compared for finding an address of
  // the same length.
  state.counters["url_bytes"] = static_cast<double>(c.current().url.size());
}

void BM_Rescan(benchmark::State& state, Text t) {
  const std::string text = makeText(t, kHeld + kChunk);
  const std::string_view chunk = std::string_view(text).substr(kHeld);
  std::string buffer;
  // Room for the chunk is set aside here so that the timed append does not reallocate.
  buffer.reserve(kHeld + kChunk);
  std::size_t urlBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    buffer.assign(text, 0, kHeld);
    state.ResumeTiming();
    // The append is timed too, since a rescan cannot start until the chunk is in the buffer.
    buffer.append(chunk);
    auto result = classifyBuffer(buffer);
    urlBytes = result.url.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
  state.counters["url_bytes"] = static_cast<double>(urlBytes);
}

// A whole stream in 4 KB chunks, the buffer growing to 50 KB and being emptied as the session
// does; per chunk, without paused timing.
void BM_StreamIncremental(benchmark::State& state, Text t) {
  const std::string text = makeStream(t);
  std::size_t at = 0;
  OutputClassifier c;
  for (auto _ : state) {
    // Only full chunks are fed. In the address stream, 263 of them fit and the last 2806 bytes are
    // skipped; the classifier is not reset, so the start of the text follows on directly.
    if (at + kChunk > text.size()) at = 0;
    benchmark::DoNotOptimize(c.feed(std::string_view(text).substr(at, kChunk)));
    at += kChunk;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

void BM_StreamRescan(benchmark::State& state, Text t) {
  const std::string text = makeStream(t);
  std::size_t at = 0;
  std::string buffer;
  for (auto _ : state) {
    if (at + kChunk > text.size()) at = 0;
    // Tested before the append, so the buffer can pass the limit by up to one chunk and is still
    // scanned at that size once before it is emptied.
    if (buffer.size() > tl::pty::kRecentOutputLimit) buffer.clear();
    buffer.append(text, at, kChunk);
    benchmark::DoNotOptimize(classifyBuffer(buffer));
    at += kChunk;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

BENCHMARK_CAPTURE(BM_Incremental, plain_text, Text::kPlain);
BENCHMARK_CAPTURE(BM_Rescan, plain_text, Text::kPlain);
BENCHMARK_CAPTURE(BM_Incremental, url_touching_end, Text::kUrlAtEnd);
BENCHMARK_CAPTURE(BM_Rescan, url_touching_end, Text::kUrlAtEnd);
BENCHMARK_CAPTURE(BM_StreamIncremental, plain_text, Text::kPlain);
BENCHMARK_CAPTURE(BM_StreamRescan, plain_text, Text::kPlain);
BENCHMARK_CAPTURE(BM_StreamIncremental, url_touching_end, Text::kUrlAtEnd);
BENCHMARK_CAPTURE(BM_StreamRescan, url_touching_end, Text::kUrlAtEnd);

}  // namespace

BENCHMARK_MAIN();
