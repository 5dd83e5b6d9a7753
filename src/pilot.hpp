// SPDX-License-Identifier: GPL-2.0-or-later
// The pilot thread: prepares the robot, calibrates the remote's rest
// position, then drives the robot from the remote's tilt.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "wiimote.hpp"

// The remote's readings at rest, x, y, z; set by recal.
extern std::array<int32_t, 3> ref;

// Names the remote to drive from; called before the pilot thread starts.
void wiiSetRemoteAddress(std::string parAddress);

// With true, a lost remote is waited for and driving goes on when it is
// back; called before the pilot thread starts.
void wiiSetReconnect(bool parReconnect);

// Asks the pilot to suspend driving at its next pass, as a returning remote
// does (A resumes only near neutral), and then to let drive commands through
// again. For the process being stopped; callable from any thread.
void wiiSuspendOnContinue();

// Takes the position the remote is held in as neutral.
void recal(wiimote_t* parWi);

// Pilot thread: returns when the remote's link is lost, the robot stopped
// (unless it waits for the remote to come back).
void* wiiControl(void* parPtr);
