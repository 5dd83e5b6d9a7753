// SPDX-License-Identifier: GPL-2.0-or-later
// The guardian's own life, in the process forked for it: it holds what
// drovoWii hands it and, when drovoWii is gone without having sealed the
// link, stops the robot and puts the device and the terminal back as a
// clean end leaves them.
//
// Errors: the guardian has no caller; what it meets it says on the
// terminal drovoWii ran on and in the system log.
#pragma once

struct WireShare;

// How long the guardian keeps trying to write the stop to a robot that
// holds flow control or does not read, while its device is open and not
// hung up.
constexpr int kGuardianStopBoundS = 30;

// The guardian, from right after the fork to its _exit. parSocket is its
// end of the pair drovoWii hands it descriptors on; parRealtime: it runs at
// a low real-time priority when the system allows it. Only async-signal-safe
// calls: it may be forked from a process that already has threads in a
// library's inner state.
[[noreturn]] void runGuardian(WireShare& parShare, int parSocket, bool parRealtime);
