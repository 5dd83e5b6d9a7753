// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim.hpp"
#include "sim_link.hpp"

#include <gtest/gtest.h>
#include <cmath>
#include <numbers>

namespace {

using namespace std::string_literals;

// One decoder takes all reads of a row in turn, so a frame begun in one read can end in the next.
// In the cut-short row m 0x14 comes first, then 0x0a completes {20, 10}, and the m after it waits
// for 0xec 0xd8, the signed bytes of -20 and -40.
TEST(SimFrames, DecodesAcrossReads) {
  struct Row {
    const char* name;
    std::vector<std::string> reads;
    std::vector<sim::Frame> frames;
    // Counts whole frames, not bytes: 0x29 is 41 and 0xd7 is -41, each one past the limit of 40,
    // so that row has two. Both speed bytes go with their m, and none of the three is added to
    // skipped.
    uint64_t bad;
    uint64_t skipped;
  };
  // Rows with a zero byte need the s suffix: a plain literal turned into a std::string would end
  // at its first zero.
  const Row kRows[] = {
      {"one frame", {"m\x14\x0a"}, {{20, 10}}, 0, 0},
      {"limits are in range", {"m\xd8\x28"}, {{-40, 40}}, 0, 0},
      {"bytes before m are skipped", {"xy\x01m\0\0"s}, {{0, 0}}, 0, 3},
      {"text commands before frames", {"help\r\npilot\r\nm\x05\x05"}, {{5, 5}}, 0, 13},
      {"cut short at the end of a read", {"m\x14", "\x0am", "\xec\xd8"}, {{20, 10}, {-20, -40}}, 0, 0},
      {"speeds out of range are bad frames", {"m\x29\0m\0\xd7m\x01\x02"s}, {{1, 2}}, 2, 0},
      {"a speed byte that reads 'm' is not a new frame", {"mmm", "m\x01\x01"}, {{1, 1}}, 1, 0},
  };
  for (const auto& wRow : kRows) {
    sim::FrameDecoder wDecoder;
    std::vector<sim::Frame> wGot;
    for (const auto& wRead : wRow.reads) {
      wDecoder.feed({reinterpret_cast<const unsigned char*>(wRead.data()), wRead.size()},
                    [&](sim::Frame f) { wGot.push_back(f); });
    }
    EXPECT_EQ(wGot, wRow.frames) << wRow.name;
    EXPECT_EQ(wDecoder.frames(), wRow.frames.size()) << wRow.name;
    EXPECT_EQ(wDecoder.bad(), wRow.bad) << wRow.name;
    EXPECT_EQ(wDecoder.skipped(), wRow.skipped) << wRow.name;
  }
}

// The splitter keeps an unfinished line between calls: "he" gives nothing until "lp" and its line
// end arrive.
TEST(SimText, AnswersLinesEndedByCrLfOrLf) {
  sim::LineSplitter wLines;
  EXPECT_EQ(wLines.feed("he"), std::vector<std::string>{});
  EXPECT_EQ(wLines.feed("lp\r\npilot\nfly away\r\n"), (std::vector<std::string>{"help", "pilot", "fly away"}));

  struct Row {
    const char* line;
    const char* starts;
    bool pilot;
  };
  const Row kRows[] = {
      {"help", "commands:\r\n", false},
      {" pilot ", "pilot mode", true},
      {"fly away", "unknown command 'fly away'; send help for the list\r\n", false},
  };
  for (const auto& wRow : kRows) {
    sim::Answer wAnswer = sim::answerCommand(wRow.line);
    EXPECT_TRUE(wAnswer.text.starts_with(wRow.starts)) << wAnswer.text;
    EXPECT_EQ(wAnswer.pilot, wRow.pilot) << wRow.line;
    EXPECT_TRUE(wAnswer.text.ends_with("\r\n"));
    for (size_t i = wAnswer.text.find('\n'); i != std::string::npos; i = wAnswer.text.find('\n', i + 1)) {
      EXPECT_EQ(wAnswer.text[i - 1], '\r') << "every answer line ends with CR LF";
    }
  }
  // An empty line gets no answer at all, not the one for an unknown command.
  EXPECT_EQ(sim::answerCommand("").text, "");

  // A robot that restarted and reads text, reached again: the stop sent
  // ahead of help is a line of its own, and help is still help.
  sim::LineSplitter wRestarted;
  // The length is given because the text holds zero bytes: 5 bytes of stop and line end, then 6 of
  // help and its own.
  const std::string wBack = std::string("m\0\0\r\nhelp\r\n", 11);
  const auto wHeard = wRestarted.feed(wBack);
  ASSERT_EQ(wHeard.size(), 2U);
  EXPECT_EQ(sim::answerCommand(wHeard[0]).text,
            "unknown command 'm?"
            "?'; send help for the list\r\n");
  EXPECT_TRUE(sim::answerCommand(wHeard[1]).text.starts_with("commands:\r\n"));
}

void expectPose(const sim::Pose& parGot, double parX, double parY, double parHeadingDegrees, const char* parName) {
  EXPECT_NEAR(parGot.x, parX, 1e-6) << parName;
  EXPECT_NEAR(parGot.y, parY, 1e-6) << parName;
  EXPECT_NEAR(sim::headingDegrees(parGot), parHeadingDegrees, 1e-6) << parName;
}

// Heading grows anticlockwise and y points to the left, so a faster right wheel turns the robot to
// positive degrees. The turn rate is right minus left, over 12 cm.
TEST(SimKinematics, LineSpinAndArc) {
  expectPose(sim::advance({}, 20, 20, 2), 40, 0, 0, "equal speeds drive towards +x");
  expectPose(sim::advance({}, -10, -10, 1), -10, 0, 0, "backwards");
  expectPose(sim::advance({}, -6, 6, 1), 0, 0, 180 / std::numbers::pi,
             "spin in place: 12 cm/s apart over 12 cm is 1 rad/s");
  // Left 20, right 10: 15 cm/s on a circle of 18 cm, clockwise; a quarter
  // turn ends 18 cm ahead and 18 cm to the right.
  const double wQuarter = (std::numbers::pi / 2) / (10.0 / 12.0);
  expectPose(sim::advance({}, 20, 10, wQuarter), 18, -18, -90, "arc to the right");
}

// Ticked at 100 Hz for 1.5 s: the pose follows the same motion, and the
// distance is the path of the robot's centre, so a spin in place covers none.
TEST(SimKinematics, TickedPoseAndDistance) {
  struct Row {
    const char* name;
    sim::Frame frame;
    // Path length never shrinks: driving backwards at 10 cm/s for 1.5 s adds 15, though x falls to
    // -15.
    double distance;
  };
  const Row kRows[] = {
      {"arc", {20, 10}, 15 * 1.5},
      {"backwards", {-10, -10}, 10 * 1.5},
      {"spin in place", {-6, 6}, 0},
      {"spin the other way", {25, -25}, 0},
  };
  const int wTicks = 150;
  for (const auto& wRow : kRows) {
    sim::Robot wRobot;
    for (int i = 0; i < wTicks; ++i) {
      // Sent again before every step, since 1.5 s on a single frame would outlast the 500 ms
      // watchdog and the wheels would stop.
      wRobot.command(wRow.frame);
      wRobot.step();
    }
    // Speeds are constant, so one advance over the whole time must agree with the 150 small ones.
    const sim::Pose wWant = sim::advance({}, wRow.frame.left, wRow.frame.right, wTicks * sim::kTickSeconds);
    expectPose(wRobot.pose(), wWant.x, wWant.y, sim::headingDegrees(wWant), wRow.name);
    EXPECT_NEAR(wRobot.distance(), wRow.distance, 1e-9) << wRow.name;
  }
}

// Of the two ends only +180 is used: both pi and -pi read 180, while 270 degrees becomes -90.
TEST(SimKinematics, HeadingStaysWithinAHalfTurn) {
  const std::pair<double, double> kRows[] = {
      {0, 0},
      {std::numbers::pi, 180},
      {-std::numbers::pi, 180},
      {1.5 * std::numbers::pi, -90},
      {4 * std::numbers::pi, 0},
  };
  for (auto [wRadians, wDegrees] : kRows) EXPECT_NEAR(sim::headingDegrees({0, 0, wRadians}), wDegrees, 1e-9);
}

TEST(SimWatchdog, WheelsStop500msAfterTheLastFrame) {
  sim::Robot wRobot;
  EXPECT_EQ(wRobot.wheels(), sim::Wheels::waiting);
  wRobot.command({20, 20});
  // The state is checked before each step, so the last step of this loop is the one that stops the
  // wheels.
  for (int i = 0; i < sim::kWatchdogTicks; ++i) {
    EXPECT_EQ(wRobot.wheels(), sim::Wheels::driving) << i;
    wRobot.step();
  }
  EXPECT_EQ(wRobot.wheels(), sim::Wheels::waiting);
  // A further second without frames must add nothing to the 10 cm driven.
  for (int i = 0; i < 100; ++i) wRobot.step();
  EXPECT_NEAR(wRobot.pose().x, 20 * 0.5, 1e-9);
  EXPECT_EQ(wRobot.left(), 0);

  // A commanded zero is a state of its own, apart from wheels that stand because no frame came.
  wRobot.command({0, 0});
  EXPECT_EQ(wRobot.wheels(), sim::Wheels::zero);
}

TEST(SimDrawing, MarksStartEndPathAndStops) {
  std::vector<sim::TraceRow> wRows;
  sim::Robot wRobot;
  // Three seconds: one driving, one of zero frames, one of silence. The last zero frame holds for
  // the watchdog's 500 ms, so the drawing shows about 1.5 s of zero speeds and only 0.5 s without
  // frames.
  for (int i = 0; i < 300; ++i) {
    if (i < 100) wRobot.command({20, 20});
    if (i >= 100 && i < 200) wRobot.command({0, 0});
    wRobot.step();
    // Stamped with the time after the step, so row 99 is at 1.00 s with 20.0 cm driven.
    wRows.push_back({(i + 1) * sim::kTickSeconds, wRobot.left(), wRobot.right(), wRobot.pose(), wRobot.wheels()});
  }
  const std::string wSvg = sim::pathSvg(wRows, "test run");
  EXPECT_TRUE(wSvg.starts_with("<?xml")) << wSvg;
  EXPECT_TRUE(wSvg.ends_with("</svg>\n"));
  for (const char* wPart : {"test run", "<polyline", ">start<", ">end<", "zero speeds for 1.5 s",
                            "no frames, wheels stopped for 0.5 s", "grid 10 cm"}) {
    EXPECT_NE(wSvg.find(wPart), std::string::npos) << wPart;
  }
  EXPECT_EQ(sim::traceLine(wRows[99]), "1.00,20,20,20.0,0.0,0.0\n");
}

}  // namespace

