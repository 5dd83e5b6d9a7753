// SPDX-License-Identifier: GPL-2.0-or-later
// Nothing around the program may leave the robot running: a console that
// stops reading, a remote that has not reported yet, a process that is
// stopped or quit from the terminal. Nor may the robot's output take the
// console over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "console.hpp"
#include "pty_robot.hpp"
#include "robot_text.hpp"

namespace {

std::string without(std::string parText, const std::string& parWhat) {
  for (size_t i; (i = parText.find(parWhat)) != std::string::npos;) parText.erase(i, parWhat.size());
  return parText;
}

// A Console over a terminal, its status line shown, handed what a hostile
// robot sends, cut into reads in the middle of its sequences. Escaped, the
// only controls that reach the terminal are the console's own, which clear
// the status line's row and draw it again; raw, the robot's reach it too.
TEST(ConsoleRobot, TheRobotsControlsNeverReachTheTerminal) {
  const std::string kAttack =
      "up\x1b[5A\x1b[2J\x1b"
      "c\x1b[?1049h\x1b[8m\x1b]0;title\x07\x1b]52;c;eA==\x1b\\\x9b"
      "2K\xc2\x9b"
      "1A\rend\n";
  struct Row {
    const char* name;
    RobotBytes bytes;
    std::string shown;
  };
  RobotTextState wState;
  const Row kRows[] = {{"escaped", RobotBytes::escaped, robotText({kAttack.data(), kAttack.size()}, wState)},
                       {"raw", RobotBytes::raw, kAttack}};
  for (const auto& wRow : kRows) {
    int wMaster = -1;
    int wSlave = -1;
    termios wRaw{};
    cfmakeraw(&wRaw);
    // Wide enough for the whole line.
    winsize wSize{24, 200, 0, 0};
    ASSERT_EQ(openpty(&wMaster, &wSlave, nullptr, &wRaw, &wSize), 0);
    StatusView wView;
    wView.state = DriveState::driving;
    {
      Console wConsole(wSlave, wSlave, wRow.bytes);
      wConsole.pilot(DriveState::driving);
      const Result<> wShown = wConsole.showStatusLine("xterm");
      ASSERT_TRUE(wShown.ok()) << wRow.name << ": " << wShown.error();
      for (size_t i = 0; i < kAttack.size(); i += 3)
        wConsole.robot({kAttack.data() + i, std::min<size_t>(3, kAttack.size() - i)});
      ASSERT_TRUE(wConsole.flush(5s)) << wRow.name;
    }
    close(wSlave);
    std::string wOut;
    char wBuf[4096];
    for (ssize_t wn; (wn = read(wMaster, wBuf, sizeof(wBuf))) > 0;) wOut.append(wBuf, static_cast<size_t>(wn));
    close(wMaster);
    const std::string kStatus = statusLine(wView);
    EXPECT_TRUE(wOut.ends_with("\n" + kStatus)) << wRow.name << ": " << testing::PrintToString(wOut);
    const std::string wRobotsOwn = without(without(wOut, "\r\x1B[K"), kStatus);
    EXPECT_EQ(wRobotsOwn, wRow.shown) << wRow.name << ": " << testing::PrintToString(wOut);
    EXPECT_EQ(wRobotsOwn.find_first_of("\x1b\r"), wRow.bytes == RobotBytes::raw ? 2U : std::string::npos) << wRow.name;
  }
}

size_t count(const std::vector<std::string>& parFrames, const std::string& parFrame) {
  return static_cast<size_t>(std::count(parFrames.begin(), parFrames.end(), parFrame));
}

char processState(int parPid) {
  std::ifstream wStat("/proc/" + std::to_string(parPid) + "/stat");
  std::string wLine;
  std::getline(wStat, wLine);
  auto wAt = wLine.rfind(')');
  return wAt == std::string::npos || wAt + 2 >= wLine.size() ? '?' : wLine[wAt + 2];
}

class StalledConsole : public testing::TestWithParam<ConsoleKind> {};

TEST_P(StalledConsole, KeepsDrivingAndStopsTheRobotOnSigterm) {
  PtyRobot wRobot;
  TempFile wScript("rate 100\n130 130 130 *60\n140 150 130 *100000\n");
  Child wChild(deviceArgs(wRobot, wScript), {}, false, GetParam());
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }));
  wChild.stallOut(true);

  // More than the console may hold: the program drops, never waits.
  const std::string wText(100, 't');
  for (int i = 0; i < 4000; ++i) wRobot.send(wText + "\n");
  // How fast is the bench's to measure; here, that frames keep coming.
  const size_t wBefore = framesOf(wRobot.wire()).size();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wBefore + 20; }, 10s))
      << "the pilot stalled with the console";

  // The stop goes out while the console still does not read.
  const std::string wText2(100, 'u');
  for (int i = 0; i < 100; ++i) wRobot.send(wText2 + "\n");
  wChild.signal(SIGTERM);
  int wStatus = wChild.wait(5s);
  ASSERT_NE(wStatus, -1) << "drovoWii did not end while its console stalled";
  ASSERT_TRUE(WIFSIGNALED(wStatus));
  EXPECT_EQ(WTERMSIG(wStatus), SIGTERM);
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));
  const auto wFrames = framesOf(wRobot.wire());
  for (size_t i = 0; i + 1 < wFrames.size(); ++i) EXPECT_EQ(wFrames[i], frame(30, 10)) << "frame " << i;
}

