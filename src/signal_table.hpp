// SPDX-License-Identifier: GPL-2.0-or-later
// What each signal's default action does to a process, after signal(7): the
// one table that drovoWii's ending and the simulated robot both read.
#pragma once

#include <signal.h>
#include <string>

enum class DefaultAction {
  term,  // ends the process
  core,  // ends the process, with a core dump
  stop,  // stops the process
  cont,  // continues a stopped process
  ign    // nothing
};

// The default action of this signal; the real-time signals end the process.
DefaultAction defaultAction(int parSignal);

// Whether a process that neither catches, blocks nor ignores this signal is
// ended by it, and can catch it: SIGKILL cannot be caught, and glibc keeps
// the signals between 31 and SIGRTMIN for itself.
bool endsUnlessCaught(int parSignal);

// Every signal that endsUnlessCaught.
sigset_t endingSignals();

// The signal's name as kill -l gives it, without "SIG": "INT", "RTMIN+2".
std::string signalName(int parSignal);
