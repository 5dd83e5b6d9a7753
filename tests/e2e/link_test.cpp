// SPDX-License-Identifier: GPL-2.0-or-later
// The robot's link as it really behaves: flow control that holds, and a
// device path that is no terminal. The holds are those of a serial port
// with real RTS/CTS (a USB adapter), which a pseudo-terminal's tcflow
// stands for: an rfcomm tty never holds a write (faults_test.cpp has its
// queue, through the write shim).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <string>

#include "pty_robot.hpp"
#include "tmux_pane.hpp"
#include "write_shim_env.hpp"

namespace {

const std::string kDrive = "rate 100\n130 130 130 *60\n140 150 130 *100000\n";

TEST(RtsCtsFlowControl, HeldTextCommandsGoOutWhenReleasedAndDrivingFollows) {
  PtyRobot wRobot;
  wRobot.holdFlow(true);
  TempFile wScript(kDrive);
  Child wChild(deviceArgs(wRobot, wScript));
  // Held across the moment 'pilot' is due.
  ASSERT_TRUE(wChild.waitForOut("Starting thread : Drovo serial \n"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(wRobot.wire(), "");
  wRobot.holdFlow(false);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }))
      << testing::PrintToString(wRobot.wire());
  EXPECT_TRUE(wRobot.wire().starts_with(kTextCommands + frame(30, 10)));
  EXPECT_EQ(wChild.out().find("String write error"), std::string::npos) << wChild.out();
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

TEST(RtsCtsFlowControl, ARobotThatNeverTakesPilotIsNotDriven) {
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return w == "help\r\n"; }));
  wRobot.holdFlow(true);
  ASSERT_TRUE(wChild.waitForOut("SERIAL> String write error : pilot\r\n \n", 15s)) << wChild.out();
  ASSERT_TRUE(wChild.waitForOut(
      "drovoWii: the robot did not take 'pilot', so it is not driven; check that it is on and reading its serial "
      "port, then start drovoWii again\n"))
      << wChild.out();
  wRobot.holdFlow(false);
  EXPECT_FALSE(wRobot.waitFor([](const std::string& w) { return w.find('m') != std::string::npos; }, 1500ms))
      << testing::PrintToString(wRobot.wire());
  EXPECT_EQ(wChild.out().find("final ref"), std::string::npos);
  EXPECT_TRUE(wChild.running());
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

TEST(RtsCtsFlowControl, AStopCaughtInAHoldStillGoesOutWhole) {
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }));
  wRobot.holdFlow(true);
  std::this_thread::sleep_for(100ms);
  wChild.signal(SIGTERM);
  std::this_thread::sleep_for(600ms);
  wRobot.holdFlow(false);
  int wStatus = wChild.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus));
  EXPECT_EQ(WTERMSIG(wStatus), SIGTERM);
  ASSERT_TRUE(wRobot.waitFor(endsWithStop)) << testing::PrintToString(wRobot.wire());
  const auto wFrames = framesOf(wRobot.wire());
  for (size_t i = 0; i + 1 < wFrames.size(); ++i) EXPECT_EQ(wFrames[i], frame(30, 10)) << "frame " << i;
}

TEST(RtsCtsFlowControl, AStopHeldPastItsBoundIsSaid) {
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }));
  wRobot.holdFlow(true);
  wChild.signal(SIGTERM);
  int wStatus = wChild.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus)) << "the program waited on the held link for good";
  EXPECT_EQ(WTERMSIG(wStatus), SIGTERM);
  EXPECT_NE(wChild.out().find("drovoWii: the robot's link held the stop command for 2 s; the robot may still be "
                              "driving: switch it off\n"),
            std::string::npos)
      << wChild.out();
  // Its fault: the stop taken as sent, and nobody left to send it. The
  // guardian sends it once the robot lets go, with the frames whole.
  EXPECT_NE(wChild.out().find("drovoWii: the stop command did not reach the robot; its guardian (pid "),
            std::string::npos)
      << wChild.out();
  const size_t wBefore = wRobot.wire().size();
  wRobot.holdFlow(false);
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return w.size() > wBefore && endsWithStop(w); }))
      << testing::PrintToString(wRobot.wire());
  EXPECT_FALSE(framesOf(wRobot.wire()).empty()) << "bytes outside any frame: " << testing::PrintToString(wRobot.wire());
}

