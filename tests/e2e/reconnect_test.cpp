// SPDX-License-Identifier: GPL-2.0-or-later
// Links that come back (--reconnect), and the feedback a remote is asked to show.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link_rules.hpp"
#include "pty_robot.hpp"
#include "write_shim_env.hpp"

namespace {

// The pieces must stand in the text in this order.
void expectInOrder(const std::string& parText, const std::vector<std::string>& parPieces) {
  size_t wAt = 0;
  for (const auto& wPiece : parPieces) {
    size_t wFound = parText.find(wPiece, wAt);
    ASSERT_NE(wFound, std::string::npos) << "missing, or out of order: " << testing::PrintToString(wPiece) << "\nin\n"
                                         << parText;
    wAt = wFound + wPiece.size();
  }
}

size_t count(const std::string& parText, const std::string& parWhat) {
  size_t n = 0;
  for (size_t i = parText.find(parWhat); i != std::string::npos; i = parText.find(parWhat, i + 1)) ++n;
  return n;
}

// Runs of equal frames, each shown once: 30/10 30/10 0/0 gives "30/10 0/0".
std::vector<std::string> runsOf(const std::vector<std::string>& parFrames) {
  std::vector<std::string> wRuns;
  for (const auto& wFrame : parFrames) {
    std::string wName =
        std::to_string(static_cast<int8_t>(wFrame[1])) + "/" + std::to_string(static_cast<int8_t>(wFrame[2]));
    if (wRuns.empty() || wRuns.back() != wName) wRuns.push_back(wName);
  }
  return wRuns;
}

TEST(Reconnect, RemoteComesBackSuspendedAndArmsOnlyAtNeutral) {
  PtyRobot wRobot;
  TempFile wScript(kCalibration +
                   "140 150 153 *25\n"
                   "lost 1000\n"
                   "128 128 128 *60\n"  // calibrated again: the new neutral
                   "140 150 130 *15\n"
                   "140 150 130 A\n"  // tilted: refused
                   "140 150 130 *15\n"
                   "130 127 128 *5\n"
                   "130 127 128 A\n"  // near neutral: arms
                   "130 127 128 *15\n"
                   "rate 100\n140 150 130 *100000\n");  // driving on, until the test ends
  std::vector<std::string> wArgs = deviceArgs(wRobot, wScript);
  wArgs.push_back("--reconnect");
  Child wChild(wArgs);
  const std::string wWaiting = "drovoWii: waiting for Wii Remote " + kAddress + " to come back; press a button on it\n";
  ASSERT_TRUE(wChild.waitForOut(wWaiting));
  ASSERT_TRUE(wChild.waitForOut("gauche=  34\tdroite=  10\n")) << wChild.out();
  ASSERT_TRUE(wChild.waitForOut(wWaiting + "drovoWii: Wii Remote " + kAddress + " is back\n" + std::string(60, '#') +
                                "\nfinal ref : x = 128 y = 128 z = 128\nsuspend\n"));
  expectInOrder(wChild.out(), {
                                  "gauche=  29\tdroite=   5\n",
                                  "was lost; stopping the robot\nSERIAL> Write successfully \n" + wWaiting,
                                  "is back\n",
                                  "suspend\ngauche=   0\tdroite=   0\n",
                                  "\ndrovoWii: level the Wii Remote first: A resumes driving only near neutral\n",
                                  "activate\ngauche=   1\tdroite=  -3\n",
                                  "gauche=  34\tdroite=  10\n",
                              });
  // The robot stopped at the loss and stood until A was pressed at neutral.
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return w.ends_with(frame(34, 10)); }));
  EXPECT_EQ(runsOf(framesOf(wRobot.wire())), (std::vector<std::string>{"29/5", "0/0", "1/-3", "34/10"}));
  EXPECT_TRUE(wChild.running());

  // The remote stayed away for its second: nothing went out meanwhile. The
  // stops are the loss's and the four the returned remote's reports make
  // while suspended; the clock's, had it run while the remote was away,
  // would be ten more. One or two of the clock's may come between reports
  // on a loaded machine.
  const auto wChunks = wRobot.chunks();
  auto wStop = std::ranges::find_if(wChunks, [](const PtyRobot::Chunk& w) { return w.bytes.ends_with(frame(0, 0)); });
  ASSERT_TRUE(wStop != wChunks.end() && wStop + 1 != wChunks.end());
  const auto wFrames = framesOf(wRobot.wire());
  const auto wStops = std::ranges::count(wFrames, frame(0, 0));
  EXPECT_GE(wStops, 5) << testing::PrintToString(wRobot.wire());
  EXPECT_LE(wStops, 7) << "frames went out while the remote was away: " << testing::PrintToString(wRobot.wire());
}

