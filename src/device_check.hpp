// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a terminal given as the robot's device is one a person uses: the
// robot's frames would be written onto a screen, and typed keys read as the
// robot's words. The facts are gathered from the open device in one place;
// the rule over them is pure.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct DeviceFacts {
  dev_t device = 0;                 // the terminal's own device number
  std::vector<dev_t> ownTerminals;  // on standard input, output, error, and the controlling one
  bool ptyMaster = false;           // a pseudo-terminal's master (/dev/ptmx)
  uid_t owner = 0;                  // the node's owner
  bool root = false;                // drovoWii runs as root
};

enum class DeviceRefusal { none, ownTerminal, virtualConsole, ptyMaster, othersTerminal };

DeviceRefusal refusalOf(const DeviceFacts& parFacts);

// What the device is, for "PATH is ...": "" for none.
std::string refusalText(DeviceRefusal parRefusal);

// The facts of the open terminal parFd.
DeviceFacts deviceFacts(int parFd);
