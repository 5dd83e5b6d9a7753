// SPDX-License-Identifier: GPL-2.0-or-later
#include "serie.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "console.hpp"
#include "ending.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kReceiveSize = 255;
constexpr useconds_t kReadPause = 1000;
// How long a write may wait while the robot holds flow control. A drive
// frame is soon stale, and the pilot must keep its pace; a text command is
// sent before driving starts and matters more than its timing; a stop is
// the last thing this run tells the robot for a while, or for good.
constexpr auto kDriveBound = 200ms;
constexpr auto kTextBound = 5s;
constexpr auto kStopBound = 2s;
constexpr int kLostPauseMs = 100;  // a hung-up device answers at once; do not spin on it
constexpr int kReopenPauseMs = 1000;
constexpr int kRestoreStepMs = 10;
// An rfcomm node connects as it is opened: the robot answers within a
// second or two, and the page of one that is off times out after 5.12 s.
// The first connection after a bind may also be refused at once and the
// next one taken.
constexpr int kConnectTries = 3;
constexpr auto kConnectBound = 6s;
constexpr int kConnectPauseMs = 500;
constexpr int kConnectStepMs = 10;
constexpr auto kConnectSettle = 100ms;  // a connection refused behind the page hangs up within a few ms
constexpr unsigned kRfcommMajor = 216;

bool sameSettings(const termios& parWanted, const termios& parGot) {
  return parWanted.c_iflag == parGot.c_iflag && parWanted.c_oflag == parGot.c_oflag &&
         parWanted.c_cflag == parGot.c_cflag && parWanted.c_lflag == parGot.c_lflag &&
         parWanted.c_cc[VMIN] == parGot.c_cc[VMIN] && parWanted.c_cc[VTIME] == parGot.c_cc[VTIME] &&
         cfgetispeed(&parGot) == B38400 && cfgetospeed(&parGot) == B38400;
}

void sayStopHeld(Console& parConsole) {
  parConsole.print(
      "drovoWii: the robot's link held the stop command for %lld s; the robot may still be driving: "
      "switch it off\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStopBound).count()));
}

void wake(int parFd) {
  const uint64_t wOne = 1;
  if (write(parFd, &wOne, sizeof(wOne)) < 0) {
    // Already set: the one waiting is woken all the same.
  }
}

}  // namespace

Connect connectState(int parModemBits, int parError, short parEvents) {
  if ((parEvents & (POLLHUP | POLLERR)) != 0 || parError == EIO) return Connect::hungUp;
  return (parModemBits & TIOCM_CD) != 0 ? Connect::up : Connect::connecting;
}

std::string describeNotTerminal(int parFd) {
  struct stat wStat {};
  const char* wKind = "a file of an unknown kind";
  if (fstat(parFd, &wStat) != 0) return "not a terminal";
  if (S_ISREG(wStat.st_mode)) wKind = "a regular file";
  if (S_ISDIR(wStat.st_mode)) wKind = "a directory";
  if (S_ISFIFO(wStat.st_mode)) wKind = "a named pipe";
  if (S_ISSOCK(wStat.st_mode)) wKind = "a socket";
  if (S_ISCHR(wStat.st_mode)) wKind = "a character device";
  if (S_ISBLK(wStat.st_mode)) wKind = "a block device";
  return std::string(wKind) + ", not a terminal";
}

termios settingsToLeave(const termios& parFound) {
  termios wLeft = parFound;
  wLeft.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE);
  wLeft.c_oflag &= ~OPOST;
  return wLeft;
}

bool dropsQueued(WriteKind parKind, int parQueuedBytes, bool parTextQueued) {
  return writeRule(parKind, LinkState::up).dropsQueue && parQueuedBytes > 0 && !parTextQueued;
}

bool dropQueuedFrames(int parFd, bool parTextQueued) {
  int wQueued = 0;
  if (ioctl(parFd, TIOCOUTQ, &wQueued) != 0 || !dropsQueued(WriteKind::stop, wQueued, parTextQueued)) return false;
  return tcflush(parFd, TCOFLUSH) == 0;
}

