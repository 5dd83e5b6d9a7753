// SPDX-License-Identifier: GPL-2.0-or-later
// The pilot's decisions at one moment of its drive loop.
#include "pilot_step.hpp"

void suspendToArm(PilotState& parState, bool parADown) {
  parState.control = 0;
  parState.gauche = 0;
  parState.droite = 0;
  parState.levelToArm = true;
  parState.aWasDown = parADown;
  parState.aPressed = false;
}

PilotActions pilotStep(PilotLoop& parLoop, const PilotMoment& parMoment, const PilotRules& parRules) {
  PilotActions wDo;
  PilotState& wState = parLoop.drive;
  // The robot's return and a stop came before this moment's report: A as
  // it was held until now is no press, and one that begins with this
  // report is.
  if (parMoment.robotBack) {
    // A robot that comes back does not lurch off at the current tilt.
    suspendToArm(wState, wState.aWasDown);
    wDo.said.push_back(PilotSay::suspend);
    wDo.said.push_back(PilotSay::robotBack);
    wDo.showLeds = true;
  }
  if (parMoment.stopTakenIn) {
    // The robot stands still until A, at neutral; said only if it drove.
    if (wState.control != 0) wDo.said.push_back(PilotSay::suspend);
    suspendToArm(wState, wState.aWasDown);
    wDo.showLeds = true;
  }
  if (parMoment.fresh) parLoop.lastReport = parMoment.now;
  // Frozen (a cgroup freezer, a debugger), starved, or the machine asleep:
  // no signal says so, and the robot drove on all the while with the last
  // command, which the person may no longer mean.
  const bool wDriven = wState.control != 0 && (wState.gauche != 0 || wState.droite != 0);
  if (const auto wLate = parMoment.now + parMoment.asleep - parLoop.next;
      parRules.latePass.count() > 0 && wDriven && wLate >= parRules.latePass) {
    suspendToArm(wState, parMoment.input.a);
    wDo.said.push_back(PilotSay::late);
    wDo.late = wLate;
    wDo.showLeds = true;
    wDo.frame = true;
    wDo.cmd = kStopCmd;
    wDo.shown = DriveState::suspended;
    return wDo;
  }
  // A remote dropped at an angle, or whose accelerometer stopped reporting,
  // would drive the robot on at its last tilt.
  if (parRules.staleTilt.count() > 0 && (wState.gauche != 0 || wState.droite != 0) &&
      parMoment.now - parLoop.lastReport >= parRules.staleTilt) {
    suspendToArm(wState, parMoment.input.a);
    wDo.said.push_back(PilotSay::staleTilt);
    wDo.showLeds = true;
    wDo.frame = true;
    wDo.cmd = kStopCmd;
    wDo.shown = DriveState::suspended;
    return wDo;
  }
  const int32_t wPassesLeft = wState.timerSoft;
  DriveInput wInput = parMoment.input;
  wInput.frameDue = parMoment.now >= parLoop.next;
  const PassResult wPass = drivePass(wState, wInput, parRules.ref, parRules.drive);
  // The clock's frame stands for the passes left until it: a still remote's
  // silence is its last report again that many times, and so is the one
  // report of a remote slower than the 100 Hz a replay reads at (the
  // keyboard, tilted, reports once a frame). Recorded once, a replay would
  // make its frames that many times sooner.
  wDo.recordPasses = wPass.due ? wPassesLeft + 1 : 1;
  switch (wPass.toggle) {
    case Toggle::suspend:
      wDo.said.push_back(PilotSay::suspend);
      break;
    case Toggle::activate:
      wDo.said.push_back(PilotSay::activate);
      break;
    case Toggle::refused:
      wDo.said.push_back(PilotSay::levelFirst);
      break;
    case Toggle::none:
      break;
  }
  if (wPass.toggle == Toggle::suspend || wPass.toggle == Toggle::activate) {
    wDo.rumble = true;
    wDo.showLeds = true;
  }
  if (!wPass.due) return wDo;
  wDo.frame = true;
  wDo.cmd = wPass.cmd;
  wDo.shown = wState.control == 0                 ? DriveState::suspended
              : parRules.drive.holdB && !wInput.b ? DriveState::releasedB
                                                  : DriveState::driving;
  return wDo;
}
