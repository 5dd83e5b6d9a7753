// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a terminal given as the robot's device is one a person uses: the
// robot's frames would be written onto a screen, and typed keys read as the
// robot's words. The facts are gathered from the open device in one place;
// the rule over them is pure.
// Errors: none; a fact that cannot be read is taken as absent.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A session whose controlling terminal the device is.
struct TerminalSession {
  pid_t id = 0;        // its leader's pid; 0 when in another process namespace
  std::string leader;  // the leader's command name, as the kernel gives it; "" when unknown
};

struct DeviceFacts {
  dev_t device = 0;                        // the terminal's own device number
  std::vector<dev_t> ownTerminals;         // on standard input, output, error, and the controlling one
  bool ptyMaster = false;                  // a pseudo-terminal's master (/dev/ptmx)
  uid_t owner = 0;                         // the node's owner
  bool root = false;                       // drovoWii runs as root
  std::vector<dev_t> consoles;             // where the kernel's console writes
  std::optional<TerminalSession> session;  // the session it is the controlling terminal of
};

enum class DeviceRefusal {
  none,
  ownTerminal,
  virtualConsole,
  ptyMaster,
  kernelConsole,
  sessionTerminal,
  othersTerminal
};

DeviceRefusal refusalOf(const DeviceFacts& parFacts);

// What the device is, for "PATH is ...", the session named from parFacts:
// "" for none.
std::string refusalText(DeviceRefusal parRefusal, const DeviceFacts& parFacts);

// The facts of the open terminal parFd.
DeviceFacts deviceFacts(int parFd);

// What a /proc/PID/stat line says of a process's session and controlling
// terminal; nullopt for a line that is not one.
struct StatTerminal {
  pid_t session = 0;
  dev_t terminal = 0;  // 0: none
};
std::optional<StatTerminal> statTerminal(std::string_view parLine);

// The session whose controlling terminal parDevice is, from the processes in
// parProc (a /proc folder's descriptor); nullopt for none.
std::optional<TerminalSession> sessionOf(dev_t parDevice, int parProc);

// The devices the kernel's console writes to, as named in parTtyClass (a
// /sys/class/tty folder's descriptor) under console/active.
std::vector<dev_t> kernelConsoles(int parTtyClass);