WriteDecision writeRule(WriteKind parKind, LinkState parState, StampAge parAge) {
  WriteDecision wDo;
  // Nothing follows the last stop. A frame computed before a stop, or
  // before the robot was prepared again, would drive a robot that was told
  // to stand still.
  if (parState == LinkState::sealed || (parKind == WriteKind::drive && parAge == StampAge::stale)) return wDo;
  // SIGKILL would leave the robot driving: only stops and text go out.
  if (parState == LinkState::unguarded && parKind == WriteKind::drive) return wDo;
  wDo.action = parState == LinkState::lost ? WriteAction::count : WriteAction::write;
  switch (parKind) {
    case WriteKind::text:
      // Sent before driving starts: it matters more than its timing.
      wDo.bound = kTextBound;
      break;
    case WriteKind::drive:
      // Soon stale, and the pilot must keep its pace.
      wDo.bound = kDriveBound;
      wDo.countsUnsent = parState == LinkState::lost;
      wDo.dropsQueue = true;
      break;
    case WriteKind::stop:
      // The last thing this run tells the robot for a while.
      wDo.bound = kStopBound;
      wDo.countsStop = true;
      wDo.priority = 1;
      wDo.dropsQueue = true;
      break;
    case WriteKind::last:
      // Or for good.
      wDo.bound = kStopBound;
      wDo.seals = true;
      wDo.priority = 2;
      wDo.dropsQueue = true;
      break;
  }
  return wDo;
}

