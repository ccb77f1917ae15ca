// The colours a Cockpit reports it draws with, through the live daemon: a program started
// afterwards that asks its terminal for its colours is told those, once, viewer or not; bad
// reports change nothing, and a restarted daemon still knows the last good one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/api_support.h"

namespace tl::test {
namespace {

// Asks the terminal for its background, foreground and palette entry 1, then prints each answer
// with ESC and BEL made visible. Whatever else arrives before the "x" the test types afterwards
// (a second answer to the same questions) is printed too, after "MORE".
constexpr const char* kAsker = R"(import os, select, tty
tty.setraw(0)
os.write(1, b"\x1b]11;?\x07\x1b]10;?\x1b\\\x1b]4;1;?\x07")
got = b""
while got.count(b"\x1b]") < 3 or not (got.endswith(b"\x07") or got.endswith(b"\x1b\\")):
    if not select.select([0], [], [], 10)[0]:
        break
    got += os.read(0, 100)
show = lambda b: b.replace(b"\x1b\\", b"<ST>").replace(b"\x1b", b"<ESC>").replace(b"\x07", b"<BEL>")
for answer in got.split(b"\x1b]")[1:]:
    os.write(1, b"GOT " + show(answer) + b"\r\n")
more = b""
while not more.endswith(b"x"):
    more += os.read(0, 100)
os.write(1, b"MORE " + show(more) + b" END\r\n")
os.read(0, 1)
)";

constexpr const char* kLight =
    R"({"foreground":"#1c1917","background":"#fbfaf8","cursor":"#c2410c","palette":["#1c1917",)"
    R"("#cc0000","#15803d","#a16207","#3465a4","#75507b","#0e7490","#78716c","#555753",)"
    R"("#ef2929","#166534","#854d0e","#729fcf","#ad7fa8","#155e75","#57534e"]})";

class TerminalColorsApiTest : public ApiFixture {
 protected:
  // Starts the asker, with a viewer attached first when `viewer` is given, and returns its
  // answers as it printed them.
  std::string answersOfANewProgram(WsClient* viewer = nullptr) {
    auto id = startSession({{"command", "python3"}, {"args", {"-c", kAsker}}});
    if (id.empty()) return {};
    if (viewer) {
      EXPECT_TRUE(viewer->connect(port, "/ws/terminal/" + id,
                                  std::string("tide-loom-v1, auth-") + kTestToken));
    }
    const std::string snippet = waitForText(id, "GOT 4;");
    authed("POST", "/api/sessions/" + id + "/input", jsonText({{"data", "x"}}));
    const std::string more = waitForText(id, " END");
    EXPECT_NE(more.find("MORE x END"), std::string::npos) << "a question answered twice: " << more;
    authed("DELETE", "/api/sessions/" + id);
    return snippet.substr(snippet.find("GOT "));
  }

  HttpResult put(const std::string& body) {
    Headers h = bearer();
    h.emplace_back("Content-Type", "application/json");
    return httpRequest(port, "PUT", "/api/terminal/colors", body, h);
  }
};

TEST_F(TerminalColorsApiTest, AReportedThemeIsWhatANewProgramIsToldOnceAndItOutlivesARestart) {
  // Nothing reported yet: the Cockpit's default dark card colours.
  EXPECT_EQ(answersOfANewProgram(),
            "GOT 11;rgb:0c0c/0a0a/0909<BEL>\nGOT 10;rgb:d6d6/d3d3/d1d1<ST>\n"
            "GOT 4;1;rgb:cccc/0000/0000<BEL>");
  auto res = put(kLight);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parseJson(res.body), parseJson(kLight));
  const std::string lightAnswers =
      "GOT 11;rgb:fbfb/fafa/f8f8<BEL>\nGOT 10;rgb:1c1c/1919/1717<ST>\n"
      "GOT 4;1;rgb:cccc/0000/0000<BEL>";
  EXPECT_EQ(answersOfANewProgram(), lightAnswers);
  // A viewer's terminal leaves colour questions to the daemon, which answers them as before.
  WsClient viewer;
  EXPECT_EQ(answersOfANewProgram(&viewer), lightAnswers);
  viewer.close();

  // Reports that are not colours are refused and change nothing.
  for (const std::string bad :
       {std::string("{}"), std::string(R"({"foreground":"#1c1917"})"),
        std::string(kLight).replace(std::string(kLight).find("#fbfaf8"), 7, "white"),
        std::string(kLight).replace(std::string(kLight).find("\"#57534e\""), 9, "")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(put(bad).status, 400);
  }
  EXPECT_EQ(parseJson(authed("GET", "/api/terminal/colors").body), parseJson(kLight));

  // Kept for the user alone, and known again after a restart.
  const std::string file = home.path() + "/.tide-loom/terminal-colors.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  restartServer();
  EXPECT_EQ(parseJson(authed("GET", "/api/terminal/colors").body), parseJson(kLight));
  EXPECT_EQ(answersOfANewProgram(), lightAnswers);
}

}  // namespace
}  // namespace tl::test
