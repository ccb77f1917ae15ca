// The terminal socket against a live daemon and real programs: attach rules, typed input and
// resize messages, program exit, oversized messages, slow clients, and UTF-8-safe frames.
#include "features/terminal_ws.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "api/api_support.h"
#include "api/screen_fidelity.h"
#include "pty/session.h"
#include "support/xterm_oracle.h"

namespace tl::test {
namespace {

class TerminalWsTest : public ApiFixture {
 protected:
  std::string authProtocols() const { return std::string("tide-loom-v1, auth-") + kTestToken; }

  // Attaches by subprotocol. The handler subscribes before it reads any message, so output
  // caused by what the client types afterwards always reaches it.
  void attach(WsClient& ws, const std::string& id) {
    ASSERT_TRUE(ws.connect(port, "/ws/terminal/" + id, authProtocols()));
    EXPECT_EQ(ws.selectedProtocol(), "tide-loom-v1");
  }

  // Reads frames until their concatenation contains `text`; returns the concatenation.
  static std::string readOutputUntil(WsClient& ws, const std::string& text,
                                     std::chrono::milliseconds timeout = 10s) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (all.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      auto msg = ws.read(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!msg) break;
      EXPECT_TRUE(ws.lastWasText());
      all += *msg;
    }
    EXPECT_NE(all.find(text), std::string::npos) << "output so far: " << visible(all);
    return all;
  }
};

// Strict UTF-8 as a browser's WebSocket requires of a text frame.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    int len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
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
    if (i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

// Who has not shown the token cannot tell a known id from an unknown one: both are upgraded,
// and only after a right first message is the unknown one closed as not found.
TEST_F(TerminalWsTest, UnknownIdsLookKnownUntilTheTokenIsShown) {
  auto id = startShell("sleep 60");
  ASSERT_FALSE(id.empty());
  for (const std::string protocols : {"", "tide-loom-v1", "tide-loom-v1, auth-wrong"}) {
    SCOPED_TRACE("protocols '" + protocols + "'");
    WsClient known, unknown;
    EXPECT_TRUE(known.connect(port, "/ws/terminal/" + id, protocols));
    EXPECT_TRUE(unknown.connect(port, "/ws/terminal/deadbeef", protocols));
    EXPECT_EQ(unknown.refusedStatus(), 0);
    ASSERT_TRUE(unknown.sendText(jsonText({{"type", "auth"}, {"token", kTestToken}})));
    EXPECT_EQ(unknown.read(), std::optional<std::string>("{\"type\":\"auth_ok\"}\n"));
    EXPECT_FALSE(unknown.read());
    EXPECT_EQ(unknown.closeCode(), 4004);
    EXPECT_EQ(unknown.closeReason(), "Session not found");
  }
}

TEST_F(TerminalWsTest, UnknownSessionIsNotFoundBeforeUpgradeAndNoFailure) {
  for (int i = 0; i < 6; ++i) {
    WsClient ws;
    EXPECT_FALSE(ws.connect(port, "/ws/terminal/deadbeef", authProtocols()));
    EXPECT_EQ(ws.refusedStatus(), 404);
    EXPECT_EQ(ws.refusedBody(), "404 page not found\n");
  }
  // Six refusals would have locked the address out had they counted as failures.
  auto id = startShell("read -r x; echo \"ANSWER=$((6*7))\"; sleep 60");
  ASSERT_FALSE(id.empty());
  WsClient ws;
  ASSERT_TRUE(ws.connect(port, "/ws/terminal/" + id));
  ASSERT_TRUE(ws.sendText(jsonText({{"type", "auth"}, {"token", kTestToken}})));
  auto ok = ws.read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{\"type\":\"auth_ok\"}\n");
  ASSERT_TRUE(ws.sendText("go\r"));
  auto out = readOutputUntil(ws, "ANSWER=42");
  // The authentication message itself never reached the terminal.
  EXPECT_EQ(out.find(kTestToken), std::string::npos) << visible(out);
  EXPECT_EQ(out.find("auth"), std::string::npos) << visible(out);
}

TEST_F(TerminalWsTest, AttachesByEveryAuthenticationWay) {
  auto id = startShell("while read -r l; do echo \"LEN=${#l}\"; done");
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string name;
    std::string protocols;
    Headers headers;
    bool firstMessage;
  } cases[] = {
      {"subprotocol", authProtocols(), {}, false},
      {"cookie", "tide-loom-v1", {{"Cookie", cookieHeader()}}, false},
      {"first message", "tide-loom-v1", {}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws;
    ASSERT_TRUE(ws.connect(port, "/ws/terminal/" + id, c.protocols, c.headers));
    EXPECT_EQ(ws.selectedProtocol(), "tide-loom-v1");
    if (c.firstMessage) {
      ASSERT_TRUE(ws.sendText(jsonText({{"type", "auth"}, {"token", kTestToken}})));
      auto ok = ws.read();
      ASSERT_TRUE(ok);
      EXPECT_EQ(*ok, "{\"type\":\"auth_ok\"}\n");
    }
    std::string line(++n + 3, 'a');
    ASSERT_TRUE(ws.sendText(line + "\r"));
    readOutputUntil(ws, "LEN=" + std::to_string(line.size()) + "\r\n");
  }
}

TEST_F(TerminalWsTest, OnlyOutputAfterAttachIsSent) {
  auto id = startShell("echo EARLY-OUTPUT; read -r x; echo \"LATE=$((40+2))\"; sleep 60");
  ASSERT_FALSE(id.empty());
  waitForText(id, "EARLY-OUTPUT");
  WsClient ws;
  attach(ws, id);
  ASSERT_TRUE(ws.sendBinary("\r"));
  auto out = readOutputUntil(ws, "LATE=42");
  EXPECT_EQ(out.find("EARLY-OUTPUT"), std::string::npos) << visible(out);
}

// Every client message is typed unchanged, except a well-formed resize request. Each message
// goes to two sessions: one records the bytes it is given, the other reports its window size.
TEST_F(TerminalWsTest, ResizeMessagesResizeAndEverythingElseIsTyped) {
  std::string file = projects / "typed.bin";
  auto recorder = startRecorder(file);
  auto sizer = startShell(
      "stty raw -echo && echo READY && while read -r l; do echo \"[${l##*@}:$(stty size)]\"; "
      "done");
  ASSERT_FALSE(recorder.empty());
  ASSERT_FALSE(sizer.empty());
  waitForText(sizer, "READY");
  WsClient toRecorder, toSizer;
  attach(toRecorder, recorder);
  attach(toSizer, sizer);
  struct Case {
    std::string message;
    bool binary;
    bool typed;
    std::string size;  // "rows cols" afterwards
  } cases[] = {
      {R"({"type":"resize","cols":120,"rows":40})", false, false, "40 120"},
      {R"({"type":"other"})", false, true, "40 120"},
      {R"({"rows":33,"cols":91,"type":"resize","x":[1]})", true, false, "33 91"},
      {R"({"type":"resize","cols":65636,"rows":65560})", false, false, "200 500"},
      {R"({"type":"resize","cols":"90","rows":30})", false, true, "200 500"},
      {R"( {"type":"resize","cols":90,"rows":30})", false, true, "200 500"},
      {R"({"type":"resize","cols":90,"rows":30)", false, true, "200 500"},
      {"{not json}", false, true, "200 500"},
      {std::string("\x03\x00\xff", 3), true, true, "200 500"},
      {"plain words", false, true, "200 500"},
      {R"({"type":"resize","cols":-7,"rows":0})", false, false, "5 10"},
  };
  std::string expected;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(visible(c.message));
    for (WsClient* ws : {&toRecorder, &toSizer}) {
      ASSERT_TRUE(c.binary ? ws->sendBinary(c.message) : ws->sendText(c.message));
    }
    ASSERT_TRUE(toRecorder.sendText("|"));
    expected += (c.typed ? c.message : std::string()) + "|";
    EXPECT_EQ(visible(waitForRecorded(file, expected)), visible(expected));
    std::string tag = "q" + std::to_string(++n);
    ASSERT_TRUE(toSizer.sendText("@" + tag + "\n"));
    readOutputUntil(toSizer, "[" + tag + ":" + c.size + "]");
  }
}

TEST_F(TerminalWsTest, ProgramExitLeavesTheSocketOpen) {
  auto id = startShell("read -r x; echo \"BYE=$((1+1))\"");
  ASSERT_FALSE(id.empty());
  WsClient ws;
  attach(ws, id);
  ASSERT_TRUE(ws.sendText("\r"));
  readOutputUntil(ws, "BYE=2");
  ASSERT_TRUE(waitForState(id, "done"));
  // The end of the program's output (the line break after BYE=2) may come in
  // a frame of its own after the state has changed; let it arrive first.
  while (ws.read(300ms)) {
  }
  ASSERT_TRUE(ws.lastReadTimedOut()) << "socket closed with code " << ws.closeCode();
  // Input now goes nowhere, and nothing closes the socket.
  EXPECT_TRUE(ws.sendText("still here\r"));
  auto late = ws.read(1500ms);
  EXPECT_FALSE(late) << "unexpected frame: " << visible(late.value_or(""));
  EXPECT_TRUE(ws.lastReadTimedOut()) << "socket closed with code " << ws.closeCode();
  // Deleting the session does not end the socket either.
  ASSERT_EQ(authed("DELETE", "/api/sessions/" + id).status, 200);
  EXPECT_FALSE(ws.read(500ms));
  EXPECT_TRUE(ws.lastReadTimedOut());
  EXPECT_TRUE(ws.sendText("x"));
}

TEST_F(TerminalWsTest, OversizedMessageEndsOnlyThatConnection) {
  auto id = startShell("while read -r l; do echo \"LEN=${#l}\"; done");
  ASSERT_FALSE(id.empty());
  WsClient big, other;
  attach(big, id);
  attach(other, id);
  big.sendBinary(std::string(4 * 1024 * 1024 + 1, 'a'));  // may fail part-way: the server hangs up
  EXPECT_FALSE(big.read(5s));
  EXPECT_FALSE(big.lastReadTimedOut()) << "the oversized message should end the connection";

  ASSERT_TRUE(other.sendText("abcdef\r"));
  readOutputUntil(other, "LEN=6\r\n");
  EXPECT_EQ(get("/healthz").status, 200);
  WsClient again;
  attach(again, id);
  ASSERT_TRUE(again.sendText("abc\r"));
  readOutputUntil(again, "LEN=3\r\n");
}

// Viewers of a program that floods its terminal and then draws an incremental screen.
class ViewerFidelity : public TerminalWsTest {
 protected:
  // The flood program at the size viewers draw at, once it is ready.
  std::string startFlood(const FloodProgram& program) {
    auto id = startShell(program.script());
    EXPECT_FALSE(id.empty());
    auto res = authed("POST", "/api/sessions/" + id + "/resize", R"({"cols":100,"rows":30})");
    EXPECT_EQ(res.status, 200) << res.body;
    waitForText(id, "READY");
    return id;
  }