// A held through the loss and the new calibration is no press: the robot
// waits suspended until A is let go and pressed again.
TEST(Reconnect, AHeldThroughTheReturnIsNotAPress) {
  PtyRobot wRobot;
  TempFile wScript(kCalibration +
                   "140 150 153 *21\n"
                   "140 150 153 A *5\n"  // down before the loss; no command is due until it
                   "lost 200\n"
                   "128 133 153 A *60\n"  // calibrated again, A still down
                   "128 133 153 A *20\n"
                   "140 150 153 A *20\n"  // held and tilted: still suspended
                   "140 150 153 *10\n"
                   "128 133 153 *10\n"
                   "128 133 153 A\n"  // a new press, at neutral: arms
                   "128 133 153 *10\n"
                   "150 140 153 *25\n");
  std::vector<std::string> wArgs = deviceArgs(wRobot, wScript);
  wArgs.push_back("--reconnect");
  Child wChild(wArgs);
  const std::string wLost = "was lost; stopping the robot\nSERIAL> Write successfully \n";
  ASSERT_TRUE(wChild.waitForOut("droite= -15\nSERIAL> Write successfully \ndrovoWii: the link to Wii Remote " +
                                kAddress + " " + wLost))
      << wChild.out();
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return w.ends_with(frame(29, -15) + frame(0, 0)); }));
  const std::string wOut = wChild.out();
  expectInOrder(wOut, {
                          "gauche=  29\tdroite=   5\n",
                          wLost,
                          "is back\n" + std::string(60, '#') + "\nfinal ref : x = 128 y = 133 z = 153\nsuspend\n",
                          "activate\ngauche=   0\tdroite=   0\n",
                          "gauche=  29\tdroite= -15\n",
                          wLost,
                      });
  EXPECT_EQ(count(wOut, "activate\n"), 1U) << wOut;
  EXPECT_EQ(count(wOut, "suspend\n"), 1U) << wOut;
  EXPECT_EQ(count(wOut, "level the Wii Remote first"), 0U) << wOut;
  EXPECT_EQ(runsOf(framesOf(wRobot.wire())), (std::vector<std::string>{"29/5", "0/0", "29/-15", "0/0"}));
}

// The robot is switched off and on again: an rfcomm node made by 'rfcomm
// bind' stays in place and is hung up; a node made anew replaces the path.
class RobotReturn : public testing::TestWithParam<bool> {};

