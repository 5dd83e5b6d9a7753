// SPDX-License-Identifier: GPL-2.0-or-later
// --status in a real terminal: the program runs inside tmux, and the test
// reads the screen as a person would see it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pty_robot.hpp"

namespace {

// Single quotes keep the shell from reading anything inside them. A quote in the word has to close
// the string, add an escaped quote and open it again: it's becomes 'it'\''s'.
std::string shellWord(const std::string& parWord) {
  std::string wOut = "'";
  for (char c : parWord) wOut += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return wOut + "'";
}

// A tmux server of the test's own, with one window running drovoWii.
class TmuxPane {
 public:
  // The process id keeps test programs running side by side on separate servers, and the counter
  // does the same for panes within one program.
  explicit TmuxPane(const std::vector<std::string>& parArgs)
      : mSocket("drovo-test-" + std::to_string(getpid()) + "-" + std::to_string(mCount++)) {
    // The arguments are quoted one by one for the shell that tmux starts in the pane. The finished
    // command is then quoted once more below, for the shell that popen starts. With one layer
    // less, a space or quote in a path would split the command. The width of 100 leaves room for
    // the 83 columns of the driving line, which would otherwise wrap and break the whole-line
    // comparisons.
    std::string wCommand = shellWord(DROVO_EXE);
    for (const auto& wArg : parArgs) wCommand.append(" ").append(shellWord(wArg));
    // The pane stays after the program ends, so its last screen can be read.
    run("-f /dev/null new-session -d -s drive -x 100 -y 24 " + shellWord(wCommand) +
        " \\; set-option -t drive remain-on-exit on");
  }
  // The server was started detached and would outlive the test, along with the program in its
  // pane.
  ~TmuxPane() { run("kill-server"); }
  // A copy would share the socket name, and the first of the two destroyed would end the server
  // under the other.
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  std::string screen() const { return run("capture-pane -p -t drive"); }
  // The leading 0 makes an empty answer or an error text read as 0, where stoi would otherwise
  // throw. A real answer such as 1234 is unchanged by it.
  int pid() const { return std::stoi("0" + run("display-message -p -t drive '#{pane_pid}'")); }