  // Attached with the screen first. A small receive buffer makes a stall back up at once.
  // The snapshot's text goes to `shown` too, when given.
  std::unique_ptr<WsClient> attachViewer(const std::string& id, ViewerScreen& screen,
                                         std::string* shown = nullptr) {
    auto ws = std::make_unique<WsClient>();
    ws->setReceiveBuffer(16 * 1024);
    EXPECT_TRUE(ws->connect(port, "/ws/terminal/" + id + "?replay=1", authProtocols()));
    auto snapshot = ws->read(10s);
    EXPECT_TRUE(snapshot) << "no snapshot";
    if (!snapshot) return ws;
    if (shown) *shown = *snapshot;
    screen.draw(std::move(*snapshot));
    return ws;
  }

  struct Watched {
    std::string live;  // every frame after the first snapshot
    int letGo = 0;     // connections the daemon closed for falling behind
  };
  // Takes frames until the program's END has come (and a moment more), reconnecting when the
  // daemon lets the viewer go.
  Watched watchToEnd(std::unique_ptr<WsClient>& ws, const std::string& id, ViewerScreen& screen) {
    Watched w;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      auto msg = ws->read(15s);
      if (!msg) {
        // Under a sanitizer the test's client does not see the close frame of a viewer that
        // was let go (the release build and a real browser do): it reconnects all the same.
        const bool letGo =
            ws->closeCode() == kCloseViewerBehind || (!kClientKeepsUp && ws->lastReadTimedOut());
        EXPECT_TRUE(letGo) << "after " << w.live.size() << " bytes, close code " << ws->closeCode()
                           << (ws->lastReadTimedOut() ? ", no frame for 15 s" : "");
        if (!letGo || ++w.letGo > 3) break;
        // A program that has finished shows its END in the snapshot alone.
        std::string snapshot;
        ws = attachViewer(id, screen, &snapshot);
        ended = snapshot.find("END") != std::string::npos;
        continue;
      }
      const std::size_t from = w.live.size() < 2 ? 0 : w.live.size() - 2;  // "END" may be split
      w.live += *msg;
      ended = w.live.find("END", from) != std::string::npos;
      screen.draw(std::move(*msg));
    }
    EXPECT_TRUE(ended) << "after " << w.live.size() << " bytes";
    while (auto msg = ws->read(300ms)) {
      w.live += *msg;
      screen.draw(std::move(*msg));
    }
    return w;
  }
};

