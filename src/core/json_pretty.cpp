// One pass over the compact text; only string boundaries and the structural characters matter.
#include "core/json_pretty.h"

namespace tl::json {
namespace {

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

std::string prettyPrint(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int depth = 0;
  bool needIndent = false;  // a container was just opened: its first element starts a line
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      newline(out, depth);
    }
    switch (c) {
      case '"': {
        out.push_back('"');
        for (++i; i < in.size(); ++i) {
          char s = in[i];
          if (s == '\\' && i + 1 < in.size()) {
            out.push_back(s);
            out.push_back(in[++i]);
          } else if (s == '<') {
            out += "\\u003c";
          } else if (s == '>') {
            out += "\\u003e";
          } else if (s == '&') {
            out += "\\u0026";
          } else {
            out.push_back(s);
            if (s == '"') break;
          }
        }
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        needIndent = true;
        ++depth;
        break;
      case ',':
        out.push_back(c);
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        --depth;
        if (needIndent) {
          needIndent = false;  // empty container stays on one line
        } else {
          newline(out, depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tl::json
