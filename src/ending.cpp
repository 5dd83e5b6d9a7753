// SPDX-License-Identifier: GPL-2.0-or-later
#include "ending.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <new>

#include "link_rules.hpp"

namespace {

constexpr int kStopBoundMs = 100;  // what the robot may drive on after drovoWii is gone
constexpr int kDoneWaitMs = 100;   // the guardian answers at once, but for a loaded machine
constexpr unsigned char kStop[] = {'m', 0, 0};

// The kernel raised it for something the program did; the same signal may
// also come from outside, with kill.
constexpr int kFaults[] = {SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGBUS, SIGSYS};

// Writes all of it within the deadline, or as much as the device takes.
// Async-signal-safe.
bool writeWithin(int parFd, const unsigned char* parBytes, size_t parLength, int& parLeftMs) {
  while (parLength > 0) {
    ssize_t wn = write(parFd, parBytes, parLength);
    if (wn > 0) {
      parBytes += wn;
      parLength -= static_cast<size_t>(wn);
      continue;
    }
    if (wn < 0 && errno == EINTR) continue;
    if (wn < 0 && errno != EAGAIN) return false;
    if (parLeftMs <= 0) return false;
    pollfd wPoll{parFd, POLLOUT, 0};
    // Counted in steps, as clock_gettime is all a handler may use and
    // a step is plenty here.
    constexpr int kStepMs = 10;
    poll(&wPoll, 1, kStepMs);
    parLeftMs -= kStepMs;
  }
  return true;
}

// The one mapping a fault's handler reads, and where outside signals go;
// set once by handleFaults, before any thread starts.
WireShare* mFaultShare = nullptr;
int mOutsideFd = -1;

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
  if (mFaultShare != nullptr) stopOnWire(*mFaultShare, mFaultShare->fd.load());
  signal(parSignal, SIG_DFL);
  raise(parSignal);
}

// The guardian's life: it holds what drovoWii hands it, and when drovoWii
// is gone without having sealed the link, stops the robot. Only
// async-signal-safe calls: it is forked from a process that may already have
// threads in a library's inner state.
[[noreturn]] void guard(WireShare& parShare, int parSocket) {
  // Ctrl-C, Ctrl-\ and Ctrl-Z reach the whole process group: this one must
  // outlive drovoWii, not end or stop with it.
  for (int wSignal : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGPIPE}) signal(wSignal, SIG_IGN);
  prctl(PR_SET_NAME, "drovo-guardian");
  // Nothing of the console: a pipeline's reader must see its end when
  // drovoWii's own end comes.
  const int wNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int wStream = 0; wStream <= 2; ++wStream) dup2(wNull, wStream);
  int wHeld = -1;
  for (;;) {
    char wWhat = 0;
    alignas(cmsghdr) char wControl[CMSG_SPACE(sizeof(int))];
    iovec wIov{&wWhat, 1};
    msghdr wMessage{};
    wMessage.msg_iov = &wIov;
    wMessage.msg_iovlen = 1;
    wMessage.msg_control = wControl;
    wMessage.msg_controllen = sizeof(wControl);
    const ssize_t wn = recvmsg(parSocket, &wMessage, MSG_CMSG_CLOEXEC);
    if (wn < 0 && errno == EINTR) continue;
    if (wn <= 0) break;  // drovoWii is gone
    if (wHeld >= 0) close(wHeld);
    wHeld = -1;
    const cmsghdr* wHeader = CMSG_FIRSTHDR(&wMessage);
    if (wWhat == 'h' && wHeader != nullptr && wHeader->cmsg_type == SCM_RIGHTS) {
      memcpy(&wHeld, CMSG_DATA(wHeader), sizeof(int));
    }
    // Done: a released node may be locked again at once.
    if (send(parSocket, &wWhat, 1, MSG_NOSIGNAL) < 0 && errno != EINTR) break;
  }
  if (wHeld >= 0) stopOnWire(parShare, wHeld);
  _exit(0);
}

}  // namespace

