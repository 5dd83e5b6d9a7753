// SPDX-License-Identifier: GPL-2.0-or-later
// The facts of a terminal given as the robot's device, and the rule over them.
#include "device_check.hpp"

#include "named_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>

#include "robot_text.hpp"

namespace {

constexpr unsigned kTtyMajor = 4;           // virtual consoles below minor 64, serial ports from it
constexpr unsigned kFirstSerialMinor = 64;  // /dev/ttyS0
constexpr unsigned kTtyAuxMajor = 5;        // /dev/tty, /dev/console, /dev/ptmx
constexpr unsigned kTtyMinor = 0;
constexpr unsigned kConsoleMinor = 1;
constexpr unsigned kPtmxMinor = 2;

// A stat line is some 300 bytes; the fields read here end within the first
// hundred after the command name, itself at most 64 bytes.
constexpr size_t kStatBytes = 1024;
constexpr size_t kCommBytes = 64;
constexpr size_t kActiveBytes = 256;  // console/active: a few names such as "ttyS0 tty0"
constexpr size_t kDevBytes = 32;      // a tty's dev file: "4:64\n"

struct DirClose {
  void operator()(DIR* parDir) const { closedir(parDir); }
};

// At most parLimit bytes of a small file of /proc or /sys, "" when it cannot
// be read: a process that ended since its folder was listed is no error.
std::string readSmall(int parDir, const std::string& parName, size_t parLimit) {
  const UniqueFd wFd(openat(parDir, parName.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (wFd.get() < 0) return {};
  std::string wText(parLimit, '\0');
  size_t wHave = 0;
  while (wHave < parLimit) {
    const ssize_t wGot = read(wFd.get(), wText.data() + wHave, parLimit - wHave);
    if (wGot < 0 && errno == EINTR) continue;
    if (wGot <= 0) break;
    wHave += static_cast<size_t>(wGot);
  }
  wText.resize(wHave);
  return wText;
}

// The next word of parText, taken off its front.
std::string_view nextWord(std::string_view& parText) {
  const size_t wStart = parText.find_first_not_of(" \t\n");
  if (wStart == std::string_view::npos) {
    parText = {};
    return {};
  }
  parText.remove_prefix(wStart);
  const size_t wEnd = std::min(parText.find_first_of(" \t\n"), parText.size());
  const std::string_view wWord = parText.substr(0, wEnd);
  parText.remove_prefix(wEnd);
  return wWord;
}

template <typename Number>
std::optional<Number> numberOf(std::string_view parWord) {
  Number wValue{};
  const auto [wEnd, wError] = std::from_chars(parWord.data(), parWord.data() + parWord.size(), wValue);
  if (wError != std::errc{} || wEnd != parWord.data() + parWord.size() || parWord.empty()) return std::nullopt;
  return wValue;
}

// The controlling terminal's device, from /proc: the node /dev/tty stands
// for it but has a number of its own.
dev_t controllingTerminal() {
  const auto wOwn = statTerminal(readSmall(AT_FDCWD, "/proc/self/stat", kStatBytes));
  return wOwn ? wOwn->terminal : 0;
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
  // The kernel writes its messages there, and a getty may be waiting on it
  // for someone to log in.
  if (std::ranges::find(parFacts.consoles, parFacts.device) != parFacts.consoles.end()) {
    return DeviceRefusal::kernelConsole;
  }
  // A shell or a login reads from it, whoever owns it: root and the same
  // user open it alike.
  if (parFacts.session) return DeviceRefusal::sessionTerminal;
  // Root opens anyone's terminal; a login gives its terminal to its user,
  // where a serial port stays root's.
  if (parFacts.root && parFacts.owner != 0) return DeviceRefusal::othersTerminal;
  return DeviceRefusal::none;
}

std::string refusalText(DeviceRefusal parRefusal, const DeviceFacts& parFacts) {
  switch (parRefusal) {
    case DeviceRefusal::ownTerminal:
      return "this program's own terminal";
    case DeviceRefusal::virtualConsole:
      return "a virtual console";
    case DeviceRefusal::ptyMaster:
      return "a pseudo-terminal's master";
    case DeviceRefusal::kernelConsole:
      return "the kernel's console";
    case DeviceRefusal::sessionTerminal: {
      const TerminalSession wSession = parFacts.session.value_or(TerminalSession{});
      // A session whose leader /proc cannot name lives in another process
      // namespace.
      if (wSession.id == 0) return "a terminal a session of another process namespace uses";
      std::string wText = "a terminal session " + std::to_string(wSession.id);
      if (!wSession.leader.empty()) wText += " (" + echoedText(wSession.leader) + ")";
      return wText + " uses";
    }
    case DeviceRefusal::othersTerminal:
      return "a terminal another user's session owns";
    case DeviceRefusal::none:
      break;
  }
  return {};
}

std::optional<StatTerminal> statTerminal(std::string_view parLine) {
  // The command name, in parentheses, may itself hold spaces and ')'.
  const size_t wAt = parLine.rfind(')');
  if (wAt == std::string_view::npos) return std::nullopt;
  std::string_view wFields = parLine.substr(wAt + 1);
  nextWord(wFields);  // state
  nextWord(wFields);  // ppid
  nextWord(wFields);  // pgrp
  const auto wSession = numberOf<pid_t>(nextWord(wFields));
  const auto wTty = numberOf<int32_t>(nextWord(wFields));
  if (!wSession || !wTty) return std::nullopt;
  // The kernel's 32-bit encoding, printed signed: minor bits 0-7 and 20-31,
  // major bits 8-19. A pseudo-terminal from number 524288 prints negative.
  const auto wCode = static_cast<uint32_t>(*wTty);
  const unsigned wMajor = (wCode >> 8) & 0xfffU;
  const unsigned wMinor = (wCode & 0xffU) | ((wCode >> 12) & 0xfff00U);
  return StatTerminal{*wSession, wCode == 0 ? dev_t{0} : makedev(wMajor, wMinor)};
}

std::optional<TerminalSession> sessionOf(dev_t parDevice, int parProc) {
  if (parDevice == 0) return std::nullopt;
  const int wListed = fcntl(parProc, F_DUPFD_CLOEXEC, 0);
  if (wListed < 0) return std::nullopt;
  const std::unique_ptr<DIR, DirClose> wDir(fdopendir(wListed));
  if (!wDir) {
    close(wListed);
    return std::nullopt;
  }
  rewinddir(wDir.get());
  while (const dirent* wEntry = readdir(wDir.get())) {
    const std::string_view wName = wEntry->d_name;
    if (!numberOf<pid_t>(wName)) continue;
    const auto wStat = statTerminal(readSmall(parProc, std::string(wName) + "/stat", kStatBytes));
    if (!wStat || wStat->terminal != parDevice) continue;
    TerminalSession wSession{wStat->session, {}};
    if (wSession.id > 0) {
      wSession.leader = readSmall(parProc, std::to_string(wSession.id) + "/comm", kCommBytes);
      if (wSession.leader.ends_with('\n')) wSession.leader.pop_back();
    }
    return wSession;
  }
  return std::nullopt;
}

std::vector<dev_t> kernelConsoles(int parTtyClass) {
  std::vector<dev_t> wConsoles;
  const std::string wActive = readSmall(parTtyClass, "console/active", kActiveBytes);
  std::string_view wNames = wActive;
  for (std::string_view wName = nextWord(wNames); !wName.empty(); wName = nextWord(wNames)) {
    // A name that would leave the folder is none of its ttys.
    if (wName.find('/') != std::string_view::npos || wName == "." || wName == "..") continue;
    const std::string wText = readSmall(parTtyClass, std::string(wName) + "/dev", kDevBytes);
    std::string_view wRest = wText;
    const std::string_view wDev = nextWord(wRest);
    const size_t wColon = wDev.find(':');
    if (wColon == std::string_view::npos) continue;
    const auto wMajor = numberOf<unsigned>(wDev.substr(0, wColon));
    const auto wMinor = numberOf<unsigned>(wDev.substr(wColon + 1));
    if (wMajor && wMinor) wConsoles.push_back(makedev(*wMajor, *wMinor));
  }
  return wConsoles;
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
  // A container's /dev/console is often another terminal bound in its place.
  if (struct stat wConsole{}; stat("/dev/console", &wConsole) == 0 && S_ISCHR(wConsole.st_mode)) {
    wFacts.consoles.push_back(wConsole.st_rdev);
  }
  if (const UniqueFd wTtyClass(open("/sys/class/tty", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); wTtyClass.get() >= 0) {
    const std::vector<dev_t> wActive = kernelConsoles(wTtyClass.get());
    wFacts.consoles.insert(wFacts.consoles.end(), wActive.begin(), wActive.end());
  }
  // Only the controlling terminal counts, not who holds it open: the
  // guardian, or this program before a reconnect, holds the robot too, and
  // opens it with O_NOCTTY.
  if (const UniqueFd wProc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); wProc.get() >= 0) {
    wFacts.session = sessionOf(wFacts.device, wProc.get());
  }
  return wFacts;
}
