// What a viewer shows against what the daemon's screen model holds: a program that floods its
// terminal and then draws an incremental screen, and a viewer's screen drawn from the bytes it
// received by the same terminal library the daemon uses.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pty/output_queue.h"
#include "pty/screen_model.h"
#include "support/http_client.h"
#include "support/server_fixture.h"

namespace tl::test {

inline constexpr int kFidelityCols = 100;

// Under a sanitizer the test's own client reads several times slower than the daemon sends: it
// no longer keeps up with a flood, and is rightly resynchronised instead of being sent every
// byte. Floods are smaller there too, yet larger than every buffer between program and client.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kClientKeepsUp = false;
inline constexpr std::size_t kLargeFlood = 12u << 20, kFlood = 8u << 20;
#else
inline constexpr bool kClientKeepsUp = true;
inline constexpr std::size_t kLargeFlood = 50u << 20, kFlood = 20u << 20;
#endif
inline constexpr int kFidelityRows = 30;

// Prints READY, waits for one byte of input, floods `floodBytes` of lines in `pieces` parts a
// tenth of a second apart, then clears the screen, draws a header once, updates a counter 200
// times in place and prints END under it. A viewer that missed any of the last part shows it
// wrong for good: nothing redraws it.
struct FloodProgram {
  std::size_t floodBytes;
  std::size_t pieces = 1;

  static constexpr std::string_view kLine = "flood line 0123456789 abcdefghijklmnopqrstuvwxyz\r\n";

  std::size_t pieceBytes() const { return floodBytes / pieces; }

  std::string script() const {
    return "stty raw -echo; echo READY; head -c 1 > /dev/null; i=0; while [ $i -lt " +
           std::to_string(pieces) +
           " ]; do yes \"$(printf 'flood line 0123456789 abcdefghijklmnopqrstuvwxyz\\r')\" | "
           "head -c " +
           std::to_string(pieceBytes()) + "; i=$((i+1)); [ $i -lt " + std::to_string(pieces) +
           " ] && sleep 0.1; done; "
           "printf '\\033[2J\\033[H\\033[1;33mHEADER drawn once\\033[0m\\r\\n'; i=0; "
           "while [ $i -lt 200 ]; do printf '\\033[3;1Hcounter %d\\033[K' $i; i=$((i+1)); done; "
           "printf '\\033[5;1HEND\\r\\n'; sleep 120";
  }

  // Every byte the program prints after READY.
  std::string output() const {
    std::string piece;
    while (piece.size() < pieceBytes()) piece += kLine;
    piece.resize(pieceBytes());
    std::string out;
    out.reserve(floodBytes + 8192);
    for (std::size_t i = 0; i < pieces; ++i) out += piece;
    out += "\x1b[2J\x1b[H\x1b[1;33mHEADER drawn once\x1b[0m\r\n";
    for (int i = 0; i < 200; ++i) out += "\x1b[3;1Hcounter " + std::to_string(i) + "\x1b[K";
    out += "\x1b[5;1HEND\r\n";
    return out;
  }
};

// A viewer's terminal: the frames it was sent, drawn when its screen is read. A client that
// drew every frame as it came would read slower than a program floods.
class ViewerScreen {
 public:
  void draw(std::string frame) {
    if (frame.starts_with(pty::kResyncMark)) ++resyncs_;
    waiting_.push_back(std::move(frame));
  }
  pty::ScreenText text() {
    for (const auto& frame : waiting_) model_.feed(frame);
    waiting_.clear();
    return model_.text();
  }
  int resyncs() const { return resyncs_; }

 private:
  pty::ScreenModel model_{kFidelityCols, kFidelityRows};
  std::vector<std::string> waiting_;
  int resyncs_ = 0;
};

// The session's screen as the daemon's model holds it: a new viewer's snapshot, drawn.
inline pty::ScreenText modelScreen(unsigned short port, const std::string& id) {
  WsClient ws;
  ViewerScreen screen;
  EXPECT_TRUE(ws.connect(port, "/ws/terminal/" + id + "?replay=1",
                         std::string("tide-loom-v1, auth-") + kTestToken));
  auto snapshot = ws.read(std::chrono::seconds(10));
  EXPECT_TRUE(snapshot) << "no snapshot";
  if (snapshot) screen.draw(std::move(*snapshot));
  return screen.text();
}

inline void expectSameScreen(const pty::ScreenText& viewer, const pty::ScreenText& model) {
  EXPECT_EQ(viewer.rows, model.rows);
  EXPECT_EQ(viewer.cursorRow, model.cursorRow);
  EXPECT_EQ(viewer.cursorCol, model.cursorCol);
  EXPECT_EQ(viewer.rows.at(0), "HEADER drawn once");
  EXPECT_EQ(viewer.rows.at(2), "counter 199");
  EXPECT_EQ(viewer.rows.at(4), "END");
}

}  // namespace tl::test
