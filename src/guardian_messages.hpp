// SPDX-License-Identifier: GPL-2.0-or-later
// What drovoWii and its guardian say to each other: what drovoWii hands it,
// with a descriptor, over their socket pair; and what a guardian still
// waiting on the robot's device tells a later drovoWii that asks at the
// device's name. All but guardianHolding are async-signal-safe: the
// guardian is forked from a process with threads.
//
// Errors: the socket's calls return false or -1 to their caller, which has
// nothing to say of them but that drovoWii is gone; guardianHolding's
// answer is there or not.
#pragma once

#include <termios.h>
#include <cstddef>
#include <optional>
#include <string>

constexpr size_t kDeviceMax = 128;  // the device's path, for what the guardian says

// What a message hands the guardian.
enum class Handing : char {
  device = 'h',    // the robot's device, with its descriptor
  release = 'r',   // let go of the device
  terminal = 't',  // the keyboard's terminal, with its descriptor
};

struct GuardianMessage {
  Handing what = Handing::device;
  termios settings{};  // as found: what is given back
  char device[kDeviceMax]{};
};

// The guardian's answer to a message that did not come whole; one that did
// is answered with its own Handing.
constexpr char kNotTaken = '!';

// Sends parMessage, with parFd unless it is -1.
void sendGuardianMessage(int parSocket, const GuardianMessage& parMessage, int parFd);

// How a message came.
enum class Received {
  whole,
  // Cut short, or without the descriptor it hands (a guardian at its limit
  // of open files gets the message, and the kernel drops the descriptor):
  // the guardian does not hold what drovoWii handed it.
  broken,
  gone,  // drovoWii is gone
};

// Takes the next message, and parFd the descriptor that came with it or -1
// (always -1 for a broken one).
Received receiveGuardianMessage(int parSocket, GuardianMessage& parMessage, int& parFd);

// The guardian listens, without blocking, at the name of the device parDevice
// is open on; -1 when it cannot.
int listenAsWaiting(int parDevice);

// Answers one drovoWii that asked on parListen: this guardian waits until
// parDeadlineMs (the monotonic clock) for the robot on parDevice.
void answerAsWaiting(int parListen, const char* parDevice, long parDeadlineMs);

// What a guardian still holding parDevice says it waits for, with its pid
// ("the guardian (pid 123) of a drovoWii that ended, waiting up to 27 s more
// for the robot to take the stop command"), as it said it: to be shown
// escaped. None when no guardian holds it, and when what answers at its
// name is of another user, or does not say one whole line at once.
std::optional<std::string> guardianHolding(const std::string& parDevice);
