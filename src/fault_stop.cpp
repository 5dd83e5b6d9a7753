// SPDX-License-Identifier: GPL-2.0-or-later
// The faults' handlers, which stop the robot with async-signal-safe calls
// only.
#include "fault_stop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>

#include "ending.hpp"
#include "wire_stop.hpp"

namespace {

// The one mapping a fault's handler reads, and where outside signals go;
// set once by handleFaults, before any thread starts.
WireShare* mFaultShare = nullptr;
int mOutsideFd = -1;

// From here on the device's descriptor number is /dev/null to every other
// thread: a frame they write after the stop goes nowhere. The handler
// writes through a descriptor of its own.
int fenceWire(WireShare& parShare) {
  const int wFd = parShare.fd.load();
  if (wFd < 0) return -1;
  const int wOwn = fcntl(wFd, F_DUPFD_CLOEXEC, 0);
  const int wNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (wNull >= 0) {
    dup3(wNull, wFd, O_CLOEXEC);
    close(wNull);
  }
  return wOwn >= 0 ? wOwn : wFd;
}

void onFault(int parSignal, siginfo_t* parInfo, void* /*parContext*/) {
  const int wSaved = errno;
  // Sent with kill from outside (not by abort() here): main's stop path,
  // with its message, stops the robot.
  if (parInfo->si_code <= 0 && parInfo->si_pid != getpid()) {
    const unsigned char wSignal = static_cast<unsigned char>(parSignal);
    if (write(mOutsideFd, &wSignal, 1) < 0) {
      // A full pipe already holds a signal for main: that one ends the run.
    }
    errno = wSaved;
    return;
  }
  if (mFaultShare != nullptr) {
    if (!mFaultShare->fenced.exchange(true)) {
      stopOnWire(*mFaultShare, fenceWire(*mFaultShare), kStopTryMs);
    } else {
      // Another thread's fault has the wire: its stop goes first, and the
      // process ends by that one.
      poll(nullptr, 0, 2 * kStopTryMs);
    }
  }
  signal(parSignal, SIG_DFL);
  raise(parSignal);
}

}  // namespace

void handleFaults(WireShare& parShare, int parOutsideFd) {
  mFaultShare = &parShare;
  mOutsideFd = parOutsideFd;
  struct sigaction wAction {};
  wAction.sa_sigaction = onFault;
  // No SA_RESETHAND: the same signal sent from outside again still stops
  // the robot first.
  wAction.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&wAction.sa_mask);
  for (int wSignal : kFaultSignals) sigaction(wSignal, &wAction, nullptr);
}