SignalKind kindOf(int parSignal) {
  // SIGPIPE is ignored by main; SIGSTOP, like SIGKILL, cannot be caught.
  if (parSignal == SIGPIPE || parSignal == SIGSTOP) return SignalKind::none;
  for (int wFault : kFaults) {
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

WireShare& WireShare::make() {
  void* wMemory = mmap(nullptr, sizeof(WireShare), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (wMemory == MAP_FAILED) {
    // Without it only this process stops the robot; the rest still works.
    static WireShare wLocal;
    return wLocal;
  }
  return *new (wMemory) WireShare;
}

void stopOnWire(WireShare& parShare, int parFd) {
  if (parFd < 0 || parShare.sealed.exchange(true)) return;
  int wLeftMs = kStopBoundMs;
  // Frames the robot has not taken would go out before the stop.
  const uint32_t wRest = dropQueuedFrames(parFd, parShare.textQueued.load()) ? 0 : parShare.restLength.load();
  if (wRest > 0 && wRest <= WireShare::kRestMax && !writeWithin(parFd, parShare.rest.data(), wRest, wLeftMs)) return;
  writeWithin(parFd, kStop, sizeof(kStop), wLeftMs);
}

void openStandardStreams() {
  for (int wStream = 0; wStream <= 2; ++wStream) {
    if (fcntl(wStream, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one.
    if (open("/dev/null", wStream == 0 ? O_RDONLY : O_WRONLY) != wStream) return;
  }
}

void handleFaults(WireShare& parShare, int parOutsideFd) {
  mFaultShare = &parShare;
  mOutsideFd = parOutsideFd;
  struct sigaction wAction {};
  wAction.sa_sigaction = onFault;
  // No SA_RESETHAND: the same signal sent from outside again still stops
  // the robot first.
  wAction.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&wAction.sa_mask);
  for (int wSignal : kFaults) sigaction(wSignal, &wAction, nullptr);
}

Guardian::Guardian(WireShare& parShare) {
  int wPair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, wPair) != 0) return;
  const pid_t wPid = fork();
  if (wPid == 0) {
    close(wPair[0]);
    guard(parShare, wPair[1]);
  }
  close(wPair[1]);
  if (wPid < 0) {
    close(wPair[0]);
    return;
  }
  mSocket = wPair[0];
  mPid = wPid;
}

Guardian::~Guardian() {
  if (mSocket < 0) return;
  close(mSocket);
  waitpid(mPid, nullptr, 0);
}

void Guardian::hold(int parFd) {
  if (mSocket < 0) return;
  char wWhat = 'h';
  alignas(cmsghdr) char wControl[CMSG_SPACE(sizeof(int))]{};
  iovec wIov{&wWhat, 1};
  msghdr wMessage{};
  wMessage.msg_iov = &wIov;
  wMessage.msg_iovlen = 1;
  wMessage.msg_control = wControl;
  wMessage.msg_controllen = sizeof(wControl);
  cmsghdr* wHeader = CMSG_FIRSTHDR(&wMessage);
  wHeader->cmsg_level = SOL_SOCKET;
  wHeader->cmsg_type = SCM_RIGHTS;
  wHeader->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(wHeader), &parFd, sizeof(int));
  while (sendmsg(mSocket, &wMessage, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  awaitDone();
}

void Guardian::release() {
  if (mSocket < 0) return;
  char wWhat = 'r';
  while (send(mSocket, &wWhat, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  awaitDone();
}

void Guardian::awaitDone() {
  pollfd wPoll{mSocket, POLLIN, 0};
  char wDone = 0;
  if (poll(&wPoll, 1, kDoneWaitMs) > 0 && recv(mSocket, &wDone, 1, 0) < 0) {
    // Gone: nothing guards the robot any more, and nothing is to be waited for.
  }
}
