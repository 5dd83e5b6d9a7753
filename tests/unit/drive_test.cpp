// SPDX-License-Identifier: GPL-2.0-or-later
#include "drive.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// As a remote at rest reads: no two axes alike, z near 153.
const std::array<int32_t, 3> kRef{128, 133, 153};

// A pass of the classic drive: upright grip, no dead zone, gain 1, limit 40,
// no B, no frame due by the clock.
PassResult classicPass(PilotState& parState, int parX, int parY, bool parA) {
  // The fifth field of DriveInput, the clock's word that a command is due, is left at its default,
  // so the pass count alone decides.
  return drivePass(parState, DriveInput{parX, parY, parA, false}, kRef, DriveSettings{});
}

// The tilt is given relative to kRef, and cmd holds the exact bytes expected: the letter, then the
// left and right speeds as signed bytes.
struct StepRow {
  const char* name;
  int tourne;
  int vitesse;
  DriveCmd cmd;
};

// Left is speed plus turn, right is speed minus turn, and each is limited alone. With turn 20 and
// speed 30, left is 50, cut to 40 (0x28), and right is 10 (0x0A). Negative speeds are two's
// complement: -40 is 0xD8. The full tilt rows use the ends of a reading from 0 to 255, as 128+127
// is 255 and 133-133 is 0.
TEST(DrivePass, MixesLimitsAndEncodes) {
  const StepRow kRows[] = {
      {"readings at the reference", 0, 0, {'m', 0x00, 0x00}}, {"left limited to 40", 20, 30, {'m', 0x28, 0x0A}},
      {"both limited to -40", 0, -100, {'m', 0xD8, 0xD8}},    {"turn against speed", -30, 10, {'m', 0xEC, 0x28}},
      {"spin right in place", 25, 0, {'m', 0x19, 0xE7}},      {"full tilt", 127, 122, {'m', 0x28, 0xFB}},
      {"full tilt backwards", -128, -133, {'m', 0xD8, 0xFB}},
  };
  for (const auto& wRow : kRows) {
    // A fresh state makes its first pass due, so one pass is enough to get a command.
    PilotState wState;
    PassResult wPass = classicPass(wState, kRef[0] + wRow.tourne, kRef[1] + wRow.vitesse, false);
    EXPECT_TRUE(wPass.due) << wRow.name;
    EXPECT_EQ(wPass.cmd, wRow.cmd) << wRow.name;
    // The state keeps the tilt as measured: the limit applies to the wheels, not to these two.
    EXPECT_EQ(wState.tourne, wRow.tourne) << wRow.name;
    EXPECT_EQ(wState.vitesse, wRow.vitesse) << wRow.name;
  }
}

// Runs passes with the A button as drawn ('A' down, '.' up) and returns what
// each pass did: '-' nothing, 'c' a command, 's' suspend, 'a' activate.
std::string runButton(const std::string& parButton) {
  PilotState wState;
  std::string wDid;
  for (char wA : parButton) {
    PassResult wPass = classicPass(wState, 140, 150, wA == 'A');
    char wMark = wPass.due ? 'c' : '-';
    // A toggle happens on a due pass, so its mark replaces the 'c' of the command sent with it.
    if (wPass.toggle == Toggle::suspend) wMark = 's';
    if (wPass.toggle == Toggle::activate) wMark = 'a';
    wDid += wMark;
    // With control at 0 the drive is suspended, and every command due then must be the stop,
    // whatever the tilt.
    if (wPass.due && wState.control == 0) {
      EXPECT_EQ(wPass.cmd, kStopCmd);
    }
  }
  return wDid;
}

TEST(DrivePass, AFlipsOncePerPressAtTheNextCommand) {
  struct Row {
    const char* name;
    std::string button;
    std::string did;
  };
  // A press is remembered until the next due pass: A at pass 3 flips at pass 10. Presses in the
  // same interval merge into one flip, and holding A does not flip again at passes 10 and 20. A
  // must be let go before it can count as a new press.
  const Row kRows[] = {
      {"no press: a command every tenth pass", "......................", "c---------c---------c-"},
      {"held 25 passes from a due pass", "AAAAAAAAAAAAAAAAAAAAAAAAA..", "s---------c---------c------"},
      {"a short press between commands is kept", "...A.................", "c---------s---------c"},
      {"two presses in one interval flip once", "..A.A...............", "c---------s---------"},
      {"press, release, press again", ".A.........A.........", "c---------s---------a"},
      {"pressed just before a due pass", ".........A..........", "c---------s---------"},
  };
  for (const auto& wRow : kRows) EXPECT_EQ(runButton(wRow.button), wRow.did) << wRow.name;
}

