// The WHATWG UTF-8 decoder's error handling, kept incremental across chunks.
#include "core/utf8_stream.h"

namespace tl {
namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}

std::string Utf8Stream::feed(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size() + 8);
  decode(chunk, out);
  return out;
}

void Utf8Stream::decode(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (needed_ == 0) {
      // Fast path for runs of ASCII.
      std::size_t j = i;
      while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
      if (j > i) {
        out.append(bytes.substr(i, j - i));
        i = j;
        continue;
      }
      if (b >= 0xC2 && b <= 0xDF) {
        needed_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower_ = 0xA0;
        if (b == 0xED) upper_ = 0x9F;
        needed_ = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower_ = 0x90;
        if (b == 0xF4) upper_ = 0x8F;
        needed_ = 3;
      } else {
        out.append(kReplacement);
        ++i;
        continue;
      }
      pendingBytes_[0] = b;
      pendingLen_ = 1;
      ++i;
      continue;
    }
    if (b < lower_ || b > upper_) {
      // The sequence broke off: replace what was seen, then read this byte afresh.
      needed_ = 0;
      pendingLen_ = 0;
      lower_ = 0x80;
      upper_ = 0xBF;
      out.append(kReplacement);
      continue;
    }
    lower_ = 0x80;
    upper_ = 0xBF;
    pendingBytes_[pendingLen_++] = b;
    ++i;
    if (static_cast<int>(pendingLen_) == needed_ + 1) {
      out.append(reinterpret_cast<const char*>(pendingBytes_), pendingLen_);
      needed_ = 0;
      pendingLen_ = 0;
    }
  }
}

}  // namespace tl