RobotLink::RobotLink(Console& parConsole, std::string parDevice, bool parReconnect, WireShare* parShare,
                     Guardian* parGuardian)
    : mConsole(parConsole),
      mShare(parShare),
      mGuardian(parGuardian),
      mDevice(std::move(parDevice)),
      mReconnect(parReconnect),
      mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      mFailed(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RobotLink::~RobotLink() {
  if (mdrovoSerialFile >= 0) close(mdrovoSerialFile);
  close(mWake);
  close(mFailed);
}

int RobotLink::serialFile() const {
  std::lock_guard wGuard(mLock);
  return mdrovoSerialFile;
}

LinkStamp RobotLink::stamp() const {
  std::lock_guard wGuard(mLock);
  return mStamp;
}

long RobotLink::takeUnsent() {
  std::lock_guard wGuard(mLock);
  return std::exchange(mUnsent, 0);
}

void RobotLink::noteRest(std::span<const unsigned char> parRest, bool parBegun) {
  // A fault's handler has the wire, and reads the rest as it was.
  if (mShare == nullptr || mShare->fenced) return;
  // A rest too long to keep (a test's bulk write) is no frame to finish.
  if (!parBegun || parRest.empty() || parRest.size() > WireShare::kRestMax) {
    mShare->restLength = 0;
    return;
  }
  std::copy(parRest.begin(), parRest.end(), mShare->rest.begin());
  mShare->restLength = static_cast<uint32_t>(parRest.size());
}

RobotLink::End RobotLink::writeWithin(int parFd, std::span<const unsigned char>& parRest, Clock::time_point parDeadline,
                                      int parPriority) {
  while (!parRest.empty()) {
    if (mWaitingPriority > parPriority) return End::preempted;
    ssize_t wn = write(parFd, parRest.data(), parRest.size());
    if (wn > 0) {
      parRest = parRest.subspan(static_cast<size_t>(wn));
      noteRest(parRest, true);
      continue;
    }
    if (wn < 0 && errno == EINTR) continue;
    if (wn < 0 && errno != EAGAIN) return End::failed;
    auto wLeft = std::chrono::ceil<std::chrono::milliseconds>(parDeadline - Clock::now());
    if (wLeft <= 0ms) return End::timedOut;
    std::array<pollfd, 2> wPoll{{{parFd, POLLOUT, 0}, {mWake, POLLIN, 0}}};
    poll(wPoll.data(), wPoll.size(), static_cast<int>(wLeft.count()));
    if (wPoll[1].revents != 0) {
      uint64_t wCount = 0;
      if (read(mWake, &wCount, sizeof(wCount)) < 0) {
        // Another writer took the wake first; the priority says the rest.
      }
    }
  }
  return End::done;
}

namespace {

// A process continued after a stop (SIGSTOP too) runs its threads at once,
// before main has taken the signal in: a frame computed before the stop is
// stale from the moment the continue is pending.
bool continuePending() {
  sigset_t wPending;
  return sigpending(&wPending) == 0 && sigismember(&wPending, SIGCONT) == 1;
}

}  // namespace

Sent RobotLink::send(std::span<const unsigned char> parBytes, WriteKind parKind, LinkStamp parFor) {
  std::unique_lock wGuard(mLock);
  const auto wAge = [&] {
    return parKind == WriteKind::drive && (parFor != mStamp || continuePending()) ? StampAge::stale : StampAge::current;
  };
  const int wPriority = writeRule(parKind, LinkState::up, wAge()).priority;
  if (mWriting && wPriority > 0) {
    int wWaiting = mWaitingPriority;
    while (wWaiting < wPriority && !mWaitingPriority.compare_exchange_weak(wWaiting, wPriority)) {
    }
    wake(mWake);
  }
  // A stop asked for while a lesser write waits on the device goes first.
  mFree.wait(wGuard, [&] { return !mWriting && mWaitingPriority <= wPriority; });
  if (mWaitingPriority == wPriority) mWaitingPriority = 0;
  const LinkState wState = mSealed                         ? LinkState::sealed
                           : mLost || mdrovoSerialFile < 0 ? LinkState::lost
                           : !mGuarded                     ? LinkState::unguarded
                                                           : LinkState::up;
  const WriteDecision wDo = writeRule(parKind, wState, wAge());
  if (wDo.action == WriteAction::refuse) return Sent::refused;
  if (wDo.countsStop) ++mStamp.stops;
  if (wDo.action == WriteAction::count) {
    if (wDo.seals) seal();
    if (wDo.countsUnsent) ++mUnsent;
    return Sent::notTried;
  }
  const Taking wTaking = dropBacklog(parKind, wDo.dropsQueue);
  mWriting = true;
  const int wFd = mdrovoSerialFile;
  std::vector<unsigned char> wPending = std::exchange(mPending, {});
  wGuard.unlock();

  const auto wDeadline = Clock::now() + wDo.bound;
  std::span<const unsigned char> wBefore(wPending);
  const End wBeforeEnd = writeWithin(wFd, wBefore, wDeadline, wPriority);
  std::span<const unsigned char> wRest = parBytes;
  const End wEnd = wBeforeEnd == End::done ? writeWithin(wFd, wRest, wDeadline, wPriority) : wBeforeEnd;
  const bool wBegun = wBeforeEnd == End::done && wRest.size() < parBytes.size();
  Sent wSent = Sent::failed;
  if (wEnd == End::done) wSent = Sent::whole;
  // Not begun when a stop took the device: dropped whole, and said nowhere.
  if (wEnd == End::preempted && !wBegun) wSent = Sent::refused;

  wGuard.lock();
  if (wDo.seals) seal();
  // Only the rest of a frame already begun is kept, to go out first next
  // time: bytes not begun are dropped whole.
  if (wBeforeEnd == End::timedOut || wBeforeEnd == End::preempted) {
    mPending.assign(wBefore.begin(), wBefore.end());
  } else if (wBegun && (wEnd == End::timedOut || wEnd == End::preempted)) {
    mPending.assign(wRest.begin(), wRest.end());
  }
  mWriting = false;
  mFree.notify_all();
  wGuard.unlock();
  if (wTaking.changed) mConsole.robotTaking(wTaking.taking, mDevice, wTaking.dropped);
  return wSent;
}

// Called with mLock held. The kernel's queue is what a write cannot see: an
// rfcomm tty takes every write at once, however long the robot has not
// taken data, and would hand it seconds of old frames before this one.
RobotLink::Taking RobotLink::dropBacklog(WriteKind parKind, bool parDrops) {
  if (parKind == WriteKind::text) {
    setTextQueued(true);
    return {};
  }
  int wQueued = 0;
  if (ioctl(mdrovoSerialFile, TIOCOUTQ, &wQueued) != 0) return {};
  if (wQueued == 0) {
    setTextQueued(false);
    if (!std::exchange(mDropping, false)) return {};
    return {true, true, std::exchange(mDroppedFrames, 0)};
  }
  if (!parDrops || mTextQueued || tcflush(mdrovoSerialFile, TCOFLUSH) != 0) return {};
  ++mDroppedFrames;
  // The head of a begun frame went with the queue: its rest would only be
  // bytes outside any frame.
  mPending.clear();
  noteRest({}, false);
  if (std::exchange(mDropping, true)) return {};
  return {true, false, 0};
}

void RobotLink::setTextQueued(bool parQueued) {
  mTextQueued = parQueued;
  if (mShare != nullptr) mShare->textQueued = parQueued;
}

namespace {

// The robot's address and the node's name, as rfcomm bind made it, for
// the line that says nothing answers there.
std::string rfcommPeer(dev_t parDevice) {
  const std::string wName = "rfcomm" + std::to_string(minor(parDevice));
  char wPath[64];
  snprintf(wPath, sizeof(wPath), "/sys/dev/char/%u:%u/address", major(parDevice), minor(parDevice));
  std::string wAddress = "of " + wName;
  if (FILE* wFile = fopen(wPath, "re")) {
    char wRead[32] = {};
    if (fgets(wRead, sizeof(wRead), wFile) != nullptr) {
      std::string_view wText(wRead);
      while (!wText.empty() && (wText.back() == '\n' || wText.back() == ' ')) wText.remove_suffix(1);
      // As bluetoothctl and the rest of drovoWii spell an address.
      wAddress.clear();
      for (const char wChar : wText) wAddress += static_cast<char>(toupper(static_cast<unsigned char>(wChar)));
      wAddress += " (" + wName + ")";
    }
    fclose(wFile);
  }
  return wAddress;
}

// Waits until the link an rfcomm open began is up, and stays up for a
// moment, or hung up; one still connecting at the bound is taken as it is.
// A robot that is on but has nothing listening on the channel takes the
// connection and hangs it up a few milliseconds later.
Connect awaitConnect(int parFd, Clock::time_point parDeadline) {
  std::optional<Clock::time_point> wUpSince;
  for (;;) {
    pollfd wPoll{parFd, 0, 0};
    poll(&wPoll, 1, 0);
    int wBits = 0;
    const int wError = ioctl(parFd, TIOCMGET, &wBits) == 0 ? 0 : errno;
    const Connect wState = connectState(wBits, wError, wPoll.revents);
    const auto wNow = Clock::now();
    if (wState == Connect::hungUp) return wState;
    if (wState == Connect::up && !wUpSince) wUpSince = wNow;
    if (wUpSince && wNow - *wUpSince >= kConnectSettle) return Connect::up;
    if (!wUpSince && wNow >= parDeadline) return wState;
    poll(nullptr, 0, kConnectStepMs);
  }
}

}  // namespace

RobotLink::Opened RobotLink::openConfigured(bool parQuiet) const {
  const auto wDeadline = Clock::now() + kConnectBound;
  Opened wOpened;
  for (int wTry = 1;; ++wTry) {
    wOpened = openOnce(parQuiet, wDeadline);
    if (wOpened.end != OpenEnd::hungUp || wTry == kConnectTries || Clock::now() >= wDeadline) return wOpened;
    poll(nullptr, 0, kConnectPauseMs);
  }
}

RobotLink::Opened RobotLink::openOnce(bool parQuiet, Clock::time_point parDeadline) const {
  Opened wOpened;
  // Non-blocking: an open that waits for the carrier would wait for good
  // on a node whose robot is not there.
  const int wFd = ::open(mDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (wFd == -1) {
    wOpened.error = errno;
    return wOpened;
  }
  struct stat wStat {};
  const bool wRfcomm = fstat(wFd, &wStat) == 0 && S_ISCHR(wStat.st_mode) && major(wStat.st_rdev) == kRfcommMajor;
  auto wRefuse = [&](OpenEnd parEnd) {
    close(wFd);
    wOpened.end = parEnd;
    return wOpened;
  };
  // A regular file would be overwritten with drive commands, and a pipe's
  // own bytes read back as if the robot said them.
  if (!isatty(wFd)) {
    // A terminal already hung up answers EIO: it is one, with nothing at
    // its other end.
    if (errno == EIO) {
      wOpened.what = wRfcomm ? rfcommPeer(wStat.st_rdev) : "";
      return wRefuse(OpenEnd::hungUp);
    }
    wOpened.what = describeNotTerminal(wFd);
    return wRefuse(OpenEnd::notTerminal);
  }
  // The terminal drovoWii runs on would be set raw, and its keys read as
  // the robot's words.
  if (tcgetsid(wFd) == getsid(0)) return wRefuse(OpenEnd::ownTerminal);
  // Two programs writing one robot would interleave their frames.
  if (flock(wFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return wRefuse(OpenEnd::inUse);
  // The descriptor stays non-blocking: reads wait in poll, and writes wait
  // in poll for a bounded time, so a robot that stops reading cannot hang
  // the pilot.

  termios wOptions{};
  wOptions.c_iflag = IGNPAR | IGNCR;
  wOptions.c_oflag = 0;
  wOptions.c_cflag = B38400 | CS8 | CLOCAL | CREAD | CRTSCTS;
  wOptions.c_lflag = 0;
  wOptions.c_cc[VMIN] = 1;
  wOptions.c_cc[VTIME] = 0;
  cfsetispeed(&wOptions, B38400);
  cfsetospeed(&wOptions, B38400);

  // Left as found at the end, as terminal programs leave a device.
  tcgetattr(wFd, &wOpened.found);
  tcflush(wFd, TCIFLUSH);
  termios wGot{};
  const bool wSet = tcsetattr(wFd, TCSANOW, &wOptions) == 0 && tcgetattr(wFd, &wGot) == 0;
  // Hung up between the open and the settings: nothing answers, whatever
  // the settings would have been.
  if (!wSet && errno == EIO) {
    wOpened.what = wRfcomm ? rfcommPeer(wStat.st_rdev) : "";
    return wRefuse(OpenEnd::hungUp);
  }
  if ((!wSet || !sameSettings(wOptions, wGot)) && !parQuiet) {
    // A device that drops flow control or raw mode garbles drive frames.
    mConsole.print(
        "drovoWii: %s did not keep 38400 baud, 8N1, RTS/CTS, raw mode; "
        "check the device with 'stty -a -F %s'\n",
        mDevice.c_str(), mDevice.c_str());
  }
  if (wRfcomm && awaitConnect(wFd, parDeadline) == Connect::hungUp) {
    wOpened.what = rfcommPeer(wStat.st_rdev);
    return wRefuse(OpenEnd::hungUp);
  }
  wOpened.end = OpenEnd::ok;
  wOpened.fd = wFd;
  return wOpened;
}

void RobotLink::restore() {
  int wFd = -1;
  termios wLeft{};
  {
    std::unique_lock wGuard(mLock);
    mFree.wait(wGuard, [&] { return !mWriting; });
    if (mdrovoSerialFile < 0) return;
    // The device is this thread's while the stop drains: nothing else is
    // written, and no reopen replaces it.
    mWriting = true;
    wFd = mdrovoSerialFile;
    wLeft = settingsToLeave(mFound);
  }
  // New settings would garble what is still on its way out: the stop, which
  // must reach the robot before the device is let go.
  const auto wDeadline = Clock::now() + kStopBound;
  for (;;) {
    int wQueued = 0;
    if (ioctl(wFd, TIOCOUTQ, &wQueued) != 0 || wQueued == 0) break;
    if (Clock::now() >= wDeadline) {
      // A queue that does not drain is a link held as surely as a write
      // that waits: the stop is still in it.
      sayStopHeld(mConsole);
      break;
    }
    poll(nullptr, 0, kRestoreStepMs);
  }
  // What the robot said meanwhile would be echoed back to it by settings
  // that echo: nobody reads it any more.
  tcflush(wFd, TCIFLUSH);
  tcsetattr(wFd, TCSANOW, &wLeft);
  std::lock_guard wGuard(mLock);
  mWriting = false;
  mFree.notify_all();
}

void RobotLink::lose() {
  mLost = true;
  wake(mWake);
  mConsole.robotLinked(false);
}

void RobotLink::detach() {
  std::unique_lock wGuard(mLock);
  mFree.wait(wGuard, [&] { return !mWriting; });
  if (mGuardian != nullptr) mGuardian->release();
  // Put back before the node is opened again, should it still take them.
  const termios wLeft = settingsToLeave(mFound);
  tcsetattr(mdrovoSerialFile, TCSANOW, &wLeft);
  close(mdrovoSerialFile);
  mdrovoSerialFile = -1;
  mPending.clear();
  if (mShare != nullptr) {
    mShare->fd = -1;
    mShare->restLength = 0;
  }
}

// Called with mLock held.
void RobotLink::seal() {
  mSealed = true;
  if (mShare != nullptr) mShare->sealed = true;
}

long RobotLink::attach(int parFd, const termios& parFound) {
  long wUnsent = 0;
  {
    std::unique_lock wGuard(mLock);
    mFree.wait(wGuard, [&] { return !mWriting; });
    if (mdrovoSerialFile >= 0) close(mdrovoSerialFile);
    mdrovoSerialFile = parFd;
    mFound = parFound;
    // The rest of a frame means nothing to a robot that restarted.
    mPending.clear();
    if (mShare != nullptr) {
      mShare->restLength = 0;
      mShare->fd = parFd;
    }
    if (mGuardian != nullptr) mGuardian->hold(parFd, parFound, mDevice);
    ++mStamp.generation;
    mLost = false;
    wUnsent = std::exchange(mUnsent, 0);
  }
  mConsole.robotLinked(true);
  return wUnsent;
}

void RobotLink::fail() { wake(mFailed); }

void RobotLink::setGuarded(bool parGuarded) {
  std::lock_guard wGuard(mLock);
  mGuarded = parGuarded;
}

bool RobotLink::fenced() const { return mShare != nullptr && mShare->fenced; }

namespace {

// parOpened: an end of notTerminal or ownTerminal.
void sayNotTerminal(RobotLink& parLink, const RobotLink::Opened& parOpened) {
  const std::string wWhat =
      parOpened.end == RobotLink::OpenEnd::ownTerminal ? "this program's own terminal" : parOpened.what;
  parLink.console().error("drovoWii: %s is %s; give the robot's serial device, such as /dev/rfcomm1, with --device\n",
                          parLink.device().c_str(), wWhat.c_str());
}

}  // namespace

RobotLink::OpenEnd drovoOpenPort(RobotLink& parLink) {
  const char* wDevice = parLink.device().c_str();
  const RobotLink::Opened wOpened = parLink.openConfigured(false);
  switch (wOpened.end) {
    case RobotLink::OpenEnd::cannotOpen: {
      const int wError = wOpened.error;
      parLink.console().error("openPort : unable to open %s\n", wDevice);
      std::string wNext = "check the path given with --device";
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
      if (const std::string wGuardian = guardianHolding(wDevice); !wGuardian.empty()) {
        parLink.console().error("drovoWii: %s is held by %s; wait for it to end, or switch the robot off\n", wDevice,
                                wGuardian.c_str());
        break;
      }
      parLink.console().error("drovoWii: %s is in use by another program (another drovoWii?); end that one first\n",
                              wDevice);
      break;
    case RobotLink::OpenEnd::notTerminal:
    case RobotLink::OpenEnd::ownTerminal:
      sayNotTerminal(parLink, wOpened);
      break;
    case RobotLink::OpenEnd::hungUp: {
      const std::string wWhere =
          wOpened.what.empty() ? "on " + parLink.device() : "at the robot's address " + wOpened.what;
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
            parLink.device().c_str(), wUnsent);
        return true;
      }
      case RobotLink::OpenEnd::notTerminal:
      case RobotLink::OpenEnd::ownTerminal:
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
      wLink.console().print("\ndrovoWii: the robot's link on %s was lost (%s); %s\n", wLink.device().c_str(),
                            wNBytes == 0 ? "hung up" : strerror(wError),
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

int drovoWriteString(RobotLink& parLink, const char* parPtrString) {
  const std::string_view wText(parPtrString);
  const Sent wSent =
      parLink.send({reinterpret_cast<const unsigned char*>(wText.data()), wText.size()}, WriteKind::text);
  if (wSent == Sent::refused) return -1;
  parLink.console().textSent(wText, wSent == Sent::whole);
  return wSent == Sent::whole ? static_cast<int>(wText.size()) : -1;
}

namespace {

int writeCmd(RobotLink& parLink, std::span<const unsigned char> parCmd, WriteKind parKind, LinkStamp parFor = {}) {
  const Sent wSent = parLink.send(parCmd, parKind, parFor);
  if (wSent == Sent::refused || wSent == Sent::notTried) {
    parLink.console().frameNotSent(wSent == Sent::notTried);
    return -1;
  }
  parLink.console().frameSent(wSent == Sent::whole);
  if (wSent == Sent::failed && parKind != WriteKind::drive) sayStopHeld(parLink.console());
  return wSent == Sent::whole ? static_cast<int>(parCmd.size()) : -1;
}

}  // namespace

int drovoWriteCmd(RobotLink& parLink, std::span<const unsigned char> parCmd, LinkStamp parFor) {
  return writeCmd(parLink, parCmd, WriteKind::drive, parFor);
}

int drovoWriteStop(RobotLink& parLink, std::span<const unsigned char> parCmd) {
  return writeCmd(parLink, parCmd, WriteKind::stop);
}

int drovoWriteLastCmd(RobotLink& parLink, std::span<const unsigned char> parCmd) {
  return writeCmd(parLink, parCmd, WriteKind::last);
}
