// SPDX-License-Identifier: GPL-2.0-or-later
// The guardian forked, handed what it holds, and heard of.
#include "guardian.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "guardian_messages.hpp"
#include "guardian_process.hpp"
#include "signal_safe.hpp"

namespace {

// Runs the parent's end of a socket pair whose other end belongs to a forked child. Descriptors
// and settings go over it as messages, and each send waits briefly for an answer. What was handed
// over is also remembered here, so that once heard() has reaped a dead child, start() can fork
// another and give it the same things. mLock covers this state, as callers may be on different
// threads.
constexpr int kDoneWaitMs = 100;  // the guardian answers at once, but for a loaded machine

constexpr char kOomScoreAdj[] = "/proc/self/oom_score_adj";
// How much likelier than its guardian drovoWii is to be the OOM killer's
// victim: should both be the likeliest, drovoWii goes first, and the
// guardian is there to stop the robot.
constexpr int kOomAbove = 500;
constexpr int kOomMax = 1000;
constexpr int kOomUnknown = -1001;  // below the kernel's range

// This process's oom_score_adj, or kOomUnknown.
int readOomScoreAdj() {
  const int wFd = open(kOomScoreAdj, O_RDONLY | O_CLOEXEC);
  if (wFd < 0) return kOomUnknown;
  char wText[16]{};
  const ssize_t wn = read(wFd, wText, sizeof(wText) - 1);
  close(wFd);
  return wn > 0 ? atoi(wText) : kOomUnknown;
}

// Async-signal-safe: the guardian sets it back as drovoWii found it. An
// unprivileged process may lower it again down to what it was given.
void writeOomScoreAdj(int parValue) {
  if (parValue == kOomUnknown) return;
  const int wFd = open(kOomScoreAdj, O_WRONLY | O_CLOEXEC);
  if (wFd < 0) return;
  SafeLine wText;
  wText.add(static_cast<long>(parValue)).add("\n");
  if (write(wFd, wText.text, wText.length) < 0) {
    // Refused: it stays as likely a victim as drovoWii, as before.
  }
  close(wFd);
}

// In the child, right after the fork: a guardian stopped (SIGSTOP, a
// freezer) when drovoWii dies would never stop the robot, and would keep
// the device's lock; the kernel continues it when the thread that forked it
// ends, which is main's, ending with the process.
void continuedAtDrovosDeath(pid_t parParent) {
  prctl(PR_SET_PDEATHSIG, SIGCONT);
  if (getppid() != parParent) {
    // drovoWii died before the death signal was set, and none will come:
    // it runs now, and reads drovoWii's end on its socket at once.
  }
}

}  // namespace

Guardian::Guardian(WireShare& parShare, bool parRealtime)
    : mShare(parShare), mRealtime(parRealtime), mOomFound(readOomScoreAdj()) {
  start();
}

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
  return mPid >= 0 && mWhyNone.empty();
}

pid_t Guardian::pid() const {
  std::lock_guard wGuard(mLock);
  return mPid;
}

std::string Guardian::whyNone() const {
  std::lock_guard wGuard(mLock);
  return mWhyNone.empty() ? strerror(mError) : mWhyNone;
}

bool Guardian::start() {
  std::lock_guard wGuard(mLock);
  if (mPid >= 0 && mWhyNone.empty()) return true;
  if (mPid >= 0) reap();
  int wPair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, wPair) != 0) {
    mError = errno;
    return false;
  }
  const pid_t wParent = getpid();
  const pid_t wPid = fork();
  if (wPid == 0) {
    continuedAtDrovosDeath(wParent);
    // A guardian forked later inherits drovoWii's raised one.
    writeOomScoreAdj(mOomFound);
    close(wPair[0]);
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
  if (!mOomRaised && mOomFound != kOomUnknown) {
    mOomRaised = true;
    writeOomScoreAdj(std::min(mOomFound + kOomAbove, kOomMax));
  }
  mWhyNone.clear();
  if ((mDevice < 0 || send(Handing::device, mDevice, &mFound, mDevicePath)) &&
      (mTerminal < 0 || send(Handing::terminal, mTerminal, &mTerminalFound, ""))) {
    return true;
  }
  // The SIGCHLD that follows finds none running.
  reap();
  return false;
}

// Called with mLock held, for one ended for what it did not get.
void Guardian::reap() {
  waitpid(mPid, nullptr, 0);
  close(mSocket);
  mSocket = -1;
  mPid = -1;
}

void Guardian::continueStopped() {
  std::lock_guard wGuard(mLock);
  if (mPid >= 0) kill(mPid, SIGCONT);
}

GuardianEvent Guardian::heard(int& parStatus) {
  std::lock_guard wGuard(mLock);
  if (mPid < 0) return GuardianEvent::none;
  int wStatus = 0;
  if (waitpid(mPid, &wStatus, WNOHANG | WUNTRACED | WCONTINUED) != mPid) return GuardianEvent::none;
  parStatus = wStatus;
  if (WIFSTOPPED(wStatus)) return GuardianEvent::stopped;
  if (WIFCONTINUED(wStatus)) return GuardianEvent::none;
  close(mSocket);
  mSocket = -1;
  mPid = -1;
  mError = 0;
  return mWhyNone.empty() ? GuardianEvent::ended : GuardianEvent::notTaken;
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
bool Guardian::send(Handing parWhat, int parFd, const termios* parSettings, const std::string& parDevice) {
  if (mSocket < 0) return true;
  GuardianMessage wBody;
  wBody.what = parWhat;
  if (parSettings != nullptr) wBody.settings = *parSettings;
  parDevice.copy(wBody.device, kDeviceMax - 1);
  // An answer that came after its wait was over is for a message before.
  bool wTaken = takeAnswers(0);
  if (wTaken) {
    sendGuardianMessage(mSocket, wBody, parFd);
    wTaken = takeAnswers(kDoneWaitMs);
  }
  if (wTaken) return true;
  // It holds nothing, while drovoWii would count on it: it goes, and main
  // hears of it as of one that could not be started.
  mWhyNone = "the guardian (pid " + std::to_string(mPid) + ") was handed " +
             (parWhat == Handing::terminal ? "the keyboard's terminal" : "the robot's device") +
             " and did not get its descriptor: at its limit of open files?";
  kill(mPid, SIGKILL);
  return false;
}

// Called with mLock held.
bool Guardian::takeAnswers(int parWaitMs) {
  for (int wWait = parWaitMs;; wWait = 0) {
    pollfd wPoll{mSocket, POLLIN, 0};
    const int wReady = poll(&wPoll, 1, wWait);
    if (wReady < 0 && errno == EINTR) continue;
    char wAnswer = 0;
    // None yet (a loaded machine), or gone: main hears of its end.
    if (wReady <= 0 || recv(mSocket, &wAnswer, 1, MSG_DONTWAIT) != 1) return true;
    if (wAnswer == kNotTaken) return false;
  }
}
