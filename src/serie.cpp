// SPDX-License-Identifier: GPL-2.0-or-later
#include "serie.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console.hpp"

int mdrovoSerialFile = -1;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kReceiveSize = 255;
constexpr useconds_t kReadPause = 1000;
// How long a write may wait while the robot holds flow control. A drive
// frame is soon stale, and the pilot must keep its pace; a text command is
// sent before driving starts and matters more than its timing; the last stop
// is the last thing this run ever tells the robot.
constexpr auto kDriveBound = 200ms;
constexpr auto kTextBound = 5s;
constexpr auto kLastBound = 2s;
constexpr int kLostPauseMs = 100;  // a hung-up device answers at once; do not spin on it
constexpr int kReopenPauseMs = 1000;

std::string mDevice;

// Text commands, drive commands and the last stop command come from two
// threads; a frame must never be split by another.
std::mutex mWriteLock;
bool mSealed = false;
bool mHeld = false;              // the process is stopping: drive commands wait for the pilot to suspend
std::atomic<bool> mLost{false};  // the link is known lost: drive commands are counted, not tried
bool mUnready = false;           // the robot is back but not yet prepared: only text goes out
long mUnsent = 0;                // drive commands that could not go out while the link was lost
// What a write ran out of time on: the rest of a frame already begun, which
// goes out before anything else so the robot's framing holds.
std::vector<unsigned char> mPending;
constexpr ssize_t kRefused = -2;  // not for the robot now; say nothing
constexpr ssize_t kUnsent = -3;   // counted while the link is lost

enum class Kind { text, drive, hold, last };

enum class WriteEnd { done, timedOut, failed };

// Writes as much of parRest as the deadline allows, across interrupted and
// short writes; parRest keeps what is left.
WriteEnd writeWithin(std::span<const unsigned char>& parRest, Clock::time_point parDeadline) {
  while (!parRest.empty()) {
    ssize_t wn = write(mdrovoSerialFile, parRest.data(), parRest.size());
    if (wn > 0) {
      parRest = parRest.subspan(static_cast<size_t>(wn));
      continue;
    }
    if (wn < 0 && errno == EINTR) continue;
    if (wn < 0 && errno != EAGAIN) return WriteEnd::failed;
    auto wLeft = std::chrono::ceil<std::chrono::milliseconds>(parDeadline - Clock::now());
    if (wLeft <= 0ms) return WriteEnd::timedOut;
    pollfd wPoll{mdrovoSerialFile, POLLOUT, 0};
    poll(&wPoll, 1, static_cast<int>(wLeft.count()));
  }
  return WriteEnd::done;
}

Clock::duration boundOf(Kind parKind) {
  switch (parKind) {
    case Kind::text:
      return kTextBound;
    case Kind::hold:
    case Kind::last:
      return kLastBound;
    case Kind::drive:
      break;
  }
  return kDriveBound;
}

ssize_t lockedWrite(std::span<const unsigned char> parBytes, Kind parKind) {
  std::lock_guard wGuard(mWriteLock);
  if (mSealed || ((mHeld || mUnready) && parKind == Kind::drive)) return kRefused;
  mSealed = parKind == Kind::last;
  if (parKind == Kind::hold) mHeld = true;
  if (mLost || mdrovoSerialFile < 0) {
    if (parKind == Kind::drive) ++mUnsent;
    return kUnsent;
  }
  const auto wDeadline = Clock::now() + boundOf(parKind);
  if (!mPending.empty()) {
    std::span<const unsigned char> wRest(mPending);
    WriteEnd wEnd = writeWithin(wRest, wDeadline);
    if (wEnd == WriteEnd::timedOut) {
      // Still behind: these bytes are not begun, so they are dropped whole.
      mPending.erase(mPending.begin(), mPending.end() - static_cast<std::ptrdiff_t>(wRest.size()));
      return -1;
    }
    mPending.clear();
    if (wEnd == WriteEnd::failed) return -1;
  }
  std::span<const unsigned char> wRest = parBytes;
  switch (writeWithin(wRest, wDeadline)) {
    case WriteEnd::done:
      return static_cast<ssize_t>(parBytes.size());
    case WriteEnd::timedOut:
      if (wRest.size() < parBytes.size()) mPending.assign(wRest.begin(), wRest.end());
      return -1;
    case WriteEnd::failed:
      return -1;
  }
  return -1;
}

