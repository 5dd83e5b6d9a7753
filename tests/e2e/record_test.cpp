// SPDX-License-Identifier: GPL-2.0-or-later
// Recorded drives: what --record writes, that replaying it drives the robot
// as the recorded drive did, and that a file which does not take the record
// holds up neither the frames nor the ending.
#include "remote_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "console.hpp"
#include "pty_robot.hpp"
#include "script_format.hpp"
#include "write_shim_env.hpp"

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

// A write the record's file refuses with EAGAIN after poll said it takes
// output (a pipe shared with another writer) is tried again, not taken for
// a failure.
TEST(Record, AWriteRefusedForNowIsTriedAgain) {
  const std::string kDrive = "rate 0\n128 133 153 *60\n133 151 153 *20\n";
  TempFile wScript(kDrive);
  TempFile wRecord("");
  PtyRobot wRobot;
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--record", wRecord.path()});
  ChildEnv wEnv = writeShimEnv(wRobot, {"DROVO_SHIM_AGAIN=3"});
  for (auto& wVar : wEnv.vars) {
    if (wVar.starts_with("DROVO_SHIM_DEVICE=")) wVar = "DROVO_SHIM_DEVICE=" + wRecord.path();
  }
  Child wChild(wArgs, wEnv);
  ASSERT_TRUE(wChild.waitForOut(kLostStays)) << wChild.out();
  wChild.signal(SIGTERM);
  ASSERT_NE(wChild.wait(), -1);
  EXPECT_EQ(wChild.err(), "");
  EXPECT_EQ(expandedScript(readFile(wRecord.path())), expandedScript("rate 100\n" + kDrive.substr(7)));
}

// Runs until the remote is lost, the robot stopped, then ends it.
std::string driveToTheLoss(Child& parChild, const PtyRobot& parRobot) {
  EXPECT_TRUE(parChild.waitForOut(kLostStays)) << parChild.out();
  EXPECT_TRUE(parRobot.waitFor(endsWithStop));
  parChild.signal(SIGTERM);
  EXPECT_NE(parChild.wait(), -1);
  EXPECT_EQ(parChild.err(), "");
  return parRobot.wire();
}

