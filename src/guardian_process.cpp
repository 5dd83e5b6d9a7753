// SPDX-License-Identifier: GPL-2.0-or-later
// The guardian process: what it holds, the stop after drovoWii's death, and
// the device and terminal put back.
#include "guardian_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>

#include "ending.hpp"
#include "guardian_messages.hpp"
#include "key_terminal.hpp"
#include "link_rules.hpp"
#include "rfcomm_device.hpp"
#include "signal_safe.hpp"
#include "wire_stop.hpp"

namespace {

struct Held {
  int fd = -1;
  // The keyboard's terminal, opened again for writing without blocking: the
  // descriptor handed over is the shell's, which a guardian must not change.
  int writer = -1;
  termios settings{};
  char device[kDeviceMax]{};
  // For an rfcomm node, its number and the robot it is bound to: only the
  // same node bound to the same robot is opened again. Another node at the
  // path (a pseudo-terminal's number is soon another's) is no robot of ours.
  int rfcommId = -1;
  std::array<uint8_t, 6> peer{};
};

// parFd's file opened again, for writing without blocking; -1 when it cannot.
int writerOf(int parFd) {
  SafeLine wPath;
  wPath.add("/proc/self/fd/").add(static_cast<long>(parFd));
  return open(wPath.text, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Where a person sees what the guardian says: the terminal drovoWii ran on,
// if it had one, and the system log.
void say(int parTerminal, const SafeLine& parLine) {
  if (parTerminal >= 0 && write(parTerminal, parLine.text, parLine.length) < 0) {
    // A terminal that is gone or stopped (Ctrl-S) still has the log.
  }
  const int wLog = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (wLog < 0) return;
  sockaddr_un wAddress{};
  wAddress.sun_family = AF_UNIX;
  memcpy(wAddress.sun_path, "/dev/log", sizeof("/dev/log"));
  SafeLine wEntry;
  wEntry.add("<12>drovo-guardian[").add(static_cast<long>(getpid())).add("]: ").add(parLine.text);
  if (wEntry.length > 0 && wEntry.text[wEntry.length - 1] == '\n') wEntry.text[--wEntry.length] = '\0';
  if (sendto(wLog, wEntry.text, wEntry.length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&wAddress), sizeof(wAddress)) <
      0) {
    // No log daemon: the terminal, if any, had it.
  }
  close(wLog);
}

SafeLine& saying(SafeLine& parLine) {
  return parLine.add("drovoWii's guardian (pid ").add(static_cast<long>(getpid())).add("): ");
}

// After a death: the stop, for as long as the device is open and not hung
// up, up to kGuardianStopBoundS. A stop that goes out at once is the usual
// case, and said nowhere.
void stopPatiently(WireShare& parShare, const Held& parDevice, int parTerminal, long parDeadline) {
  const long wStart = monotonicMs();
  StopEnd wEnd = stopOnWire(parShare, parDevice.fd, kStopTryMs);
  if (wEnd != StopEnd::held) return;
  // Listening before it says so: whoever read it may ask at once.
  const int wListen = listenAsWaiting(parDevice.fd);
  SafeLine wWaiting;
  saying(wWaiting)
      .add("drovoWii ended without stopping the robot, and ")
      .add(parDevice.device)
      .add(" does not take the stop command yet; trying for up to ")
      .add(static_cast<long>(kGuardianStopBoundS))
      .add(" s, or until the device hangs up\n");
  say(parTerminal, wWaiting);
  while (wEnd == StopEnd::held) {
    const long wLeft = parDeadline - monotonicMs();
    if (wLeft <= 0) break;
    std::array<pollfd, 2> wPoll{{{parDevice.fd, POLLOUT, 0}, {wListen, POLLIN, 0}}};
    if (poll(wPoll.data(), wListen >= 0 ? 2 : 1, static_cast<int>(wLeft)) <= 0) continue;
    if ((wPoll[1].revents & POLLIN) != 0) answerAsWaiting(wListen, parDevice.device, parDeadline);
    if ((wPoll[0].revents & (POLLHUP | POLLERR)) != 0) wEnd = StopEnd::failed;
    if ((wPoll[0].revents & POLLOUT) != 0) wEnd = stopOnWire(parShare, parDevice.fd, 0);
  }
  if (wListen >= 0) close(wListen);
  SafeLine wEnded;
  saying(wEnded);
  if (wEnd == StopEnd::sealed) {
    const long wTook = monotonicMs() - wStart;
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

// After a death while the link was down, the robot has the last command it
// was sent, and drives on with it when it is reached again. The node is
// opened as drovoWii opens it, raw before the link can bring a byte, until
// the link is up, within the stop's bound; -1 when it never came, or another
// program has the device.
int reopenForStop(const Held& parDevice, int parTerminal, long parDeadline) {
  constexpr int kTryPauseMs = 500;
  constexpr int kStepMs = 10;
  SafeLine wWaiting;
  saying(wWaiting)
      .add("drovoWii ended while the robot's link on ")
      .add(parDevice.device)
      .add(" was down, and the robot may still be driving; waiting up to ")
      .add(static_cast<long>(kGuardianStopBoundS))
      .add(" s for it, to send it the stop command\n");
  say(parTerminal, wWaiting);
  const termios wSettings = robotSettings();
  const int wPath = open(parDevice.device, O_PATH | O_CLOEXEC);
  const int wListen = wPath >= 0 ? listenAsWaiting(wPath) : -1;
  int wUp = -1;
  while (wUp < 0 && monotonicMs() < parDeadline) {
    const int wFd = open(parDevice.device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (wFd >= 0 && flock(wFd, LOCK_EX | LOCK_NB) != 0) {
      // A drovoWii started meanwhile has it, and prepares the robot itself.
      close(wFd);
      break;
    }
    struct stat wStat {};
    const int wId = wFd >= 0 && fstat(wFd, &wStat) == 0 ? rfcommIdOf(wStat.st_rdev) : -1;
    const RfcommInfo wBound = wId >= 0 ? rfcommInfo(static_cast<unsigned>(wId)) : RfcommInfo{ENODEV, false, {}};
    if (wFd >= 0 && (wId != parDevice.rfcommId || (wBound.error == 0 && wBound.peer != parDevice.peer))) {
      // Bound again to another robot, or another device at the path.
      close(wFd);
      break;
    }
    if (wFd >= 0 && tcsetattr(wFd, TCSANOW, &wSettings) == 0) {
      tcflush(wFd, TCIFLUSH);
      for (;;) {
        pollfd wPoll{wFd, 0, 0};
        poll(&wPoll, 1, 0);
        int wBits = 0;
        const int wError = ioctl(wFd, TIOCMGET, &wBits) == 0 ? 0 : errno;
        const Connect wState = connectState(rfcommInfo(static_cast<unsigned>(wId)), wBits, wError, wPoll.revents);
        if (wState == Connect::up) wUp = wFd;
        if (wState != Connect::connecting || monotonicMs() >= parDeadline) break;
        if (wListen >= 0) answerAsWaiting(wListen, parDevice.device, parDeadline);
        poll(nullptr, 0, kStepMs);
      }
    }
    if (wUp < 0 && wFd >= 0) close(wFd);
    if (wUp < 0) poll(nullptr, 0, kTryPauseMs);
  }
  if (wListen >= 0) close(wListen);
  if (wPath >= 0) close(wPath);
  if (wUp < 0) {
    SafeLine wGaveUp;
    saying(wGaveUp)
        .add("the robot's link on ")
        .add(parDevice.device)
        .add(" did not come back in time; gave up: the robot may still be driving: switch it off\n");
    say(parTerminal, wGaveUp);
  }
  return wUp;
}

// As a clean end leaves it: once what was written has gone out (within the
// stop's bound), never echoing, what the robot said meanwhile dropped.
void leaveDevice(const Held& parDevice, long parDeadline) {
  constexpr int kStepMs = 10;
  for (int wQueued = 1; monotonicMs() < parDeadline;) {
    if (ioctl(parDevice.fd, TIOCOUTQ, &wQueued) != 0 || wQueued == 0) break;
    poll(nullptr, 0, kStepMs);
  }
  tcflush(parDevice.fd, TCIFLUSH);
  const termios wLeft = settingsToLeave(parDevice.settings);
  tcsetattr(parDevice.fd, TCSANOW, &wLeft);
}

}  // namespace

[[noreturn]] void runGuardian(WireShare& parShare, int parSocket, bool parRealtime) {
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
  for (int wSignal : kFaultSignals) signal(wSignal, SIG_DFL);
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
    GuardianMessage wMessage;
    int wFd = -1;
    const Received wCame = receiveGuardianMessage(kSocketFd, wMessage, wFd);
    if (wCame == Received::gone) break;
    Held& wWhich = wMessage.what == Handing::terminal ? wKeyboard : wDevice;
    if (wWhich.fd >= 0) close(wWhich.fd);
    if (wWhich.writer >= 0) close(wWhich.writer);
    wWhich.writer = -1;
    // Broken, it holds nothing: drovoWii hears so, and does not count on it.
    wWhich.fd = wMessage.what == Handing::release ? -1 : wFd;
    if (wMessage.what == Handing::release) {
      // The device is let go of, not forgotten: the robot keeps the last
      // command it had, and is to be stopped once it can be reached again.
    } else {
      wWhich.settings = wMessage.settings;
      memcpy(wWhich.device, wMessage.device, kDeviceMax);
      wWhich.device[kDeviceMax - 1] = '\0';
      struct stat wStat {};
      wWhich.rfcommId = wFd >= 0 && fstat(wFd, &wStat) == 0 ? rfcommIdOf(wStat.st_rdev) : -1;
      if (wWhich.rfcommId >= 0) wWhich.peer = rfcommInfo(static_cast<unsigned>(wWhich.rfcommId)).peer;
    }
    if (wMessage.what == Handing::terminal && wWhich.fd >= 0) wWhich.writer = writerOf(wWhich.fd);
    // Done: a released node may be locked again at once.
    const char wAnswer = wCame == Received::whole ? static_cast<char>(wMessage.what) : kNotTaken;
    if (send(kSocketFd, &wAnswer, 1, MSG_NOSIGNAL) < 0 && errno != EINTR) break;
  }
  const bool wGivenBack = parShare.givenBack;
  // First, as it takes no time: a shell reading a terminal left with VMIN 0
  // would read its end and exit; and one left in bracketed paste reads a
  // paste with its marks, as text. Before the shell runs again: it may turn
  // bracketed paste on for itself.
  if (!wGivenBack && parShare.terminalTaken && wKeyboard.fd >= 0) {
    tcsetattr(wKeyboard.fd, TCSANOW, &wKeyboard.settings);
    if (wKeyboard.writer >= 0 && write(wKeyboard.writer, kKeyModesOff.data(), kKeyModesOff.size()) < 0) {
      // A terminal gone, or stopped by Ctrl-S, is given its settings still.
    }
  }
  long wDeadline = monotonicMs() + kGuardianStopBoundS * 1000L;
  // Hung up and never let go of (drovoWii without --reconnect keeps a lost
  // link): as good as none.
  if (pollfd wPoll{wDevice.fd, 0, 0};
      wDevice.fd >= 0 && !parShare.sealed && poll(&wPoll, 1, 0) == 1 && (wPoll.revents & (POLLHUP | POLLERR)) != 0) {
    close(wDevice.fd);
    wDevice.fd = -1;
  }
  bool wReopened = false;
  if (wDevice.fd < 0 && wDevice.rfcommId >= 0 && !parShare.sealed) {
    wDevice.fd = reopenForStop(wDevice, wTerminal, wDeadline);
    wReopened = wDevice.fd >= 0;
  }
  if (wDevice.fd >= 0) {
    if (!parShare.sealed) stopPatiently(parShare, wDevice, wTerminal, wDeadline);
    // Opened here, the device was set here: nobody else gives it back.
    if (!wGivenBack || wReopened) leaveDevice(wDevice, wDeadline);
  }
  _exit(0);
}