bool sameSettings(const termios& parWanted, const termios& parGot) {
  return parWanted.c_iflag == parGot.c_iflag && parWanted.c_oflag == parGot.c_oflag &&
         parWanted.c_cflag == parGot.c_cflag && parWanted.c_lflag == parGot.c_lflag &&
         parWanted.c_cc[VMIN] == parGot.c_cc[VMIN] && parWanted.c_cc[VTIME] == parGot.c_cc[VTIME] &&
         cfgetispeed(&parGot) == B38400 && cfgetospeed(&parGot) == B38400;
}

enum class OpenEnd { ok, cannotOpen, inUse, notTerminal };

const char* kindOfFile(int parFd) {
  struct stat wStat {};
  if (fstat(parFd, &wStat) != 0) return "not a terminal";
  if (S_ISREG(wStat.st_mode)) return "a regular file";
  if (S_ISDIR(wStat.st_mode)) return "a directory";
  if (S_ISFIFO(wStat.st_mode)) return "a named pipe";
  if (S_ISSOCK(wStat.st_mode)) return "a socket";
  return "a device that is not a terminal";
}

// Opens, locks and configures the robot's device; parQuiet keeps a retry
// from repeating its warnings. parWhat says what a path that is no terminal is.
OpenEnd openConfigured(const std::string& parDevice, bool parQuiet, int& parFd, std::string& parWhat) {
  parFd = open(parDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (parFd == -1) return OpenEnd::cannotOpen;
  // A regular file would be overwritten with drive commands, and a pipe's
  // own bytes read back as if the robot said them.
  if (!isatty(parFd)) {
    parWhat = kindOfFile(parFd);
    close(parFd);
    parFd = -1;
    return OpenEnd::notTerminal;
  }
  // Two programs writing one robot would interleave their frames.
  if (flock(parFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    close(parFd);
    parFd = -1;
    return OpenEnd::inUse;
  }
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

  tcflush(parFd, TCIFLUSH);
  termios wGot{};
  if ((tcsetattr(parFd, TCSANOW, &wOptions) != 0 || tcgetattr(parFd, &wGot) != 0 || !sameSettings(wOptions, wGot)) &&
      !parQuiet) {
    // A device that drops flow control or raw mode garbles drive frames.
    consolePrint(
        "drovoWii: %s did not keep 38400 baud, 8N1, RTS/CTS, raw mode; "
        "check the device with 'stty -a -F %s'\n",
        parDevice.c_str(), parDevice.c_str());
  }
  return OpenEnd::ok;
}

void refuseNotTerminal(const std::string& parDevice, const std::string& parWhat) {
  consoleError(
      "drovoWii: %s is %s, not a terminal; give the robot's serial device, such as /dev/rfcomm1, "
      "with --device\n",
      parDevice.c_str(), parWhat.c_str());
}

bool mReconnect = false;
std::atomic<bool> mRobotBack{false};

// After a hang-up: the old descriptor and its lock go first, since an rfcomm
// node stays in place and opens again once the robot is back. Then the node
// is tried about once a second, quietly, until it opens; the writers get the
// new descriptor, and drive commands wait until the pilot has prepared the
// robot again.
void reopen() {
  {
    std::lock_guard wGuard(mWriteLock);
    close(mdrovoSerialFile);
    mdrovoSerialFile = -1;
    mPending.clear();  // the rest of a frame means nothing to a robot that restarted
  }
  int wFd = -1;
  std::string wWhat;
  for (;;) {
    OpenEnd wEnd = openConfigured(mDevice, true, wFd, wWhat);
    if (wEnd == OpenEnd::ok) break;
    if (wEnd == OpenEnd::notTerminal) {
      refuseNotTerminal(mDevice, wWhat);
      consoleFlush(std::chrono::milliseconds{500});
      exit(-1);
    }
    poll(nullptr, 0, kReopenPauseMs);
  }
  long wUnsent = 0;
  {
    std::lock_guard wGuard(mWriteLock);
    mdrovoSerialFile = wFd;
    mLost = false;
    mUnready = true;
    wUnsent = std::exchange(mUnsent, 0);
  }
  consolePrint(
      "drovoWii: the robot's link on %s is back (%ld drive commands could not go out meanwhile); "
      "preparing the robot again\n",
      mDevice.c_str(), wUnsent);
  mRobotBack = true;
}

}  // namespace

void drovoSetReconnect(bool parReconnect) { mReconnect = parReconnect; }

bool drovoRobotCameBack() { return mRobotBack.exchange(false); }

bool drovoRobotLinked() { return !mLost; }

void drovoRobotPrepared() {
  std::lock_guard wGuard(mWriteLock);
  mUnready = false;
}

long drovoUnsentCommands() {
  std::lock_guard wGuard(mWriteLock);
  return std::exchange(mUnsent, 0);
}

int drovoOpenPort(const char* parDevice) {
  mDevice = parDevice;
  std::string wWhat;
  switch (openConfigured(mDevice, false, mdrovoSerialFile, wWhat)) {
    case OpenEnd::cannotOpen: {
      const int wError = errno;
      fprintf(stderr, "openPort : unable to open %s\n", parDevice);
      std::string wNext = "check the path given with --device";
      const std::string_view wPath(parDevice);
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
      fprintf(stderr, "drovoWii: %s: %s; %s\n", parDevice, strerror(wError), wNext.c_str());
      exit(-1);
    }
    case OpenEnd::inUse:
      fprintf(stderr, "drovoWii: %s is in use by another program (another drovoWii?); end that one first\n", parDevice);
      exit(-1);
    case OpenEnd::notTerminal:
      fprintf(stderr,
              "drovoWii: %s is %s, not a terminal; give the robot's serial device, such as /dev/rfcomm1, "
              "with --device\n",
              parDevice, wWhat.c_str());
      exit(-1);
    case OpenEnd::ok:
      break;
  }
  return mdrovoSerialFile;
}

int drovoWriteString(const char* parPtrString) {
  const auto* wBytes = reinterpret_cast<const unsigned char*>(parPtrString);
  ssize_t wn = lockedWrite({wBytes, strlen(parPtrString)}, Kind::text);
  if (wn == kRefused) return -1;
  // The status line shows the robot's link in place of these lines.
  const bool wClassic = !consoleStatusOn();
  if (wClassic && wn < 0) consolePrint("SERIAL> String write error : %s \n", parPtrString);
  if (wClassic && wn >= 0) consolePrint("SERIAL> String Write successfully : %s", parPtrString);
  return static_cast<int>(wn < 0 ? -1 : wn);
}

namespace {

int writeCmd(std::span<const unsigned char> parCmd, Kind parKind) {
  ssize_t wn = lockedWrite(parCmd, parKind);
  if (wn == kRefused || wn == kUnsent) return -1;
  if (!consoleStatusOn()) consolePrint("%s", wn < 0 ? "SERIAL> write error \n" : "SERIAL> Write successfully ");
  if (wn < 0 && parKind != Kind::drive) {
    consolePrint(
        "drovoWii: the robot's link held the stop command for %lld s; the robot may still be driving: "
        "switch it off\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kLastBound).count()));
  }
  return static_cast<int>(wn < 0 ? -1 : wn);
}

}  // namespace

int drovoWriteCmd(std::span<const unsigned char> parCmd) { return writeCmd(parCmd, Kind::drive); }

int drovoWriteLastCmd(std::span<const unsigned char> parCmd) { return writeCmd(parCmd, Kind::last); }

int drovoHoldDrive(std::span<const unsigned char> parCmd) { return writeCmd(parCmd, Kind::hold); }

void drovoReleaseDrive() {
  std::lock_guard wGuard(mWriteLock);
  mHeld = false;
}

void* drovoRead(void* parPtr) {
  const char* wName = static_cast<const char*>(parPtr);
  pthread_setname_np(pthread_self(), wName);
  consolePrint("Starting thread : %s \n", wName);
  std::array<unsigned char, kReceiveSize + 1> bfrTemp{};
  bool wLost = false;
  for (;;) {
    usleep(kReadPause);
    ssize_t wNBytes = read(mdrovoSerialFile, bfrTemp.data(), kReceiveSize);
    if (wNBytes > 0) {
      // Every byte as it came, zero bytes included, and never waited on: the
      // robot's output must not back up into the link and hold its transmit.
      consoleWrite({reinterpret_cast<const char*>(bfrTemp.data()), static_cast<size_t>(wNBytes)});
      continue;
    }
    pollfd wPoll{mdrovoSerialFile, POLLIN, 0};
    if (wNBytes < 0 && (errno == EAGAIN || errno == EINTR)) {
      poll(&wPoll, 1, -1);  // the robot has nothing to say yet
      continue;
    }
    // End of file or an error on a terminal: the kernel hung it up.
    if (!wLost) {
      const int wError = errno;
      {
        std::lock_guard wGuard(mWriteLock);
        mLost = true;
      }
      consolePrint("\ndrovoWii: the robot's link on %s was lost (%s); %s\n", mDevice.c_str(),
                   wNBytes == 0 ? "hung up" : strerror(wError),
                   mReconnect ? "trying it again every second"
                              : "check that the robot is on and in range, then start drovoWii again");
      wLost = true;
    }
    if (mReconnect) {
      reopen();
      wLost = false;
      continue;
    }
    poll(nullptr, 0, kLostPauseMs);
  }
  return nullptr;
}