TEST_P(RobotReturn, IsPreparedAgainAndWaitsForAAtNeutral) {
  const bool wKeepsNode = GetParam();
  auto wFirst = std::make_unique<PtyRobot>(wKeepsNode ? PtyRobot::Node::link : PtyRobot::Node::pty);
  TempFile wName("");
  const std::string wLink = wName.path() + ".robot";
  ASSERT_EQ(symlink(wFirst->path().c_str(), wLink.c_str()), 0);
  Child wChild({"--device", wLink, "--remote-script", "-", "--reconnect"},
               "rate 100\n130 130 130 *60\n140 150 130 *300\n", true);
  ASSERT_TRUE(wFirst->waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }));

  std::unique_ptr<PtyRobot> wSecond;
  if (wKeepsNode) {
    wFirst->hangUpKeepingNode();
  } else {
    wFirst->hangUp();
    wSecond = std::make_unique<PtyRobot>();
  }
  PtyRobot& wBack = wKeepsNode ? *wFirst : *wSecond;
  const size_t wBefore = wBack.wire().size();
  ASSERT_TRUE(wChild.waitForOut("drovoWii: the robot's link on " + wLink + " was lost (")) << wChild.out();
  ASSERT_TRUE(wChild.waitForOut("; trying it again every second\n")) << wChild.out();
  if (!wKeepsNode) {
    std::this_thread::sleep_for(300ms);  // the robot is away a while: commands are counted
    const std::string wTemp = wLink + ".new";
    ASSERT_EQ(symlink(wSecond->path().c_str(), wTemp.c_str()), 0);
    ASSERT_EQ(rename(wTemp.c_str(), wLink.c_str()), 0);
  }

  ASSERT_TRUE(wChild.waitForOut(" drive commands could not go out meanwhile); preparing the robot again\n"))
      << wChild.out();
  ASSERT_TRUE(wBack.waitFor([&](const std::string& w) { return w.size() >= wBefore + kBackCommands.size() + 9; }, 15s))
      << testing::PrintToString(wBack.wire());
  // The stop and the text commands first, with their pause, then zero
  // speeds at the tilt.
  const std::string wReturned = wBack.wire().substr(wBefore);
  EXPECT_TRUE(wReturned.starts_with(kBackCommands + frame(0, 0) + frame(0, 0) + frame(0, 0)))
      << testing::PrintToString(wReturned);
  EXPECT_TRUE(
      wChild.waitForOut("suspend\ndrovoWii: the robot is back; level the Wii Remote and press A to drive on\n"));
  EXPECT_EQ(wChild.out().find("SERIAL> write error"), std::string::npos) << "the loss is said once";

  // A at neutral resumes: it is judged at the next frame, up to ten reports
  // later, so the remote stays level that long.
  wChild.input("130 130 130 *20\n130 130 130 A *5\n130 130 130 *10\n140 150 130 *300\n");
  ASSERT_TRUE(wBack.waitFor([&](const std::string& w) { return w.ends_with(frame(30, 10) + frame(30, 10)); }))
      << testing::PrintToString(wBack.wire().substr(wBefore)) << "\n"
      << wChild.out();
  wChild.signal(SIGTERM);
  int wStatus = wChild.wait();
  EXPECT_TRUE(WIFSIGNALED(wStatus) && WTERMSIG(wStatus) == SIGTERM);
  ASSERT_TRUE(wBack.waitFor([&](const std::string& w) { return endsWithStop(w.substr(wBefore)); }));
  unlink(wLink.c_str());
}

INSTANTIATE_TEST_SUITE_P(Reconnect, RobotReturn, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& parInfo) {
                           return parInfo.param ? "NodeKept" : "NodeReplaced";
                         });

// Whether the process has the file at this path open.
bool holds(pid_t parPid, const std::string& parPath) {
  std::error_code wError;
  for (const auto& wFd : std::filesystem::directory_iterator("/proc/" + std::to_string(parPid) + "/fd", wError)) {
    char wTarget[PATH_MAX];
    const ssize_t wn = readlink(wFd.path().c_str(), wTarget, sizeof wTarget);
    if (wn > 0 && parPath == std::string_view(wTarget, static_cast<size_t>(wn))) return true;
  }
  return false;
}

