// SPDX-License-Identifier: GPL-2.0-or-later
// The signals sent to drovoWii from outside, each with what its ending must
// be: the one table the end-to-end tests send from, and that the unit tests
// check against the program's own table of signals. A new signal is a row.
#pragma once

#include <csignal>
#include <vector>

enum class SignalEnding {
  // Main stops the robot: the wire's last frame is the stop, the console
  // ends with "caught SIG...; stopping the robot" and the stop's echo, and
  // the process ends by the signal.
  stopsAndEndsByIt,
  // Nothing ends: the robot drives on (a console gone away raises SIGPIPE).
  drivesOn,
};

// Where a signal is sent: while a script drives, or at every stage of a
// drive (the text commands, waiting for the remote, calibrating, driving,
// suspended, the remote or the robot lost) from every kind of remote.
enum class SignalReach { driving, everyStage };

struct SignalRow {
  int signal;
  SignalEnding ending;
  SignalReach reach;
};

inline std::vector<SignalRow> signalRows() {
  using enum SignalEnding;
  using enum SignalReach;
  return {
      // The signals a person or a service manager ends a program with.
      {SIGINT, stopsAndEndsByIt, everyStage},
      {SIGTERM, stopsAndEndsByIt, everyStage},
      {SIGHUP, stopsAndEndsByIt, everyStage},
      {SIGQUIT, stopsAndEndsByIt, everyStage},
      // The faults, sent with kill rather than raised here.
      {SIGILL, stopsAndEndsByIt, driving},
      {SIGABRT, stopsAndEndsByIt, driving},
      {SIGFPE, stopsAndEndsByIt, driving},
      {SIGSEGV, stopsAndEndsByIt, driving},
      {SIGBUS, stopsAndEndsByIt, driving},
      {SIGSYS, stopsAndEndsByIt, driving},
      // The rest whose default action ends a process.
      {SIGTRAP, stopsAndEndsByIt, driving},
      {SIGUSR1, stopsAndEndsByIt, driving},
      {SIGUSR2, stopsAndEndsByIt, driving},
      {SIGALRM, stopsAndEndsByIt, driving},
      {SIGSTKFLT, stopsAndEndsByIt, driving},
      {SIGXCPU, stopsAndEndsByIt, driving},
      {SIGXFSZ, stopsAndEndsByIt, driving},
      {SIGVTALRM, stopsAndEndsByIt, driving},
      {SIGPROF, stopsAndEndsByIt, driving},
      {SIGIO, stopsAndEndsByIt, driving},
      {SIGPWR, stopsAndEndsByIt, driving},
      // The real-time signals behave alike: the first, one between, the last.
      {SIGRTMIN, stopsAndEndsByIt, driving},
      {SIGRTMIN + 5, stopsAndEndsByIt, driving},
      {SIGRTMAX, stopsAndEndsByIt, driving},
      {SIGPIPE, drivesOn, driving},
  };
}
