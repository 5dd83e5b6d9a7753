// SPDX-License-Identifier: GPL-2.0-or-later
// The pilot's decisions, one moment at a time, without a process.
#include "pilot_step.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using enum PilotSay;

// The neutral position that the rows' x and y are measured from. A report of 128, 138 is 10 past
// neutral on y alone, and the frames expect 10 on both wheels. A report of 131, 125 is +3 and -3:
// the left wheel gets -3 + 3 = 0 and the right one -3 - 3 = -6.
const std::array<int32_t, 3> kRef{128, 128, 128};

// The loop as a moment finds it.
// drivingRightOnly: the left wheel still, the right one turning; drivingAHeld:
// driving with A held down since an earlier report.
enum class Before { driving, drivingStill, drivingRightOnly, drivingAHeld, suspended, backToArm };

// One moment and what it must lead to. The rows use designated initializers, which must follow the
// order of these fields, so a new field goes where the rows can name it in turn. A field left out
// takes its default here; x, y and frame have none, and would become 0 and false.
struct MomentRow {
  const char* name;
  Before before;
  int x, y;  // the report, against a neutral of 128
  // Whether each button is down at this moment, not whether it was just pressed. The press comes
  // from comparing with what the loop remembers, which is why Before::drivingAHeld exists.
  bool a = false, b = false;
  // False when no new report came. x and y are still handed over then, and a frame that falls due
  // is still built from them.
  bool fresh = true;
  std::chrono::milliseconds silent{0};  // since the remote's last report
  bool clockDue = false;                // the clock says a frame is due
  bool robotBack = false, stopTakenIn = false;
  bool holdB = false;
  // The bound itself counts as too long: 1000 ms of silence stops the robot, 999 ms does not. Zero
  // turns this stop off.
  std::chrono::milliseconds staleTilt{1000};
  // Above zero, this replaces what clockDue set, so a row needs only one of the two.
  std::chrono::milliseconds overdue{0};  // the moment comes this long after its frame was due
  // Given to the pilot apart from the time, yet held against latePass: 5000 ms asleep is a late
  // stop even when the frame is due exactly now.
  std::chrono::milliseconds asleep{0};   // the machine slept this long since the last moment
  // Works as staleTilt does: 1000 ms overdue stops, 999 ms does not, and zero turns the stop off.
  std::chrono::milliseconds latePass{1000};
  // What the pilot does.
  std::vector<PilotSay> said;
  // When false, the wheel values and the shown state of the row are not compared, so their
  // defaults mean nothing there.
  bool frame;
  // Wheel values before encoding. Left at zero, they expect the frame to command a standstill, as
  // in the rows that stop the robot.
  int gauche = 0, droite = 0;
  DriveState shown = DriveState::driving;
  // The two differ: a stop the pilot or the robot brings on expects the LEDs alone, an A press
  // that changes the state expects the rumble as well, and a refused A expects neither.
  bool leds = false, rumble = false;
  // 1 is driving, 0 suspended. It is read from the loop itself, so it is checked even where no
  // frame is sent.
  int control = 1;  // after the moment
  // 1 for a pass between frames, 6 for a frame the clock brings on early, 0 for the stops on a
  // stale tilt or a late pass.
  int recordPasses = 1;
};

