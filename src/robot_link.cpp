// SPDX-License-Identifier: GPL-2.0-or-later
// The robot link's members: the device opened, locked and set, the writes
// one at a time, and the link lost, given back and sealed.
#include "robot_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "console.hpp"
#include "device_check.hpp"
#include "guardian.hpp"
#include "named_file.hpp"
#include "rfcomm_device.hpp"
#include "wire_stop.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

bool sameSettings(const termios& parWanted, const termios& parGot) {
  return parWanted.c_iflag == parGot.c_iflag && parWanted.c_oflag == parGot.c_oflag &&
         parWanted.c_cflag == parGot.c_cflag && parWanted.c_lflag == parGot.c_lflag &&
         parWanted.c_cc[VMIN] == parGot.c_cc[VMIN] && parWanted.c_cc[VTIME] == parGot.c_cc[VTIME] &&
         cfgetispeed(&parGot) == B38400 && cfgetospeed(&parGot) == B38400;
}

void wake(int parFd) {
  const uint64_t wOne = 1;
  if (write(parFd, &wOne, sizeof(wOne)) < 0) {
    // Already set: the one waiting is woken all the same.
  }
}

}  // namespace

void sayStopHeld(Console& parConsole) {
  parConsole.print(
      "drovoWii: the robot's link held the stop command for %lld s; the robot may still be driving: "
      "switch it off\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStopBound).count()));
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
    // Not out: the guardian still has the stop to send, once the link is
    // back.
    if (wDo.seals) seal(false);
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
  Sent wSent = wEnd == End::timedOut ? Sent::held : Sent::failed;
  if (wEnd == End::done) wSent = Sent::whole;
  // Not begun when a stop took the device: dropped whole, and said nowhere.
  if (wEnd == End::preempted && !wBegun) wSent = Sent::refused;

  wGuard.lock();
  // A last stop not out whole is the guardian's to finish, with its own
  // bound: the rest of its frame first.
  if (wDo.seals) seal(wSent == Sent::whole);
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
// moment, or hung up. A robot that is on but has nothing listening on the
// channel takes the connection and hangs it up a few milliseconds later; one
// that never confirms it is as good as none. Only where the kernel cannot be
// asked is a link still connecting at the bound taken as it is.
Connect awaitConnect(int parFd, unsigned parId, Clock::time_point parDeadline) {
  std::optional<Clock::time_point> wUpSince;
  for (;;) {
    pollfd wPoll{parFd, 0, 0};
    poll(&wPoll, 1, 0);
    int wBits = 0;
    const int wError = ioctl(parFd, TIOCMGET, &wBits) == 0 ? 0 : errno;
    const RfcommInfo wInfo = rfcommInfo(parId);
    const Connect wState = connectState(wInfo, wBits, wError, wPoll.revents);
    const auto wNow = Clock::now();
    if (wState == Connect::hungUp) return wState;
    if (wState == Connect::up && !wUpSince) wUpSince = wNow;
    if (wState != Connect::up) wUpSince.reset();
    if (wUpSince && wNow - *wUpSince >= kConnectSettle) return Connect::up;
    if (!wUpSince && wNow >= parDeadline) return wInfo.error == 0 ? Connect::hungUp : wState;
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

RobotLink::Opened RobotLink::openOnce(bool /*parQuiet: every end is said by the caller*/,
                                      Clock::time_point parDeadline) const {
  Opened wOpened;
  // Judged before it is opened: an rfcomm node connects as it is opened, and
  // echoes what the robot says until its settings are made. A path-only
  // descriptor opens nothing.
  const UniqueFd wPath(::open(mDevice.c_str(), O_PATH | O_CLOEXEC));
  struct stat wJudged {};
  if (wPath.get() < 0 || fstat(wPath.get(), &wJudged) != 0) {
    wOpened.error = errno;
    return wOpened;
  }
  // A regular file would be overwritten with drive commands, and a pipe's
  // own bytes read back as if the robot said them.
  if (!S_ISCHR(wJudged.st_mode)) {
    wOpened.what = describeNotTerminal(wPath.get());
    wOpened.end = OpenEnd::notTerminal;
    return wOpened;
  }
  // A terminal a person uses would be set raw, the frames written onto its
  // screen, and its keys read as the robot's words.
  const DeviceFacts wFacts = deviceFacts(wPath.get());
  if (const DeviceRefusal wWhy = refusalOf(wFacts); wWhy != DeviceRefusal::none) {
    wOpened.what = refusalText(wWhy, wFacts);
    wOpened.end = OpenEnd::ownTerminal;
    return wOpened;
  }
  // Non-blocking: an open that waits for the carrier would wait for good
  // on a node whose robot is not there.
  const int wFd = ::open(mDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (wFd == -1) {
    wOpened.error = errno;
    return wOpened;
  }
  auto wRefuse = [&](OpenEnd parEnd) {
    close(wFd);
    wOpened.end = parEnd;
    return wOpened;
  };
  struct stat wStat {};
  // The name now leads to another file than the one judged.
  if (fstat(wFd, &wStat) != 0 || wStat.st_dev != wJudged.st_dev || wStat.st_ino != wJudged.st_ino ||
      wStat.st_rdev != wJudged.st_rdev) {
    wOpened.error = ESTALE;
    return wRefuse(OpenEnd::cannotOpen);
  }
  const int wRfcomm = rfcommIdOf(wStat.st_rdev);
  if (!isatty(wFd)) {
    // A terminal already hung up answers EIO: it is one, with nothing at
    // its other end.
    if (errno == EIO) {
      wOpened.what = wRfcomm >= 0 ? rfcommPeer(wStat.st_rdev) : "";
      return wRefuse(OpenEnd::hungUp);
    }
    wOpened.what = describeNotTerminal(wFd);
    return wRefuse(OpenEnd::notTerminal);
  }
  // Opening a pseudo-terminal's master made a new terminal: only now can it
  // be told.
  if (unsigned wNumber = 0; ioctl(wFd, TIOCGPTN, &wNumber) == 0) {
    DeviceFacts wMaster = wFacts;
    wMaster.ptyMaster = true;
    wOpened.what = refusalText(refusalOf(wMaster), wMaster);
    return wRefuse(OpenEnd::ownTerminal);
  }
  // Two programs writing one robot would interleave their frames.
  if (flock(wFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return wRefuse(OpenEnd::inUse);
  // The descriptor stays non-blocking: reads wait in poll, and writes wait
  // in poll for a bounded time, so a robot that stops reading cannot hang
  // the pilot.

  const termios wOptions = robotSettings();

  // Left as found at the end, as terminal programs leave a device.
  tcgetattr(wFd, &wOpened.found);
  termios wGot{};
  const bool wSet = tcsetattr(wFd, TCSANOW, &wOptions) == 0 && tcgetattr(wFd, &wGot) == 0;
  // Hung up between the open and the settings: nothing answers, whatever
  // the settings would have been.
  if (!wSet && errno == EIO) {
    wOpened.what = wRfcomm >= 0 ? rfcommPeer(wStat.st_rdev) : "";
    return wRefuse(OpenEnd::hungUp);
  }
  if (!wSet || !sameSettings(wOptions, wGot)) {
    // A device that drops flow control or raw mode garbles drive frames:
    // it is given back as found, unwritten.
    tcsetattr(wFd, TCSANOW, &wOpened.found);
    return wRefuse(OpenEnd::unsettable);
  }
  // What came before the settings held was taken in, and perhaps echoed, as
  // the last program left the node: it is no answer to this run.
  tcflush(wFd, TCIFLUSH);
  if (wRfcomm >= 0 && awaitConnect(wFd, static_cast<unsigned>(wRfcomm), parDeadline) == Connect::hungUp) {
    wOpened.what = rfcommPeer(wStat.st_rdev);
    return wRefuse(OpenEnd::hungUp);
  }
  wOpened.end = OpenEnd::ok;
  wOpened.fd = wFd;
  return wOpened;
}

namespace {

// Waits a moment for the robot to answer, and for the reader to take the
// answer in: a robot answers a command at once, or not at all.
void showAnswer(int parFd) {
  constexpr int kAnswerMs = 100;
  pollfd wPoll{parFd, POLLIN, 0};
  if (poll(&wPoll, 1, kAnswerMs) != 1 || (wPoll.revents & POLLIN) == 0) return;
  for (int wWaited = 0; wWaited < kAnswerMs; wWaited += kRestoreStepMs) {
    int wUnread = 0;
    if (ioctl(parFd, FIONREAD, &wUnread) != 0 || wUnread == 0) return;
    poll(nullptr, 0, kRestoreStepMs);
  }
}

}  // namespace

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
      // that waits: the stop is still in it, and the guardian's to send.
      sayStopHeld(mConsole);
      if (mShare != nullptr) mShare->sealed = false;
      break;
    }
    poll(nullptr, 0, kRestoreStepMs);
  }
  // The robot's answer to the stop, if it gives one at once, is the
  // reader's to show before the end.
  if (mShare == nullptr || mShare->sealed) {
    mConsole.hearRobotWhileEnding(true);
    showAnswer(wFd);
    mConsole.hearRobotWhileEnding(false);
  }
  // What the robot said meanwhile would be echoed back to it by settings
  // that echo: nobody reads it any more.
  tcflush(wFd, TCIFLUSH);
  tcsetattr(wFd, TCSANOW, &wLeft);
  std::lock_guard wGuard(mLock);
  mWriting = false;
  mFree.notify_all();
}

bool RobotLink::awaitTaken(std::chrono::milliseconds parBound) const {
  const auto wDeadline = Clock::now() + parBound;
  for (;;) {
    const int wFd = serialFile();
    int wQueued = 0;
    if (mLost || wFd < 0) return false;
    // A device that keeps no count has taken what the write returned for.
    if (ioctl(wFd, TIOCOUTQ, &wQueued) != 0 || wQueued == 0) return true;
    if (Clock::now() >= wDeadline) return false;
    poll(nullptr, 0, kRestoreStepMs);
  }
}

bool RobotLink::releasedWithin(std::chrono::milliseconds parBound) const {
  const int wId = [&] {
    std::lock_guard wGuard(mLock);
    return mRfcommId;
  }();
  if (wId < 0) return false;
  // The kernel frees a released device once its last descriptor is closed,
  // moments after: opened again before that, it would stay, bound to
  // nothing, and keep its number from the next 'rfcomm bind'.
  const auto wDeadline = Clock::now() + parBound;
  for (;;) {
    if (rfcommInfo(static_cast<unsigned>(wId)).error == ENODEV) return true;
    if (Clock::now() >= wDeadline) return false;
    poll(nullptr, 0, kConnectStepMs);
  }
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
void RobotLink::seal(bool parOut) {
  mSealed = true;
  if (mShare != nullptr && parOut) mShare->sealed = true;
}

bool RobotLink::stopOut() const { return mShare == nullptr || mShare->sealed; }

bool RobotLink::guardianCanStop() const {
  std::lock_guard wGuard(mLock);
  return !mLost || mRfcommId >= 0;
}

long RobotLink::attach(int parFd, const termios& parFound) {
  long wUnsent = 0;
  {
    std::unique_lock wGuard(mLock);
    mFree.wait(wGuard, [&] { return !mWriting; });
    if (mdrovoSerialFile >= 0) close(mdrovoSerialFile);
    mdrovoSerialFile = parFd;
    mFound = parFound;
    struct stat wStat {};
    mRfcommId = parFd >= 0 && fstat(parFd, &wStat) == 0 ? rfcommIdOf(wStat.st_rdev) : -1;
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
