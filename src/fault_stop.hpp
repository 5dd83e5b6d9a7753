// SPDX-License-Identifier: GPL-2.0-or-later
// A fault of the program's own (a crash, an abort) stops the robot from its
// signal handler, before the process ends by it.
//
// Errors: none to a caller; the handler ends the process whatever the
// stop met.
#pragma once

struct WireShare;

// The faults' handlers: a fault of the program's own takes the wire from
// every other thread, stops the robot and ends the process by it; the same
// signal sent from outside is written, as its number in one byte, to
// parOutsideFd for main's stop path.
void handleFaults(WireShare& parShare, int parOutsideFd);
