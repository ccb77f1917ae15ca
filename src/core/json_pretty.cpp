// A single pass over the compact text: strings are copied whole, brackets open and close lines.
#include "core/json_pretty.h"

namespace tl::json {
namespace {

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth > 0 ? depth : 0) * 2, ' ');
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Index of the next byte after `i` that is not white space (or the end).
std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

}  // namespace

std::string prettyPrint(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  int depth = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '"': {
        // Copy the string through its closing quote, honouring backslash escapes.
        std::size_t end = i + 1;
        while (end < in.size() && in[end] != '"') end += in[end] == '\\' ? 2 : 1;
        end = end < in.size() ? end + 1 : in.size();
        out.append(in.substr(i, end - i));
        i = end - 1;
        break;
      }
      case '{':
      case '[': {
        std::size_t next = skipSpace(in, i + 1);
        char close = c == '{' ? '}' : ']';
        if (next < in.size() && in[next] == close) {  // empty: stays on one line
          out.push_back(c);
          out.push_back(close);
          i = next;
          break;
        }
        out.push_back(c);
        newline(out, ++depth);
        break;
      }
      case '}':
      case ']':
        newline(out, --depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        if (!isSpace(c)) out.push_back(c);
    }
  }
  return out;
}

}  // namespace tl::json
