// SPDX-License-Identifier: GPL-2.0-or-later
// The facts of a terminal given as the robot's device, and the rule over them.
#include "device_check.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

constexpr unsigned kTtyMajor = 4;           // virtual consoles below minor 64, serial ports from it
constexpr unsigned kFirstSerialMinor = 64;  // /dev/ttyS0
constexpr unsigned kTtyAuxMajor = 5;        // /dev/tty, /dev/console, /dev/ptmx
constexpr unsigned kTtyMinor = 0;
constexpr unsigned kConsoleMinor = 1;
constexpr unsigned kPtmxMinor = 2;

// The controlling terminal's device, from /proc: the node /dev/tty stands
// for it but has a number of its own.
dev_t controllingTerminal() {
  std::ifstream wStat("/proc/self/stat");
  std::string wLine;
  std::getline(wStat, wLine);
  const auto wAt = wLine.rfind(')');
  if (wAt == std::string::npos) return 0;
  std::istringstream wFields(wLine.substr(wAt + 2));
  std::string wState;
  long wPpid = 0, wPgrp = 0, wSession = 0, wTty = 0;
  wFields >> wState >> wPpid >> wPgrp >> wSession >> wTty;
  return static_cast<dev_t>(wTty);
}

}  // namespace

DeviceRefusal refusalOf(const DeviceFacts& parFacts) {
  const unsigned wMajor = major(parFacts.device);
  const unsigned wMinor = minor(parFacts.device);
  if (std::ranges::find(parFacts.ownTerminals, parFacts.device) != parFacts.ownTerminals.end() ||
      (wMajor == kTtyAuxMajor && wMinor == kTtyMinor)) {
    return DeviceRefusal::ownTerminal;
  }
  if ((wMajor == kTtyMajor && wMinor < kFirstSerialMinor) || (wMajor == kTtyAuxMajor && wMinor == kConsoleMinor)) {
    return DeviceRefusal::virtualConsole;
  }
  if (parFacts.ptyMaster || (wMajor == kTtyAuxMajor && wMinor == kPtmxMinor)) return DeviceRefusal::ptyMaster;
  // Root opens anyone's terminal; a login gives its terminal to its user,
  // where a serial port stays root's.
  if (parFacts.root && parFacts.owner != 0) return DeviceRefusal::othersTerminal;
  return DeviceRefusal::none;
}

std::string refusalText(DeviceRefusal parRefusal) {
  switch (parRefusal) {
    case DeviceRefusal::ownTerminal:
      return "this program's own terminal";
    case DeviceRefusal::virtualConsole:
      return "a virtual console";
    case DeviceRefusal::ptyMaster:
      return "a pseudo-terminal's master";
    case DeviceRefusal::othersTerminal:
      return "a terminal another user's session owns";
    case DeviceRefusal::none:
      break;
  }
  return {};
}

DeviceFacts deviceFacts(int parFd) {
  DeviceFacts wFacts;
  struct stat wStat {};
  if (fstat(parFd, &wStat) == 0) {
    wFacts.device = wStat.st_rdev;
    wFacts.owner = wStat.st_uid;
  }
  for (int wFd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat wOwn {};
    if (isatty(wFd) && fstat(wFd, &wOwn) == 0) wFacts.ownTerminals.push_back(wOwn.st_rdev);
  }
  if (const dev_t wControlling = controllingTerminal(); wControlling != 0) {
    wFacts.ownTerminals.push_back(wControlling);
  }
  unsigned wNumber = 0;
  wFacts.ptyMaster = ioctl(parFd, TIOCGPTN, &wNumber) == 0;
  wFacts.root = geteuid() == 0;
  return wFacts;
}
