// SPDX-License-Identifier: GPL-2.0-or-later
// Each signal's kind, and the ending's cause.
#include "ending.hpp"

#include "signal_table.hpp"

#include <unistd.h>

SignalKind kindOf(int parSignal) {
  // SIGPIPE is ignored by main; SIGSTOP, like SIGKILL, cannot be caught.
  if (parSignal == SIGPIPE || parSignal == SIGSTOP) return SignalKind::none;
  for (int wFault : kFaultSignals) {
    if (parSignal == wFault) return SignalKind::fault;
  }
  if (endsUnlessCaught(parSignal)) return SignalKind::end;
  switch (defaultAction(parSignal)) {
    case DefaultAction::stop:
      return SignalKind::pause;
    case DefaultAction::cont:
      return SignalKind::resume;
    default:
      return SignalKind::none;
  }
}

sigset_t waitedSignals() {
  sigset_t wSet;
  sigemptyset(&wSet);
  for (int wSignal = 1; wSignal <= SIGRTMAX; ++wSignal) {
    const SignalKind wKind = kindOf(wSignal);
    if (wKind == SignalKind::end || wKind == SignalKind::pause || wKind == SignalKind::resume) {
      sigaddset(&wSet, wSignal);
    }
  }
  return wSet;
}

void endRun(int parSignal, EndCause parCause) {
  sigval wValue{};
  wValue.sival_int = static_cast<int>(parCause);
  sigqueue(getpid(), parSignal, wValue);
}

std::string endingCause(int parSignal, int parCode, pid_t parFrom, int parValue) {
  // Another process may queue a value too: only this one's own is a cause.
  if (parCode == SI_QUEUE && parFrom == getpid() && parValue == static_cast<int>(EndCause::quitKey)) {
    return "q pressed";
  }
  return "caught SIG" + signalName(parSignal);
}
