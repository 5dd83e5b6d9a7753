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
// Opened at the start, as the handler can open nothing: a process at its
// limit of open files would get no descriptor there, and its fence would
// fail. dup3 onto a descriptor that is open needs no new one.
int mNullFd = -1;   // /dev/null, for the fence
int mSpareFd = -1;  // a place for the handler's own copy of the device

// From here on the device's descriptor number is /dev/null to every other
// thread: a frame they write after the stop goes nowhere. The handler
// writes through a descriptor of its own; without one, through the
// device's, unfenced, as the stop comes first.
int fenceWire(WireShare& parShare) {
  const int wFd = parShare.fd.load();
  if (wFd < 0) return -1;
  if (mSpareFd < 0 || mNullFd < 0 || dup3(wFd, mSpareFd, O_CLOEXEC) != mSpareFd) return wFd;
  dup3(mNullFd, wFd, O_CLOEXEC);
  return mSpareFd;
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
  mNullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  mSpareFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  struct sigaction wAction {};
  wAction.sa_sigaction = onFault;
  // No SA_RESETHAND: the same signal sent from outside again still stops
  // the robot first.
  wAction.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&wAction.sa_mask);
  for (int wSignal : kFaultSignals) sigaction(wSignal, &wAction, nullptr);
}