// Builds a new loop for each row, so that nothing a row changes reaches the next. The times are
// relative to parNow, which must be the same instant the moment is given.
PilotLoop loopBefore(Before parBefore, PilotClock::time_point parNow) {
  PilotLoop wLoop;
  // In the future, so that no frame is due by the clock unless the test moves this.
  wLoop.next = parNow + 50ms;
  wLoop.lastReport = parNow;
  // With 5 passes still to count, a frame sent now stands for those and its own: 5 + 1 = the 6 the
  // rows expect in recordPasses. Changing this value changes all of them.
  wLoop.drive.timerSoft = 5;
  switch (parBefore) {
    case Before::driving:
      wLoop.drive.gauche = wLoop.drive.droite = 10;
      break;
    case Before::drivingStill:
      break;
    case Before::drivingRightOnly:
      wLoop.drive.droite = 10;
      break;
    case Before::drivingAHeld:
      wLoop.drive.gauche = wLoop.drive.droite = 10;
      // Without this, A down in the row's report would look like a new press.
      wLoop.drive.aWasDown = true;
      break;
    case Before::suspended:
      wLoop.drive.control = 0;
      break;
    case Before::backToArm:
      // Goes through the pilot's own function rather than setting control, because this suspension
      // also makes A wait for a remote near neutral: 3 off on each axis is accepted, 4 off on y is
      // refused.
      suspendToArm(wLoop.drive, false);
      break;
  }
  return wLoop;
}

// Turns the messages into text that a failed comparison can print, as the enum's numbers. The
// order counts: suspend then activate differs from activate then suspend.
std::string said(const std::vector<PilotSay>& parSaid) {
  std::string wText;
  for (PilotSay wSay : parSaid) wText += std::to_string(static_cast<int>(wSay)) + " ";
  return wText;
}

