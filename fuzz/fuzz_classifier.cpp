// The incremental output classifier against a whole-buffer rescan after every chunk. The input is
// cut into chunks at points the fuzzer chooses; filler chunks repeat the last chunk, so a short
// input can still cross the 50000-byte reset of the recent output.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "pty/classifier.h"
#include "support/classifier_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  tl::pty::OutputClassifier inc;
  tl::pty::RescanOracle oracle;
  std::string last = ".";
  // Each chunk costs a rescan of up to 74 KB: enough bytes for three resets, and no more.
  std::size_t fed = 0;
  for (int chunks = 0; chunks < 48 && fed < 160000 && fdp.remaining_bytes() > 0; ++chunks) {
    std::string chunk;
    if (int fill = fdp.ConsumeIntegralInRange<int>(0, 7); fill < 2) {
      // Filler: the last chunk again and again, as a program that repeats a line does; a read
      // holds at most 4096 bytes, and a long one reaches the reset with few rescans.
      std::size_t size = fill == 0 ? 4096 : 24000;
      chunk = last;
      while (chunk.size() < size) chunk += chunk;  // doubling: few instrumented appends
      chunk.resize(size);
    } else {
      chunk = fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<std::size_t>(1, 4096));
      if (chunk.empty()) break;
      last = chunk;
    }
    fed += chunk.size();
    std::string diff = oracle.feed(inc, chunk);
    TL_FUZZ_CHECK(diff.empty(), diff + " at chunk " + std::to_string(chunks));
  }
  TL_FUZZ_CHECK(inc.buffer() == oracle.buffer(), "buffers differ");
  return 0;
}
