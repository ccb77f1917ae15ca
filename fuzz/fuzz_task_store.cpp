// tasks.json and the task create body on any bytes: what decodes encodes to a text that decodes
// to the same board again (so a save never writes what the next start would set aside).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "fuzz_support.h"
#include "models/task_item.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tl::fuzz::show;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto board = tl::decodeTaskList(text)) {
    std::string encoded = tl::encodeTaskList(*board);
    auto again = tl::decodeTaskList(encoded);
    TL_FUZZ_CHECK(again.has_value(), show(text) + " -> " + show(encoded));
    TL_FUZZ_CHECK(tl::encodeTaskList(*again) == encoded, show(encoded));
  }

  tl::json::DecodeError err;
  if (auto task = tl::decodeTaskItem(text, err)) {
    tl::json::Writer w;
    task->writeJson(w);
    tl::json::DecodeError err2;
    auto again = tl::decodeTaskItem(w.str(), err2);
    TL_FUZZ_CHECK(again.has_value(), show(text) + " -> " + show(w.str()));
    tl::json::Writer w2;
    again->writeJson(w2);
    TL_FUZZ_CHECK(w2.str() == w.str(), show(w.str()));
  }
  return 0;
}