// The simulator's link and drovoWii's advice name the same place; su, ssh
// and root have no XDG_RUNTIME_DIR, or an empty one.
TEST(SimLink, TheRuntimeFolderOrTmpByUser) {
  // The runtime folder's link carries no user number; in /tmp, which users share, the number keeps
  // their links apart.
  EXPECT_EQ(simulatorLink("/run/user/1000", 1000), "/run/user/1000/drovo-robot");
  EXPECT_EQ(simulatorLink(nullptr, 0), "/tmp/drovo-robot-0");
  EXPECT_EQ(simulatorLink("", 1000), "/tmp/drovo-robot-1000");
  // Run by a bare name, the programs are found on PATH.
  EXPECT_EQ(simulatorAdvice("drovoWii", "/tmp/drovo-robot-0"),
            "drovoWii: no robot at hand? Drive the simulated one: start 'drovo-robot-sim >robot.log &', then "
            "'drovoWii --device /tmp/drovo-robot-0 --remote-keyboard'");
  // The folder the program was started from goes before both commands, and the device is repeated
  // as given.
  EXPECT_EQ(simulatorAdvice("build-demo/drovoWii", "robot"),
            "drovoWii: no robot at hand? Drive the simulated one: start 'build-demo/drovo-robot-sim >robot.log &', "
            "then 'build-demo/drovoWii --device robot --remote-keyboard'");
}
