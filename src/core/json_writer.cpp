// Go-compatible JSON encoding: the byte format is part of the daemon's interface.
#include "core/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/utf8.h"

namespace tl::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes copied as they are: printable ASCII other than the quote, the backslash and the three
// HTML-sensitive characters.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  // The bound takes in 0x7F, so DEL is copied unescaped. Bytes from 0x80 up stay false, which
  // sends them to the UTF-8 check in appendQuoted.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

}  // namespace

// Each pass consumes one unit: a run of plain bytes, one escaped ASCII byte, or one UTF-8
// sequence. Every branch moves i forward by at least one, so malformed input cannot stall the
// loop.
void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of printable ASCII that need no escape are copied whole (most of a diff).
    std::size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = validSequenceLength(s, i);
    if (n == 0) {
      // Only one byte is skipped, so two stray bytes in a row give two replacement escapes and a
      // valid character right after them is still kept.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask 0xFE lets both A8 and A9 through; the last byte then tells E2 80 A8 from E2 80
      // A9.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

std::string formatFloat(double v) {
  if (!std::isfinite(v)) return "null";  // not representable in JSON
  char buf[64];
  double a = std::fabs(v);
  // Zero is tested apart because it is below 1e-6 and would otherwise take the scientific form.
  // 1e21 gives "1e+21", while 1e20 is written out with all its digits.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Exponents are written without leading zeros: 1e-07 becomes 1e-7.
    auto e = s.find('e');
    // The sign stands at e + 1 and the first digit at e + 2. to_chars writes at least two exponent
    // digits, so there is at most one zero to drop; 1e-10 stays as it is.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Runs before every key, value and opening bracket. A value after a key needs no comma and leaves
// first_ alone, since key() has already updated it: key a, value 1, key b gives {"a":1,"b": with
// one comma. At top level first_ is empty and nothing is written.
void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  separate();
  out_.push_back('{');
  // Pushed after separate(), so that the comma is decided by the parent's flag and not by the new
  // container's.
  first_.push_back(true);
  return *this;
}

Writer& Writer::endObject() {
  out_.push_back('}');
  // Needs a matching begin call, as popping an empty vector is undefined. The parent's flag was
  // cleared when this container opened, so its next member gets a comma.
  first_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  appendQuoted(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  separate();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(long long v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::value(unsigned long long v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::value(double v) {
  separate();
  out_ += formatFloat(v);
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view encoded) {
  // The text counts as one value for comma placement, even when it is a whole object.
  separate();
  out_.append(encoded);
  return *this;
}

Writer& Writer::stringList(const std::vector<std::string>& items, bool present) {
  // Both ways out pass through separate(), so the call fits after key(). An empty list that is
  // present gives [].
  if (!present) return null();
  beginArray();
  for (const auto& s : items) value(s);
  return endArray();
}

}  // namespace tl::json
