// SPDX-License-Identifier: GPL-2.0-or-later
// What the kernel says of a bound rfcomm device: whether it is still bound,
// and where its connection stands. Its modem lines cannot say it: the
// carrier of the last connection is still shown while the next is made.
//
// Errors: RfcommInfo::error is the errno of the query (ENODEV: nothing is
// bound under that number any more); async-signal-safe, for the guardian.
#pragma once

#include <sys/types.h>
#include <array>
#include <cstdint>

// The major number of rfcomm's terminals.
inline constexpr unsigned kRfcommMajor = 216;

struct RfcommInfo {
  int error = 0;                  // 0, or why the kernel could not be asked
  bool connected = false;         // the link to the robot is up, data flowing
  std::array<uint8_t, 6> peer{};  // the address it is bound to
};

// Asks the kernel about rfcomm device parId (the node's minor number).
RfcommInfo rfcommInfo(unsigned parId);
// parDevice's rfcomm number, or -1 for a node that is no rfcomm terminal.
int rfcommIdOf(dev_t parDevice);