// The end of the robot's link found while its node still takes settings:
// the node is left as a clean end leaves it, never echoing, all the while the
// robot is away. An rfcomm node keeps its settings for the next open, and its
// first ones echo: the robot's first words on its return would go back to it.
TEST(Reconnect, TheNodeIsLeftWithoutEchoWhileTheRobotIsAway) {
  PtyRobot wRobot;
  const termios wFound = wRobot.settings();
  TempFile wScript("rate 100\n130 130 130 *60\n140 150 130 *100000\n");
  TempDir wDir;
  const std::string wLink = wDir.path() + "/robot";
  const std::string wEnd = wDir.path() + "/end";
  ASSERT_EQ(symlink(wRobot.path().c_str(), wLink.c_str()), 0);
  Child wChild({"--device", wLink, "--remote", kAddress, "--remote-script", wScript.path(), "--reconnect"},
               writeShimEnv(wRobot, {"DROVO_SHIM_EOF_WHEN=" + wEnd}));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wChild.out();
  // Away: the node cannot be opened again until it is back.
  ASSERT_EQ(unlink(wLink.c_str()), 0);
  std::ofstream(wEnd) << "now\n";
  wRobot.send("bye\r\n");  // wakes the reader, which finds the end
  ASSERT_TRUE(wChild.waitForOut("drovoWii: the robot's link on " + wLink + " was lost (hung up)")) << wChild.out();
  for (const auto wUntil = TestClock::now() + 10s; holds(wChild.pid(), wRobot.path());) {
    ASSERT_LT(TestClock::now(), wUntil) << "the node was never let go";
    std::this_thread::sleep_for(10ms);
  }
  const termios wLeft = wRobot.settings();
  const termios wWanted = settingsToLeave(wFound);
  EXPECT_EQ(wLeft.c_lflag, wWanted.c_lflag) << "the node was left changed";
  EXPECT_EQ(wLeft.c_iflag, wWanted.c_iflag) << "the node was left changed";
  EXPECT_EQ(wLeft.c_oflag, wWanted.c_oflag) << "the node was left changed";
  EXPECT_EQ(wLeft.c_cflag, wWanted.c_cflag) << "the node was left changed";

  // Back, it is taken again.
  ASSERT_EQ(symlink(wRobot.path().c_str(), wLink.c_str()), 0);
  ASSERT_TRUE(wChild.waitForOut(" drive commands could not go out meanwhile); preparing the robot again\n"))
      << wChild.out();
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

// The robot comes back while the pilot waits to make a frame: that frame is
// for a robot not yet told 'pilot', and the text commands go first.
TEST(Reconnect, ARobotBackDuringTheWaitForAFrameHearsItsTextCommandsFirst) {
  PtyRobot wRobot(PtyRobot::Node::link);
  TempFile wScript(kSlowReports);
  std::vector<std::string> wArgs = deviceArgs(wRobot, wScript);
  wArgs.push_back("--reconnect");
  Child wChild(wArgs);
  ASSERT_TRUE(waitIntoAFrameWait(wRobot)) << testing::PrintToString(wRobot.wire());
  const size_t wBefore = wRobot.wire().size();
  wRobot.hangUpKeepingNode();
  const std::string wBack = " drive commands could not go out meanwhile); preparing the robot again\n";
  ASSERT_TRUE(wChild.waitForOut(wBack)) << wChild.out();
  ASSERT_TRUE(wChild.waitForOut("suspend\ndrovoWii: the robot is back; level the Wii Remote and press A to drive on\n"))
      << wChild.out();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return w.size() >= wBefore + kBackCommands.size() + 6; }));

  EXPECT_EQ(wRobot.wire().substr(wBefore, kBackCommands.size() + 6), kBackCommands + frame(0, 0) + frame(0, 0))
      << testing::PrintToString(wRobot.wire().substr(wBefore));
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

TEST(Feedback, LedsAndRumbleFollowTheDrive) {
  PtyRobot wRobot;
  TempFile wScript(
      "rate 100\n"
      "130 130 130 *60\n"
      "140 150 130 *50\n"
      "140 150 130 A\n"  // suspend
      "140 150 130 *50\n"
      "140 150 130 A\n"  // resume
      "140 150 130 *50\n");
  TempFile wFeedback("");
  std::vector<std::string> wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--remote-feedback", wFeedback.path()});
  Child wChild(wArgs);
  ASSERT_TRUE(wChild.waitForOut(kLostStays, 20s)) << wChild.out();
  wChild.signal(SIGINT);
  ASSERT_NE(wChild.wait(), -1);
  std::ifstream wIn(wFeedback.path());
  std::stringstream wGot;
  wGot << wIn.rdbuf();
  EXPECT_EQ(wGot.str(),
            "rumble on\n"  // calibrated
            "leds 1---\n"  // driving
            "rumble off\n"
            "rumble on\n"  // suspended
            "leds ---4\n"
            "rumble off\n"
            "rumble on\n"  // driving again
            "leds 1---\n"
            "rumble off\n"
            "leds ----\n");  // the program ended
}