// The keyboard, tilted, reports once a frame, not at a real remote's 100 Hz:
// recorded a report a frame, its replay at 100 Hz drove ten times as fast
// for a tenth of the time.
TEST(Record, AKeyboardDriveReplaysTheSameFrames) {
  TempFile wRecord("");
  PtyRobot wRobot;
  Child wChild(
      {"--no-config", "--device", wRobot.path(), "--remote", kAddress, "--remote-keyboard", "--record", wRecord.path()},
      InputKind::terminal, ChildEnv{});
  ASSERT_TRUE(wChild.waitForOut("final ref")) << wChild.out();
  wChild.input("\x1B[A\x1B[A");
  ASSERT_TRUE(
      wRobot.waitFor([](const std::string& w) { return std::ranges::count(framesOf(w), frame(2, 2)) >= 15; }, 20s))
      << testing::PrintToString(wRobot.wire());
  wChild.input("0");
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) {
    return !framesOf(w).empty() && framesOf(w).back() == frame(0, 0);
  })) << testing::PrintToString(wRobot.wire());
  wChild.closeInput();
  const std::string wWire = driveToTheLoss(wChild, wRobot);

  PtyRobot wReplayRobot;
  auto wArgs = deviceArgs(wReplayRobot, wRecord);
  wArgs.push_back("--no-config");
  Child wReplay(wArgs);
  const std::string wReplayWire = driveToTheLoss(wReplay, wReplayRobot);
  EXPECT_EQ(std::ranges::count(framesOf(wReplayWire), frame(2, 2)), std::ranges::count(framesOf(wWire), frame(2, 2)))
      << readFile(wRecord.path());
  EXPECT_EQ(framesOf(wReplayWire), framesOf(wWire)) << readFile(wRecord.path());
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
  const ScriptItem kDriving{ScriptReport{140, 150, 153, false, 1}};
  auto drivingIn = [&](const std::string& parText) {
    const auto wItems = expandedScript(parText);
    return std::count(wItems.begin(), wItems.end(), kDriving);
  };
  bool wWritten = false;
  std::string wAtFlush;
  for (auto wUntil = TestClock::now() + 15s; !wWritten && TestClock::now() < wUntil;) {
    wAtFlush = readFile(wRecord.path());
    wAtFlush.erase(wAtFlush.rfind('\n') + 1);  // a line being written is not yet flushed
    wWritten = wAtFlush.find("140 150 153 *") != std::string::npos;
    if (!wWritten) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(wWritten) << wAtFlush;
  EXPECT_TRUE(wChild.running());
  // Half a second on, the run is far from its next flush: only the end
  // of the program writes it.
  const size_t wFramesAtFlush = framesOf(wRobot.wire()).size();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wFramesAtFlush + 5; }));
  wChild.signal(SIGINT);
  EXPECT_NE(wChild.wait(), -1);
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));

  // Each frame after the flush used at least one report, and none more than
  // ten (fewer when the clock made it, on a loaded machine): the last run is
  // recorded whole, and nothing is invented. Neither the stop nor the frame
  // under way at the flush need a report of their own.
  const auto wFrames = framesOf(wRobot.wire());
  const std::string wText = readFile(wRecord.path());
  ASSERT_TRUE(wText.ends_with("\n")) << wText;
  ASSERT_TRUE(wText.starts_with(wAtFlush)) << wText;
  const auto wDriving = drivingIn(wText);
  EXPECT_GE(wDriving, drivingIn(wAtFlush) + static_cast<long>(wFrames.size() - wFramesAtFlush) - 2) << wText;
  EXPECT_LE(wDriving, static_cast<long>(10 * wFrames.size())) << wText;
  const auto wItems = expandedScript(wText);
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

TEST(Record, APipeThatIsNotReadHoldsUpNeitherTheFramesNorTheEnd) {
  PtyRobot wRobot;
  TempFile wScript("rate 100\n128 133 153 *60\n140 150 153 *100000\n");
  StalledPipe wPipe;
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--no-config", "--record", wPipe.path()});
  Child wChild(wArgs);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }));
  wPipe.fill();

  // Three seconds of frames: the record tries the pipe once a second.
  const size_t wBefore = framesOf(wRobot.wire()).size();
  EXPECT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wBefore + 30; }, 15s))
      << "the frames stopped with the record; " << framesOf(wRobot.wire()).size() - wBefore << " went out";

  wChild.signal(SIGTERM);
  const int wStatus = wChild.wait(3s);
  ASSERT_NE(wStatus, -1) << "drovoWii did not end while its record stalled";
  EXPECT_TRUE(WIFSIGNALED(wStatus) && WTERMSIG(wStatus) == SIGTERM) << wStatus;
  EXPECT_TRUE(endsWithStop(wRobot.wire()));
  EXPECT_EQ(wChild.err(), "") << "a pipe that waits has not failed";
}

