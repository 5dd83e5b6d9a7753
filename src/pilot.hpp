// SPDX-License-Identifier: GPL-2.0-or-later
// The pilot thread: prepares the robot, calibrates the remote's rest
// position, then drives the robot from the remote's tilt.
//
// Errors: the pilot hands none back; what it meets is said on the console.
// runAtRealtime passes on pthread's result, 0 or an errno, as it came.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "drive.hpp"
#include "wiimote.hpp"

class Console;
class RemoteRecord;
class RobotLink;

// What the pilot thread is started with; main owns all of it.
struct PilotContext {
  const char* name;  // the thread's display name
  Console& console;
  RobotLink& link;
  RemoteBackend& backend;
  RemoteRecord* record;    // every report recorded here, or nullptr
  std::string remote;      // the Wii Remote's address; empty: the first connected
  bool reconnect = false;  // a lost remote is waited for, and driving goes on when it is back
  DriveSettings settings;
  bool realtime = false;                   // runs at real-time priority where the system allows it
  bool sayRealtime = false;                // and says so when it does not
  std::chrono::milliseconds staleTilt{0};  // a driving remote silent this long stops the robot; 0: never
  std::chrono::milliseconds latePass{0};   // a drive pass this late stops the robot; 0: never
  // Made readable when the remote cannot drive and no wait would change
  // that (a node it may not open, a device with no tilt): the run ends, as
  // the line that said what to fix asks; -1: none.
  int givenUpFd = -1;
};

// Runs the calling thread at a low real-time priority (SCHED_FIFO) when the
// system allows it (RLIMIT_RTPRIO, CAP_SYS_NICE): a frame must not wait for
// busy programs. 0, or the reason it is not allowed.
int runAtRealtime();

// Takes the position the remote is held in as neutral: the readings at
// rest, x, y, z. Left early, with partial sums, when the link drops.
std::array<int32_t, 3> recal(wiimote_t* parWi, Console& parConsole);

// Pilot thread (parPtr: a PilotContext): returns when the remote's link is
// lost, the robot stopped (unless it waits for the remote to come back).
void* wiiControl(void* parPtr);
