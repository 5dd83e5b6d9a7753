// SPDX-License-Identifier: GPL-2.0-or-later
// The robot's serial link: the only code that knows the terminal device.
#pragma once

#include <span>

// Descriptor of the robot's serial device; set by drovoOpenPort before any
// thread starts. Only the reader thread replaces it, when the robot comes
// back, under the lock the writers hold.
extern int mdrovoSerialFile;

// Opens and configures the robot's device, or ends the process with status
// 255: also when the path is no terminal, before anything is written to it.
int drovoOpenPort(const char* parDevice);

// Sends a text command and reports it; returns the bytes written or -1.
int drovoWriteString(const char* parPtrString);

// Sends drive command bytes whole and reports it; returns the bytes written or -1.
int drovoWriteCmd(std::span<const unsigned char> parCmd);

// Sends a last command and refuses every write after it, so that nothing
// follows it on the wire while the process ends.
int drovoWriteLastCmd(std::span<const unsigned char> parCmd);

// Sends a stop command and refuses drive commands after it until
// drovoReleaseDrive, so that none computed before a suspend follows it.
int drovoHoldDrive(std::span<const unsigned char> parCmd);

// Lets drive commands through again; the pilot calls it once suspended.
void drovoReleaseDrive();

// With true, a hung-up device is opened again, about once a second, until
// the robot is back; called before the threads start.
void drovoSetReconnect(bool parReconnect);

// True once after the device was opened again: the robot needs its text
// commands again. Until drovoRobotPrepared, drive commands do not go out.
bool drovoRobotCameBack();

// The robot that came back has its text commands: drive commands go out again.
void drovoRobotPrepared();

// Drive commands that could not go out since the link was lost (or since the
// last call); the count starts again from 0.
long drovoUnsentCommands();

// Reader thread: shows on the console everything the robot sends.
void* drovoRead(void* parPtr);
