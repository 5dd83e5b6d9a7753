// SPDX-License-Identifier: GPL-2.0-or-later
// Each signal's default action, and its name.
#include "signal_table.hpp"

#include <cstring>

DefaultAction defaultAction(int parSignal) {
  // Tested outside the switch because the C library may work out SIGRTMIN and SIGRTMAX at run
  // time, and case labels must be constants.
  if (parSignal >= SIGRTMIN && parSignal <= SIGRTMAX) return DefaultAction::term;
  switch (parSignal) {
    case SIGHUP:
    case SIGINT:
    case SIGKILL:
    case SIGUSR1:
    case SIGUSR2:
    case SIGPIPE:
    case SIGALRM:
    case SIGTERM:
    case SIGSTKFLT:
    case SIGVTALRM:
    case SIGPROF:
    case SIGIO:
    case SIGPWR:
      return DefaultAction::term;
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGSYS:
      return DefaultAction::core;
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return DefaultAction::stop;
    case SIGCONT:
      return DefaultAction::cont;
    default:
      // SIGCHLD, SIGURG and SIGWINCH; and numbers that are no signal.
      return DefaultAction::ign;
  }
}

bool endsUnlessCaught(int parSignal) {
  // SIGKILL ends the process but no handler can catch it. The numbers between 31 and SIGRTMIN are
  // ones the C library keeps for its own threads.
  if (parSignal == SIGKILL || (parSignal > 31 && parSignal < SIGRTMIN)) return false;
  const DefaultAction wAction = defaultAction(parSignal);
  return wAction == DefaultAction::term || wAction == DefaultAction::core;
}

sigset_t endingSignals() {
  sigset_t wSet;
  sigemptyset(&wSet);
  // Runs through the realtime signals too, whose default is to end the process. Stop, continue and
  // ignored signals stay out of the set.
  for (int wSignal = 1; wSignal <= SIGRTMAX; ++wSignal) {
    if (endsUnlessCaught(wSignal)) sigaddset(&wSet, wSignal);
  }
  return wSet;
}

std::string signalName(int parSignal) {
  // Gives the name without "SIG", such as "TERM", and null for realtime signals and unknown
  // numbers; SIGRTMIN + 2 thus becomes "RTMIN+2", and an unknown number its digits.
  if (const char* wName = sigabbrev_np(parSignal)) return wName;
  if (parSignal >= SIGRTMIN && parSignal <= SIGRTMAX) return "RTMIN+" + std::to_string(parSignal - SIGRTMIN);
  return std::to_string(parSignal);
}