TEST(Record, TheFileSizeLimitIsSaidOnceAndDrivingGoesOn) {
  // Each report unlike the one before: a line a report, past the limit in
  // the first second of driving.
  std::string wDrive = "rate 100\n128 133 153 *60\n";
  for (int i = 0; i < 3000; ++i) wDrive += "140 150 153\n141 150 153\n";
  TempFile wScript(wDrive);
  TempFile wRecord("");
  PtyRobot wRobot;
  std::vector<std::string> wArgs{"-c", "ulimit -f 1; exec \"$0\" \"$@\"", DROVO_EXE, "--no-config"};
  const auto wDevice = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), wDevice.begin(), wDevice.end());
  wArgs.insert(wArgs.end(), {"--record", wRecord.path()});
  Child wChild("/bin/sh", wArgs);

  const std::string kLimit = "drovoWii: the record reached the file-size limit; driving goes on without it\n";
  ASSERT_TRUE(wChild.waitForErr(kLimit)) << wChild.err();
  const size_t wBefore = framesOf(wRobot.wire()).size();
  EXPECT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wBefore + 20; }))
      << "driving stopped at the limit";
  wChild.signal(SIGTERM);
  const int wStatus = wChild.wait();
  ASSERT_NE(wStatus, -1);
  EXPECT_TRUE(WIFSIGNALED(wStatus) && WTERMSIG(wStatus) == SIGTERM) << "ended by its own SIGXFSZ? " << wStatus;
  EXPECT_TRUE(endsWithStop(wRobot.wire()));
  EXPECT_EQ(wChild.err(), kLimit);

  // What the file took is whole lines, the drive's start.
  const std::string wText = readFile(wRecord.path());
  EXPECT_LE(wText.size(), 1024U);
  ASSERT_TRUE(wText.ends_with("\n")) << wText;
  ASSERT_TRUE(wText.starts_with("rate 100\n128 133 153 *60\n")) << wText;
  EXPECT_NO_THROW(expandedScript(wText)) << wText;
}

// --record naming a file that drovoWii reads or drives.
enum class Kept { script, config, device, linkToScript, feedback };

struct RefusedRow {
  const char* name;
  Kept kept;
  friend void PrintTo(const RefusedRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class RefusedRecord : public testing::TestWithParam<RefusedRow> {};

TEST_P(RefusedRecord, IsAUsageErrorAndTheFileIsUntouched) {
  const std::string kDrive = kCalibration + "140 150 153 *10\n";
  const std::string kSettings = "dead-zone = 2\n";
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  TempFile wConfig(kSettings);
  TempFile wFeedback("led 1\n");
  const std::string wLink = wScript.path() + ".link";
  ASSERT_EQ(symlink(wScript.path().c_str(), wLink.c_str()), 0);
  std::string wRecord;
  std::string wNamed;
  switch (GetParam().kept) {
    case Kept::script:
      wRecord = wScript.path();
      wNamed = "the remote script " + wScript.path();
      break;
    case Kept::config:
      wRecord = wConfig.path();
      wNamed = "the config file " + wConfig.path();
      break;
    case Kept::device:
      wRecord = wRobot.path();
      wNamed = "the robot's device " + wRobot.path();
      break;
    case Kept::linkToScript:
      wRecord = wLink;
      wNamed = "the remote script " + wScript.path();
      break;
    case Kept::feedback:
      wRecord = wFeedback.path();
      wNamed = "the remote's feedback file " + wFeedback.path();
      break;
  }
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--config", wConfig.path(), "--remote-feedback", wFeedback.path(), "--record", wRecord});
  Child wChild(wArgs);
  const int wStatus = wChild.wait();
  unlink(wLink.c_str());
  ASSERT_TRUE(WIFEXITED(wStatus)) << wStatus;
  EXPECT_EQ(WEXITSTATUS(wStatus), 2);
  EXPECT_EQ(wChild.err(), "drovoWii: --record " + wRecord + " is the same file as " + wNamed +
                              "; choose another --record path\nTry 'drovoWii --help'.\n");
  EXPECT_EQ(readFile(wScript.path()), kDrive);
  EXPECT_EQ(readFile(wConfig.path()), kSettings);
  EXPECT_EQ(readFile(wFeedback.path()), "led 1\n");
  EXPECT_EQ(wRobot.wire(), "");
}

const RefusedRow kRefusedRows[] = {
    {"TheRemoteScript", Kept::script},        {"AConfigFileRead", Kept::config},      {"TheRobotsDevice", Kept::device},
    {"ALinkToTheScript", Kept::linkToScript}, {"TheRemotesFeedback", Kept::feedback},
};

INSTANTIATE_TEST_SUITE_P(Record, RefusedRecord, testing::ValuesIn(kRefusedRows),
                         [](const testing::TestParamInfo<RefusedRow>& parInfo) { return parInfo.param.name; });

}  // namespace