// Runs the table through pilotStep, one call a row. The checks are EXPECTs carrying the row's
// name, so one failing row does not hide those after it.
TEST(PilotStep, EachMomentDecidesWhatThePilotDoes) {
  const MomentRow kRows[] = {
      {.name = "a report between frames",
       .before = Before::driving,
       .x = 128,
       .y = 138,
       .said = {},
       .frame = false,
       .control = 1},
      {.name = "the clock's frame, from a still remote's silence, records the passes it stood for",
       .before = Before::drivingStill,
       .x = 128,
       .y = 138,
       .fresh = false,
       .clockDue = true,
       .said = {},
       .frame = true,
       .gauche = 10,
       .droite = 10,
       .recordPasses = 6},
      {.name = "the clock's frame, on the one report a slow remote gave for it, records the passes it stood for",
       .before = Before::driving,
       .x = 128,
       .y = 138,
       .clockDue = true,
       .said = {},
       .frame = true,
       .gauche = 10,
       .droite = 10,
       .recordPasses = 6},
      {.name = "a remote silent past the stale-tilt bound while driving: the stop",
       .before = Before::driving,
       .x = 128,
       .y = 138,
       .fresh = false,
       .silent = 1000ms,
       .said = {staleTilt},
       .frame = true,
       .shown = DriveState::suspended,
       .leds = true,
       .control = 0,
       .recordPasses = 0},
      {.name = "silent past the bound with only the right wheel turning (one wheel looked at): the stop",
       .before = Before::drivingRightOnly,
       .x = 128,
       .y = 138,
       .fresh = false,
       .silent = 1000ms,
       .said = {staleTilt},
       .frame = true,
       .shown = DriveState::suspended,
       .leds = true,
       .control = 0,
       .recordPasses = 0},
      {.name = "silent just under the bound",
       .before = Before::driving,
       .x = 128,
       .y = 138,
       .fresh = false,
       .silent = 999ms,
       .said = {},
       .frame = false},
      {.name = "silent with the wheels still: nothing to stop",
       .before = Before::drivingStill,
       .x = 128,
       .y = 128,
       .fresh = false,
       .silent = 5000ms,
       .said = {},
       .frame = false},
      {.name = "silent with the stale-tilt stop off",
       .before = Before::driving,
       .x = 128,
       .y = 138,
       .fresh = false,
       .silent = 5000ms,
       .staleTilt = 0ms,
       .said = {},
       .frame = false},
      {.name = "a moment 1 s past its frame while driving (frozen, traced): the stop",
       .before = Before::driving,
       .x = 128,
       .y = 138,
       .overdue = 1000ms,
       .said = {late},
       .frame = true,
       .shown = DriveState::suspended,
       .leds = true,
       .control = 0,
       .recordPasses = 0},
      {.name = "a moment just under the late bound: the frame as due",
       .before = Before::driving,
       .x = 128,
       .y = 138,
       .overdue = 999ms,
       .said = {},
       .frame = true,
       .gauche = 10,
       .droite = 10,
       .recordPasses = 6},
      {.name = "the machine asleep, which the pilot's clock does not count: the stop",
       .before = Before::driving,
       .x = 128,
       .y = 138,
       .clockDue = true,
       .asleep = 5000ms,
       .said = {late},
       .frame = true,
       .shown = DriveState::suspended,
       .leds = true,
       .control = 0,
       .recordPasses = 0},
      {.name = "late with the wheels still: nothing to stop",
       .before = Before::drivingStill,
       .x = 128,
       .y = 128,
       .overdue = 5000ms,
       .said = {},
       .frame = true,
       .recordPasses = 6},
      {.name = "late while suspended: nothing to stop",
       .before = Before::suspended,
       .x = 128,
       .y = 138,
       .overdue = 5000ms,
       .said = {},
       .frame = true,
       .shown = DriveState::suspended,
       .control = 0,
       .recordPasses = 6},
      {.name = "late with the late-pass stop off",
       .before = Before::driving,
       .x = 128,
       .y = 138,
       .overdue = 5000ms,
       .latePass = 0ms,
       .said = {},
       .frame = true,
       .gauche = 10,
       .droite = 10,
       .recordPasses = 6},
      {.name = "a stop taken in while driving suspends, and says so",
       .before = Before::driving,
       .x = 128,
       .y = 138,
       .clockDue = true,
       .stopTakenIn = true,
       .said = {suspend},
       .frame = true,
       .shown = DriveState::suspended,
       .leds = true,
       .control = 0,
       .recordPasses = 6},
      {.name = "a stop taken in while suspended says nothing",
       .before = Before::suspended,
       .x = 128,
       .y = 128,
       .stopTakenIn = true,
       .said = {},
       .frame = false,
       .leds = true,
       .control = 0},
      {.name = "A pressed with the report after a stop is a press",
       .before = Before::driving,
       .x = 128,
       .y = 128,
       .a = true,
       .clockDue = true,
       .stopTakenIn = true,
       .said = {suspend, activate},
       .frame = true,
       .leds = true,
       .rumble = true,
       .control = 1,
       .recordPasses = 6},
      {.name = "the robot back: suspended, and told how to drive on",
       .before = Before::driving,
       .x = 128,
       .y = 138,
       .robotBack = true,
       .said = {suspend, robotBack},
       .frame = false,
       .leds = true,
       .control = 0},
      {.name = "A held down as the robot comes back is no press (taken as one, it drives on at once)",
       .before = Before::drivingAHeld,
       .x = 128,
       .y = 128,
       .a = true,
       .clockDue = true,
       .robotBack = true,
       .said = {suspend, robotBack},
       .frame = true,
       .shown = DriveState::suspended,
       .leds = true,
       .control = 0,
       .recordPasses = 6},
      {.name = "A after a return, tilted: refused",
       .before = Before::backToArm,
       .x = 128,
       .y = 132,
       .a = true,
       .clockDue = true,
       .said = {levelFirst},
       .frame = true,
       .shown = DriveState::suspended,
       .control = 0,
       .recordPasses = 6},
      {.name = "A after a return, near neutral: driving again",
       .before = Before::backToArm,
       .x = 131,
       .y = 125,
       .a = true,
       .clockDue = true,
       .said = {activate},
       .frame = true,
       .gauche = 0,
       .droite = -6,
       .leds = true,
       .rumble = true,
       .recordPasses = 6},
      {.name = "A while driving suspends",
       .before = Before::driving,
       .x = 128,
       .y = 138,
       .a = true,
       .clockDue = true,
       .said = {suspend},
       .frame = true,
       .shown = DriveState::suspended,
       .leds = true,
       .rumble = true,
       .control = 0,
       .recordPasses = 6},
      {.name = "with hold-B, B let go",
       .before = Before::driving,
       .x = 128,
       .y = 138,
       .clockDue = true,
       .holdB = true,
       .said = {},
       .frame = true,
       .shown = DriveState::releasedB,
       .recordPasses = 6},
      {.name = "with hold-B, B held",
       .before = Before::driving,
       .x = 128,
       .y = 138,
       .b = true,
       .clockDue = true,
       .holdB = true,
       .said = {},
       .frame = true,
       .gauche = 10,
       .droite = 10,
       .recordPasses = 6},
  };
  for (const auto& wRow : kRows) {
    // Read once and used for everything in the row. A second reading would add real time to the
    // 999 ms rows and could push them over their bound.
    const auto wNow = PilotClock::now();
    PilotLoop wLoop = loopBefore(wRow.before, wNow);
    wLoop.lastReport = wNow - wRow.silent;
    if (wRow.clockDue) wLoop.next = wNow;
    // Must come after the clockDue line, since the later assignment wins.
    if (wRow.overdue.count() > 0) wLoop.next = wNow - wRow.overdue;
    PilotRules wRules{kRef, {}, wRow.staleTilt, wRow.latePass};
    wRules.drive.holdB = wRow.holdB;
    // The first two members are both bools given by position: swapped, they would still compile
    // and test the wrong event.
    PilotMoment wMoment{wRow.robotBack, wRow.stopTakenIn, DriveInput{wRow.x, wRow.y, wRow.a, wRow.b, false}, wRow.fresh,
                        wNow,           wRow.asleep};
    // Changes wLoop in place as well as returning the actions; the check on control below relies
    // on that.
    const PilotActions wDo = pilotStep(wLoop, wMoment, wRules);
    EXPECT_EQ(said(wDo.said), said(wRow.said)) << wRow.name;
    EXPECT_EQ(wDo.frame, wRow.frame) << wRow.name;
    if (wRow.frame) {
      // Compared in encoded form, so the row's plain wheel values pass through the same encoder as
      // the pilot's.
      EXPECT_EQ(wDo.cmd, encodeDrive(wRow.gauche, wRow.droite)) << wRow.name;
      EXPECT_EQ(wDo.shown, wRow.shown) << wRow.name;
    }
    EXPECT_EQ(wDo.showLeds, wRow.leds) << wRow.name;
    EXPECT_EQ(wDo.rumble, wRow.rumble) << wRow.name;
    EXPECT_EQ(wLoop.drive.control, wRow.control) << wRow.name;
    EXPECT_EQ(wDo.recordPasses, wRow.recordPasses) << wRow.name;
  }
}

// Ten reports make a frame due before the clock does, and the eleventh
// report is between frames again.
TEST(PilotStep, TheTenthReportMakesAFrameDue) {
  const auto wNow = PilotClock::now();
  PilotLoop wLoop = loopBefore(Before::drivingStill, wNow);
  wLoop.drive.timerSoft = kCommandEvery - 1;
  // An hour away, so that only the count of reports can bring the frame on.
  wLoop.next = wNow + 1h;
  const PilotRules wRules{kRef, {}, 1000ms};
  std::vector<bool> wFrames;
  // Every pass is given the same wNow, so neither silence nor lateness builds up. The loop is kept
  // from pass to pass, as its counter is what is tested, and the eleventh pass shows that the
  // count started again after the frame.
  for (int k = 0; k < 11; ++k) {
    wFrames.push_back(
        pilotStep(wLoop, {false, false, DriveInput{128, 130, false, false, false}, true, wNow}, wRules).frame);
  }
  const std::vector<bool> wWant{false, false, false, false, false, false, false, false, false, true, false};
  EXPECT_EQ(wFrames, wWant);
}

}  // namespace
