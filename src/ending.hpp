// SPDX-License-Identifier: GPL-2.0-or-later
// What each signal does to drovoWii, and what its ending names as the cause.
// The robot keeps its last command until it is told otherwise, so every
// ending tells it to stop: signals from outside go to main's stop path; a
// fault of the program's own stops the robot from its handler
// (fault_stop.hpp); what cannot be caught (SIGKILL, the OOM killer) is
// covered by a guardian process that outlives it (guardian.hpp).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <array>
#include <string>

// What a signal does to drovoWii.
enum class SignalKind {
  none,   // its default action does not end the process: left alone
  end,    // ends the process: main stops the robot first, then ends by it
  fault,  // a fault of the program's own: stopped from the handler
  pause,  // stops the process: the robot is stopped first
  resume  // the process goes on: driving stays suspended until A
};

// The kernel raises them for something the program did; the same signal may
// also come from outside, with kill.
inline constexpr std::array<int, 6> kFaultSignals = {SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGBUS, SIGSYS};

// What each signal's default action makes of it here. SIGPIPE is ignored
// by main.
SignalKind kindOf(int parSignal);

// The signals main waits for: those that end, pause or resume.
sigset_t waitedSignals();

// Why the program ends itself. It ends by a signal all the same, so that
// one stop path serves every ending; the cause rides as the signal's value.
enum class EndCause : int {
  signal,   // none of its own: a signal from outside
  quitKey,  // q on the keyboard remote
};

// Ends the run as this signal from outside would, for this cause.
void endRun(int parSignal, EndCause parCause);

// What the ending's line names as its cause, for a signal received: the
// cause this process sent itself ("q pressed"), or the signal ("caught
// SIGTERM"). parCode, parFrom and parValue are the signal's si_code, sender
// and value.
std::string endingCause(int parSignal, int parCode, pid_t parFrom, int parValue);
