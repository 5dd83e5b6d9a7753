// SPDX-License-Identifier: GPL-2.0-or-later
// The robot link's entry points: the open, the reader thread, and the writes
// of text commands, drive frames and stops.
#include "serie.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "console.hpp"
#include "guardian_messages.hpp"
#include "robot_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReceiveSize = 255;
constexpr useconds_t kReadPause = 1000;
constexpr int kLostPauseMs = 100;  // a hung-up device answers at once; do not spin on it
constexpr int kReopenPauseMs = 1000;
constexpr int kReleaseSeenMs = 300;  // a released device is freed within milliseconds of its last close

}  // namespace

namespace {

// parOpened: an end of notTerminal, ownTerminal or unsettable.
void sayNotTerminal(RobotLink& parLink, const RobotLink::Opened& parOpened) {
  if (parOpened.end == RobotLink::OpenEnd::unsettable) {
    parLink.console().error(
        "drovoWii: %s did not keep 38400 baud, 8N1, RTS/CTS, raw mode; "
        "check the device with 'stty -a -F %s'\n",
        echoedText(parLink.device()).c_str(), echoedText(parLink.device()).c_str());
    return;
  }
  parLink.console().error("drovoWii: %s is %s; give the robot's serial device, such as /dev/rfcomm1, with --device\n",
                          echoedText(parLink.device()).c_str(), parOpened.what.c_str());
}

// What to check of a path that did not open, by where it was named.
std::string checkThePath(const std::string& parFrom) {
  if (parFrom.empty()) return "it is the built-in default; give the robot's device with --device";
  if (parFrom == "the command line") return "check the path given with --device";
  return "check the device set at " + echoedText(parFrom) + ", or give another with --device";
}

}  // namespace

RobotLink::OpenEnd drovoOpenPort(RobotLink& parLink, const std::string& parFrom) {
  const std::string wShown = echoedText(parLink.device());
  const char* wDevice = wShown.c_str();
  const RobotLink::Opened wOpened = parLink.openConfigured(false);
  switch (wOpened.end) {
    case RobotLink::OpenEnd::cannotOpen: {
      const int wError = wOpened.error;
      parLink.console().error("openPort : unable to open %s\n", wDevice);
      std::string wNext = checkThePath(parFrom);
      const std::string_view wPath(wDevice);
      const std::string_view kRfcomm = "/dev/rfcomm";
      if (wError == ENOENT && wPath.starts_with(kRfcomm)) {
        // The unit's instance is the rfcomm number of the node it makes.
        const std::string wNumber(wPath.substr(kRfcomm.size()));
        wNext = "bind the robot's serial port first: 'sudo systemctl enable --now drovowii-rfcomm@" + wNumber +
                "' (see /etc/default/drovowii-rfcomm), or 'sudo rfcomm bind " + wNumber + " ROBOT-ADDRESS 1'";
      }
      if (wError == EACCES || wError == EPERM) {
        wNext = "join the dialout group ('sudo adduser \"$USER\" dialout'), then log in again";
      }
      parLink.console().error("drovoWii: %s: %s; %s\n", wDevice, strerror(wError), wNext.c_str());
      break;
    }
    case RobotLink::OpenEnd::inUse:
      // Asked at the path itself: the shown text is for the console only.
      if (const auto wGuardian = guardianHolding(parLink.device())) {
        parLink.console().error("drovoWii: %s is held by %s; wait for it to end, or switch the robot off\n", wDevice,
                                echoedText(*wGuardian).c_str());
        break;
      }
      parLink.console().error("drovoWii: %s is in use by another program (another drovoWii?); end that one first\n",
                              wDevice);
      break;
    case RobotLink::OpenEnd::notTerminal:
    case RobotLink::OpenEnd::ownTerminal:
    case RobotLink::OpenEnd::unsettable:
      sayNotTerminal(parLink, wOpened);
      break;
    case RobotLink::OpenEnd::hungUp: {
      const std::string wWhere = wOpened.what.empty() ? "on " + wShown : "at the robot's address " + wOpened.what;
      const char* wNext = parLink.reconnect() ? "; waiting for it, trying every second"
                                              : "; start drovoWii again once it is, or with --reconnect to wait for it";
      parLink.console().error("drovoWii: nothing answers %s: is the robot on and in range?%s\n", wWhere.c_str(), wNext);
      // Waited for as a link that was lost: the reader opens it again.
      if (parLink.reconnect()) parLink.lose();
      break;
    }
    case RobotLink::OpenEnd::ok:
      parLink.attach(wOpened.fd, wOpened.found);
      break;
  }
  return wOpened.end;
}

