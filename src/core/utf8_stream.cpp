// The WHATWG UTF-8 decoder's error handling, kept incremental across chunks.
#include "core/utf8_stream.h"

#include "core/utf8.h"

namespace tl {
namespace {

// Decodes chunks of bytes into valid UTF-8, either handing a complete, valid chunk straight back
// or running it through a state machine whose state outlives the call. A lead byte sets how many
// bytes must follow and may narrow the range of the next one; the bytes seen so far wait in
// pendingBytes_ until the character is whole or breaks off. Chunks must be fed in stream order,
// since each call starts from the state the last one left.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether `s` is complete, valid UTF-8.
bool isCompleteUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    i += asciiPrefixLength(s.substr(i));
    if (i == n) break;
    unsigned char b = p[i];
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The length test comes first, so p[i + 1] is not read past the end. A character cut off by
    // the end of the chunk also fails here, which sends the chunk to decode to be held back.
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string_view Utf8Stream::feed(std::string_view chunk, std::string& scratch) {
  // The view returned points into `chunk` here and into `scratch` below, so it lasts only as long
  // as that buffer is left unchanged.
  if (pendingLen_ == 0 && isCompleteUtf8(chunk)) return chunk;
  scratch.clear();
  decode(chunk, scratch);
  return scratch;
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
      if (std::size_t run = asciiPrefixLength(bytes.substr(i)); run > 0) {
        out.append(bytes.substr(i, run));
        i += run;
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
      // i stays put, so E2 41 gives U+FFFD and then the letter A.
      continue;
    }
    // A narrowed range applies only to the byte right after the lead.
    lower_ = 0x80;
    upper_ = 0xBF;
    pendingBytes_[pendingLen_++] = b;
    ++i;
    // needed_ leaves out the lead byte: for E2 82 AC it is 2, and the third byte completes the
    // character.
    if (static_cast<int>(pendingLen_) == needed_ + 1) {
      out.append(reinterpret_cast<const char*>(pendingBytes_), pendingLen_);
      needed_ = 0;
      pendingLen_ = 0;
    }
  }
}

}  // namespace tl