// A viewer that stops reading while a program floods its terminal ends with the program's
// screen: a short stall loses nothing, a longer one is redrawn from the screen, and one that
// outlasts the daemon's patience is let go and reconnects.
TEST_F(ViewerFidelity, AStalledViewerEndsWithTheProgramsScreen) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stall;
    std::size_t floodBytes;
    std::size_t pieces;  // a flood in parts outlasts the stall
  };
  const Case cases[] = {
      {"100 ms", 100ms, kFlood, 1},
      {"1 s", 1s, kLargeFlood, 1},
      {"1.5 s, then an incremental screen", 1500ms, kFlood, 1},
      {"10 s", 10s, kLargeFlood, kLargeFlood / (512 << 10)},  // half a MiB every 0.1 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloodProgram program{c.floodBytes, c.pieces};
    auto id = startFlood(program);
    ViewerScreen screen;
    auto ws = attachViewer(id, screen);
    ASSERT_TRUE(ws->sendText("g"));
    std::this_thread::sleep_for(c.stall);
    Watched w = watchToEnd(ws, id, screen);
    expectSameScreen(screen.text(), modelScreen(port, id));
    if (c.stall < pty::kViewerWaitLimit && kClientKeepsUp) {
      EXPECT_EQ(screen.resyncs(), 0);
      EXPECT_TRUE(w.live == program.output())
          << "bytes were lost: " << w.live.size() << " of " << program.output().size();
    }
    if (c.stall >= 10s) EXPECT_GE(w.letGo, 1) << "the stuck viewer was never let go";
    authed("DELETE", "/api/sessions/" + id);
  }
}

