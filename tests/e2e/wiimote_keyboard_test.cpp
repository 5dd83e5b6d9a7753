// SPDX-License-Identifier: GPL-2.0-or-later
// The keyboard remote: the program driven from a real terminal inside tmux,
// as a person would use it.
#include "wiimote_keyboard.hpp"

#include "key_terminal.hpp"
#include "keyboard_keys.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "pty_robot.hpp"
#include "thread_hold.hpp"
#include "tmux_pane.hpp"

namespace {

bool lastFrameIs(const PtyRobot& parRobot, int parGauche, int parDroite) {
  return parRobot.waitFor([&](const std::string& w) {
    const auto wFrames = framesOf(w);
    return !wFrames.empty() && wFrames.back() == frame(parGauche, parDroite);
  });
}

// The program's terminal written to byte by byte, as a slow link or a
// terminal that flushes each byte would: what is no key never acts, and
// keys act after it.
TEST(KeyboardRemote, ByteByByteOnlyKeysAct) {
  PtyRobot wRobot;
  Child wChild({"--device", wRobot.path(), "--remote", kAddress, "--no-config", "--remote-keyboard"},
               InputKind::terminal, ChildEnv{{"TERM=xterm-256color"}});
  auto type = [&](std::string_view parBytes) {
    for (char wByte : parBytes) wChild.input({&wByte, 1});
  };
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wChild.out();
  EXPECT_NE(wChild.terminalOutput().find("\x1B[?2004h"), std::string::npos) << "bracketed paste is on";
  type("\x1B[A");
  ASSERT_TRUE(lastFrameIs(wRobot, 1, 1)) << wChild.out();
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row kNoKeys[] = {
      {"an X10 click, whose button is a space", "\x1B[M !!"},
      {"an X10 click at column 81: q", "\x1B[M q!"},
      {"a UTF-8 extended click", "\x1B[M \xC3\xA8!"},
      {"an SGR click", "\x1B[<0;81;1M\x1B[<0;81;1m"},
      {"an urxvt click", "\x1B[32;81;1M"},
      {"focus", "\x1B[I\x1B[O"},
      {"attributes and the cursor's place", "\x1B[?64;1;2c\x1B[24;80R"},
      {"the version", "\x1BP>|tmux 3.3a\x1B\\"},
      {"a colour", "\x1B]11;rgb:0/0/0\a"},
      {"a paste", "\x1B[200~a q\r\x1B[201~"},
      {"another paste", "\x1B[200~ \x1B[201~"},
  };
  int wTilt = 1;
  for (const auto& wRow : kNoKeys) {
    type(wRow.bytes);
    type("\x1B[A");
    ++wTilt;
    ASSERT_TRUE(lastFrameIs(wRobot, wTilt, wTilt)) << wRow.name << ": " << wChild.out();
  }
  const std::string wOut = wChild.out();
  const std::string kPasted = "drovoWii: pasted text is ignored: only keys typed drive\n";
  const auto wPasted = wOut.find(kPasted);
  EXPECT_NE(wPasted, std::string::npos) << wOut;
  EXPECT_EQ(wOut.find(kPasted, wPasted + 1), std::string::npos) << "said once: " << wOut;
  EXPECT_EQ(wOut.find("suspend\n"), std::string::npos) << wOut;

  // Alt-] begins what could be a terminal's string: past the timeout it is
  // a key, and levels; the space after it presses A.
  type("\x1B]");
  ASSERT_TRUE(lastFrameIs(wRobot, 0, 0)) << wChild.out();
  type(" ");
  EXPECT_TRUE(wChild.waitForOut("suspend\n")) << wChild.out();
  type("\x1BP");
  ASSERT_TRUE(wChild.waitForOut("keyboard tilt: speed +0, turn +0")) << wChild.out();
  type(" \x1B");
  type("a");  // Escape then a: A, however soon after
  type("\x1B[A");
  EXPECT_TRUE(lastFrameIs(wRobot, 1, 1)) << "resumed: " << wChild.out();
  type("q");
  EXPECT_EQ(wChild.wait(), SIGINT) << "q ends as Ctrl-C does";
  const std::string wTerminal = wChild.terminalOutput();
  EXPECT_TRUE(wTerminal.ends_with("\x1B[?2004l")) << "bracketed paste is off at the end";
}

// drovoWii --remote-keyboard in a terminal of its own inside tmux.
TmuxPane keyboardPane(const PtyRobot& parRobot, const std::vector<std::string>& parMore = {}) {
  std::vector<std::string> wArgs{"--device", parRobot.path(),      "--remote",         kAddress,
                                 "--config", classicLinesConfig(), "--remote-keyboard"};
  wArgs.insert(wArgs.end(), parMore.begin(), parMore.end());
  return TmuxPane(wArgs, 160, 30);
}

// With no remote in hand to learn from, the driver reads the keys first,
// before the robot's own lines; a remote in hand needs no such list.
TEST(KeyboardRemote, ListsTheKeysAtTheStart) {
  struct Row {
    const char* name;
    std::vector<std::string> remote;
    std::string first;  // the console's first lines
  };
  TempFile wScript(kCalibration + "128 133 153 *1000\n");
  const Row kRows[] = {
      {"the keyboard",
       {"--remote-keyboard"},
       "drovoWii: the keyboard is the remote. Keys:\n"
       "  Up / Down      speed tilt, one step a press (hold to repeat)\n"
       "  Left / Right   turn tilt\n"
       "  space or a     the A button: suspend / resume driving\n"
       "  0 or Enter     level the remote (any other key does too)\n"
       "  q              stop the robot and end\n"},
      {"a script", {"--remote-script", wScript.path()}, ""},
  };
  for (const auto& wRow : kRows) {
    PtyRobot wRobot;
    std::vector<std::string> wArgs{"--device", wRobot.path(), "--remote", kAddress, "--no-config"};
    wArgs.insert(wArgs.end(), wRow.remote.begin(), wRow.remote.end());
    Child wChild(wArgs, InputKind::terminal, ChildEnv{});
    ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return !framesOf(w).empty(); })) << wRow.name;
    wChild.signal(SIGTERM);
    ASSERT_NE(wChild.wait(), -1) << wRow.name;
    const std::string wOut = wChild.out();
    EXPECT_TRUE(wOut.starts_with(wRow.first)) << wRow.name << ": " << wOut;
    EXPECT_EQ(wOut.find("Keys:") != std::string::npos, !wRow.first.empty()) << wRow.name << ": " << wOut;
  }
}

