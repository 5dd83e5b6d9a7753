#include "serie.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

int mdrovoSerialFile = -1;

namespace {

constexpr int kReceiveSize = 255;
constexpr useconds_t kReadPause = 1000;

// Text commands, drive commands and the last stop command come from two
// threads; a frame must never be split by another.
std::mutex mWriteLock;
bool mSealed = false;
constexpr ssize_t kRefused = -2;  // sealed: the process is ending, say nothing

// Writes every byte, across interrupted and short writes: a drive frame cut
// in two would shift the robot's framing for every frame after it.
ssize_t writeAll(int parFd, std::span<const unsigned char> parBytes) {
  size_t wDone = 0;
  while (wDone < parBytes.size()) {
    ssize_t wn = write(parFd, parBytes.data() + wDone, parBytes.size() - wDone);
    if (wn < 0 && errno == EINTR) continue;
    if (wn <= 0) return -1;
    wDone += static_cast<size_t>(wn);
  }
  return static_cast<ssize_t>(wDone);
}

ssize_t lockedWrite(std::span<const unsigned char> parBytes, bool parSeal) {
  std::lock_guard wGuard(mWriteLock);
  if (mSealed) return kRefused;
  mSealed = parSeal;
  return writeAll(mdrovoSerialFile, parBytes);
}

bool sameSettings(const termios& parWanted, const termios& parGot) {
  return parWanted.c_iflag == parGot.c_iflag && parWanted.c_oflag == parGot.c_oflag &&
         parWanted.c_cflag == parGot.c_cflag && parWanted.c_lflag == parGot.c_lflag &&
         parWanted.c_cc[VMIN] == parGot.c_cc[VMIN] && parWanted.c_cc[VTIME] == parGot.c_cc[VTIME] &&
         cfgetispeed(&parGot) == B38400 && cfgetospeed(&parGot) == B38400;
}

}  // namespace

int drovoOpenPort(const char* parDevice) {
  mdrovoSerialFile = open(parDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (mdrovoSerialFile == -1) {
    fprintf(stderr, "openPort : unable to open %s\n", parDevice);
    exit(-1);
  }
  // Blocking from here on: the reader waits for the robot, writes wait for
  // flow control.
  fcntl(mdrovoSerialFile, F_SETFL, 0);

  termios wOptions{};
  wOptions.c_iflag = IGNPAR | IGNCR;
  wOptions.c_oflag = 0;
  wOptions.c_cflag = B38400 | CS8 | CLOCAL | CREAD | CRTSCTS;
  wOptions.c_lflag = 0;
  wOptions.c_cc[VMIN] = 1;
  wOptions.c_cc[VTIME] = 0;
  cfsetispeed(&wOptions, B38400);
  cfsetospeed(&wOptions, B38400);

  tcflush(mdrovoSerialFile, TCIFLUSH);
  termios wGot{};
  if (tcsetattr(mdrovoSerialFile, TCSANOW, &wOptions) != 0) {
    printf("drovoWii: %s is not a terminal (%s); sending to it without serial settings\n", parDevice, strerror(errno));
  } else if (tcgetattr(mdrovoSerialFile, &wGot) != 0 || !sameSettings(wOptions, wGot)) {
    // A device that drops flow control or raw mode garbles drive frames.
    printf(
        "drovoWii: %s did not keep 38400 baud, 8N1, RTS/CTS, raw mode; "
        "check the device with 'stty -a -F %s'\n",
        parDevice, parDevice);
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
  for (;;) {
    usleep(kReadPause);
    ssize_t wNBytes = read(mdrovoSerialFile, bfrTemp.data(), kReceiveSize);
    if (wNBytes > 0) {
      // Every byte as it came, zero bytes included; shown at once, since the
      // robot's prompts need not end a line.
      fwrite(bfrTemp.data(), 1, static_cast<size_t>(wNBytes), stdout);
      fflush(stdout);
    }
  }
  return nullptr;
}
