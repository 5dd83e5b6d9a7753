// SPDX-License-Identifier: GPL-2.0-or-later
// The robot link's rules: the write rule, the dropping of queued frames, the
// settings left, and the state of a link after its open.
#include "link_rules.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <cerrno>

Connect connectState(const RfcommInfo& parInfo, int parModemBits, int parModemError, short parEvents) {
  if ((parEvents & (POLLHUP | POLLERR)) != 0 || parModemError == EIO || parInfo.error == ENODEV) return Connect::hungUp;
  if (parInfo.error == 0) return parInfo.connected ? Connect::up : Connect::connecting;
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

termios robotSettings() {
  termios wOptions{};
  wOptions.c_iflag = IGNPAR | IGNCR;
  wOptions.c_oflag = 0;
  wOptions.c_cflag = B38400 | CS8 | CLOCAL | CREAD | CRTSCTS;
  wOptions.c_lflag = 0;
  wOptions.c_cc[VMIN] = 1;
  wOptions.c_cc[VTIME] = 0;
  cfsetispeed(&wOptions, B38400);
  cfsetospeed(&wOptions, B38400);
  return wOptions;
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
