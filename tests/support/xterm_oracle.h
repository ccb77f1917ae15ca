// What xterm.js (headless, the Cockpit's own terminal) makes of a stream of writes and resizes,
// for tests that hold the screen model or a snapshot against it. Runs tests/support/
// xterm_oracle.mjs with the Cockpit's npm packages.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace tl::test {

struct Step {
  std::string write;
  int cols = 0, rows = 0;  // a resize when cols > 0
};

struct Buffer {
  std::vector<std::string> text;
  std::vector<bool> wrapped;
  int baseY = 0, cursorX = 0, cursorY = 0;
};

inline std::string readOracleAnswer(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The buffer xterm.js ends with: the oracle script's answer.
inline Buffer xtermBuffer(int cols, int rows, const std::vector<Step>& steps) {
  boost::json::array jsteps;
  for (const auto& s : steps) {
    if (s.cols > 0) {
      jsteps.push_back(boost::json::object{{"resize", boost::json::array{s.cols, s.rows}}});
    } else {
      jsteps.push_back(boost::json::object{{"write", s.write}});
    }
  }
  TempDir dir;
  const std::string in = dir.path() + "/in.json", out = dir.path() + "/out.json";
  std::ofstream(in) << boost::json::serialize(
      boost::json::object{{"cols", cols}, {"rows", rows}, {"steps", jsteps}});
  const std::string cmd = std::string("node '") + kSourceDir +
                          "/tests/support/xterm_oracle.mjs' < '" + in + "' > '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Buffer b;
  auto v = boost::json::parse(readOracleAnswer(out)).as_object();
  for (const auto& line : v["lines"].as_array()) {
    b.text.emplace_back(line.at("text").as_string());
    b.wrapped.push_back(line.at("wrapped").as_bool());
  }
  b.baseY = static_cast<int>(v["baseY"].as_int64());
  b.cursorX = static_cast<int>(v["cursorX"].as_int64());
  b.cursorY = static_cast<int>(v["cursorY"].as_int64());
  return b;
}

}  // namespace tl::test
