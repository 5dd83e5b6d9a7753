// SPDX-License-Identifier: GPL-2.0-or-later
// The drive arithmetic of one pilot pass: no I/O, no clock, so tables test it.
//
// The wheels and the drive bear the names the robot's own protocol uses,
// which are French: `gauche` is the left wheel's speed, `droite` the right
// wheel's, `vitesse` the speed (forward positive) and `tourne` the turn (to
// the right positive) they are mixed from.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

inline constexpr int kCommandEvery = 10;                             // reports between two drive commands, at most
inline constexpr auto kFrameEvery = std::chrono::milliseconds{100};  // time between two, at most
inline constexpr int kSpeedLimit = 40;                               // the robot's wheel speeds are -40..40
inline constexpr unsigned char kDriveCommand = 'm';
inline constexpr int kArmTilt = 3;  // how near neutral the remote must be to arm after it came back

using DriveCmd = std::array<unsigned char, 3>;

// How the remote is held. The accelerometer's axes, as the record has them
// (about 25 counts per g, neutral near 128): x grows as the remote rolls to
// its right (its right side going down), y grows as its pointing end goes
// down, z is through its face.
//  - upright: pointing away from the driver; pitch (y) is speed, roll (x)
//    is turning.
//  - sideways: in both hands, buttons 1 and 2 to the right, so the pointing
//    end is on the left and the remote's right side faces away. Tilting the
//    far edge down (x grows) drives forward; turning it like a steering wheel
//    to the right lifts the pointing end (y shrinks) and turns right.
enum class Grip { upright, sideways };

// What shapes tilt into wheel speeds; the defaults are the classic drive.
struct DriveSettings {
  int32_t deadZone = 0;            // counts of tilt on each axis taken as neutral
  double gain = 1.0;               // wheel speed units per count of tilt
  int32_t maxSpeed = kSpeedLimit;  // the limit of each wheel, 1..kSpeedLimit
  bool holdB = false;              // drive only while B is held
  Grip grip = Grip::upright;
  bool operator==(const DriveSettings&) const = default;
};

inline constexpr int32_t kMaxDeadZone = 20;
inline constexpr double kMinGain = 0.25;
inline constexpr double kMaxGain = 4.0;

// One pass's readings of the remote.
struct DriveInput {
  int x = 0;
  int y = 0;
  bool a = false;
  bool b = false;
  bool frameDue = false;  // the clock says a command is due, whatever the passes say
};

// The stop command: both wheels at 0.
inline constexpr DriveCmd kStopCmd{kDriveCommand, 0, 0};

// What the drive loop keeps from one pass to the next.
struct PilotState {
  int32_t timerSoft = 0;  // passes left until the next command; due at 0, or sooner by the clock
  int32_t control = 1;    // 1 driving, 0 suspended
  int32_t tourne = 0;     // turn and speed as mixed: after the grip, dead zone and gain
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

// Clamps a wheel speed to the robot's range, or to a lower limit.
int32_t limitSpeed(int32_t parSpeed, int32_t parLimit = kSpeedLimit);

// A tilt with the dead zone taken out: 0 within it, counted from its edge
// beyond it, so the speed does not jump where the zone ends.
int32_t outsideDeadZone(int32_t parTilt, int32_t parDeadZone);

// Speed and turn in wheel units, as the grip reads the tilt, before mixing.
struct Steer {
  int32_t vitesse = 0;
  int32_t tourne = 0;
};
Steer steerFrom(int parX, int parY, const std::array<int32_t, 3>& parRef, const DriveSettings& parSettings);

// Encodes two limited speeds as the robot's 3-byte drive command.
DriveCmd encodeDrive(int32_t parGauche, int32_t parDroite);

// Runs one pass of the drive loop on fresh readings; a command is due every
// kCommandEvery passes, or when the input says so. A press of A flips
// `control` once, at the first command due after the press began, however
// long the button is held. With levelToArm set, a press that would resume
// driving while the remote is tilted is refused instead. With holdB set, a
// command due while B is up is zero speeds.
PassResult drivePass(PilotState& parState, const DriveInput& parInput, const std::array<int32_t, 3>& parRef,
                     const DriveSettings& parSettings);