// Ended while calibrating: the feedback file was set up before the threads,
// so the last "off" from the stop path meets no write of the pilot's (a
// ThreadSanitizer build sees one), and nothing was on to be turned off.
TEST(Feedback, EndedWhileCalibratingLeavesNothingOn) {
  PtyRobot wRobot;
  TempFile wScript("rate 100\n130 130 130 *100000\n");
  TempFile wFeedback("");
  std::vector<std::string> wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--remote-feedback", wFeedback.path()});
  Child wChild(wArgs);
  ASSERT_TRUE(wChild.waitForOut("#")) << wChild.out();
  wChild.signal(SIGTERM);
  const int wStatus = wChild.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus)) << wStatus << " " << wChild.err();
  EXPECT_EQ(WTERMSIG(wStatus), SIGTERM);
  EXPECT_EQ(readFile(wFeedback.path()), "");
  EXPECT_EQ(wChild.err(), "");
}

// The feedback device is a pseudo-terminal too: each request arrives with
// its time.
TEST(Feedback, ARumbleIsTurnedOffAgain) {
  PtyRobot wRobot;
  PtyRobot wRemote;
  TempFile wScript("rate 100\n128 133 153 *60\n140 150 153 *50\n");
  std::vector<std::string> wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--remote-feedback", wRemote.path()});
  Child wChild(wArgs);
  ASSERT_TRUE(wRemote.waitFor([](const std::string& w) { return w.find("rumble off") != std::string::npos; }))
      << testing::PrintToString(wRemote.wire());
  const auto wChunks = wRemote.chunks();
  auto wChunkWith = [&](const char* parWhat) {
    return std::ranges::find_if(wChunks,
                                [&](const PtyRobot::Chunk& w) { return w.bytes.find(parWhat) != std::string::npos; });
  };
  const auto wOn = wChunkWith("rumble on");
  const auto wOff = wChunkWith("rumble off");
  // How long it lasts is judged where no reader's lateness shortens it:
  // RemoteFeedback.ARumbleLastsItsTimeAndIsProlongedNotRepeated.
  EXPECT_TRUE(wOn < wOff) << testing::PrintToString(wRemote.wire());
}

struct BatteryRow {
  const char* name;
  int percent;
  std::string said;  // between the text commands and the calibration
  friend void PrintTo(const BatteryRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class Battery : public testing::TestWithParam<BatteryRow> {};

TEST_P(Battery, LevelIsShownAndALowOneWarned) {
  const BatteryRow& wRow = GetParam();
  PtyRobot wRobot;
  TempFile wScript("battery " + std::to_string(wRow.percent) + "\n" + kCalibration);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wChild.waitForOut("final ref")) << wChild.out();
  EXPECT_NE(wChild.out().find("pilot\r\n" + wRow.said + "#"), std::string::npos) << wChild.out();
}

const BatteryRow kBatteryRows[] = {
    {"Low", 15,
     "drovoWii: Wii Remote battery at 15%\n"
     "drovoWii: the Wii Remote's battery is low; replace or charge its batteries soon\n"},
    {"Good", 80, "drovoWii: Wii Remote battery at 80%\n"},
};

INSTANTIATE_TEST_SUITE_P(Feedback, Battery, testing::ValuesIn(kBatteryRows),
                         [](const testing::TestParamInfo<BatteryRow>& parInfo) { return parInfo.param.name; });

}  // namespace
