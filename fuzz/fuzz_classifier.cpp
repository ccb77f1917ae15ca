// The screen model and its classifier on any output: any bytes, cut into chunks at points the
// fuzzer chooses, any window size. A snapshot drawn in a fresh model shows the same rows.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "pty/classifier.h"
#include "pty/link_scanner.h"
#include "pty/screen_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const auto cols = fdp.ConsumeIntegralInRange<std::uint16_t>(1, 200);
  const auto rows = fdp.ConsumeIntegralInRange<std::uint16_t>(1, 60);
  tl::pty::ScreenModel model(cols, rows, 50);
  tl::pty::LinkScanner links;
  for (int chunks = 0; chunks < 32 && fdp.remaining_bytes() > 0; ++chunks) {
    std::string chunk = fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<std::size_t>(1, 4096));
    model.feed(chunk);
    for (const auto& target : links.feed(chunk)) {
      for (char c : target) TL_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, "control byte");
    }
    auto verdict = tl::pty::classifyScreen(model.text());
    TL_FUZZ_CHECK(verdict.menuYesDigit == 0 || verdict.state == tl::pty::kStateWaitingApproval,
                  "a menu answer without a prompt");
    (void)tl::pty::signInAddressOnScreen(model.text());
  }
  tl::pty::ScreenModel redrawn(model.cols(), model.rows(), 50);
  redrawn.feed(model.snapshot());
  TL_FUZZ_CHECK(redrawn.text().rows.size() == model.text().rows.size(), "row count differs");
  return 0;
}