// The command forced by the clock comes at pass 4. The next one is due ten passes after it, not at
// pass 10, which would be the sixth pass of the second loop.
TEST(DrivePass, TheClockMakesACommandDueBetweenPasses) {
  PilotState wState;
  EXPECT_TRUE(classicPass(wState, 140, 150, false).due);
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(classicPass(wState, 140, 150, false).due) << "pass " << i;
  // A still remote reports nothing: the clock alone makes the command due,
  // with the readings as they last were, and the count starts again.
  PassResult wLate = drivePass(wState, DriveInput{140, 150, false, false, true}, kRef, DriveSettings{});
  EXPECT_TRUE(wLate.due);
  // The tilt 140 150 is a turn of 12 and a speed of 17, so left is 29 and right is 5.
  EXPECT_EQ(wLate.cmd, encodeDrive(29, 5));
  for (int i = 1; i < kCommandEvery; ++i) EXPECT_FALSE(classicPass(wState, 140, 150, false).due) << "pass " << i;
  EXPECT_TRUE(classicPass(wState, 140, 150, false).due);
}

TEST(DrivePass, SuspendedSendsZerosThenResumesWithTilt) {
  PilotState wState;
  EXPECT_EQ(classicPass(wState, 140, 150, true).toggle, Toggle::suspend);
  // Nine passes with A up bring the count to the next due pass, and they also release the button
  // so that the later press is a new one.
  for (int i = 1; i < kCommandEvery; ++i) classicPass(wState, 140, 150, false);
  PassResult wSuspended = classicPass(wState, 140, 150, false);
  EXPECT_TRUE(wSuspended.due);
  EXPECT_EQ(wSuspended.cmd, kStopCmd);
  // The speeds kept in the state are zeroed too, not just the bytes of the command.
  EXPECT_EQ(wState.gauche, 0);
  // A is down for one pass right after a command. The press waits for the tenth pass, which
  // resumes and already carries the current tilt, with no stop sent in between.
  for (int i = 1; i < kCommandEvery; ++i) classicPass(wState, 140, 150, i == 1);
  PassResult wResumed = classicPass(wState, 140, 150, false);
  EXPECT_EQ(wResumed.toggle, Toggle::activate);
  EXPECT_EQ(wResumed.cmd, (DriveCmd{'m', 29, 5}));
}

// Builds settings for the tables below. holdB is not set here and keeps its default.
DriveSettings feel(int32_t parDeadZone, double parGain, int32_t parMax, Grip parGrip = Grip::upright) {
  DriveSettings wSettings;
  wSettings.deadZone = parDeadZone;
  wSettings.gain = parGain;
  wSettings.maxSpeed = parMax;
  wSettings.grip = parGrip;
  return wSettings;
}

