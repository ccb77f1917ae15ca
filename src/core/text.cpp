// Text helpers.
#include "core/text.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace tl {

// Trims, lower-cases and fetches small strings for the daemon; bytes pass through unsigned char
// before the ctype calls, where a negative char would be undefined behaviour.
std::string_view trimView(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  // Cannot be npos, since b already found a character to keep: for " ab " b is 1, e is 2 and the
  // length 2.
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

std::string trimSpace(std::string_view s) {
  return std::string(trimView(s));
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one set to nothing look the same to the caller.
  return v ? std::string(v) : std::string();
}

std::string toLower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // Lower-case the first letter of a sentence, not of an acronym.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

std::string escapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tl