  // Waits until the screen satisfies parDone; the last screen read either way.
  bool waitFor(const std::function<bool(const std::string&)>& parDone, std::string& parScreen,
               std::chrono::milliseconds parWait = 15s) const {
    // The deadline is looked at after the read, so the screen is read at least once and parScreen
    // holds something to print when the wait fails.
    for (const auto wUntil = TestClock::now() + parWait;;) {
      parScreen = screen();
      if (parDone(parScreen)) return true;
      if (TestClock::now() >= wUntil) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  // Returns what tmux printed, its error text mixed in by 2>&1. The exit status is dropped, so
  // callers notice a failure by the text alone.
  std::string run(const std::string& parArgs) const {
    std::string wOut;
    // The deleter is pclose, which also waits for the tmux client to end, so one command is over
    // before the next starts. It is not called when popen gave null.
    std::unique_ptr<FILE, int (*)(FILE*)> wPipe(popen(("tmux -L " + mSocket + " " + parArgs + " 2>&1").c_str(), "r"),
                                                pclose);
    if (!wPipe) return wOut;
    char wBuf[4096];
    // The buffer has no closing zero, so the count from fread says how much to append.
    for (size_t wn; (wn = fread(wBuf, 1, sizeof(wBuf), wPipe.get())) > 0;) wOut.append(wBuf, wn);
    return wOut;
  }

  static inline int mCount = 0;
  std::string mSocket;
};

// The search moves on by one character, not by the length of the match, so overlapping matches
// count too: "aa" is found twice in "aaa".
size_t countOf(const std::string& parText, const std::string& parWhat) {
  size_t n = 0;
  for (size_t i = parText.find(parWhat); i != std::string::npos; i = parText.find(parWhat, i + 1)) ++n;
  return n;
}

// The last line of the screen that holds anything.
std::string lastLine(const std::string& parScreen) {
  // The captured screen has empty rows below the text, so a row of nothing but spaces does not
  // replace the last one found.
  std::istringstream wIn(parScreen);
  std::string wLast;
  for (std::string wLine; std::getline(wIn, wLine);) {
    if (wLine.find_first_not_of(' ') != std::string::npos) wLast = wLine;
  }
  // On an empty screen find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is an
  // empty string.
  return wLast.substr(0, wLast.find_last_not_of(' ') + 1);
}

bool contains(const std::string& parText, const std::string& parWhat) {
  return parText.find(parWhat) != std::string::npos;
}

TEST(StatusInTmux, OneLineRedrawnInPlaceWithTheEventsAbove) {
  PtyRobot wRobot;
  // Calibration slow enough to be seen, then driving, then suspended by A.
  TempFile wScript(
      "battery 64\nrate 20\n128 133 153 *60\nrate 100\n138 148 153 *300\n138 148 153 A *10\n138 148 153 *100000\n");
  TmuxPane wPane({"--no-config", "--device", wRobot.path(), "--remote-script", wScript.path(), "--status"});
  std::string wScreen;

  ASSERT_TRUE(wPane.waitFor(
      [](const std::string& s) {
        return contains(lastLine(s), "calibrating: hold the remote level and still [") && contains(s, "/60");
      },
      wScreen))
      << wScreen;
  // The marks on the whole screen equal those on the status line, so calibration did not also
  // print its classic row of marks.
  EXPECT_EQ(countOf(wScreen, "#"), countOf(lastLine(wScreen), "#")) << "no row of marks: " << wScreen;

  // From the neutral 128 133, the reading 138 148 is a turn of 10 and a speed of 15: left
  // 15+10=25, right 15-10=5.
  const std::string kDriving = "driving      left  +25 [>>>>>   ]  right   +5 [>       ]  battery 64%  robot linked";
  ASSERT_TRUE(wPane.waitFor([&](const std::string& s) { return lastLine(s) == kDriving; }, wScreen)) << wScreen;
  wRobot.send("hello from the robot\r\n");
  ASSERT_TRUE(wPane.waitFor([&](const std::string& s) { return contains(s, "hello from the robot"); }, wScreen))
      << wScreen;
  // The robot's line is above the status line, which is there once.
  EXPECT_EQ(lastLine(wScreen), kDriving) << wScreen;
  // A line printed anew at each update, not redrawn, would leave older copies on the screen and
  // count more than once.
  EXPECT_EQ(countOf(wScreen, "battery 64%  robot linked"), 1U) << wScreen;
  // The newline in the expected text shows that the message ends its row, with no piece of the
  // status line left behind it.
  EXPECT_TRUE(contains(wScreen, "final ref : x = 128 y = 133 z = 153\n")) << wScreen;
  EXPECT_TRUE(contains(wScreen, "drovoWii: Wii Remote battery at 64%\n")) << wScreen;
  EXPECT_FALSE(contains(wScreen, "gauche=")) << wScreen;
  EXPECT_FALSE(contains(wScreen, "SERIAL>")) << wScreen;

  ASSERT_TRUE(
      wPane.waitFor([](const std::string& s) { return lastLine(s).starts_with("suspended    left   +0"); }, wScreen))
      << wScreen;
  // The newlines on both sides ask for a row holding just this word. Without them "suspended" on
  // the status line would match.
  EXPECT_TRUE(contains(wScreen, "\nsuspend\n")) << wScreen;

  // The pilot is still suspended when the link goes, which is why the speeds read +0 under "robot
  // lost".
  wRobot.hangUp();
  ASSERT_TRUE(
      wPane.waitFor([](const std::string& s) { return lastLine(s).starts_with("robot lost   left   +0"); }, wScreen))
      << wScreen;
  EXPECT_TRUE(contains(lastLine(wScreen), "robot link lost")) << wScreen;
  EXPECT_TRUE(contains(wScreen, "drovoWii: the robot's link on " + wRobot.path() + " was lost")) << wScreen;

  // Ended, the status line gives way to the lines that say how.
  const int wPid = wPane.pid();
  // A pid of 0, which pid() gives when tmux has no answer, would make kill signal the test's own
  // process group.
  ASSERT_GT(wPid, 0);
  kill(wPid, SIGTERM);
  ASSERT_TRUE(
      wPane.waitFor([](const std::string& s) { return contains(s, "caught SIGTERM; stopping the robot"); }, wScreen))
      << wScreen;
  // The pane's process ended (tmux may be slow to reap it under load).
  bool wEnded = false;
  // A process counts as ended when its stat file cannot be read or when its state is Z, dead but
  // not yet reaped. The state stands two characters after the last closing parenthesis. The search
  // runs from the end because the program's name, which sits in the parentheses, may hold spaces
  // or parentheses itself.
  for (const auto wUntil = TestClock::now() + 10s; !wEnded && TestClock::now() < wUntil;) {
    std::ifstream wStat("/proc/" + std::to_string(wPid) + "/stat");
    std::string wLine;
    std::getline(wStat, wLine);
    const auto wAt = wLine.rfind(')');
    wEnded = !wStat || (wAt != std::string::npos && wAt + 2 < wLine.size() && wLine[wAt + 2] == 'Z');
    if (!wEnded) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(wEnded);
  // The message about the lost link is worded differently, so this text can come from the status
  // line alone, and its absence shows that the line was cleared.
  ASSERT_TRUE(wPane.waitFor([](const std::string& s) { return !contains(s, "robot link lost"); }, wScreen)) << wScreen;
}

// The script's end counts as losing the remote. Its 30 reports at 20 below neutral give three
// frames, the pass that finds the end sends a fourth, and the loss sends the stop.
TEST(StatusInTmux, RemoteLostShowsOnTheLine) {
  PtyRobot wRobot;
  TempFile wScript("rate 0\nbattery 9\n128 133 153 *60\n128 113 153 *30\n");
  TmuxPane wPane({"--no-config", "--device", wRobot.path(), "--remote-script", wScript.path(), "-s"});
  std::string wScreen;
  ASSERT_TRUE(
      wPane.waitFor([](const std::string& s) { return lastLine(s).starts_with("remote lost  left   +0"); }, wScreen))
      << wScreen;
  EXPECT_TRUE(contains(wScreen, "stopping the robot\n")) << wScreen;
  EXPECT_TRUE(contains(wScreen, "battery is low")) << wScreen;
  // The stop can reach the wire later than the screen shows the loss, so the wire is compared
  // after it has arrived.
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));
  EXPECT_EQ(wRobot.wire(),
            kTextCommands + frame(-20, -20) + frame(-20, -20) + frame(-20, -20) + frame(-20, -20) + frame(0, 0));
}

// Child collects the output itself, so the program has no terminal to redraw on. It must then fall
// back to the classic lines and print no erase-to-end-of-line sequence.
TEST(Status, NotATerminalSaysSoOnceAndPrintsTheClassicLines) {
  PtyRobot wRobot;
  TempFile wScript("rate 0\n128 133 153 *60\n138 148 153 *10\n");
  Child wChild({"--no-config", "--device", wRobot.path(), "--remote-script", wScript.path(), "--status"});
  ASSERT_TRUE(wChild.waitForOut("stopping the robot\nSERIAL> Write successfully ")) << wChild.out();
  EXPECT_TRUE(wChild.out().starts_with(
      "drovoWii: standard output is not a terminal, so --status shows the classic console lines\n"))
      << wChild.out();
  EXPECT_EQ(countOf(wChild.out(), "not a terminal"), 1U);
  EXPECT_TRUE(contains(wChild.out(), "gauche=  25\tdroite=   5\n")) << wChild.out();
  EXPECT_TRUE(contains(wChild.out(), "\n############################################################\n"));
  EXPECT_FALSE(contains(wChild.out(), "\x1B[K"));
}

}  // namespace
