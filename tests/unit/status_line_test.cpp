// SPDX-License-Identifier: GPL-2.0-or-later
#include "status_line.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

// One mark stands for 5 cm/s, rounded to the nearest, and the arrows give the direction. A speed
// of -22 is 4.4 marks and shows four; 1 would round to none but still shows one, so a turning
// wheel never looks stopped. Beyond 40 the bar stays at its eight marks.
TEST(StatusLine, SpeedBars) {
  struct Row {
    int speed;
    const char* bar;
  };
  const Row kRows[] = {{0, "        "},   {1, ">       "},  {5, ">       "},   {20, ">>>>    "}, {40, ">>>>>>>>"},
                       {-40, "<<<<<<<<"}, {-3, "<       "}, {-22, "<<<<    "}, {99, ">>>>>>>>"}};
  for (const auto& wRow : kRows) EXPECT_EQ(speedBar(wRow.speed), wRow.bar) << wRow.speed;
}

TEST(StatusLine, EachState) {
  struct Row {
    const char* name;
    // Filled by position, so the order of StatusView's members matters here. Most rows leave out
    // the last two, for a robot that takes data and a guardian that is present, and rely on their
    // defaults.
    StatusView view;
    std::string line;
  };
  // A battery of -1 is unknown and shows as "?". Speeds carry their sign and are padded to four
  // characters, so the line does not shift as they change. The calibration bar has 20 cells: 1 of
  // 60 fills none yet, 30 fill ten, 60 fill all.
  const Row kRows[] = {
      {"driving",
       {DriveState::driving, 25, 5, 64, true, 0, 60, "", false, "", true},
       "driving      left  +25 [>>>>>   ]  right   +5 [>       ]  battery 64%  robot linked"},
      {"backwards, battery unknown",
       {DriveState::driving, -40, -13, -1, true, 0, 60, "", false, "", true},
       "driving      left  -40 [<<<<<<<<]  right  -13 [<<<     ]  battery ?  robot linked"},
      {"suspended",
       {DriveState::suspended, 0, 0, 5, true, 0, 60, "", false, "", true},
       "suspended    left   +0 [        ]  right   +0 [        ]  battery 5%  robot linked"},
      {"B let go",
       {DriveState::releasedB, 0, 0, 100, true, 0, 60, "", false, "", true},
       "hold B       left   +0 [        ]  right   +0 [        ]  battery 100%  robot linked"},
      {"remote lost",
       {DriveState::remoteLost, 0, 0, 64, true, 0, 60, "", false, "", true},
       "remote lost  left   +0 [        ]  right   +0 [        ]  battery 64%  robot linked"},
      {"robot lost",
       {DriveState::robotLost, 30, 10, 64, false, 0, 60, "", false, "", true},
       "robot lost   left  +30 [>>>>>>  ]  right  +10 [>>      ]  battery 64%  robot link lost"},
      {"robot not taking data",
       {DriveState::driving, 25, 5, 64, true, 0, 60, "", false, "", true, false},
       "driving      left  +25 [>>>>>   ]  right   +5 [>       ]  battery 64%  robot not taking data"},
      {"no guardian",
       {DriveState::suspended, 0, 0, 64, true, 0, 60, "", false, "", true, true, false},
       "suspended    left   +0 [        ]  right   +0 [        ]  battery 64%  unguarded, robot linked"},
      {"at real-time priority",
       {DriveState::driving, 25, 5, 64, true, 0, 60, "", true, "", true},
       "driving      left  +25 [>>>>>   ]  right   +5 [>       ]  battery 64%  robot linked  realtime"},
      {"calibration begun",
       {DriveState::calibrating, 0, 0, 64, true, 1, 60, "", false, "", true},
       "calibrating: hold the remote level and still [....................] 1/60"},
      {"calibration half done",
       {DriveState::calibrating, 0, 0, 64, true, 30, 60, "", false, "", true},
       "calibrating: hold the remote level and still [##########..........] 30/60"},
      {"calibration done",
       {DriveState::calibrating, 0, 0, 64, true, 60, 60, "", false, "", true},
       "calibrating: hold the remote level and still [####################] 60/60"},
  };
  // No width is given here, so nothing is shortened.
  for (const auto& wRow : kRows) EXPECT_EQ(statusLine(wRow.view), wRow.line) << wRow.name;
}

TEST(StatusLine, EndsWithWhatOnlyTheRemoteTells) {
  // What is not set below keeps its default: the battery is unknown, the robot is linked and takes
  // data, and no real-time mark is shown.
  StatusView wView;
  wView.state = DriveState::driving;
  wView.gauche = 3;
  wView.droite = 3;
  wView.remote = "tilt speed +3 turn +0";
  EXPECT_EQ(statusLine(wView),
            "driving      left   +3 [>       ]  right   +3 [>       ]  battery ?  robot linked  tilt speed +3 turn +0");
}