// A robot that may reach the terminal (--robot-raw) asks it questions; the
// terminal answers into drovoWii's input, and the answers are no keys: the
// space and the 'a' in "tmux 3.3a" do not press A, and the tilt stays.
TEST(KeyboardRemote, TerminalAnswersAreNoKeys) {
  PtyRobot wRobot;
  TmuxPane wTerminal = keyboardPane(wRobot, {"--robot-raw"});
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wTerminal.screen();
  wTerminal.keys("Up Up");
  ASSERT_TRUE(lastFrameIs(wRobot, 2, 2)) << wTerminal.screen();
  // Its version (XTVERSION), its attributes (DA1, DA2), the cursor's place.
  for (int i = 0; i < 3; ++i) wRobot.send("\x1B[>0q\x1B[c\x1B[>c\x1B[6n\r\n");
  const size_t wAsked = framesOf(wRobot.wire()).size();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wAsked + 10; }));
  const auto wFrames = framesOf(wRobot.wire());
  for (size_t i = wAsked; i < wFrames.size(); ++i) EXPECT_EQ(wFrames[i], frame(2, 2)) << "frame " << i;
  const std::string wScreen = wTerminal.screen();
  EXPECT_EQ(wScreen.find("suspend\n"), std::string::npos) << wScreen;
  wTerminal.keys("Up");
  EXPECT_TRUE(lastFrameIs(wRobot, 3, 3)) << "keys still act: " << wTerminal.screen();
}