// Near neutral is judged on the tilt as the remote is held: the dead zone and
// the gain shape speeds, not how level the hand is.
TEST(DrivePass, AfterTheRemoteCameBackAArmsOnlyNearNeutral) {
  struct Row {
    const char* name;
    DriveSettings settings;
    int roll;
    int pitch;
    Toggle toggle;
  };
  // The edge is 3 counts on either axis, measured before any setting is applied. At gain 4 a tilt
  // of 3 becomes 12 and still arms, while at gain 0.25 a tilt of 8 becomes 2 and is still refused.
  // Judging the finished speeds would turn both around, and a dead zone of 5 would let a tilt of 4
  // pass as level.
  const Row kRows[] = {
      {"at neutral", {}, 0, 0, Toggle::activate},
      {"at the edge", {}, 3, -3, Toggle::activate},
      {"turned", {}, 4, 0, Toggle::refused},
      {"tilted back", {}, 0, -4, Toggle::refused},
      {"tilted forward and turned", {}, 10, 20, Toggle::refused},
      {"gain 4: one count turned is near neutral", feel(0, 4, 40), 1, 0, Toggle::activate},
      {"gain 4: one count back is near neutral", feel(0, 4, 40), 0, -1, Toggle::activate},
      {"gain 4: at the edge", feel(0, 4, 40), 3, 3, Toggle::activate},
      {"gain 0.25: eight counts turned are not", feel(0, 0.25, 40), 8, 0, Toggle::refused},
      {"gain 0.25: eight counts forward are not", feel(0, 0.25, 40), 0, 8, Toggle::refused},
      {"a dead zone of 5 does not hide a tilt of 4", feel(5, 1, 40), 4, 0, Toggle::refused},
      {"a limit of 1 does not hide a tilt of 20", feel(0, 1, 1), 0, 20, Toggle::refused},
  };
  for (const auto& wRow : kRows) {
    PilotState wState;
    // Sets by hand the state after the remote came back: suspended, with levelToArm asking for a
    // level remote before A may resume.
    wState.control = 0;
    wState.levelToArm = true;
    PassResult wPass =
        drivePass(wState, DriveInput{kRef[0] + wRow.roll, kRef[1] + wRow.pitch, true, false}, kRef, wRow.settings);
    EXPECT_EQ(wPass.toggle, wRow.toggle) << wRow.name;
    if (wRow.toggle == Toggle::refused) {
      EXPECT_EQ(wPass.cmd, kStopCmd) << wRow.name << ": still suspended";
    }
    // A refusal keeps the demand for a level remote, so a later press is judged again. Arming
    // clears it.
    EXPECT_EQ(wState.levelToArm, wRow.toggle == Toggle::refused) << wRow.name;
  }

  // Once armed, suspending and resuming works at any tilt again.
  PilotState wState;
  wState.control = 0;
  wState.levelToArm = true;
  classicPass(wState, kRef[0], kRef[1], true);
  std::string wDid;
  // The tilt is 22 and 17, far beyond the edge. The arming pass was due, so the presses at i = 5
  // and i = 15 take effect at i = 9 and i = 19, giving one suspend and one activate with no
  // refusal.
  for (int i = 0; i < 30; ++i) {
    PassResult wPass = classicPass(wState, 150, 150, i == 5 || i == 15);
    if (wPass.toggle != Toggle::none) wDid += wPass.toggle == Toggle::suspend ? 's' : 'a';
  }
  EXPECT_EQ(wDid, "sa");
}

// The width of the zone is taken off the tilt, so speed grows from 0 at the edge: with a zone of
// 3, a tilt of 4 gives 1. Passing the tilt through whole would make the wheels jump straight to 4.
TEST(DriveFeel, DeadZoneCountsFromItsEdge) {
  struct Row {
    int tilt;
    int deadZone;
    int want;
  };
  const Row kRows[] = {
      {0, 0, 0},   {5, 0, 5},   {-5, 0, -5}, {3, 3, 0},   {-3, 3, 0},       {4, 3, 1},
      {-4, 3, -1}, {25, 3, 22}, {20, 20, 0}, {21, 20, 1}, {-128, 20, -108},
  };
  for (const auto& wRow : kRows) {
    EXPECT_EQ(outsideDeadZone(wRow.tilt, wRow.deadZone), wRow.want) << wRow.tilt << " in " << wRow.deadZone;
  }
}