// A text command may wait 5 s for flow control; the stop asked for meanwhile
// has its own 2 s from the moment it is asked for, and the process ends.
TEST(RtsCtsFlowControl, AStopDuringAHeldTextCommandEndsWithinItsOwnBound) {
  PtyRobot wRobot;
  wRobot.holdFlow(true);
  TempFile wScript(kDrive);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wChild.waitForOut("Starting thread : Drovo serial \n"));
  wChild.signal(SIGTERM);
  int wStatus = wChild.wait(4s);
  ASSERT_NE(wStatus, -1) << "the stop waited for the text command's bound: " << wChild.out();
  ASSERT_TRUE(WIFSIGNALED(wStatus));
  EXPECT_EQ(WTERMSIG(wStatus), SIGTERM);
  EXPECT_NE(
      wChild.out().find(
          "caught SIGTERM; stopping the robot\nSERIAL> write error \ndrovoWii: the robot's link held the stop command "
          "for 2 s; the robot may still be driving: switch it off\n"),
      std::string::npos)
      << wChild.out();
  wRobot.holdFlow(false);
  EXPECT_EQ(wRobot.wire(), "") << "the text command or the stop went out after the hold";
}

struct NotTerminalRow {
  const char* name;
  std::string path;  // "FILE" and "FIFO" are made by the test
  std::string what;
  friend void PrintTo(const NotTerminalRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class NotTerminal : public testing::TestWithParam<NotTerminalRow> {};

TEST_P(NotTerminal, IsRefusedBeforeAnythingIsWritten) {
  const NotTerminalRow& wRow = GetParam();
  TempFile wFile("a user's notes\n");
  std::string wPath = wRow.path;
  if (wPath == "FILE") wPath = wFile.path();
  if (wPath == "FIFO") {
    wPath = wFile.path() + ".fifo";
    ASSERT_EQ(mkfifo(wPath.c_str(), 0600), 0);
  }
  TempFile wScript(kDrive);
  Child wChild({"--device", wPath, "--remote-script", wScript.path()});
  int wStatus = wChild.wait();
  ASSERT_TRUE(WIFEXITED(wStatus));
  EXPECT_EQ(WEXITSTATUS(wStatus), 255);
  EXPECT_EQ(wChild.err(),
            "drovoWii: " + wPath + " is " + wRow.what +
                ", not a terminal; give the robot's serial device, such as /dev/rfcomm1, with --device\n");
  EXPECT_EQ(wChild.out(), "");
  std::ifstream wIn(wFile.path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(wIn), {}), "a user's notes\n");
  if (wRow.path == "FIFO") unlink(wPath.c_str());
}

const NotTerminalRow kNotTerminalRows[] = {
    {"RegularFile", "FILE", "a regular file"},
    {"NamedPipe", "FIFO", "a named pipe"},
    {"DevNull", "/dev/null", "a character device"},
    {"DevZero", "/dev/zero", "a character device"},
};

INSTANTIATE_TEST_SUITE_P(Link, NotTerminal, testing::ValuesIn(kNotTerminalRows),
                         [](const testing::TestParamInfo<NotTerminalRow>& parInfo) { return parInfo.param.name; });

TEST(Link, APathReplacedByAFileWhileLostIsRefused) {
  PtyRobot wRobot;
  TempFile wName("");
  const std::string wLink = wName.path() + ".robot";
  ASSERT_EQ(symlink(wRobot.path().c_str(), wLink.c_str()), 0);
  TempFile wScript(kDrive);
  Child wChild({"--device", wLink, "--remote-script", wScript.path(), "--reconnect"});
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }));
  TempFile wFile("not a robot\n");
  const std::string wTemp = wLink + ".new";
  ASSERT_EQ(symlink(wFile.path().c_str(), wTemp.c_str()), 0);
  ASSERT_EQ(rename(wTemp.c_str(), wLink.c_str()), 0);
  wRobot.hangUp();
  int wStatus = wChild.wait();
  ASSERT_TRUE(WIFEXITED(wStatus)) << wStatus;
  EXPECT_EQ(WEXITSTATUS(wStatus), 255);
  EXPECT_NE(wChild.err().find("drovoWii: " + wLink + " is a regular file, not a terminal"), std::string::npos)
      << wChild.err();
  std::ifstream wIn(wFile.path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(wIn), {}), "not a robot\n");
  unlink(wLink.c_str());
}

