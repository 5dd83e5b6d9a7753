// SPDX-License-Identifier: GPL-2.0-or-later
// The drive arithmetic of one pilot pass.
#include "drive.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// Turns tilt readings into the 3-byte wheel command; what must last between passes lives in the
// caller's PilotState. When a command is due, drivePass has steerFrom shape the tilt, settles a
// pending press of A, mixes speed and turn into two wheel speeds, then limits and encodes them. It
// has to run on passes without a command too, because each one samples A and moves the countdown.
int32_t limitSpeed(int32_t parSpeed, int32_t parLimit) { return std::clamp(parSpeed, -parLimit, parLimit); }

DriveCmd encodeDrive(int32_t parGauche, int32_t parDroite) {
  // A negative speed goes out as its two's complement byte: -5 becomes 251.
  return {kDriveCommand, static_cast<unsigned char>(parGauche & 0xFF), static_cast<unsigned char>(parDroite & 0xFF)};
}

int32_t outsideDeadZone(int32_t parTilt, int32_t parDeadZone) {
  if (std::abs(parTilt) <= parDeadZone) return 0;
  return parTilt > 0 ? parTilt - parDeadZone : parTilt + parDeadZone;
}

Steer steerFrom(int parX, int parY, const std::array<int32_t, 3>& parRef, const DriveSettings& parSettings) {
  const int32_t wRoll = parX - parRef[0];
  const int32_t wPitch = parY - parRef[1];
  int32_t wVitesse = wPitch;
  int32_t wTourne = wRoll;
  if (parSettings.grip == Grip::sideways) {
    wVitesse = wRoll;
    wTourne = -wPitch;
  }
  // Halves round away from 0, so that a tilt and its mirror drive alike.
  auto wShape = [&](int32_t parTilt) {
    // With dead zone 4 and gain 1.5, a tilt of 10 gives 9.
    return static_cast<int32_t>(std::lround(parSettings.gain * outsideDeadZone(parTilt, parSettings.deadZone)));
  };
  return {wShape(wVitesse), wShape(wTourne)};
}

PassResult drivePass(PilotState& parState, const DriveInput& parInput, const std::array<int32_t, 3>& parRef,
                     const DriveSettings& parSettings) {
  PilotState& s = parState;
  PassResult wResult;
  // Latched here, so a press released before the next command still counts.
  if (parInput.a && !s.aWasDown) s.aPressed = true;
  s.aWasDown = parInput.a;

  if (s.timerSoft == 0 || parInput.frameDue) {
    wResult.due = true;
    const Steer wSteer = steerFrom(parInput.x, parInput.y, parRef, parSettings);
    s.tourne = wSteer.tourne;
    s.vitesse = wSteer.vitesse;
    if (s.aPressed) {
      // Cleared even when refused below: A must be pressed again.
      s.aPressed = false;
      // Near neutral as the remote is held, whatever the settings make of it.
      const bool wLevel = std::abs(parInput.x - parRef[0]) <= kArmTilt && std::abs(parInput.y - parRef[1]) <= kArmTilt;
      if (s.control == 0 && s.levelToArm && !wLevel) {
        wResult.toggle = Toggle::refused;
      } else {
        s.control = s.control != 0 ? 0 : 1;
        if (s.control == 1) s.levelToArm = false;
        wResult.toggle = s.control != 0 ? Toggle::activate : Toggle::suspend;
      }
    }
    const bool wEnabled = !parSettings.holdB || parInput.b;
    if (s.control == 1 && wEnabled) {
      // Speed 30 with turn 20 mixes to 50 and 10, then is limited to 40 and 10.
      s.gauche = s.vitesse + s.tourne;
      s.droite = s.vitesse - s.tourne;
    } else {
      s.gauche = 0;
      s.droite = 0;
    }
    s.gauche = limitSpeed(s.gauche, parSettings.maxSpeed);
    s.droite = limitSpeed(s.droite, parSettings.maxSpeed);
    wResult.cmd = encodeDrive(s.gauche, s.droite);
    s.timerSoft = kCommandEvery;
  }
  // The pass that sends also counts: 10 becomes 9 at once, so the next command comes ten passes
  // later.
  s.timerSoft -= 1;
  return wResult;
}