// In a real terminal: Alt-] and Alt-Shift-P, which begin what could be a
// terminal's string, are keys past the timeout, and the key after each
// acts (what comes within the timeout is the string's, and never typed);
// a paste never acts, and is said once.
TEST(KeyboardRemote, AltKeysAndPastesInTmux) {
  PtyRobot wRobot;
  TmuxPane wTerminal = keyboardPane(wRobot);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wTerminal.screen();
  wTerminal.keys("Up Up");
  ASSERT_TRUE(lastFrameIs(wRobot, 2, 2)) << wTerminal.screen();
  wTerminal.paste("q a \n0");
  std::string wScreen;
  ASSERT_TRUE(wTerminal.waitFor(
      [](const std::string& s) { return s.find("drovoWii: pasted text is ignored") != std::string::npos; }, wScreen))
      << wScreen;
  wTerminal.paste("q");
  wTerminal.keys("Up");
  ASSERT_TRUE(lastFrameIs(wRobot, 3, 3)) << "the pastes did nothing: " << wTerminal.screen();
  wTerminal.keys("M-]");
  ASSERT_TRUE(lastFrameIs(wRobot, 0, 0)) << "Alt-] levels: " << wTerminal.screen();
  wTerminal.keys("Space");
  ASSERT_TRUE(wTerminal.waitFor([](const std::string& s) { return s.find("suspend\n") != std::string::npos; }, wScreen))
      << wScreen;
  wTerminal.keys("Space Up");
  ASSERT_TRUE(lastFrameIs(wRobot, 1, 1)) << "resumed: " << wTerminal.screen();
  wTerminal.keys("M-P");
  ASSERT_TRUE(lastFrameIs(wRobot, 0, 0)) << "Alt-Shift-P levels: " << wTerminal.screen();
  wTerminal.keys("Up");
  EXPECT_TRUE(lastFrameIs(wRobot, 1, 1)) << "the key after Alt-Shift-P acts: " << wTerminal.screen();
  wScreen = wTerminal.screen();
  const auto wPasted = wScreen.find("pasted text is ignored");
  EXPECT_EQ(wScreen.find("pasted text is ignored", wPasted + 1), std::string::npos) << "said once: " << wScreen;
  wTerminal.keys("q");
  ASSERT_TRUE(wTerminal.ended()) << wTerminal.screen();
  EXPECT_EQ(wTerminal.noted("after"), wTerminal.noted("before")) << "the terminal was left changed";
}

TEST(KeyboardRemote, DrivesFromKeysAndGivesTheTerminalBack) {
  PtyRobot wRobot;
  TmuxPane wTerminal = keyboardPane(wRobot);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wTerminal.screen();
  EXPECT_TRUE(lastFrameIs(wRobot, 0, 0)) << "level at the start";
  wTerminal.keys("Up Up Up");
  EXPECT_TRUE(lastFrameIs(wRobot, 3, 3)) << wTerminal.screen();
  wTerminal.keys("Right Right");
  EXPECT_TRUE(lastFrameIs(wRobot, 5, 1)) << wTerminal.screen();
  wTerminal.keys("Space");
  EXPECT_TRUE(lastFrameIs(wRobot, 0, 0)) << "A suspends";
  wTerminal.keys("a");
  EXPECT_TRUE(lastFrameIs(wRobot, 5, 1)) << "A resumes";
  wTerminal.keys("0");
  EXPECT_TRUE(lastFrameIs(wRobot, 0, 0)) << "0 levels";
  wTerminal.keys("Down");
  EXPECT_TRUE(lastFrameIs(wRobot, -1, -1));
  wTerminal.keys("x");
  EXPECT_TRUE(lastFrameIs(wRobot, 0, 0)) << "any other key levels";
  const std::string wScreen = wTerminal.screen();
  EXPECT_NE(wScreen.find("drovoWii: keyboard tilt: speed +3, turn +2"), std::string::npos) << wScreen;
  EXPECT_NE(wScreen.find("suspend\n"), std::string::npos) << wScreen;

  wTerminal.keys("q");
  ASSERT_TRUE(wTerminal.ended()) << wTerminal.screen();
  EXPECT_EQ(wTerminal.noted("status"), std::to_string(128 + SIGINT) + "\n");
  EXPECT_EQ(wTerminal.noted("after"), wTerminal.noted("before")) << "the terminal was left changed";
  EXPECT_TRUE(wRobot.wire().ends_with(frame(0, 0)));
  EXPECT_NE(wTerminal.screen().find("drovoWii: q pressed; stopping the robot"), std::string::npos)
      << wTerminal.screen();
}

