// SPDX-License-Identifier: GPL-2.0-or-later
// The drive arithmetic of one pilot pass: no I/O, no clock, so tables test it.
#pragma once

#include <array>
#include <cstdint>

inline constexpr int kCommandEvery = 10;  // passes between two drive commands
inline constexpr int kSpeedLimit = 40;    // the robot's wheel speeds are -40..40
inline constexpr unsigned char kDriveCommand = 'm';
inline constexpr int kArmTilt = 3;  // how near neutral the remote must be to arm after it came back

using DriveCmd = std::array<unsigned char, 3>;

// The stop command: both wheels at 0.
inline constexpr DriveCmd kStopCmd{kDriveCommand, 0, 0};

// What the drive loop keeps from one pass to the next.
struct PilotState {
  int32_t timerSoft = 0;  // passes left until the next command; due at 0
  int32_t control = 1;    // 1 driving, 0 suspended
  int32_t tourne = 0;
  int32_t vitesse = 0;
  int32_t gauche = 0;
  int32_t droite = 0;
  bool aWasDown = false;    // A as seen on the previous pass
  bool aPressed = false;    // a press of A began since the last command
  bool levelToArm = false;  // the remote came back: A resumes only near neutral
};

enum class Toggle { none, suspend, activate, refused };

// What one pass asks the loop to do.
struct PassResult {
  bool due = false;              // a command goes out on this pass
  Toggle toggle = Toggle::none;  // printed before the command
  DriveCmd cmd{kDriveCommand, 0, 0};
};

// Clamps a wheel speed to the robot's range.
int32_t limitSpeed(int32_t parSpeed);

// Encodes two limited speeds as the robot's 3-byte drive command.
DriveCmd encodeDrive(int32_t parGauche, int32_t parDroite);

// Runs one pass of the drive loop on fresh readings. A press of A flips
// `control` once, at the first command due after the press began, however
// long the button is held. With levelToArm set, a press that would resume
// driving while the remote is tilted is refused instead.
PassResult drivePass(PilotState& parState, int parX, int parY, bool parA, const std::array<int32_t, 3>& parRef);
