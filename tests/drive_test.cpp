// SPDX-License-Identifier: GPL-2.0-or-later
#include "drive.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

// As a remote at rest reads: no two axes alike, z near 153.
const std::array<int32_t, 3> kRef{128, 133, 153};

// One pass from a fresh state: tilt given as offsets from the reference, and the command it must
// produce.
struct StepRow {
  const char* name;
  int tourne;
  int vitesse;
  // 'm', then the left and right speeds as signed bytes, so 0xD8 is -40 and 0xFB is -5.
  DriveCmd cmd;
};

TEST(DrivePass, MixesLimitsAndEncodes) {
  // Left is vitesse + tourne and right is vitesse - tourne, each limited to ±40 after mixing. Full
  // tilt shows the order: 122 + 127 = 249 becomes 40, while 122 - 127 = -5 stays; limiting the
  // inputs first would give 0 on the right.
  const StepRow kRows[] = {
      {"readings at the reference", 0, 0, {'m', 0x00, 0x00}},    {"left limited to 40", 20, 30, {'m', 0x28, 0x0A}},
      {"both limited to -40", 0, -100, {'m', 0xD8, 0xD8}},       {"turn against speed", -30, 10, {'m', 0xEC, 0x28}},
      {"spin right in place", 25, 0, {'m', 0x19, 0xE7}},         {"full tilt", 127, 122, {'m', 0x28, 0xFB}},
      {"full tilt backwards", -128, -133, {'m', 0xD8, 0xFB}},
  };
  for (const auto& wRow : kRows) {
    // A new state for each row, because the first pass of a state is due at once.
    PilotState wState;
    PassResult wPass = drivePass(wState, kRef[0] + wRow.tourne, kRef[1] + wRow.vitesse, false, kRef);
    EXPECT_TRUE(wPass.due) << wRow.name;
    EXPECT_EQ(wPass.cmd, wRow.cmd) << wRow.name;
    // The state keeps the offsets unlimited, even where the speeds were cut to 40.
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
    PassResult wPass = drivePass(wState, 140, 150, wA == 'A', kRef);
    char wMark = wPass.due ? 'c' : '-';
    // A toggle's mark replaces the 'c' of the same pass, so the expected strings also pin the pass
    // where it happens.
    if (wPass.toggle == Toggle::suspend) wMark = 's';
    if (wPass.toggle == Toggle::activate) wMark = 'a';
    wDid += wMark;
    // Holds from the suspending pass itself: its command is already the stop, despite the tilt.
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
  // Commands fall on passes 0, 10 and 20. A press at pass 3 is remembered until pass 10, and
  // presses at 2 and 4 still make one flip there.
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

TEST(DrivePass, SuspendedSendsZerosThenResumesWithTilt) {
  PilotState wState;
  EXPECT_EQ(drivePass(wState, 140, 150, true, kRef).toggle, Toggle::suspend);
  // Uses up the passes between two commands, so that the next call is the due one.
  for (int i = 1; i < kCommandEvery; ++i) drivePass(wState, 140, 150, false, kRef);
  PassResult wSuspended = drivePass(wState, 140, 150, false, kRef);
  EXPECT_TRUE(wSuspended.due);
  EXPECT_EQ(wSuspended.cmd, kStopCmd);
  EXPECT_EQ(wState.gauche, 0);
  // A is down in the first of these passes and up again well before the due one, which must still
  // resume.
  for (int i = 1; i < kCommandEvery; ++i) drivePass(wState, 140, 150, i == 1, kRef);
  PassResult wResumed = drivePass(wState, 140, 150, false, kRef);
  EXPECT_EQ(wResumed.toggle, Toggle::activate);
  // Offsets 140 - 128 = 12 and 150 - 133 = 17 give 17 + 12 = 29 and 17 - 12 = 5.
  EXPECT_EQ(wResumed.cmd, (DriveCmd{'m', 29, 5}));
}

TEST(DrivePass, AfterTheRemoteCameBackAArmsOnlyNearNeutral) {
  struct Row {
    const char* name;
    int tourne;
    int vitesse;
    Toggle toggle;
  };
  // An offset of 3 on either axis still arms; 4 on one axis alone is refused.
  const Row kRows[] = {
      {"at neutral", 0, 0, Toggle::activate},
      {"at the edge", 3, -3, Toggle::activate},
      {"turned", 4, 0, Toggle::refused},
      {"tilted back", 0, -4, Toggle::refused},
      {"tilted forward and turned", 10, 20, Toggle::refused},
  };
  for (const auto& wRow : kRows) {
    PilotState wState;
    wState.control = 0;
    wState.levelToArm = true;
    PassResult wPass = drivePass(wState, kRef[0] + wRow.tourne, kRef[1] + wRow.vitesse, true, kRef);
    EXPECT_EQ(wPass.toggle, wRow.toggle) << wRow.name;
    if (wRow.toggle == Toggle::refused) {
      EXPECT_EQ(wPass.cmd, kStopCmd) << wRow.name << ": still suspended";
    }
    // Arming clears the flag; a refusal leaves it set, so a later press is judged by the tilt
    // again.
    EXPECT_EQ(wState.levelToArm, wRow.toggle == Toggle::refused) << wRow.name;
  }

  // Once armed, suspending and resuming works at any tilt again.
  PilotState wState;
  wState.control = 0;
  wState.levelToArm = true;
  // This pass is due and arms at neutral, which puts the next commands at i = 9, 19 and 29 below.
  drivePass(wState, kRef[0], kRef[1], true, kRef);
  std::string wDid;
  for (int i = 0; i < 30; ++i) {
    // Offsets 22 and 17 are far from neutral, yet the press at 5 suspends at 9 and the one at 15
    // activates at 19.
    PassResult wPass = drivePass(wState, 150, 150, i == 5 || i == 15, kRef);
    if (wPass.toggle != Toggle::none) wDid += wPass.toggle == Toggle::suspend ? 's' : 'a';
  }
  EXPECT_EQ(wDid, "sa");
}

}  // namespace