// As terminal programs do, the device is left as it was found: the next
// program on it (a terminal, a flasher) gets it as it knew it, but that it
// never echoes nor translates: an rfcomm node keeps its settings, and the
// next program's open would echo the robot's words back to it.
TEST(Link, TheDevicesSettingsArePutBackAtTheEnd) {
  PtyRobot wRobot;
  const termios wBefore = wRobot.settings();
  TempFile wScript(kDrive);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }));
  EXPECT_NE(wRobot.settings().c_lflag, wBefore.c_lflag) << "driving, the device is raw";
  wChild.signal(SIGTERM);
  ASSERT_NE(wChild.wait(), -1);
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));
  const termios wAfter = wRobot.settings();
  ASSERT_NE(wBefore.c_lflag & ECHO, 0U) << "a new pseudo-terminal echoes, as a new rfcomm node does";
  EXPECT_EQ(wAfter.c_iflag, wBefore.c_iflag);
  EXPECT_EQ(wAfter.c_oflag, wBefore.c_oflag & ~OPOST);
  EXPECT_EQ(wAfter.c_cflag, wBefore.c_cflag);
  EXPECT_EQ(wAfter.c_lflag, wBefore.c_lflag & ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE));
  EXPECT_EQ(cfgetospeed(&wAfter), cfgetospeed(&wBefore));
  EXPECT_EQ(wAfter.c_cc[VMIN], wBefore.c_cc[VMIN]);
  EXPECT_EQ(wAfter.c_cc[VTIME], wBefore.c_cc[VTIME]);
}

// A Bluetooth serial node whose robot is off opens, and hangs up right
// after: one line says nothing answers, and nothing hangs. Tried three
// times at the start; with --reconnect waited for, and prepared once it
// answers, help first.
TEST(Link, ARobotThatDoesNotAnswerAtTheStartIsSaidInOneLine) {
  struct Row {
    const char* name;
    int hangups;  // opens that find nothing answering
    bool reconnect;
    bool drives;
  };
  const Row kRows[] = {
      {"answers at the second try", 1, false, true},
      {"never answers", 3, false, false},
      {"answers later, waited for", 5, true, true},
  };
  for (const auto& wRow : kRows) {
    PtyRobot wRobot;
    TempFile wScript(kCalibration + "129 143 153 *30\n");
    std::vector<std::string> wArgs = deviceArgs(wRobot, wScript);
    if (wRow.reconnect) wArgs.push_back("--reconnect");
    Child wChild(wArgs, writeShimEnv(wRobot, {"DROVO_SHIM_HANGUPS=" + std::to_string(wRow.hangups)}));
    const std::string wNothing = "drovoWii: nothing answers on " + wRobot.path() + ": is the robot on and in range?";
    if (wRow.drives) {
      ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return !framesOf(w).empty(); }, 20s))
          << wRow.name << "\n"
          << wChild.out() << wChild.err();
      EXPECT_TRUE(wRobot.wire().starts_with(kTextCommands)) << wRow.name;
      wChild.signal(SIGTERM);
      wChild.wait();
    } else {
      const int wStatus = wChild.wait(20s);
      ASSERT_TRUE(WIFEXITED(wStatus)) << wRow.name << " " << wStatus;
      EXPECT_EQ(WEXITSTATUS(wStatus), 255) << wRow.name;
      EXPECT_EQ(wRobot.wire(), "") << wRow.name;
    }
    const std::string wSaid = wChild.out() + wChild.err();
    EXPECT_EQ(wSaid.find("did not keep"), std::string::npos) << wRow.name << "\n" << wSaid;
    EXPECT_EQ(wSaid.find("not a terminal"), std::string::npos) << wRow.name << "\n" << wSaid;
    EXPECT_EQ(wSaid.find("the robot's link on " + wRobot.path() + " was lost"), std::string::npos) << wRow.name << "\n"
                                                                                                   << wSaid;
    const bool wSaidNothing = wSaid.find(wNothing) != std::string::npos;
    EXPECT_EQ(wSaidNothing, wRow.hangups >= 3) << wRow.name << "\n" << wSaid;
  }
}

// The terminal drovoWii runs on is no robot: set raw, the shell would be
// left unusable, and the keys read as the robot's words.
TEST(Link, TheTerminalItRunsOnIsRefused) {
  TempFile wScript(kDrive);
  TmuxPane wPane({"--no-config", "--device", "/dev/tty", "--remote-script", wScript.path()});
  ASSERT_TRUE(wPane.ended()) << wPane.screen();
  EXPECT_EQ(wPane.noted("status"), "2\n");
  EXPECT_EQ(wPane.noted("after"), wPane.noted("before"));
  std::string wScreen;
  EXPECT_TRUE(wPane.waitFor(
      [](const std::string& s) { return s.find("/dev/tty is this program's own terminal") != std::string::npos; },
      wScreen))
      << wScreen;
}

}  // namespace
