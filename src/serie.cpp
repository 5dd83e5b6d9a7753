// SPDX-License-Identifier: GPL-2.0-or-later
#include "serie.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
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
#include <vector>

int mdrovoSerialFile = -1;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kReceiveSize = 255;
constexpr useconds_t kReadPause = 1000;
constexpr auto kWriteBound = 200ms;  // a robot that stops reading must not hang the pilot
constexpr int kLostPauseMs = 100;    // a hung-up device answers at once; do not spin on it
constexpr int kReopenPauseMs = 1000;

std::string mDevice;

// Text commands, drive commands and the last stop command come from two
// threads; a frame must never be split by another.
std::mutex mWriteLock;
bool mSealed = false;
// What a write ran out of time on: the rest of a frame already begun, which
// goes out before anything else so the robot's framing holds.
std::vector<unsigned char> mPending;
constexpr ssize_t kRefused = -2;  // sealed: the process is ending, say nothing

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

ssize_t lockedWrite(std::span<const unsigned char> parBytes, bool parSeal) {
  std::lock_guard wGuard(mWriteLock);
  if (mSealed) return kRefused;
  mSealed = parSeal;
  const auto wDeadline = Clock::now() + kWriteBound;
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

}  // namespace

namespace {

enum class OpenEnd { ok, cannotOpen, inUse };

// Opens, locks and configures the robot's device; parQuiet keeps a retry
// from repeating its warnings.
OpenEnd openConfigured(const std::string& parDevice, bool parQuiet, int& parFd) {
  parFd = open(parDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (parFd == -1) return OpenEnd::cannotOpen;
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
  if (tcsetattr(parFd, TCSANOW, &wOptions) != 0) {
    if (!parQuiet) {
      printf("drovoWii: %s is not a terminal (%s); sending to it without serial settings\n", parDevice.c_str(),
             strerror(errno));
    }
  } else if ((tcgetattr(parFd, &wGot) != 0 || !sameSettings(wOptions, wGot)) && !parQuiet) {
    // A device that drops flow control or raw mode garbles drive frames.
    printf(
        "drovoWii: %s did not keep 38400 baud, 8N1, RTS/CTS, raw mode; "
        "check the device with 'stty -a -F %s'\n",
        parDevice.c_str(), parDevice.c_str());
  }
  return OpenEnd::ok;
}

bool mReconnect = false;
std::atomic<bool> mRobotBack{false};

// After a hang-up: tries the device again about once a second, quietly,
// until it opens; then the writers get the new descriptor.
void reopen() {
  int wFd = -1;
  while (openConfigured(mDevice, true, wFd) != OpenEnd::ok) poll(nullptr, 0, kReopenPauseMs);
  {
    std::lock_guard wGuard(mWriteLock);
    close(mdrovoSerialFile);
    mdrovoSerialFile = wFd;
    mPending.clear();  // the rest of a frame means nothing to a robot that restarted
  }
  printf("drovoWii: the robot's link on %s is back; preparing the robot again\n", mDevice.c_str());
  mRobotBack = true;
}

}  // namespace

void drovoSetReconnect(bool parReconnect) { mReconnect = parReconnect; }

bool drovoRobotCameBack() { return mRobotBack.exchange(false); }

int drovoOpenPort(const char* parDevice) {
  mDevice = parDevice;
  switch (openConfigured(mDevice, false, mdrovoSerialFile)) {
    case OpenEnd::cannotOpen:
      fprintf(stderr, "openPort : unable to open %s\n", parDevice);
      exit(-1);
    case OpenEnd::inUse:
      fprintf(stderr, "drovoWii: %s is in use by another program (another drovoWii?); end that one first\n", parDevice);
      exit(-1);
    case OpenEnd::ok:
      break;
  }
  return mdrovoSerialFile;
}

int drovoWriteString(const char* parPtrString) {
  const auto* wBytes = reinterpret_cast<const unsigned char*>(parPtrString);
  ssize_t wn = lockedWrite({wBytes, strlen(parPtrString)}, false);
  if (wn == kRefused) return -1;
  if (wn < 0) {
    printf("SERIAL> String write error : %s \n", parPtrString);
  } else {
    printf("SERIAL> String Write successfully : %s", parPtrString);
  }
  return static_cast<int>(wn);
}

namespace {

int writeCmd(std::span<const unsigned char> parCmd, bool parSeal) {
  ssize_t wn = lockedWrite(parCmd, parSeal);
  if (wn == kRefused) return -1;
  if (wn < 0) {
    printf("SERIAL> write error \n");
  } else {
    printf("SERIAL> Write successfully ");
  }
  return static_cast<int>(wn);
}

}  // namespace

int drovoWriteCmd(std::span<const unsigned char> parCmd) { return writeCmd(parCmd, false); }

int drovoWriteLastCmd(std::span<const unsigned char> parCmd) { return writeCmd(parCmd, true); }

void* drovoRead(void* parPtr) {
  const char* wName = static_cast<const char*>(parPtr);
  pthread_setname_np(pthread_self(), wName);
  printf("Starting thread : %s \n", wName);
  std::array<unsigned char, kReceiveSize + 1> bfrTemp{};
  bool wLost = false;
  for (;;) {
    usleep(kReadPause);
    ssize_t wNBytes = read(mdrovoSerialFile, bfrTemp.data(), kReceiveSize);
    if (wNBytes > 0) {
      // Every byte as it came, zero bytes included; shown at once, since the
      // robot's prompts need not end a line.
      fwrite(bfrTemp.data(), 1, static_cast<size_t>(wNBytes), stdout);
      fflush(stdout);
      continue;
    }
    pollfd wPoll{mdrovoSerialFile, POLLIN, 0};
    if (wNBytes < 0 && (errno == EAGAIN || errno == EINTR)) {
      poll(&wPoll, 1, -1);  // the robot has nothing to say yet
      continue;
    }
    // End of file or an error on a terminal: the kernel hung it up.
    if (!wLost) {
      printf("\ndrovoWii: the robot's link on %s was lost (%s); %s\n", mDevice.c_str(),
             wNBytes == 0 ? "hung up" : strerror(errno),
             mReconnect ? "trying it again every second"
                        : "check that the robot is on and in range, then start drovoWii again");
      fflush(stdout);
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