// The line on a terminal of each width: what matters least is shortened
// first, then left out; the state and the wheel speeds stay.
TEST(StatusLine, FitsTheTerminal) {
  // The base case: its full line has 83 characters, and the widths in the table are chosen around
  // that.
  const StatusView kDriving{DriveState::driving, 25, 5, 64, true, 0, 60, "", false, "", true};
  StatusView wRealtime = kDriving;
  wRealtime.realtime = true;
  // The remote has a long text and a short one for narrow terminals. The last false leaves the
  // battery out altogether, where a -1 alone would still show "battery ?".
  const StatusView kKeyboard{DriveState::driving, 3,    3, -1, true, 0, 60, "tilt speed +3 turn +0", false,
                             "tilt +3/+0",        false};
  const StatusView kRobotLost{DriveState::robotLost, 30, 10, 64, false, 0, 60, "", false, "", true};
  const StatusView kRemoteLost{DriveState::remoteLost, -40, -13, 100, true, 0, 60, "", true, "", true};
  const StatusView kCalibrating{DriveState::calibrating, 0, 0, 64, true, 30, 60, "", false, "", true};
  struct Row {
    const char* name;
    StatusView view;
    // Zero means that the width is not known, and the line is then left at its full length.
    int columns;
    std::string line;
  };
  // At 83 columns "battery" becomes "bat", which brings the line to 79 characters. Next "robot
  // linked" becomes "linked", then the bars go, then "left" and "right" become L and R, then the
  // gaps shrink to one space. Only after that are whole parts dropped: realtime or the tilt first,
  // then the battery. At 16 columns even the short form is cut, in front of the right speed.
  const Row kRows[] = {
      {"width unknown", kDriving, 0,
       "driving      left  +25 [>>>>>   ]  right   +5 [>       ]  battery 64%  robot linked"},
      {"exact fit", kDriving, 84,
       "driving      left  +25 [>>>>>   ]  right   +5 [>       ]  battery 64%  robot linked"},
      {"one column short", kDriving, 83,
       "driving      left  +25 [>>>>>   ]  right   +5 [>       ]  bat 64%  robot linked"},
      {"80", kDriving, 80, "driving      left  +25 [>>>>>   ]  right   +5 [>       ]  bat 64%  robot linked"},
      {"60", kDriving, 60, "driving      left  +25  right   +5  bat 64%  linked"},
      {"40", kDriving, 40, "driving  L +25 R  +5  bat 64%  linked"},
      {"below 40, what fits", kDriving, 16, "driving L +25 R"},
      {"realtime at 80", wRealtime, 80,
       "driving      left  +25 [>>>>>   ]  right   +5 [>       ]  bat 64%  linked  rt"},
      {"realtime at 40", wRealtime, 40, "driving L +25 R  +5 bat 64% linked rt"},
      {"keyboard: no battery", kKeyboard, 100,
       "driving      left   +3 [>       ]  right   +3 [>       ]  robot linked  tilt speed +3 turn +0"},
      {"keyboard at 80", kKeyboard, 80, "driving      left   +3 [>       ]  right   +3 [>       ]  linked  tilt +3/+0"},
      {"keyboard at 40", kKeyboard, 40, "driving L  +3 R  +3 linked tilt +3/+0"},
      {"keyboard at 37: the tilt goes before the link", kKeyboard, 37, "driving L  +3 R  +3 linked"},
      {"robot lost: the state says it", kRobotLost, 60, "robot lost   left  +30  right  +10  bat 64%"},
      {"remote lost at 40: realtime goes first", kRemoteLost, 40, "remote lost L -40 R -13 bat 100% linked"},
      {"remote lost at 39: then the battery", kRemoteLost, 39, "remote lost L -40 R -13 linked"},
      {"calibrating at 80", kCalibrating, 80,
       "calibrating: hold the remote level and still [##########..........] 30/60"},
      {"calibrating at 60", kCalibrating, 60, "calibrating: hold still [##########..........] 30/60"},
      {"calibrating at 40", kCalibrating, 40, "calibrating [#####.....] 30/60"},
  };
  for (const auto& wRow : kRows) {
    const std::string wLine = statusLine(wRow.view, wRow.columns);
    EXPECT_EQ(wLine, wRow.line) << wRow.name;
    // An unknown width sets no bound; compared with 0, each line would fail.
    if (wRow.columns > 0) {
      // Strictly less, so the last column stays free: a line that fills it can make some terminals
      // wrap. That is why 83 characters need 84 columns, and why the keyboard's 37 characters lose
      // their tilt at 37.
      EXPECT_LT(wLine.size(), static_cast<size_t>(wRow.columns)) << wRow.name;
    }
  }
}

}  // namespace
