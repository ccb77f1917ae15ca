// Serialised writes keep concurrent log lines whole; logValue keeps each of them one line.
#include "core/log.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>

#include "core/utf8.h"

namespace tl {

void logLine(std::string_view message) {
  // One mutex for all callers. The line is built in full before the lock is taken, so threads wait
  // only for each other's writes.
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu);
  std::size_t off = 0;
  while (off < line.size()) {
    // write may accept part of the line, so the loop resumes at off. On an error the remainder is
    // dropped and the caller is not told.
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

namespace {

void appendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

}  // namespace

std::string logValue(std::string_view value, std::size_t limit) {
  std::string out;
  out.reserve(std::min(value.size(), limit) + 16);
  std::size_t i = 0;
  while (i < value.size()) {
    auto c = static_cast<unsigned char>(value[i]);
    std::size_t n = validSequenceLength(value, i);
    // The limit counts input bytes, not the longer escaped output, and an invalid byte counts as
    // one. With limit 4, "abc" followed by a two-byte character stops at i = 3 and ends in "...(+2
    // bytes)".
    if (i + std::max<std::size_t>(n, 1) > limit) break;
    if (c < 0x80) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // Escaped so that a backslash followed by n in the value cannot be mistaken for an escaped
        // newline.
        case '\\':
          out += "\\\\";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            appendHex(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    if (n == 0) {  // not UTF-8: shown byte by byte
      appendHex(out, c);
      ++i;
      continue;
    }
    std::string_view ch = value.substr(i, n);
    bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(ch[1]) < 0xa0;
    bool separator = ch == "\u2028" || ch == "\u2029";
    if (c1) {
      out += "\\u00";
      out += "0123456789abcdef"[static_cast<unsigned char>(ch[1]) >> 4];
      out += "0123456789abcdef"[static_cast<unsigned char>(ch[1]) & 0xf];
    } else if (separator) {
      out += ch == "\u2028" ? "\\u2028" : "\\u2029";
    } else {
      out.append(ch);
    }
    i += n;
  }
  // True only when the limit ended the loop early.
  if (i < value.size()) out += "...(+" + std::to_string(value.size() - i) + " bytes)";
  return out;
}

}  // namespace tl