// Driving from the keyboard on a terminal, the key map stays on the screen:
// the status line takes the place of the ten command lines a second, and
// only the robot's own lines come above it. Four seconds of driving the
// simulated robot on a terminal of 80 by 30, as a first try does.
TEST(KeyboardRemote, TheKeyMapStaysInViewWhileDriving) {
  TempFile wDir("");  // a unique name for the link
  const std::string wLink = wDir.path() + ".robot";
  Child wSim(DROVO_SIM_EXE, {"--link", wLink});
  ASSERT_TRUE(wSim.waitForOut("drive it with: drovoWii --device " + wLink + "\n")) << wSim.err();
  TmuxPane wTerminal({"--device", wLink, "--no-config", "--remote-keyboard"}, 80, 30);
  std::string wScreen;
  ASSERT_TRUE(
      wTerminal.waitFor([](const std::string& s) { return s.find("final ref") != std::string::npos; }, wScreen, 20s))
      << wScreen;
  wTerminal.keys("Up Up Up");
  // The robot reports its pose once a second.
  const auto wPosesSinceDriving = [](const std::string& s) {
    size_t wPoses = 0;
    for (size_t i = s.find("final ref"); (i = s.find("pose x=", i + 1)) != std::string::npos;) ++wPoses;
    return wPoses;
  };
  ASSERT_TRUE(wTerminal.waitFor([&](const std::string& s) { return wPosesSinceDriving(s) >= 4; }, wScreen, 20s))
      << wScreen;
  std::istringstream wKeyMap(keyboardKeyMap());
  for (std::string wLine; std::getline(wKeyMap, wLine);) {
    EXPECT_NE(wScreen.find(wLine), std::string::npos) << "scrolled away: " << wLine << "\n" << wScreen;
  }
  EXPECT_EQ(wScreen.find("gauche="), std::string::npos) << wScreen;
  EXPECT_NE(wScreen.find("\ndriving "), std::string::npos) << "the status line, driving\n" << wScreen;
  wTerminal.keys("q");
  EXPECT_TRUE(wTerminal.ended()) << wTerminal.screen();
}

// However much the robot says, the keys stay in view on a terminal of 80 by
// 30: the key map printed at the start scrolls away under the robot's lines
// (the simulator's pose, once a second, took it in 20 s), and the status
// line names them.
TEST(KeyboardRemote, TheKeysStayInViewHoweverMuchTheRobotSays) {
  PtyRobot wRobot;
  TmuxPane wTerminal({"--device", wRobot.path(), "--remote", kAddress, "--no-config", "--remote-keyboard"}, 80, 30);
  std::string wScreen;
  ASSERT_TRUE(
      wTerminal.waitFor([](const std::string& s) { return s.find("final ref") != std::string::npos; }, wScreen, 20s))
      << wScreen;
  wTerminal.keys("Up");
  ASSERT_TRUE(lastFrameIs(wRobot, 1, 1)) << wTerminal.screen();
  constexpr int kLines = 60;  // a minute of the simulator's pose
  for (int i = 0; i < kLines; ++i) wRobot.send("pose x=" + std::to_string(i) + " y=0.000 heading=0.0\r\n");
  const std::string wLast = "pose x=" + std::to_string(kLines - 1) + " ";
  ASSERT_TRUE(wTerminal.waitFor([&](const std::string& s) { return s.find(wLast) != std::string::npos; }, wScreen, 10s))
      << wScreen;
  EXPECT_EQ(wScreen.find("pose x=0 "), std::string::npos) << "the robot's lines did not scroll: " << wScreen;
  for (const char* wKey : {"arrows", "space", " 0", " q"}) {
    EXPECT_NE(wScreen.substr(wScreen.find(wLast)).find(wKey), std::string::npos)
        << "no key " << wKey << " below the robot's last line:\n"
        << wScreen;
  }
  wTerminal.keys("q");
  EXPECT_TRUE(wTerminal.ended()) << wTerminal.screen();
}

