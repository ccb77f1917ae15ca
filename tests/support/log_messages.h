// The daemon's log as a test reads it.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tl::test {

// The lines of a log, each stripped of its "YYYY/MM/DD HH:MM:SS " prefix. A line without one
// comes back marked "<no timestamp> ", so a comparison with the expected lines shows it.
inline std::vector<std::string> logMessages(const std::string& log) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, stamp)) {
      out.push_back(line.substr(m.length()));
    } else {
      out.push_back("<no timestamp> " + line);
    }
  }
  return out;
}

}  // namespace tl::test