// One viewer stalls for good; another that reads gets every byte, and the stalled one shows
// the program's screen once it reads again.
TEST_F(ViewerFidelity, AReadingViewerGetsEveryByteBesideAStalledOne) {
  FloodProgram program{kFlood};
  auto id = startFlood(program);
  ViewerScreen stalledScreen, readerScreen;
  auto stalled = attachViewer(id, stalledScreen);
  auto reader = attachViewer(id, readerScreen);
  ASSERT_TRUE(reader->sendText("g"));
  Watched read = watchToEnd(reader, id, readerScreen);
  EXPECT_EQ(read.letGo, 0);
  if (kClientKeepsUp) {
    EXPECT_EQ(readerScreen.resyncs(), 0);
    EXPECT_TRUE(read.live == program.output())
        << "bytes were lost: " << read.live.size() << " of " << program.output().size();
  }
  expectSameScreen(readerScreen.text(), modelScreen(port, id));
  Watched late = watchToEnd(stalled, id, stalledScreen);
  expectSameScreen(stalledScreen.text(), modelScreen(port, id));
  EXPECT_GE(stalledScreen.resyncs() + late.letGo, 1) << "the stalled viewer was never redrawn";
}

// Multi-byte text that is cut at read boundaries, and bytes that are not UTF-8 at all, reach
// the client as valid text frames that together decode like the program's byte stream.
// A phone narrows a session a desktop had wide, and the desktop takes it back: the snapshot a
// new viewer gets shows every character of every line, and the screen xterm.js makes of the
// same stream and resizes.
TEST_F(TerminalWsTest, ASnapshotAfterNarrowingAndWideningMatchesXterm) {
  auto resize = [&](const std::string& id, int cols, int rows) {
    auto res = authed("POST", "/api/sessions/" + id + "/resize",
                      jsonText({{"cols", cols}, {"rows", rows}}));
    EXPECT_EQ(res.status, 200);
  };
  // 20 lines of 150 characters, each line its own letter.
  const std::string id = startShell(
      "stty -echo; printf 'READY\\n'; read x; for l in a b c d e f g h i j k l m n o p q r s t; "
      "do i=0; s=''; while [ $i -lt 150 ]; do s=\"$s$l\"; i=$((i+1)); done; echo \"$s\"; done; "
      "printf 'DONE\\n'; sleep 120");
  ASSERT_FALSE(id.empty());
  waitForText(id, "READY");
  WsClient ws;
  ASSERT_TRUE(ws.connect(port, "/ws/terminal/" + id + "?replay=1", authProtocols()));
  auto first = ws.read(10s);
  ASSERT_TRUE(first);
  std::vector<test::Step> steps = {{*first}, {"", 200, 30}};
  resize(id, 200, 30);
  ASSERT_TRUE(ws.sendText("\r"));
  std::string live = readOutputUntil(ws, "DONE\r\n");
  steps.push_back({live});
  resize(id, 43, 30);
  steps.push_back({"", 43, 30});
  resize(id, 200, 30);
  steps.push_back({"", 200, 30});

  WsClient viewer;
  ASSERT_TRUE(viewer.connect(port, "/ws/terminal/" + id + "?replay=1", authProtocols()));
  auto snapshot = viewer.read(10s);
  ASSERT_TRUE(snapshot);
  pty::ScreenModel shown(200, 30);
  shown.feed(*snapshot);
  std::vector<std::string> lines;
  for (const auto& line : shown.scrollbackLines()) lines.push_back(line.text);
  for (const auto& row : shown.text().rows) lines.push_back(row);
  for (char l = 'a'; l <= 't'; ++l) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(150, l)), lines.end())
        << "line " << l << " is not whole";
  }
  const test::Buffer want = test::xtermBuffer(100, 30, steps);
  const pty::ScreenText screen = shown.text();
  ASSERT_EQ(want.text.size(), static_cast<std::size_t>(want.baseY) + 30);
  for (int r = 0; r < 30; ++r) {
    EXPECT_EQ(screen.rows[r], want.text[want.baseY + r]) << "row " << r;
  }
  EXPECT_EQ(screen.cursorRow, want.cursorY);
  EXPECT_EQ(screen.cursorCol, want.cursorX);
  authed("DELETE", "/api/sessions/" + id);
}

