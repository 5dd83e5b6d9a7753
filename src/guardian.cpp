// SPDX-License-Identifier: GPL-2.0-or-later
// The guardian forked, handed what it holds, and heard of.
#include "guardian.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "guardian_messages.hpp"
#include "guardian_process.hpp"

namespace {

// Runs the parent's end of a socket pair whose other end belongs to a forked child. Descriptors
// and settings go over it as messages, and each send waits briefly for an answer. What was handed
// over is also remembered here, so that once heard() has reaped a dead child, start() can fork
// another and give it the same things. mLock covers this state, as callers may be on different
// threads.
constexpr int kDoneWaitMs = 100;  // the guardian answers at once, but for a loaded machine

}  // namespace

Guardian::Guardian(WireShare& parShare, bool parRealtime) : mShare(parShare), mRealtime(parRealtime) { start(); }

Guardian::~Guardian() {
  if (mSocket < 0) return;
  // Closed before waitpid, which would otherwise wait on a guardian that still sees its parent
  // connected.
  close(mSocket);
  // One stopped would never see its end.
  kill(mPid, SIGCONT);
  waitpid(mPid, nullptr, 0);
}

bool Guardian::running() const {
  std::lock_guard wGuard(mLock);
  return mPid >= 0;
}

pid_t Guardian::pid() const {
  std::lock_guard wGuard(mLock);
  return mPid;
}

std::string Guardian::whyNone() const {
  std::lock_guard wGuard(mLock);
  return strerror(mError);
}

bool Guardian::start() {
  std::lock_guard wGuard(mLock);
  if (mPid >= 0) return true;
  int wPair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, wPair) != 0) {
    mError = errno;
    return false;
  }
  const pid_t wPid = fork();
  if (wPid == 0) {
    // Kept open, the child's own copy of this end would hide the parent's death from it.
    close(wPair[0]);
    // Must not return: the child would run on into the parent's path.
    runGuardian(mShare, wPair[1], mRealtime);
  }
  close(wPair[1]);
  if (wPid < 0) {
    mError = errno;
    close(wPair[0]);
    return false;
  }
  mSocket = wPair[0];
  mPid = wPid;
  // On the first start both descriptors are still -1, so nothing is sent.
  if (mDevice >= 0) send(Handing::device, mDevice, &mFound, mDevicePath);
  if (mTerminal >= 0) send(Handing::terminal, mTerminal, &mTerminalFound, "");
  return true;
}

GuardianEvent Guardian::heard(int& parStatus) {
  std::lock_guard wGuard(mLock);
  if (mPid < 0) return GuardianEvent::none;
  int wStatus = 0;
  // WNOHANG keeps this from blocking with the lock held; no change yields 0, not the pid.
  if (waitpid(mPid, &wStatus, WNOHANG | WUNTRACED | WCONTINUED) != mPid) return GuardianEvent::none;
  parStatus = wStatus;
  if (WIFSTOPPED(wStatus)) return GuardianEvent::stopped;
  if (WIFCONTINUED(wStatus)) return GuardianEvent::none;
  close(mSocket);
  // With both back at -1, send() does nothing and start() may fork again.
  mSocket = -1;
  mPid = -1;
  mError = 0;
  return GuardianEvent::ended;
}

void Guardian::hold(int parFd, const termios& parFound, const std::string& parDevice) {
  std::lock_guard wGuard(mLock);
  // Remembered even when no guardian runs, for the next start to hand over.
  mDevice = parFd;
  mFound = parFound;
  mDevicePath = parDevice;
  send(Handing::device, parFd, &parFound, parDevice);
}

void Guardian::release() {
  std::lock_guard wGuard(mLock);
  // Forgotten, so a later start does not hand over a descriptor already let go.
  mDevice = -1;
  send(Handing::release, -1, nullptr, "");
}

void Guardian::holdTerminal(int parFd, const termios& parFound) {
  std::lock_guard wGuard(mLock);
  mTerminal = parFd;
  mTerminalFound = parFound;
  send(Handing::terminal, parFd, &parFound, "");
}

// Called with mLock held.
void Guardian::send(Handing parWhat, int parFd, const termios* parSettings, const std::string& parDevice) {
  if (mSocket < 0) return;
  GuardianMessage wBody;
  wBody.what = parWhat;
  if (parSettings != nullptr) wBody.settings = *parSettings;
  parDevice.copy(wBody.device, kDeviceMax - 1);
  sendGuardianMessage(mSocket, wBody, parFd);
  awaitDone();
}

void Guardian::awaitDone() {
  pollfd wPoll{mSocket, POLLIN, 0};
  char wDone = 0;
  // A timeout or an interrupted poll also ends the wait; the caller goes on regardless.
  if (poll(&wPoll, 1, kDoneWaitMs) > 0 && recv(mSocket, &wDone, 1, 0) < 0) {
    // Gone: nothing guards the robot any more, and nothing is to be waited for.
  }
}
