// SPDX-License-Identifier: GPL-2.0-or-later
// The robot link's rules, apart from its I/O: what may be written when and
// how, which queued frames are dropped, the settings the device is left
// with, and where a Bluetooth serial link stands after its open. Pure, but
// for the two that say so, so that tables test them.
//
// Errors: none to report; their answers are the link's enums, and an errno
// is only taken in (connectState), as the system call gave it.
#pragma once

#include <termios.h>
#include <chrono>
#include <cstdint>
#include <string>

#include "rfcomm_device.hpp"

// How long a write may wait while the robot holds flow control. A drive
// frame is soon stale, and the pilot must keep its pace; a text command is
// sent before driving starts and matters more than its timing; a stop is
// the last thing this run tells the robot for a while, or for good.
inline constexpr auto kDriveBound = std::chrono::milliseconds{200};
inline constexpr auto kTextBound = std::chrono::seconds{5};
inline constexpr auto kStopBound = std::chrono::seconds{2};

// What is asked of the link: a text command, a drive frame, the stop that
// suspends driving while the process is stopped, and the last stop of the
// run.
enum class WriteKind { text, drive, stop, last };

// The link as a write finds it.
// Unguarded: no guardian would stop the robot after a SIGKILL, and driving
// on without one was not chosen.
enum class LinkState { up, lost, sealed, unguarded };

// What a drive frame was computed for, against the link now: the same
// link, with no stop since (current), or an older one (stale).
enum class StampAge { current, stale };

// What becomes of a write: tried on the device, refused (not for the robot
// now, and said nowhere), or not tried because the link is lost (a drive
// frame is counted, a text is reported as failed).
enum class WriteAction { write, refuse, count };

// The whole decision for one write.
struct WriteDecision {
  WriteAction action = WriteAction::refuse;
  bool seals = false;                  // nothing may follow it: the last stop
  bool countsStop = false;             // a stop that suspends driving: frames computed before it are stale
  bool countsUnsent = false;           // a drive frame the lost link could not take, to be said
  std::chrono::milliseconds bound{0};  // how long it may wait on a robot that holds flow control
  int priority = 0;                    // a write of higher priority takes the device from a waiting one
  bool dropsQueue = false;             // older frames still in the kernel's queue are dropped before it
  bool operator==(const WriteDecision&) const = default;
};

// The one rule of what may be written when, and how.
WriteDecision writeRule(WriteKind parKind, LinkState parState, StampAge parAge = StampAge::current);

// The robot's line: 38400 baud, 8N1, RTS/CTS, raw, never echoing; carriage
// returns from the robot dropped. Async-signal-safe.
termios robotSettings();

// The settings the device is left with when drovoWii lets it go: as they
// were found, but never echoing and never translating what is written. An
// rfcomm node keeps its settings from one program to the next, and its first
// ones echo: the robot's own words would go back to it.
termios settingsToLeave(const termios& parFound);

// Whether what the kernel still holds for the robot is dropped before this
// write: drive frames are latest-wins, so a frame still queued when the next
// one, or a stop, is due only delays the present command. Text commands are
// never dropped.
bool dropsQueued(WriteKind parKind, int parQueuedBytes, bool parTextQueued);

// Async-signal-safe: drops what the kernel still holds for the robot when it
// holds no text command; true when something was dropped.
bool dropQueuedFrames(int parFd, bool parTextQueued);

// Where a Bluetooth serial link stands after its open: the open itself
// connects, and a robot that is not there hangs the terminal up a little
// later.
enum class Connect { connecting, up, hungUp };

// What is known of the link: the events poll gave, the kernel's own word on
// the connection (parInfo, from RFCOMMGETDEVINFO), and the modem lines
// (TIOCMGET, with parModemError its errno when it failed, else 0). A hang-up
// gives POLLHUP or EIO; a device no longer bound is as good as hung up. The
// kernel's word counts over the carrier, which a reopen still shows from the
// last connection; the carrier counts only where the kernel cannot be asked.
Connect connectState(const RfcommInfo& parInfo, int parModemBits, int parModemError, short parEvents);

// What the file open on parFd, which is no terminal, is, for the message
// that refuses it as the robot's device: "a character device, not a
// terminal".
std::string describeNotTerminal(int parFd);

// What a drive frame was computed for: the link as it was prepared, and the
// stops asked for since. Either changing makes the frame stale.
struct LinkStamp {
  uint64_t generation = 0;  // one more each time the robot's device is opened again
  uint64_t stops = 0;       // one more for each stop that suspends driving
  bool operator==(const LinkStamp&) const = default;
};

// How a write ended: held, when its bound passed with the device not
// taking it; failed, when the device failed (hung up).
enum class Sent { whole, refused, notTried, held, failed };