TEST_F(TerminalWsTest, OutputFramesAreValidUtf8) {
  // Pieces whose decoding is known on their own; none begins with a continuation byte, and each
  // leaves the decoder at a character boundary, so the decodings concatenate.
  struct Piece {
    std::string bytes;
    std::string text;  // as a browser's UTF-8 decoder shows it
  };
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  const Piece pieces[] = {
      {"한국어 텍스트 ", "한국어 텍스트 "},
      {"😀🚀", "😀🚀"},
      {"ascii ", "ascii "},
      {"é€", "é€"},
      {"\xFF\xFE", R + R},
      {"\xE2\x82\x41", R + "A"},      // cut-off three-byte sequence, then "A"
      {"\xED\xA0\x80", R + R + R},    // surrogate
      {"\xC0\xAF", R + R},            // overlong
      {"\xF0\x9F\x98\x42", R + "B"},  // cut-off four-byte sequence, then "B"
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"C\x80", "C" + R},  // stray continuation byte
  };
  std::mt19937 rng(20240611);
  std::string bytes, expected;
  while (bytes.size() < 96 * 1024) {
    const auto& p = pieces[rng() % std::size(pieces)];
    bytes += p.bytes;
    expected += p.text;
  }
  bytes += "<<END>>";
  expected += "<<END>>";

  // Written in bursts with pauses; sizes straddle the 4096-byte reads of the terminal.
  std::string dir = projects / "bursts";
  std::filesystem::create_directory(dir);
  const std::size_t sizes[] = {4095, 4097, 1, 2, 4093, 3, 8191, 4096, 5};
  std::size_t off = 0;
  for (int i = 0; off < bytes.size(); ++i) {
    std::size_t len = std::min(sizes[i % std::size(sizes)], bytes.size() - off);
    char name[32];
    std::snprintf(name, sizeof name, "/p%04d", i);
    std::ofstream(dir + name, std::ios::binary) << bytes.substr(off, len);
    off += len;
  }
  auto id = startShell(
      "stty raw -echo && echo READY && head -c 1 > /dev/null && "
      "for f in \"$0\"/p*; do cat \"$f\"; sleep 0.01; done; sleep 60",
      {dir});
  ASSERT_FALSE(id.empty());
  waitForText(id, "READY");
  WsClient ws;
  attach(ws, id);
  ASSERT_TRUE(ws.sendText("g"));

  std::string received;
  int frames = 0, invalid = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    auto msg = ws.read(10s);
    ASSERT_TRUE(msg) << "connection ended after " << frames << " frames (close code "
                     << ws.closeCode() << ")";
    EXPECT_TRUE(ws.lastWasText());
    ++frames;
    if (!validUtf8(*msg)) ++invalid;
    received += *msg;
  }
  EXPECT_EQ(invalid, 0) << "of " << frames << " frames";
  EXPECT_GT(frames, 10);
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected)
      << "first difference at byte "
      << std::mismatch(received.begin(), received.end(), expected.begin()).first - received.begin();
}

}  // namespace
}  // namespace tl::test