// Keys typed while the text commands go out reach the program at its
// calibration: they neither shift the neutral nor drive.
TEST(KeyboardRemote, KeysBeforeDrivingAreDropped) {
  PtyRobot wRobot;
  TmuxPane wTerminal = keyboardPane(wRobot);
  wTerminal.keys("Up Up Up Right");
  ASSERT_EQ(wTerminal.screen().find("final ref"), std::string::npos) << "the keys came after calibration";
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 5; })) << wTerminal.screen();
  const auto wFirst = framesOf(wRobot.wire());
  EXPECT_EQ(wFirst, std::vector<std::string>(wFirst.size(), frame(0, 0))) << wTerminal.screen();
  EXPECT_NE(wTerminal.screen().find("final ref : x = 128 y = 128 z = 153\n"), std::string::npos)
      << "level by construction";
  wTerminal.keys("Up");
  EXPECT_TRUE(lastFrameIs(wRobot, 1, 1)) << wTerminal.screen();
  wTerminal.keys("0");
  EXPECT_TRUE(lastFrameIs(wRobot, 0, 0)) << "0 is level, not the tilt typed before: " << wTerminal.screen();
  wTerminal.keys("q");
  EXPECT_TRUE(wTerminal.ended()) << wTerminal.screen();
}

// A remote left alone reports nothing, as a Wii Remote lying still: the
// pilot wakes for its frames, not for a report every 10 ms.
TEST(KeyboardRemote, LeftAloneItDoesNotKeepThePilotBusy) {
  PtyRobot wRobot;
  TmuxPane wTerminal = keyboardPane(wRobot);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wTerminal.screen();
  const int wPid = wTerminal.programPid();
  ASSERT_GT(wPid, 0);
  const long wBefore = threadSwitches(wPid, "Wii Handler");
  const size_t wFramesBefore = framesOf(wRobot.wire()).size();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wFramesBefore + 10; }));
  const long wAfter = threadSwitches(wPid, "Wii Handler");
  ASSERT_GE(wBefore, 0);
  // Ten frames: a few wake-ups each, where a report every 10 ms made 100.
  EXPECT_LE(wAfter - wBefore, 40) << "the pilot woke " << wAfter - wBefore << " times for 10 frames";
  wTerminal.keys("q");
  EXPECT_TRUE(wTerminal.ended()) << wTerminal.screen();
}

TEST(KeyboardRemote, TheStatusLineShowsTheTilt) {
  PtyRobot wRobot;
  TmuxPane wTerminal = keyboardPane(wRobot, {"--status"});
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wTerminal.screen();
  wTerminal.keys("Up Up Left");
  ASSERT_TRUE(lastFrameIs(wRobot, 1, 3)) << wTerminal.screen();
  const auto wDeadline = TestClock::now() + 5s;
  std::string wScreen;
  while ((wScreen = wTerminal.screen()).find("tilt speed +2 turn -1") == std::string::npos &&
         TestClock::now() < wDeadline) {
    std::this_thread::sleep_for(20ms);
  }
  // A keyboard has no battery: no field for one.
  EXPECT_NE(wScreen.find("driving      left   +1 [>       ]  right   +3 [>       ]  robot linked  "), std::string::npos)
      << wScreen;
  EXPECT_EQ(wScreen.find("battery"), std::string::npos) << wScreen;
  EXPECT_NE(wScreen.find("tilt speed +2 turn -1"), std::string::npos) << wScreen;
  EXPECT_EQ(wScreen.find("keyboard tilt:"), std::string::npos) << "the tilt is on the status line only";
  wTerminal.keys("q");
  ASSERT_TRUE(wTerminal.ended()) << wTerminal.screen();
  EXPECT_EQ(wTerminal.noted("after"), wTerminal.noted("before"));
}

class KeyboardEndedBy : public testing::TestWithParam<int> {};

TEST_P(KeyboardEndedBy, GivesTheTerminalBackAndStopsTheRobot) {
  PtyRobot wRobot;
  TmuxPane wTerminal = keyboardPane(wRobot);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wTerminal.screen();
  wTerminal.keys("Up Up");
  ASSERT_TRUE(lastFrameIs(wRobot, 2, 2));
  const int wPid = wTerminal.programPid();
  ASSERT_GT(wPid, 0);
  kill(wPid, GetParam());
  ASSERT_TRUE(wTerminal.ended()) << wTerminal.screen();
  EXPECT_EQ(wTerminal.noted("status"), std::to_string(128 + GetParam()) + "\n");
  EXPECT_EQ(wTerminal.noted("after"), wTerminal.noted("before")) << "the terminal was left changed";
  EXPECT_TRUE(wRobot.wire().ends_with(frame(0, 0)));
}

