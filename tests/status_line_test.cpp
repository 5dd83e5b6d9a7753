// SPDX-License-Identifier: GPL-2.0-or-later
#include "status_line.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

// The bar is eight cells wide with one mark for every 5 of speed, rounded to the nearest: 22 gives
// 4 marks. Any speed but 0 gets at least one, so 1 still shows which way the wheel turns. The
// mark's direction gives the sign, and 99 fills the bar without running past it.
TEST(StatusLine, SpeedBars) {
  struct Row {
    int speed;
    const char* bar;
  };
  const Row kRows[] = {{0, "        "},   {1, ">       "},  {5, ">       "},   {20, ">>>>    "}, {40, ">>>>>>>>"},
                       {-40, "<<<<<<<<"}, {-3, "<       "}, {-22, "<<<<    "}, {99, ">>>>>>>>"}};
  for (const auto& wRow : kRows) EXPECT_EQ(speedBar(wRow.speed), wRow.bar) << wRow.speed;
}

// The rows fill StatusView by position, so a field added or moved in it shifts what they mean. A
// battery of -1 stands for unknown and prints as a question mark.
TEST(StatusLine, EachState) {
  struct Row {
    const char* name;
    StatusView view;
    std::string line;
  };
  // Calibrating replaces the whole line, speeds and battery included. Its bar has 20 cells and
  // rounds down: 1 of 60 is 20/60 and shows no mark, 30 of 60 shows 10.
  const Row kRows[] = {
      {"driving",
       {DriveState::driving, 25, 5, 64, true, 0, 60, "", false},
       "driving      left  +25 [>>>>>   ]  right   +5 [>       ]  battery 64%  robot linked"},
      {"backwards, battery unknown",
       {DriveState::driving, -40, -13, -1, true, 0, 60, "", false},
       "driving      left  -40 [<<<<<<<<]  right  -13 [<<<     ]  battery ?  robot linked"},
      {"suspended",
       {DriveState::suspended, 0, 0, 5, true, 0, 60, "", false},
       "suspended    left   +0 [        ]  right   +0 [        ]  battery 5%  robot linked"},
      {"B let go",
       {DriveState::releasedB, 0, 0, 100, true, 0, 60, "", false},
       "hold B       left   +0 [        ]  right   +0 [        ]  battery 100%  robot linked"},
      {"remote lost",
       {DriveState::remoteLost, 0, 0, 64, true, 0, 60, "", false},
       "remote lost  left   +0 [        ]  right   +0 [        ]  battery 64%  robot linked"},
      {"robot lost",
       {DriveState::robotLost, 30, 10, 64, false, 0, 60, "", false},
       "robot lost   left  +30 [>>>>>>  ]  right  +10 [>>      ]  battery 64%  robot link lost"},
      {"at real-time priority",
       {DriveState::driving, 25, 5, 64, true, 0, 60, "", true},
       "driving      left  +25 [>>>>>   ]  right   +5 [>       ]  battery 64%  robot linked  realtime"},
      {"calibration begun",
       {DriveState::calibrating, 0, 0, 64, true, 1, 60, "", false},
       "calibrating: hold the remote level and still [....................] 1/60"},
      {"calibration half done",
       {DriveState::calibrating, 0, 0, 64, true, 30, 60, "", false},
       "calibrating: hold the remote level and still [##########..........] 30/60"},
      {"calibration done",
       {DriveState::calibrating, 0, 0, 64, true, 60, 60, "", false},
       "calibrating: hold the remote level and still [####################] 60/60"},
  };
  for (const auto& wRow : kRows) EXPECT_EQ(statusLine(wRow.view), wRow.line) << wRow.name;
}

// Fields left unset here pin the defaults of StatusView: battery unknown, robot linked, no
// real-time mark. The remote's text comes last, two spaces after the link.
TEST(StatusLine, EndsWithWhatOnlyTheRemoteTells) {
  StatusView wView;
  wView.state = DriveState::driving;
  wView.gauche = 3;
  wView.droite = 3;
  wView.remote = "tilt speed +3 turn +0";
  EXPECT_EQ(statusLine(wView),
            "driving      left   +3 [>       ]  right   +3 [>       ]  battery ?  robot linked  tilt speed +3 turn +0");
}

}  // namespace
