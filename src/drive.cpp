// SPDX-License-Identifier: GPL-2.0-or-later
#include "drive.hpp"

#include <algorithm>
#include <cstdlib>

int32_t limitSpeed(int32_t parSpeed) { return std::clamp(parSpeed, -kSpeedLimit, kSpeedLimit); }

DriveCmd encodeDrive(int32_t parGauche, int32_t parDroite) {
  return {kDriveCommand, static_cast<unsigned char>(parGauche & 0xFF), static_cast<unsigned char>(parDroite & 0xFF)};
}

PassResult drivePass(PilotState& parState, int parX, int parY, bool parA, const std::array<int32_t, 3>& parRef) {
  PilotState& s = parState;
  PassResult wResult;
  if (parA && !s.aWasDown) s.aPressed = true;
  s.aWasDown = parA;

  if (s.timerSoft == 0) {
    wResult.due = true;
    s.tourne = parX - parRef[0];
    s.vitesse = parY - parRef[1];
    if (s.aPressed) {
      s.aPressed = false;
      const bool wLevel = std::abs(s.tourne) <= kArmTilt && std::abs(s.vitesse) <= kArmTilt;
      if (s.control == 0 && s.levelToArm && !wLevel) {
        wResult.toggle = Toggle::refused;
      } else {
        s.control = s.control != 0 ? 0 : 1;
        if (s.control == 1) s.levelToArm = false;
        wResult.toggle = s.control != 0 ? Toggle::activate : Toggle::suspend;
      }
    }
    if (s.control == 1) {
      s.gauche = s.vitesse + s.tourne;
      s.droite = s.vitesse - s.tourne;
    } else {
      s.gauche = 0;
      s.droite = 0;
    }
    s.gauche = limitSpeed(s.gauche);
    s.droite = limitSpeed(s.droite);
    wResult.cmd = encodeDrive(s.gauche, s.droite);
    s.timerSoft = kCommandEvery;
  }
  s.timerSoft -= 1;
  return wResult;
}