TEST_P(StalledConsole, SaysHowMuchWasDroppedWhenItReadsAgain) {
  PtyRobot wRobot;
  TempFile wScript("rate 100\n130 130 130 *60\n140 150 130 *100000\n");
  Child wChild(deviceArgs(wRobot, wScript), {}, false, GetParam());
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }));
  wChild.stallOut(true);
  const std::string wLine = std::string(99, 'r') + "\n";
  for (int i = 0; i < 4000; ++i) wRobot.send(wLine);
  // The reader keeps taking the robot's output: the robot's sending is not held.
  const std::string wLast = "last line\n";
  wRobot.send(wLast);
  std::this_thread::sleep_for(500ms);
  wChild.stallOut(false);
  ASSERT_TRUE(wChild.waitForOut(" bytes of output were dropped\n")) << wChild.out().substr(0, 200);
  // Console lines keep coming after the gap.
  const size_t wGap = wChild.out().find("drovoWii: the console fell behind; ");
  ASSERT_NE(wGap, std::string::npos);
  const auto wDeadline = TestClock::now() + 5s;
  while (wChild.out().find("gauche=  30\tdroite=  10\n", wGap) == std::string::npos && TestClock::now() < wDeadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(wChild.out().find("gauche=  30\tdroite=  10\n", wGap), std::string::npos) << wChild.out().substr(wGap);
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

INSTANTIATE_TEST_SUITE_P(Console, StalledConsole, testing::Values(ConsoleKind::pipe, ConsoleKind::terminal),
                         [](const testing::TestParamInfo<ConsoleKind>& parInfo) {
                           return parInfo.param == ConsoleKind::pipe ? "Pipe" : "Terminal";
                         });

// A remote's first report comes a while after its accelerometer is switched
// on: the neutral is taken from what it reports, not from the empty record.
TEST(SilentRemote, CalibratesFromItsFirstReportsOnly) {
  PtyRobot wRobot;
  Child wChild({"--device", wRobot.path(), "--remote-script", "-"}, {}, true);
  ASSERT_TRUE(wChild.waitForOut("SERIAL> String Write successfully : pilot\r\n", 5s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(wChild.out().find('#'), std::string::npos) << "calibrated from no report";
  wChild.input("rate 100\n128 133 153 *90\n140 150 153 *30\n");
  ASSERT_TRUE(wChild.waitForOut("final ref : x = 128 y = 133 z = 153\n")) << wChild.out();
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 4; }));
  for (const auto& wFrame : framesOf(wRobot.wire())) {
    EXPECT_TRUE(wFrame == frame(0, 0) || wFrame == frame(29, 5)) << "a frame no report predicts";
  }
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

TEST(SilentRemote, AReturnedRemoteIsCalibratedAfreshAndSaidToBeSilent) {
  PtyRobot wRobot;
  Child wChild({"--device", wRobot.path(), "--remote", kAddress, "--remote-script", "-", "--reconnect"},
               "rate 100\n128 133 153 *60\n150 160 153 *20\nlost 100\n", true);
  ASSERT_TRUE(wChild.waitForOut("final ref : x = 128 y = 133 z = 153\n")) << wChild.out();
  ASSERT_TRUE(wChild.waitForOut("drovoWii: Wii Remote " + kAddress + " is back\n")) << wChild.out();
  // The remote is back and silent: it is said, and nothing is invented.
  ASSERT_TRUE(
      wChild.waitForOut("drovoWii: the Wii Remote has not reported its tilt yet; pick it up or move it slightly\n", 5s))
      << wChild.out();
  wChild.input("130 131 150 *60\n130 131 150 *30\n");
  ASSERT_TRUE(wChild.waitForOut("final ref : x = 130 y = 131 z = 150\n")) << wChild.out();
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

// Ctrl-Z: the robot is stopped before the process stops, and after 'fg' it
// stays still until A is pressed at neutral.
TEST(JobControl, StoppedProcessStopsTheRobotAndResumesSuspended) {
  PtyRobot wRobot;
  TempFile wScript(
      "rate 100\n130 130 130 *60\n"
      "140 150 130 *200\n"
      "130 130 130 *50\n"
      "130 130 130 A *5\n"
      "130 130 130 *10\n"  // A is judged at the next frame: still level
      "140 150 130 *100000\n");
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }));
  wChild.signal(SIGTSTP);
  ASSERT_TRUE(wChild.waitForOut("drovoWii: caught SIGTSTP; the robot is stopped and driving suspended\n"));
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));
  const auto wDeadline = TestClock::now() + 5s;
  while (processState(wChild.pid()) != 'T' && TestClock::now() < wDeadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(processState(wChild.pid()), 'T') << "the process did not stop";
  const std::string wStopped = wRobot.wire();
  EXPECT_FALSE(wRobot.waitFor([&](const std::string& w) { return w.size() > wStopped.size(); }, 300ms))
      << "a frame went out while stopped";

  wChild.signal(SIGCONT);
  ASSERT_TRUE(wRobot.waitFor(
      [&](const std::string& w) { return w.size() > wStopped.size() && framesOf(w).back() == frame(30, 10); }));
  const auto wFrames = framesOf(wRobot.wire());
  const size_t wStop = framesOf(wStopped).size() - 1;
  size_t wZeros = 0;
  for (size_t i = wStop; i + 1 < wFrames.size(); ++i) {
    EXPECT_EQ(wFrames[i], frame(0, 0)) << "frame " << i << " of " << wFrames.size();
    ++wZeros;
  }
  EXPECT_GE(wZeros, 3U) << "driving went on before A was pressed";
  const std::string wOut = wChild.out();
  const size_t wCaught = wOut.find("caught SIGTSTP");
  EXPECT_LT(wOut.find("suspend\n", wCaught), wOut.find("activate\n", wCaught)) << wOut.substr(wCaught);
  EXPECT_GE(count(wFrames, frame(30, 10)), 3U);
  wChild.signal(SIGTERM);
  int wStatus = wChild.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus));
  EXPECT_EQ(WTERMSIG(wStatus), SIGTERM);
}

}  // namespace
