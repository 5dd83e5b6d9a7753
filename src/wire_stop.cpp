// SPDX-License-Identifier: GPL-2.0-or-later
// The share of the wire's state, and the async-signal-safe stop written from
// it.
#include "wire_stop.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <new>

#include "link_rules.hpp"

namespace {

constexpr unsigned char kStop[] = {'m', 0, 0};

}  // namespace

WireShare& WireShare::make() {
  void* wMemory = mmap(nullptr, sizeof(WireShare), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (wMemory == MAP_FAILED) {
    // Without it only this process stops the robot; the rest still works.
    static WireShare wLocal;
    return wLocal;
  }
  return *new (wMemory) WireShare;
}

StopEnd stopOnWire(WireShare& parShare, int parFd, int parBoundMs) {
  if (parShare.sealed) return StopEnd::sealed;
  if (parFd < 0) return StopEnd::failed;
  if (!parShare.stopStarted.exchange(true)) {
    // Frames the robot has not taken would go out before the stop.
    const uint32_t wRest = dropQueuedFrames(parFd, parShare.textQueued.load()) ? 0 : parShare.restLength.load();
    uint32_t wDue = 0;
    if (wRest <= WireShare::kRestMax) {
      for (uint32_t i = 0; i < wRest; ++i) parShare.stopDue[wDue++] = parShare.rest[i];
    }
    for (unsigned char wByte : kStop) parShare.stopDue[wDue++] = wByte;
    parShare.stopDueFrom = 0;
    parShare.stopDueLength = wDue;
  }
  int wLeftMs = parBoundMs;
  for (;;) {
    const uint32_t wFrom = parShare.stopDueFrom;
    const uint32_t wLength = parShare.stopDueLength;
    if (wFrom >= wLength) break;
    const ssize_t wn = write(parFd, parShare.stopDue.data() + wFrom, wLength - wFrom);
    if (wn > 0) {
      parShare.stopDueFrom = wFrom + static_cast<uint32_t>(wn);
      continue;
    }
    if (wn < 0 && errno == EINTR) continue;
    if (wn < 0 && errno != EAGAIN) return StopEnd::failed;
    if (wLeftMs <= 0) return StopEnd::held;
    pollfd wPoll{parFd, POLLOUT, 0};
    // Counted in steps, as clock_gettime is all a handler may use and
    // a step is plenty here.
    constexpr int kStepMs = 10;
    poll(&wPoll, 1, kStepMs);
    wLeftMs -= kStepMs;
  }
  parShare.sealed = true;
  return StopEnd::sealed;
}