// Roll is x less its neutral, pitch y less its neutral.
TEST(DriveFeel, EachSettingAndTheirCombinations) {
  struct Row {
    const char* name;
    DriveSettings settings;
    int roll;
    int pitch;
    int gauche;
    int droite;
  };
  // Each axis is rounded before mixing: at gain 0.25, roll -2 is -0.5 and becomes -1, pitch 6 is
  // 1.5 and becomes 2, so the wheels get 1 and 3. Rounding after the mixing would give 1 and 2. In
  // the sideways grip roll is the speed and pitch, with its sign turned, is the turn: roll 20 and
  // pitch -5 give 20+5=25 and 20-5=15.
  const Row kRows[] = {
      {"classic", {}, 10, 20, 30, 10},
      {"classic right angle forward only reaches 25", {}, 0, 25, 25, 25},
      {"dead zone swallows a small tilt", feel(3, 1, 40), 3, -3, 0, 0},
      {"dead zone: speed counts from its edge", feel(3, 1, 40), 0, 4, 1, 1},
      {"dead zone on each axis alone", feel(3, 1, 40), 2, 13, 10, 10},
      {"dead zone on both", feel(3, 1, 40), 13, 23, 30, 10},
      {"gain 2 before mixing", feel(0, 2, 40), 5, 10, 30, 10},
      {"gain 2 then the limit", feel(0, 2, 40), 0, 25, 40, 40},
      {"gain 0.25 rounds halves away from 0", feel(0, 0.25, 40), -2, 6, 1, 3},
      {"gain 0.25 mirrored", feel(0, 0.25, 40), 2, -6, -1, -3},
      {"gain 4 at full tilt", feel(0, 4, 40), 0, -128, -40, -40},
      {"max speed 30", feel(0, 1, 30), 0, 35, 30, 30},
      {"max speed 30 limits each wheel alone", feel(0, 1, 30), 10, 25, 30, 15},
      {"max speed 1", feel(0, 1, 1), -10, 5, -1, 1},
      {"dead zone, then gain, then limit", feel(3, 2, 30), 5, 18, 30, 26},
      {"dead zone 20 and gain 4 still reach the limit", feel(20, 4, 40), 0, 31, 40, 40},
      {"sideways: far edge down drives forward", feel(0, 1, 40, Grip::sideways), 20, 0, 20, 20},
      {"sideways: near edge down drives back", feel(0, 1, 40, Grip::sideways), -15, 0, -15, -15},
      {"sideways: steering right lifts the pointing end", feel(0, 1, 40, Grip::sideways), 0, -10, 10, -10},
      {"sideways: steering left", feel(0, 1, 40, Grip::sideways), 0, 10, -10, 10},
      {"sideways: forward and right", feel(0, 1, 40, Grip::sideways), 20, -5, 25, 15},
      {"sideways with dead zone, gain and limit", feel(3, 2, 30, Grip::sideways), 18, -5, 30, 26},
  };
  for (const auto& wRow : kRows) {
    PilotState wState;
    PassResult wPass =
        drivePass(wState, DriveInput{kRef[0] + wRow.roll, kRef[1] + wRow.pitch, false, false}, kRef, wRow.settings);
    ASSERT_TRUE(wPass.due) << wRow.name;
    EXPECT_EQ(wState.gauche, wRow.gauche) << wRow.name;
    EXPECT_EQ(wState.droite, wRow.droite) << wRow.name;
    EXPECT_EQ(wPass.cmd, encodeDrive(wRow.gauche, wRow.droite)) << wRow.name;
  }
}

// Runs passes with B as drawn ('B' held, '.' up) and A pressed where drawn
// with 'A', tilted forward, and returns the left speed of each command.
std::vector<int> runHoldB(const std::string& parB, const std::string& parA = {}) {
  DriveSettings wSettings;
  wSettings.holdB = true;
  PilotState wState;
  std::vector<int> wSpeeds;
  for (size_t i = 0; i < parB.size(); ++i) {
    // parA may be shorter than parB, and A counts as up from its end on.
    const bool wA = i < parA.size() && parA[i] == 'A';
    // The tilt is 20 forward with no turn, so both wheels have the same speed and the left one is
    // enough to judge by.
    PassResult wPass = drivePass(wState, DriveInput{kRef[0], kRef[1] + 20, wA, parB[i] == 'B'}, kRef, wSettings);
    if (wPass.due) wSpeeds.push_back(wState.gauche);
  }
  return wSpeeds;
}

TEST(DriveFeel, HoldBDrivesOnlyWhileTheTriggerIsHeld) {
  struct Row {
    const char* name;
    std::string b;
    std::string a;
    std::vector<int> speeds;
  };
  // Commands fall due at passes 0, 10 and 20. Unlike A, B is not remembered: what counts is
  // whether it is down on the due pass. Held for passes 0 to 18, it gives 20, 20, 0. Held for
  // passes 2 to 8, it gives no movement at all. In the last row A suspends at pass 0 and resumes
  // at pass 10, where B is down and gives 20; from pass 20 on B is up and the speed is 0.
  const Row kRows[] = {
      {"never held", std::string(30, '.'), "", {0, 0, 0}},
      {"held throughout", std::string(30, 'B'), "", {20, 20, 20}},
      {"released just before a command", std::string(19, 'B') + std::string(11, '.'), "", {20, 20, 0}},
      {"released between commands, held again at one", "BBBBB....." + std::string(20, 'B'), "", {20, 20, 20}},
      {"held only between commands", "..BBBBBBB." + std::string(20, '.'), "", {0, 0, 0}},
      {"A still suspends while B is held", std::string(30, 'B'), "..........A", {20, 0, 0}},
      {"A resumes, B still decides", std::string(20, 'B') + std::string(20, '.'), "A.........A", {0, 20, 0, 0}},
  };
  for (const auto& wRow : kRows) EXPECT_EQ(runHoldB(wRow.b, wRow.a), wRow.speeds) << wRow.name;
}

}  // namespace
