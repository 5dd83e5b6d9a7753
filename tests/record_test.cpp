// SPDX-License-Identifier: GPL-2.0-or-later
// Recorded drives: what --record writes, and that replaying it drives the
// robot as the recorded drive did.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pty_robot.hpp"
#include "script_format.hpp"

namespace {

size_t countOf(const std::string& parText, const std::string& parWhat) {
  size_t n = 0;
  for (size_t i = parText.find(parWhat); i != std::string::npos; i = parText.find(parWhat, i + 1)) ++n;
  return n;
}

// Runs until the remote has been lost twice, the robot stopped, then ends it.
std::string driveThroughTwoLosses(std::vector<std::string> parArgs, const PtyRobot& parRobot) {
  Child wChild(parArgs);
  const std::string wLost = "was lost; stopping the robot\n";
  EXPECT_TRUE(wChild.waitForOut("drovoWii: waiting for Wii Remote"));
  for (auto wUntil = TestClock::now() + 20s; countOf(wChild.out(), wLost) < 2 && TestClock::now() < wUntil;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(countOf(wChild.out(), wLost), 2U) << wChild.out();
  EXPECT_TRUE(parRobot.waitFor([&](const std::string& w) { return countOf(w, frame(0, 0)) >= 1 && endsWithStop(w); }));
  std::this_thread::sleep_for(50ms);  // the last stop command's neighbours, if any were wrongly sent
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
  EXPECT_EQ(wChild.err(), "");
  return parRobot.wire();
}

TEST(Record, ReplayingARecordGivesTheSameFrames) {
  // Driving with B held, a loss and a return, A at neutral to resume.
  const std::string kDrive =
      "rate 0\nbattery 55\n128 133 153 *60\n"
      "133 151 153 B *10\n133 151 153 *7\n118 141 153 A B *3\n118 141 153 B *15\n"
      "lost 200\nbattery 30\n"
      "128 133 153 *60\n128 133 153 A *2\n128 133 153 *8\n140 150 153 B *12\n";
  const std::vector<std::string> kFeel{"--no-config", "--reconnect", "--hold-b", "--dead-zone", "2"};
  TempFile wScript(kDrive);
  TempFile wRecord("");

  PtyRobot wRobot;
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), kFeel.begin(), kFeel.end());
  wArgs.insert(wArgs.end(), {"--record", wRecord.path()});
  const std::string wWire = driveThroughTwoLosses(wArgs, wRobot);

  // Every report as the pilot saw it, at the remote's rate; the return
  // after the time it was away; the battery as it was read.
  const std::string wText = readFile(wRecord.path());
  auto wItems = expandedScript(wText);
  auto wExpected = expandedScript("rate 100\n" + kDrive.substr(kDrive.find("battery")));
  std::erase(wExpected, ScriptItem{ScriptBattery{30}});
  ASSERT_EQ(wItems.size(), wExpected.size()) << wText;
  for (size_t i = 0; i < wItems.size(); ++i) {
    if (const auto* wLost = std::get_if<ScriptLost>(&wItems[i])) {
      EXPECT_GE(wLost->ms, 200) << wText;
      wItems[i] = ScriptLost{200};
    }
  }
  EXPECT_EQ(wItems, wExpected) << wText;

  PtyRobot wReplayRobot;
  auto wReplayArgs = deviceArgs(wReplayRobot, wRecord);
  wReplayArgs.insert(wReplayArgs.end(), kFeel.begin(), kFeel.end());
  const std::string wReplayWire = driveThroughTwoLosses(wReplayArgs, wReplayRobot);
  EXPECT_EQ(wReplayWire, wWire);
  // B let go, A suspends, the loss; after the return A at neutral, then B.
  EXPECT_EQ(wWire, kTextCommands + frame(19, 13) + frame(0, 0) + frame(0, 0) + frame(0, 0) + frame(0, 0) + frame(0, 0) +
                       frame(25, 5) + frame(25, 5) + frame(0, 0) + frame(0, 0));
}

