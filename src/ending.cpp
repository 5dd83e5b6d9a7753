// SPDX-License-Identifier: GPL-2.0-or-later
#include "ending.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "link_rules.hpp"

namespace {

constexpr int kStopBoundMs = 100;   // a fault's handler tries no longer: the guardian goes on after the end
constexpr int kDoneWaitMs = 100;    // the guardian answers at once, but for a loaded machine
constexpr int kAnswerWaitMs = 500;  // a guardian asked what it waits for answers at once
constexpr size_t kDeviceMax = 128;  // the device's path, for what the guardian says
constexpr unsigned char kStop[] = {'m', 0, 0};

// The kernel raised it for something the program did; the same signal may
// also come from outside, with kill.
constexpr int kFaults[] = {SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGBUS, SIGSYS};

long nowMs() {
  timespec wNow{};
  clock_gettime(CLOCK_MONOTONIC, &wNow);
  return wNow.tv_sec * 1000 + wNow.tv_nsec / 1000000;
}

// A line put together without allocating: async-signal-safe.
struct Line {
  char text[512];
  size_t length = 0;
  Line() { text[0] = '\0'; }
  Line& add(const char* parText) {
    while (*parText != '\0' && length + 1 < sizeof(text)) text[length++] = *parText++;
    text[length] = '\0';
    return *this;
  }
  Line& add(long parNumber) {
    char wDigits[24];
    int wCount = 0;
    unsigned long wLeft = parNumber < 0 ? 0UL - static_cast<unsigned long>(parNumber) : parNumber;
    do {
      wDigits[wCount++] = static_cast<char>('0' + wLeft % 10);
      wLeft /= 10;
    } while (wLeft != 0);
    if (parNumber < 0) wDigits[wCount++] = '-';
    while (wCount > 0 && length + 1 < sizeof(text)) text[length++] = wDigits[--wCount];
    text[length] = '\0';
    return *this;
  }
};

// The name a guardian waiting on a device answers at: the device's number,
// so that any path to it finds it.
socklen_t guardianAddress(dev_t parDevice, sockaddr_un& parAddress) {
  parAddress = {};
  parAddress.sun_family = AF_UNIX;
  Line wName;
  wName.add("drovowii-guardian-").add(static_cast<long>(parDevice));
  // Abstract: nothing on disk to be left behind by a guardian killed too.
  memcpy(parAddress.sun_path + 1, wName.text, wName.length);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + wName.length);
}

// How a try at the stop ended.
enum class StopEnd { sealed, held, failed };

// Writes what is due for the stop, within parBoundMs: on the first try the
// frames the robot has not taken are dropped, and the rest of a frame begun
// goes before the stop; what did not go out stays in the share for the
// next try, this process's or the guardian's. Async-signal-safe.
StopEnd stopWithin(WireShare& parShare, int parFd, int parBoundMs) {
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
      stopWithin(*mFaultShare, fenceWire(*mFaultShare), kStopBoundMs);
    } else {
      // Another thread's fault has the wire: its stop goes first, and the
      // process ends by that one.
      poll(nullptr, 0, 2 * kStopBoundMs);
    }
  }
  signal(parSignal, SIG_DFL);
  raise(parSignal);
}

// What drovoWii hands its guardian, with a descriptor.
struct Message {
  char what = 0;       // 'h' the robot's device, 'r' let go of it, 't' the keyboard's terminal
  termios settings{};  // as found: what is given back
  char device[kDeviceMax]{};
};

struct Held {
  int fd = -1;
  termios settings{};
  char device[kDeviceMax]{};
};

// Where a person sees what the guardian says: the terminal drovoWii ran on,
// if it had one, and the system log.
void say(int parTerminal, const Line& parLine) {
  if (parTerminal >= 0 && write(parTerminal, parLine.text, parLine.length) < 0) {
    // A terminal that is gone or stopped (Ctrl-S) still has the log.
  }
  const int wLog = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (wLog < 0) return;
  sockaddr_un wAddress{};
  wAddress.sun_family = AF_UNIX;
  memcpy(wAddress.sun_path, "/dev/log", sizeof("/dev/log"));
  Line wEntry;
  wEntry.add("<12>drovo-guardian[").add(static_cast<long>(getpid())).add("]: ").add(parLine.text);
  if (wEntry.length > 0 && wEntry.text[wEntry.length - 1] == '\n') wEntry.text[--wEntry.length] = '\0';
  if (sendto(wLog, wEntry.text, wEntry.length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&wAddress), sizeof(wAddress)) <
      0) {
    // No log daemon: the terminal, if any, had it.
  }
  close(wLog);
}

