// SPDX-License-Identifier: GPL-2.0-or-later
// The robot's serial link as the program uses it: opening the device, the
// reader thread that shows what the robot says and opens a lost link
// again, and the writes of text commands, drive frames and stops.
//
// Errors: each call's outcome is an enum (Sent, RobotLink::OpenEnd), and
// what a person must read of it is said here on the console, never handed
// back as text; errno goes no further than RobotLink::Opened.
#pragma once

#include <span>
#include <string>

#include "robot_link.hpp"

// Opens and configures the robot's device; on failure says why on standard
// error: it cannot be opened, is in use, is no terminal, or is a terminal
// a person uses (nothing is written to it then). parFrom: where the device
// was named, as Options::origins says it ("the command line", FILE:LINE),
// or empty for the built-in default: what to check names it.
RobotLink::OpenEnd drovoOpenPort(RobotLink& parLink, const std::string& parFrom = "the command line");

// Sends a text command and reports it on the console.
Sent drovoWriteString(RobotLink& parLink, const char* parPtrString);

// Sends a drive frame whole and reports it, with its wheel speeds, on the
// console. A frame computed for an earlier stamp is refused.
Sent drovoWriteCmd(RobotLink& parLink, std::span<const unsigned char> parCmd, LinkStamp parFor);

// Sends the stop that suspends driving (the process stops, the remote is
// lost): drive frames computed before it are refused after it.
Sent drovoWriteStop(RobotLink& parLink, std::span<const unsigned char> parCmd);

// Sends the last stop and refuses every write after it, so that nothing
// follows it on the wire while the process ends.
Sent drovoWriteLastCmd(RobotLink& parLink, std::span<const unsigned char> parCmd);

// What the reader thread is started with.
struct ReaderContext {
  const char* name;  // the thread's display name
  RobotLink& link;
};

// Reader thread (parPtr: a ReaderContext): shows on the console everything
// the robot sends; opens a hung-up device again when asked to reconnect.
// Returns only when the link failed for good.
void* drovoRead(void* parPtr);