// Runs until the remote is lost, the robot stopped, then ends it.
std::string driveToTheLoss(Child& parChild, const PtyRobot& parRobot) {
  EXPECT_TRUE(parChild.waitForOut("was lost; stopping the robot\n")) << parChild.out();
  EXPECT_TRUE(parRobot.waitFor(endsWithStop));
  parChild.signal(SIGTERM);
  EXPECT_NE(parChild.wait(), -1);
  EXPECT_EQ(parChild.err(), "");
  return parRobot.wire();
}

TEST(Record, ASilentRemoteIsRecordedAsItsLastReportAgain) {
  // From a pipe, as from a real remote lying still: for a while nothing comes,
  // and the drive goes on at the last tilt.
  PtyRobot wRobot;
  TempFile wRecord("");
  Child wChild({"--no-config", "--device", wRobot.path(), "--remote", kAddress, "--remote-script", "-", "--record",
                wRecord.path()},
               "rate 0\n128 133 153 *60\n138 148 153 *10\n", true);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 4; })) << wChild.out();
  wChild.input("118 143 153 *10\n");
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return w.find(frame(0, 20)) != std::string::npos; }));
  wChild.closeInput();
  const std::string wWire = driveToTheLoss(wChild, wRobot);

  const auto wItems = expandedScript(readFile(wRecord.path()));
  EXPECT_GT(std::count(wItems.begin(), wItems.end(), ScriptItem{ScriptReport{138, 148, 153, false, 1}}), 20)
      << "the silent passes are in the record";

  PtyRobot wReplayRobot;
  auto wArgs = deviceArgs(wReplayRobot, wRecord);
  wArgs.push_back("--no-config");
  Child wReplay(wArgs);
  EXPECT_EQ(driveToTheLoss(wReplay, wReplayRobot), wWire);
  EXPECT_GE(framesOf(wWire).size(), 6U);
}

TEST(Record, FlushedWhileDrivingAndCompleteAfterASignal) {
  PtyRobot wRobot;
  TempFile wScript("rate 100\n128 133 153 *60\n140 150 153 *100000\n");
  TempFile wRecord("");
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--no-config", "--record", wRecord.path()});
  Child wChild(wArgs);
  // A remote held still for long is one run; it reaches the file all the same.
  bool wWritten = false;
  for (auto wUntil = TestClock::now() + 15s; !wWritten && TestClock::now() < wUntil;) {
    wWritten = readFile(wRecord.path()).find("140 150 153 *") != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(wWritten) << readFile(wRecord.path());
  EXPECT_TRUE(wChild.running());
  wChild.signal(SIGINT);
  EXPECT_NE(wChild.wait(), -1);
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));

  // Each drive command took ten reports: all that were used are recorded.
  const auto wFrames = framesOf(wRobot.wire());
  const std::string wText = readFile(wRecord.path());
  ASSERT_TRUE(wText.ends_with("\n")) << wText;
  const auto wItems = expandedScript(wText);
  const auto wDriving = std::count(wItems.begin(), wItems.end(), ScriptItem{ScriptReport{140, 150, 153, false, 1}});
  ASSERT_GE(wFrames.size(), 2U);
  EXPECT_GE(wDriving, static_cast<long>(10 * (wFrames.size() - 2) + 1)) << wText;
  EXPECT_EQ(std::count(wItems.begin(), wItems.end(), ScriptItem{ScriptReport{128, 133, 153, false, 1}}), 60);
}

TEST(Record, AFileThatCannotBeWrittenEndsBeforeAnythingIsSent) {
  PtyRobot wRobot;
  TempFile wScript("128 133 153\n");
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--no-config", "--record", "/nonexistent/drive.remote"});
  Child wChild(wArgs);
  const int wStatus = wChild.wait();
  ASSERT_TRUE(WIFEXITED(wStatus));
  EXPECT_EQ(WEXITSTATUS(wStatus), 255);
  EXPECT_EQ(wChild.err(),
            "drovoWii: cannot write the record to /nonexistent/drive.remote: No such file or directory; choose "
            "another --record path\n");
  EXPECT_EQ(wRobot.wire(), "");
}

}  // namespace
