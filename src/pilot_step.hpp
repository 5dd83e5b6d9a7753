// SPDX-License-Identifier: GPL-2.0-or-later
// The pilot's decisions at one moment of its drive loop: pure, so a table
// of moments tests them. Given what the moment brought (the robot back, a
// stop taken in from outside, a report or the remote's silence, the time),
// it says what the pilot does: suspend, say, rumble, show the LEDs, record,
// and send a frame. The pilot thread does only the I/O around it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "drive.hpp"
#include "status_line.hpp"

using PilotClock = std::chrono::steady_clock;

// What one moment of the drive loop brought.
struct PilotMoment {
  bool robotBack = false;    // the robot's link came back, and the robot was prepared again
  bool stopTakenIn = false;  // a stop from outside the pilot went out (Ctrl-Z, SIGCONT)
  DriveInput input;          // the remote's readings and buttons; frameDue is the step's own
  bool fresh = false;        // the remote reported its tilt since the last moment
  PilotClock::time_point now;
  // How long the machine slept since the last moment, which the pilot's
  // clock does not count.
  PilotClock::duration asleep{0};
};

// What the drive loop keeps from one moment to the next.
struct PilotLoop {
  PilotState drive;
  PilotClock::time_point next;        // the next frame is due then, at the latest
  PilotClock::time_point lastReport;  // of the remote's tilt
};

// The lines the pilot says, in order.
enum class PilotSay {
  suspend,     // "suspend"
  activate,    // "activate"
  levelFirst,  // A pressed while tilted, after a return
  robotBack,   // the robot is back: level the remote and press A
  staleTilt,   // the remote stopped reporting its tilt; the robot is stopped
  late,        // the moment came too late for the person to have been in control; the robot is stopped
};

// What the pilot does at this moment.
struct PilotActions {
  std::vector<PilotSay> said;
  bool showLeds = false;  // for the state's control: LED 1 driving, LED 4 suspended
  bool rumble = false;
  int recordPasses = 0;  // passes of the report to record
  bool frame = false;    // a frame goes out: cmd, shown as state
  DriveCmd cmd{kDriveCommand, 0, 0};
  DriveState shown = DriveState::driving;
  PilotClock::duration late{0};  // how late the moment came after its frame was due, when said
};

// The settings a step decides by.
struct PilotRules {
  std::array<int32_t, 3> ref{};
  DriveSettings drive;
  std::chrono::milliseconds staleTilt{0};  // 0: a silent remote is never stopped for it
  std::chrono::milliseconds latePass{0};   // 0: a late moment is never stopped for
};

// The robot is stopped and must not lurch off when driving goes on: A
// resumes, and only near neutral. parADown: A as it is held now, which is no
// new press.
void suspendToArm(PilotState& parState, bool parADown);

// One moment of the drive loop. After a frame, the pilot sets parLoop.next
// from the frame's end: a write that waited on the robot is not made up for
// with a burst of frames.
PilotActions pilotStep(PilotLoop& parLoop, const PilotMoment& parMoment, const PilotRules& parRules);