INSTANTIATE_TEST_SUITE_P(KeyboardRemote, KeyboardEndedBy, testing::Values(SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& parInfo) {
                           return std::string("SIG") + sigabbrev_np(parInfo.param);
                         });

// An interactive shell a person would start drovoWii from: job control
// puts it in the foreground, stops it and brings it back.
struct ShellRow {
  const char* name;
  std::vector<std::string> command;
};

const ShellRow kBash = {"Bash", {"bash", "--norc", "--noprofile", "-i"}};
// Debian's sh: it reads end-of-file from a terminal left without ICANON, and
// ends. bash puts its own settings back when a job stops.
const ShellRow kDash = {"Dash", {"dash", "-i"}};

// A way to stop drovoWii from its shell, and to end it after 'fg'.
struct StopRow {
  const char* name;
  ShellRow shell;
  int signal;           // sent to drovoWii; 0: Ctrl-Z typed
  bool killed = false;  // ended by SIGKILL, not by q: its guardian gives the terminal back
};

const StopRow kStops[] = {
    {"BashCtrlZ", kBash, 0},
    {"DashCtrlZ", kDash, 0},
    {"DashSIGTTIN", kDash, SIGTTIN},
    {"DashSIGTTOU", kDash, SIGTTOU},
    // No stop of its own: the terminal stays in key mode, and the shell
    // here puts its own settings back behind drovoWii's back before 'fg'.
    // (dash would read end-of-file from it in key mode, and end.)
    {"BashSIGSTOP", kBash, SIGSTOP},
    // Only the guardian can give the terminal back after a SIGKILL, and only
    // when it was told that drovoWii holds it again since 'fg'. dash keeps
    // no settings of its own to put back: left in key mode, it reads
    // end-of-file, and ends.
    {"DashCtrlZKilledAfterFg", kDash, 0, true},
};