Line& saying(Line& parLine) {
  return parLine.add("drovoWii's guardian (pid ").add(static_cast<long>(getpid())).add("): ");
}

// A new drovoWii that finds the device locked asks why: it is told.
int listenAsWaiting(int parDevice) {
  struct stat wStat {};
  if (fstat(parDevice, &wStat) != 0) return -1;
  const int wListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un wAddress{};
  const socklen_t wLength = guardianAddress(wStat.st_rdev, wAddress);
  if (wListen < 0 || bind(wListen, reinterpret_cast<sockaddr*>(&wAddress), wLength) != 0 || listen(wListen, 4) != 0) {
    if (wListen >= 0) close(wListen);
    return -1;
  }
  return wListen;
}

void answer(int parListen, const Held& parDevice, long parDeadline) {
  const int wAsker = accept4(parListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (wAsker < 0) return;
  Line wAnswer;
  wAnswer.add("the guardian (pid ")
      .add(static_cast<long>(getpid()))
      .add(") of a drovoWii that ended, waiting up to ")
      .add((parDeadline - nowMs() + 999) / 1000)
      .add(" s more for the robot on ")
      .add(parDevice.device)
      .add(" to take the stop command");
  if (send(wAsker, wAnswer.text, wAnswer.length, MSG_NOSIGNAL) < 0) {
    // It asked and went: nothing to tell.
  }
  close(wAsker);
}

// After a death: the stop, for as long as the device is open and not hung
// up, up to kGuardianStopBoundS. A stop that goes out at once is the usual
// case, and said nowhere.
void stopPatiently(WireShare& parShare, const Held& parDevice, int parTerminal, long& parDeadline) {
  const long wStart = nowMs();
  parDeadline = wStart + kGuardianStopBoundS * 1000L;
  StopEnd wEnd = stopWithin(parShare, parDevice.fd, kStopBoundMs);
  if (wEnd != StopEnd::held) return;
  // Listening before it says so: whoever read it may ask at once.
  const int wListen = listenAsWaiting(parDevice.fd);
  Line wWaiting;
  saying(wWaiting)
      .add("drovoWii ended without stopping the robot, and ")
      .add(parDevice.device)
      .add(" does not take the stop command yet; trying for up to ")
      .add(static_cast<long>(kGuardianStopBoundS))
      .add(" s, or until the device hangs up\n");
  say(parTerminal, wWaiting);
  while (wEnd == StopEnd::held) {
    const long wLeft = parDeadline - nowMs();
    if (wLeft <= 0) break;
    std::array<pollfd, 2> wPoll{{{parDevice.fd, POLLOUT, 0}, {wListen, POLLIN, 0}}};
    if (poll(wPoll.data(), wListen >= 0 ? 2 : 1, static_cast<int>(wLeft)) <= 0) continue;
    if ((wPoll[1].revents & POLLIN) != 0) answer(wListen, parDevice, parDeadline);
    if ((wPoll[0].revents & (POLLHUP | POLLERR)) != 0) wEnd = StopEnd::failed;
    if ((wPoll[0].revents & POLLOUT) != 0) wEnd = stopWithin(parShare, parDevice.fd, 0);
  }
  if (wListen >= 0) close(wListen);
  Line wEnded;
  saying(wEnded);
  if (wEnd == StopEnd::sealed) {
    const long wTook = nowMs() - wStart;
    wEnded.add("the stop command went out on ")
        .add(parDevice.device)
        .add(" after ")
        .add(wTook / 1000)
        .add(".")
        .add(wTook / 100 % 10)
        .add(" s; the robot is stopped\n");
  } else {
    wEnded.add(parDevice.device)
        .add(wEnd == StopEnd::failed ? " hung up before the stop command went out"
                                     : " did not take the stop command in time")
        .add("; gave up: the robot may still be driving: switch it off\n");
  }
  say(parTerminal, wEnded);
}

// As a clean end leaves it: once what was written has gone out (within the
// stop's bound), never echoing, what the robot said meanwhile dropped.
void leaveDevice(const Held& parDevice, long parDeadline) {
  constexpr int kStepMs = 10;
  for (int wQueued = 1; nowMs() < parDeadline;) {
    if (ioctl(parDevice.fd, TIOCOUTQ, &wQueued) != 0 || wQueued == 0) break;
    poll(nullptr, 0, kStepMs);
  }
  tcflush(parDevice.fd, TCIFLUSH);
  const termios wLeft = settingsToLeave(parDevice.settings);
  tcsetattr(parDevice.fd, TCSANOW, &wLeft);
}

bool receive(int parSocket, Message& parMessage, int& parFd) {
  alignas(cmsghdr) char wControl[CMSG_SPACE(sizeof(int))];
  iovec wIov{&parMessage, sizeof(parMessage)};
  msghdr wMessage{};
  wMessage.msg_iov = &wIov;
  wMessage.msg_iovlen = 1;
  wMessage.msg_control = wControl;
  wMessage.msg_controllen = sizeof(wControl);
  for (;;) {
    const ssize_t wn = recvmsg(parSocket, &wMessage, MSG_CMSG_CLOEXEC);
    if (wn < 0 && errno == EINTR) continue;
    if (wn <= 0) return false;  // drovoWii is gone
    break;
  }
  parFd = -1;
  const cmsghdr* wHeader = CMSG_FIRSTHDR(&wMessage);
  if (wHeader != nullptr && wHeader->cmsg_type == SCM_RIGHTS) memcpy(&parFd, CMSG_DATA(wHeader), sizeof(int));
  return true;
}

// The guardian's life: it holds what drovoWii hands it, and when drovoWii
// is gone without having sealed the link, stops the robot; when it is gone
// without having given them back, puts back the terminal and the device.
// Only async-signal-safe calls: it may be forked from a process that
// already has threads in a library's inner state.
[[noreturn]] void guard(WireShare& parShare, int parSocket, bool parRealtime) {
  // A session of its own: a SIGKILL to drovoWii's process group or session
  // does not reach it. Nor can a debugger of the same user stop it.
  setsid();
  prctl(PR_SET_DUMPABLE, 0);
  // Woken by drovoWii's end, it runs before the shell that hears of it too,
  // and gives the terminal back before the shell reads it. Quietly refused
  // where the system does not allow it.
  if (parRealtime) {
    const sched_param wParam{1};
    sched_setscheduler(0, SCHED_FIFO, &wParam);
  }
  // Ctrl-C, Ctrl-\ and Ctrl-Z reach the whole process group: this one must
  // outlive drovoWii, not end or stop with it.
  for (int wSignal : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGPIPE}) signal(wSignal, SIG_IGN);
  // Not drovoWii's fault handlers, which write through its descriptors, nor
  // its mask, which keeps its signals for main's wait.
  for (int wSignal : kFaults) signal(wSignal, SIG_DFL);
  sigset_t wNone;
  sigemptyset(&wNone);
  sigprocmask(SIG_SETMASK, &wNone, nullptr);
  prctl(PR_SET_NAME, "drovo-guardian");
  // Forked later in the run, it has every descriptor drovoWii had: an old
  // copy of the device would keep its lock after a release.
  constexpr int kSocketFd = 3;
  if (parSocket != kSocketFd) {
    dup3(parSocket, kSocketFd, O_CLOEXEC);
  }
  close_range(kSocketFd + 1, ~0U, 0);
  // Its own open of the terminal, non-blocking: the shell's shares nothing
  // with it, and a terminal held by Ctrl-S holds up no stop.
  int wTerminal = -1;
  if (isatty(STDERR_FILENO)) {
    wTerminal = open("/proc/self/fd/2", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } else if (isatty(STDOUT_FILENO)) {
    wTerminal = open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  // Nothing else of the console: a pipeline's reader must see its end when
  // drovoWii's own end comes.
  const int wNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int wStream = 0; wStream <= 2; ++wStream) dup2(wNull, wStream);
  if (wNull > STDERR_FILENO) close(wNull);
  Held wDevice;
  Held wKeyboard;
  for (;;) {
    Message wMessage;
    int wFd = -1;
    if (!receive(kSocketFd, wMessage, wFd)) break;
    Held& wWhich = wMessage.what == 't' ? wKeyboard : wDevice;
    if (wWhich.fd >= 0) close(wWhich.fd);
    wWhich.fd = wMessage.what == 'r' ? -1 : wFd;
    if (wMessage.what == 'r' && wFd >= 0) close(wFd);
    wWhich.settings = wMessage.settings;
    memcpy(wWhich.device, wMessage.device, kDeviceMax);
    wWhich.device[kDeviceMax - 1] = '\0';
    // Done: a released node may be locked again at once.
    if (send(kSocketFd, &wMessage.what, 1, MSG_NOSIGNAL) < 0 && errno != EINTR) break;
  }
  const bool wGivenBack = parShare.givenBack;
  // First, as it takes no time: a shell reading a terminal left with VMIN 0
  // would read its end and exit.
  if (!wGivenBack && parShare.terminalTaken && wKeyboard.fd >= 0) {
    tcsetattr(wKeyboard.fd, TCSANOW, &wKeyboard.settings);
  }
  if (wDevice.fd >= 0) {
    long wDeadline = nowMs() + kGuardianStopBoundS * 1000L;
    if (!parShare.sealed) stopPatiently(parShare, wDevice, wTerminal, wDeadline);
    if (!wGivenBack) leaveDevice(wDevice, wDeadline);
  }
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

bool stopOnWire(WireShare& parShare, int parFd, int parBoundMs) {
  return stopWithin(parShare, parFd, parBoundMs) == StopEnd::sealed;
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

std::string guardianHolding(const std::string& parDevice) {
  struct stat wStat {};
  if (stat(parDevice.c_str(), &wStat) != 0 || !S_ISCHR(wStat.st_mode)) return "";
  const int wAsk = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (wAsk < 0) return "";
  sockaddr_un wAddress{};
  const socklen_t wLength = guardianAddress(wStat.st_rdev, wAddress);
  std::string wAnswer;
  if (connect(wAsk, reinterpret_cast<sockaddr*>(&wAddress), wLength) == 0) {
    for (const long wUntil = nowMs() + kAnswerWaitMs;;) {
      pollfd wPoll{wAsk, POLLIN, 0};
      const long wLeft = wUntil - nowMs();
      if (wLeft <= 0 || poll(&wPoll, 1, static_cast<int>(wLeft)) <= 0) break;
      char wPart[256];
      const ssize_t wn = recv(wAsk, wPart, sizeof(wPart), 0);
      if (wn <= 0) break;
      wAnswer.append(wPart, static_cast<size_t>(wn));
    }
  }
  close(wAsk);
  return wAnswer;
}

Guardian::Guardian(WireShare& parShare, bool parRealtime) : mShare(parShare), mRealtime(parRealtime) { start(); }

Guardian::~Guardian() {
  if (mSocket < 0) return;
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
    close(wPair[0]);
    guard(mShare, wPair[1], mRealtime);
  }
  close(wPair[1]);
  if (wPid < 0) {
    mError = errno;
    close(wPair[0]);
    return false;
  }
  mSocket = wPair[0];
  mPid = wPid;
  if (mDevice >= 0) send('h', mDevice, &mFound, mDevicePath);
  if (mTerminal >= 0) send('t', mTerminal, &mTerminalFound, "");
  return true;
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
  return GuardianEvent::ended;
}

void Guardian::hold(int parFd, const termios& parFound, const std::string& parDevice) {
  std::lock_guard wGuard(mLock);
  mDevice = parFd;
  mFound = parFound;
  mDevicePath = parDevice;
  send('h', parFd, &parFound, parDevice);
}

void Guardian::release() {
  std::lock_guard wGuard(mLock);
  mDevice = -1;
  send('r', -1, nullptr, "");
}

void Guardian::holdTerminal(int parFd, const termios& parFound) {
  std::lock_guard wGuard(mLock);
  mTerminal = parFd;
  mTerminalFound = parFound;
  send('t', parFd, &parFound, "");
}

// Called with mLock held.
void Guardian::send(char parWhat, int parFd, const termios* parSettings, const std::string& parDevice) {
  if (mSocket < 0) return;
  Message wBody;
  wBody.what = parWhat;
  if (parSettings != nullptr) wBody.settings = *parSettings;
  parDevice.copy(wBody.device, kDeviceMax - 1);
  alignas(cmsghdr) char wControl[CMSG_SPACE(sizeof(int))]{};
  iovec wIov{&wBody, sizeof(wBody)};
  msghdr wMessage{};
  wMessage.msg_iov = &wIov;
  wMessage.msg_iovlen = 1;
  if (parFd >= 0) {
    wMessage.msg_control = wControl;
    wMessage.msg_controllen = sizeof(wControl);
    cmsghdr* wHeader = CMSG_FIRSTHDR(&wMessage);
    wHeader->cmsg_level = SOL_SOCKET;
    wHeader->cmsg_type = SCM_RIGHTS;
    wHeader->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(wHeader), &parFd, sizeof(int));
  }
  while (sendmsg(mSocket, &wMessage, MSG_NOSIGNAL) < 0 && errno == EINTR) {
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
