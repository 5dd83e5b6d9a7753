// SPDX-License-Identifier: GPL-2.0-or-later
// The text of the one status line that --status shows: pure, so tables
// test it.
#pragma once

#include <string>

enum class DriveState { starting, calibrating, driving, releasedB, suspended, remoteLost, robotLost };

struct StatusView {
  DriveState state = DriveState::starting;
  int gauche = 0;  // the wheel speeds last sent
  int droite = 0;
  int battery = -1;  // percent, or negative when unknown
  bool robotLinked = true;
  int calibrated = 0;  // readings taken of the calibration's
  int calibrationSamples = 60;
  std::string remote;       // what only this kind of remote tells, such as the keyboard's tilt
  bool realtime = false;    // the pilot runs at real-time priority
  std::string remoteShort;  // the same, shorter, for a narrow terminal
  bool hasBattery = true;   // false for a remote that has none: the keyboard
  bool robotTaking = true;  // linked, the robot takes what is written
  bool guarded = true;      // a guardian would stop the robot after a SIGKILL
  bool operator==(const StatusView&) const = default;
};

// One line, no newline: the state, the two wheels as numbers and short
// bars, the battery, the robot's link. On a terminal parColumns wide (0:
// width unknown) it keeps the last column free, where a terminal would
// wrap: the fields that matter least are shortened, then left out, and
// below that what fits of the rest is kept.
std::string statusLine(const StatusView& parView, int parColumns = 0);

// A wheel speed as a bar of 8 cells for 0..40: '>' forward, '<' back.
std::string speedBar(int parSpeed);