namespace {

// After a hang-up: the old descriptor and its lock go first, since an rfcomm
// node stays in place and opens again once the robot is back. Then the node
// is tried about once a second, quietly, until it opens; false when the path
// is no terminal any more.
bool reopen(RobotLink& parLink, Clock::time_point& parLastOpen) {
  parLink.detach();
  if (parLink.releasedWithin(std::chrono::milliseconds(kReleaseSeenMs))) {
    parLink.console().print(
        "drovoWii: the robot's node %s was released; waiting for it to be bound again "
        "('sudo rfcomm bind', or the drovowii-rfcomm unit)\n",
        echoedText(parLink.device()).c_str());
  }
  for (;;) {
    // A node that opens and hangs up again at once is not tried in a loop.
    std::this_thread::sleep_until(parLastOpen + std::chrono::milliseconds(kReopenPauseMs));
    parLastOpen = Clock::now();
    const RobotLink::Opened wOpened = parLink.openConfigured(true);
    switch (wOpened.end) {
      case RobotLink::OpenEnd::ok: {
        const long wUnsent = parLink.attach(wOpened.fd, wOpened.found);
        parLink.console().print(
            "drovoWii: the robot's link on %s is back (%ld drive commands could not go out meanwhile); "
            "preparing the robot again\n",
            echoedText(parLink.device()).c_str(), wUnsent);
        return true;
      }
      case RobotLink::OpenEnd::notTerminal:
      case RobotLink::OpenEnd::ownTerminal:
      case RobotLink::OpenEnd::unsettable:
        sayNotTerminal(parLink, wOpened);
        return false;
      case RobotLink::OpenEnd::cannotOpen:
      case RobotLink::OpenEnd::inUse:
      case RobotLink::OpenEnd::hungUp:
        break;
    }
  }
}

}  // namespace

void* drovoRead(void* parPtr) {
  auto& wContext = *static_cast<ReaderContext*>(parPtr);
  RobotLink& wLink = wContext.link;
  pthread_setname_np(pthread_self(), wContext.name);
  wLink.console().print("Starting thread : %s \n", wContext.name);
  std::array<unsigned char, kReceiveSize + 1> bfrTemp{};
  // A robot that did not answer at the start was said already.
  bool wLost = !wLink.linked();
  // A robot restarting opens again at once; the pause is between opens.
  Clock::time_point wLastOpen = Clock::now() - std::chrono::milliseconds(kReopenPauseMs);
  for (;;) {
    usleep(kReadPause);
    // Only this thread replaces the descriptor, so it stays valid here.
    const int wFd = wLink.serialFile();
    ssize_t wNBytes = read(wFd, bfrTemp.data(), kReceiveSize);
    if (wNBytes > 0) {
      // Every byte, shown as the console shows the robot's, and never waited
      // on: the robot's output must not back up into the link and hold its
      // transmit.
      wLink.console().robot({reinterpret_cast<const char*>(bfrTemp.data()), static_cast<size_t>(wNBytes)});
      continue;
    }
    if (wNBytes < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd wPoll{wFd, POLLIN, 0};
      poll(&wPoll, 1, -1);  // the robot has nothing to say yet
      continue;
    }
    // A fault's handler made the descriptor /dev/null: the process is
    // ending, and the link was not lost.
    if (wLink.fenced()) pause();
    // End of file or an error on a terminal: the kernel hung it up.
    if (!wLost) {
      const int wError = errno;
      wLink.lose();
      wLink.console().print("\ndrovoWii: the robot's link on %s was lost (%s); %s\n",
                            echoedText(wLink.device()).c_str(), wNBytes == 0 ? "hung up" : strerror(wError),
                            wLink.reconnect() ? "trying it again every second"
                                              : "check that the robot is on and in range, then start drovoWii again");
      wLost = true;
    }
    if (wLink.reconnect()) {
      if (!reopen(wLink, wLastOpen)) {
        wLink.fail();
        return nullptr;
      }
      wLost = false;
      continue;
    }
    poll(nullptr, 0, kLostPauseMs);
  }
}

Sent drovoWriteString(RobotLink& parLink, const char* parPtrString) {
  const std::string_view wText(parPtrString);
  const Sent wSent =
      parLink.send({reinterpret_cast<const unsigned char*>(wText.data()), wText.size()}, WriteKind::text);
  if (wSent != Sent::refused) parLink.console().textSent(wText, wSent == Sent::whole);
  return wSent;
}

Sent drovoWriteCmd(RobotLink& parLink, std::span<const unsigned char> parCmd, LinkStamp parFor) {
  const Sent wSent = parLink.send(parCmd, WriteKind::drive, parFor);
  // The wheel speeds as the frame carries them, signed bytes.
  parLink.console().frame(static_cast<signed char>(parCmd[1]), static_cast<signed char>(parCmd[2]), wSent);
  return wSent;
}

namespace {

Sent writeStop(RobotLink& parLink, std::span<const unsigned char> parCmd, WriteKind parKind) {
  const Sent wSent = parLink.send(parCmd, parKind);
  parLink.console().stopSent(wSent);
  if (wSent == Sent::held) sayStopHeld(parLink.console());
  if (wSent == Sent::failed) {
    parLink.console().print("drovoWii: the robot's link on %s hung up before the stop command went out\n",
                            echoedText(parLink.device()).c_str());
  }
  return wSent;
}

}  // namespace

Sent drovoWriteStop(RobotLink& parLink, std::span<const unsigned char> parCmd) {
  return writeStop(parLink, parCmd, WriteKind::stop);
}

Sent drovoWriteLastCmd(RobotLink& parLink, std::span<const unsigned char> parCmd) {
  return writeStop(parLink, parCmd, WriteKind::last);
}