void PrintTo(const ShellRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
void PrintTo(const StopRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }

bool onPath(const std::string& parProgram) {
  std::istringstream wPath(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
  for (std::string wDir; std::getline(wPath, wDir, ':');) {
    if (access((wDir + "/" + parProgram).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The state letter of /proc/PID/stat: 'T' once stopped; of one of its
// threads, 't' while it is held.
char stateOf(int parPid, int parThread = -1) {
  std::ifstream wStat("/proc/" + std::to_string(parPid) + (parThread < 0 ? "" : "/task/" + std::to_string(parThread)) +
                      "/stat");
  std::string wLine;
  std::getline(wStat, wLine);
  const auto wAt = wLine.rfind(')');
  return wAt == std::string::npos || wAt + 2 >= wLine.size() ? '?' : wLine[wAt + 2];
}

bool within(const std::function<bool()>& parDone, std::chrono::milliseconds parWait = 10s) {
  for (const auto wUntil = TestClock::now() + parWait;;) {
    if (parDone()) return true;
    if (TestClock::now() >= wUntil) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// In key mode as drovoWii sets it: nothing left for it to take. A shell
// reading a line (readline waits for one byte at least) is not.
bool inKeyMode(const termios& parNow) {
  const termios wKeys = keysFrom(parNow);
  return wKeys.c_lflag == parNow.c_lflag && wKeys.c_iflag == parNow.c_iflag && wKeys.c_cc[VMIN] == parNow.c_cc[VMIN] &&
         wKeys.c_cc[VTIME] == parNow.c_cc[VTIME];
}

std::string keyboardLine(const PtyRobot& parRobot) {
  return TmuxPane::commandLine(
      {"--device", parRobot.path(), "--remote", kAddress, "--config", classicLinesConfig(), "--remote-keyboard"});
}

// drovoWii started from an interactive shell in tmux, for each row's shell.
template <class Row>
class KeyboardInShell : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const ShellRow& wShell = shellOf(this->GetParam());
    if (!onPath(wShell.command.front())) GTEST_SKIP() << wShell.command.front() << " is not installed";
    mPane = std::make_unique<TmuxPane>(TmuxPane::Shell{wShell.command}, 160, 30);
    std::string wScreen;
    ASSERT_TRUE(
        mPane->waitFor([](const std::string& s) { return s.find(TmuxPane::kPrompt) != std::string::npos; }, wScreen))
        << wScreen;
    // The shell notes its terminal's settings as it has them for itself.
    note("before");
  }

  // Has the shell run "stty -g > note": it answers, as it did at the start.
  void note(const std::string& parName) {
    mPane->type("stty -g > " + mPane->notePath(parName));
    ASSERT_TRUE(within([&] { return !mPane->noted(parName).empty(); }))
        << "the shell no longer runs commands: " << mPane->screen();
  }
  std::string keyboardLine() const { return ::keyboardLine(mRobot); }

  static const ShellRow& shellOf(const ShellRow& parRow) { return parRow; }
  static const ShellRow& shellOf(const StopRow& parRow) { return parRow.shell; }

  PtyRobot mRobot;
  std::unique_ptr<TmuxPane> mPane;
};

using KeyboardStoppedInShell = KeyboardInShell<StopRow>;
using KeyboardStartedInShell = KeyboardInShell<ShellRow>;

TEST_P(KeyboardStoppedInShell, GivesTheTerminalBackAndFgTakesItAgain) {
  mPane->type(keyboardLine());
  ASSERT_TRUE(mRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << mPane->screen();
  mPane->keys("Up Up");
  ASSERT_TRUE(lastFrameIs(mRobot, 2, 2)) << mPane->screen();
  const int wPid = mPane->programPid();
  ASSERT_GT(wPid, 0);

  if (GetParam().signal == 0) {
    mPane->keys("C-z");
  } else {
    kill(wPid, GetParam().signal);
  }
  ASSERT_TRUE(within([&] { return stateOf(wPid) == 'T'; })) << mPane->screen();
  if (GetParam().signal == SIGSTOP) {
    // Stopped with no word, it stops the robot when continued.
    mPane->type("stty $(cat " + mPane->notePath("before") + ")");
  } else {
    EXPECT_TRUE(lastFrameIs(mRobot, 0, 0)) << "stopped first";
  }
  note("stopped");
  EXPECT_EQ(mPane->noted("stopped"), mPane->noted("before")) << "the shell got the terminal in key mode";

  std::string wScreen;
  {
    // Unheld, the pilot's next pass comes within a frame, and would take
    // key mode itself. Held where the stop found it, it passes only after
    // the terminal is read: key mode must come with the continue, so that
    // the first key acts at once.
    const int wThread = threadNamed(wPid, "Wii Handler");
    ThreadHold wPilot(wThread);
    if (!wPilot.held()) std::cout << "note: the pilot is not held (" << wPilot.why() << "): key mode is read unheld\n";
    mPane->type("fg");
    ASSERT_TRUE(mPane->waitFor([](const std::string& s) { return s.find("drovoWii: continued;") != std::string::npos; },
                               wScreen))
        << wScreen;
    EXPECT_TRUE(inKeyMode(mPane->settings())) << "key mode waits for the pilot's next pass";
    if (wPilot.held()) {
      EXPECT_EQ(stateOf(wPid, wThread), 't') << "the pilot went on: nothing was checked";
    }
  }
  // Each key acts as it is pressed, with no Enter. The pilot takes in the
  // continue at its next pass: A goes after a first key has acted.
  mPane->keys("0");
  ASSERT_TRUE(mPane->waitFor(
      [](const std::string& s) { return s.find("drovoWii: keyboard tilt: speed +0, turn +0") != std::string::npos; },
      wScreen))
      << wScreen;
  mPane->keys("Space Up");
  EXPECT_TRUE(lastFrameIs(mRobot, 1, 1)) << mPane->screen();

  if (GetParam().killed) {
    kill(wPid, SIGKILL);
  } else {
    mPane->keys("q");
  }
  ASSERT_TRUE(within([&] { return mPane->programPid() < 0; })) << mPane->screen();
  EXPECT_TRUE(lastFrameIs(mRobot, 0, 0));
  note("after");
  EXPECT_EQ(mPane->noted("after"), mPane->noted("before")) << "the terminal was left changed";
}

TEST_P(KeyboardStartedInShell, InTheBackgroundItRefusesAndLeavesTheTerminal) {
  mPane->type(keyboardLine() + " & wait $!; echo $? > " + mPane->notePath("status"));
  ASSERT_TRUE(within([&] { return !mPane->noted("status").empty(); })) << mPane->screen();
  EXPECT_EQ(mPane->noted("status"), "2\n");
  std::string wScreen;
  EXPECT_TRUE(mPane->waitFor(
      [](const std::string& s) {
        return s.find("drovoWii: --remote-keyboard reads keys from this terminal, but drovoWii was started in its") !=
               std::string::npos;
      },
      wScreen))
      << wScreen;
  note("after");
  EXPECT_EQ(mPane->noted("after"), mPane->noted("before")) << "the terminal was taken";
  EXPECT_EQ(mRobot.wire(), "") << "the robot was driven";
}

// A script with job control (dash -m) stops drovoWii, resumes it with 'bg'
// and ends it there. dash keeps no settings of its own: it leaves the
// terminal as the stopped job did.
struct BackgroundRow {
  const char* name;
  int signal;             // stops drovoWii
  bool keysWhileStopped;  // the stop left the terminal in key mode
};

const BackgroundRow kBackground[] = {
    // It gives the terminal back at the stop, and in the background it
    // must not take it again.
    {"SIGTSTP", SIGTSTP, false},
    // It cannot see this stop coming: ended in the background, the terminal
    // it still holds in key mode is given back all the same, though the
    // shell is in the foreground.
    {"SIGSTOP", SIGSTOP, true},
};

void PrintTo(const BackgroundRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }

class KeyboardEndedInTheBackground : public testing::TestWithParam<BackgroundRow> {};

TEST_P(KeyboardEndedInTheBackground, GivesTheTerminalBack) {
  const BackgroundRow& wRow = GetParam();
  if (!onPath("dash")) GTEST_SKIP() << "dash is not installed";
  PtyRobot wRobot;
  TempDir wNotes;
  const auto wNote = [&](const std::string& parName) { return " stty -g > " + wNotes.path() + "/" + parName + ";"; };
  const auto wNoted = [&](const std::string& parName) { return readFile(wNotes.path() + "/" + parName); };
  TmuxPane wPane(TmuxPane::Shell{{"dash", "-m", "-c",
                                  wNote("before") + keyboardLine(wRobot) + ";" + wNote("stopped") + " bg; wait;" +
                                      wNote("after") + " exec sleep 600"}},
                 160, 30);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wPane.screen();
  wPane.keys("Up Up");
  ASSERT_TRUE(lastFrameIs(wRobot, 2, 2)) << wPane.screen();
  const int wPid = wPane.programPid();
  ASSERT_GT(wPid, 0);

  kill(wPid, wRow.signal);
  ASSERT_TRUE(within([&] { return !wNoted("stopped").empty(); })) << wPane.screen();
  ASSERT_EQ(wNoted("stopped") != wNoted("before"), wRow.keysWhileStopped) << "the row's stop is not as it says";
  std::string wScreen;
  ASSERT_TRUE(
      wPane.waitFor([](const std::string& s) { return s.find("drovoWii: continued;") != std::string::npos; }, wScreen))
      << wScreen;
  EXPECT_EQ(inKeyMode(wPane.settings()), wRow.keysWhileStopped) << "in the background, it set the shell's terminal";

  kill(wPid, SIGTERM);
  ASSERT_TRUE(within([&] { return !wNoted("after").empty(); })) << wPane.screen();
  EXPECT_EQ(wNoted("after"), wNoted("before")) << "ended in the background, it left the terminal in key mode";
  EXPECT_TRUE(lastFrameIs(wRobot, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(KeyboardRemote, KeyboardEndedInTheBackground, testing::ValuesIn(kBackground),
                         [](const testing::TestParamInfo<BackgroundRow>& parInfo) { return parInfo.param.name; });
INSTANTIATE_TEST_SUITE_P(KeyboardRemote, KeyboardStoppedInShell, testing::ValuesIn(kStops),
                         [](const testing::TestParamInfo<StopRow>& parInfo) { return parInfo.param.name; });
INSTANTIATE_TEST_SUITE_P(KeyboardRemote, KeyboardStartedInShell, testing::Values(kBash, kDash),
                         [](const testing::TestParamInfo<ShellRow>& parInfo) { return parInfo.param.name; });

}  // namespace
