// SPDX-License-Identifier: GPL-2.0-or-later
#include "pilot.hpp"

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "console.hpp"
#include "drive.hpp"
#include "options.hpp"
#include "serie.hpp"
#include "status_line.hpp"

std::array<int32_t, 3> ref{};

namespace {

using namespace std::chrono_literals;

constexpr int kCalibrationSamples = 60;
constexpr auto kSamplePause = 100us;
constexpr auto kPassPause = 1000us;
constexpr auto kTextCommandPause = 1s;  // the robot needs time to answer each
constexpr auto kSilentRemote = 2s;      // a still remote may not report for long

std::string mRemoteAddress = defaultOptions().remote;

}  // namespace

void wiiSetRemoteAddress(std::string parAddress) { mRemoteAddress = std::move(parAddress); }

namespace {

int mBattery = -1;        // as last read, for the status line
std::string mRemoteNote;  // the remote's own words, for the status line

// The remote by the address asked for, or, for any remote, by that of the
// one connected.
std::string remoteName(const wiimote_t& parWi) {
  const std::string& wAddress = mRemoteAddress.empty() ? parWi.address : mRemoteAddress;
  return wAddress.empty() ? std::string("the Wii Remote") : "Wii Remote " + wAddress;
}

// Redraws the status line, when there is one; the robot's link outranks
// the rest.
void showStatus(DriveState parState, const PilotState* parDrive, int parCalibrated = 0) {
  if (!consoleStatusOn()) return;
  StatusView wView;
  wView.robotLinked = drovoRobotLinked();
  wView.state = wView.robotLinked || parState == DriveState::calibrating ? parState : DriveState::robotLost;
  wView.battery = mBattery;
  wView.calibrated = parCalibrated;
  wView.calibrationSamples = kCalibrationSamples;
  wView.remote = mRemoteNote;
  if (parDrive != nullptr) {
    wView.gauche = parDrive->gauche;
    wView.droite = parDrive->droite;
  }
  consoleStatus(statusLine(wView));
}

}  // namespace

void recal(wiimote_t* parWi) {
  ref = {0, 0, 0};
  const auto wSilentSince = std::chrono::steady_clock::now();
  bool wSaidSilent = false;
  for (int i = 0; i < kCalibrationSamples;) {
    if (parWi->link.status != WIIMOTE_STATUS_CONNECTED) return;
    wiimote_update(parWi);
    // Until its first report the record holds no reading of this remote:
    // a neutral taken from it would drive a level remote at full speed.
    if (!parWi->accelSeen) {
      if (!wSaidSilent && std::chrono::steady_clock::now() - wSilentSince >= kSilentRemote) {
        consolePrint("drovoWii: the Wii Remote has not reported its tilt yet; pick it up or move it slightly\n");
        wSaidSilent = true;
      }
      continue;
    }
    ref[0] += parWi->axis.x;
    ref[1] += parWi->axis.y;
    ref[2] += parWi->axis.z;
    ++i;
    if (consoleStatusOn()) {
      showStatus(DriveState::calibrating, nullptr, i);
    } else {
      consolePrint("#");
    }
    std::this_thread::sleep_for(kSamplePause);
  }
  if (!consoleStatusOn()) consolePrint("\n");
  for (auto& wAxis : ref) wAxis /= kCalibrationSamples;
  consolePrint("final ref : x = %d y = %d z = %d\n", ref[0], ref[1], ref[2]);
}

namespace {

constexpr auto kRumble = 150ms;
constexpr int kLowBatteryPercent = 20;

bool mReconnect = false;
DriveSettings mSettings;
std::atomic<bool> mSuspendAsked{false};

// Sends the text commands until the robot has taken 'pilot': a robot not in
// pilot mode is not driven. False when it did not and no retry is wanted.
bool prepareRobot() {
  for (bool wSaid = false;;) {
    drovoWriteString("help\r\n");
    std::this_thread::sleep_for(kTextCommandPause);
    const bool wPilot = drovoWriteString("pilot\r\n") >= 0;
    std::this_thread::sleep_for(kTextCommandPause);
    if (wPilot) {
      drovoRobotPrepared();
      return true;
    }
    if (!wSaid) {
      consolePrint(
          "drovoWii: the robot did not take 'pilot', so it is not driven; %s\n",
          mReconnect ? "trying again" : "check that it is on and reading its serial port, then start drovoWii again");
      wSaid = true;
    }
    if (!mReconnect) return false;
    drovoRobotCameBack();  // this retry prepares a robot that came back meanwhile
  }
}

// A robot that came back has likely restarted: it needs its text commands.
bool prepareRobotIfBack() { return drovoRobotCameBack() && prepareRobot(); }

void connectUntilThere(wiimote_t* parWi) {
  while (parWi->link.status != WIIMOTE_STATUS_CONNECTED) {
    prepareRobotIfBack();
    wiimote_connect(parWi, mRemoteAddress.c_str());
  }
}

void showBattery(wiimote_t* parWi) {
  int wLevel = wiimote_battery(parWi);
  mBattery = wLevel;
  if (wLevel < 0) return;
  consolePrint("drovoWii: Wii Remote battery at %d%%\n", wLevel);
  if (wLevel < kLowBatteryPercent) {
    consolePrint("drovoWii: the Wii Remote's battery is low; replace or charge its batteries soon\n");
  }
}

// LED 1 while driving, LED 4 while suspended.
void showControl(wiimote_t* parWi, int parControl) { wiimote_set_leds(parWi, parControl != 0 ? kLed1 : kLed4); }

// The robot is stopped and must not lurch off when driving goes on: A
// resumes, and only near neutral.
void suspendToArm(PilotState& parState, wiimote_t* parWi) {
  parState.control = 0;
  parState.levelToArm = true;
  parState.aWasDown = parWi->keys.a != 0;
  parState.aPressed = false;
  consolePrint("suspend\n");
  showControl(parWi, parState.control);
}

}  // namespace

void wiiSetReconnect(bool parReconnect) { mReconnect = parReconnect; }

void wiiSetDriveSettings(const DriveSettings& parSettings) { mSettings = parSettings; }

void wiiSuspendOnContinue() { mSuspendAsked = true; }

void* wiiControl(void* parPtr) {
  pthread_setname_np(pthread_self(), static_cast<const char*>(parPtr));
  DriveCmd cmd{kDriveCommand, 0, 0};
  showStatus(DriveState::starting, nullptr);
  if (!prepareRobot()) return nullptr;

  wiimote_t wi{};
  wiimote_connect(&wi, mRemoteAddress.c_str());
  if (wi.link.status != WIIMOTE_STATUS_CONNECTED) {
    consolePrint(
        "drovoWii: no Wii Remote%s%s is connected; pair it and connect it with bluetoothctl, "
        "then start again\n",
        mRemoteAddress.empty() ? "" : " ", mRemoteAddress.c_str());
    if (!mReconnect) return nullptr;
    connectUntilThere(&wi);
  }

  for (bool wBack = false;; wBack = true) {
    if (wBack) consolePrint("drovoWii: %s is back\n", remoteName(wi).c_str());
    showBattery(&wi);
    wi.mode.acc = 1;
    recal(&wi);
    if (wi.link.status == WIIMOTE_STATUS_CONNECTED) wiimote_rumble(&wi, kRumble);

    PilotState wState;
    if (wBack) suspendToArm(wState, &wi);
    showControl(&wi, wState.control);

    bool wSent = false;  // a successful command leaves its console line open
    while (wi.link.status == WIIMOTE_STATUS_CONNECTED) {
      if (prepareRobotIfBack()) {
        // A robot that comes back does not lurch off at the current tilt.
        suspendToArm(wState, &wi);
        consolePrint("drovoWii: the robot is back; level the Wii Remote and press A to drive on\n");
      }
      if (mSuspendAsked.exchange(false)) {
        suspendToArm(wState, &wi);
        drovoReleaseDrive();
      }
      wiimote_update(&wi);
      PassResult wPass =
          drivePass(wState, DriveInput{wi.axis.x, wi.axis.y, wi.keys.a != 0, wi.keys.b != 0}, ref, mSettings);
      if (wPass.toggle == Toggle::suspend) consolePrint("suspend\n");
      if (wPass.toggle == Toggle::activate) consolePrint("activate\n");
      if (wPass.toggle == Toggle::refused) {
        consolePrint("%sdrovoWii: level the Wii Remote first: A resumes driving only near neutral\n",
                     wSent ? "\n" : "");
      }
      if (wPass.toggle == Toggle::suspend || wPass.toggle == Toggle::activate) {
        wiimote_rumble(&wi, kRumble);
        showControl(&wi, wState.control);
      }
      if (wPass.due) {
        cmd = wPass.cmd;
        if (consoleStatusOn()) {
          mRemoteNote = wiimote_note(&wi);
          showStatus(wState.control == 0             ? DriveState::suspended
                     : mSettings.holdB && !wi.keys.b ? DriveState::releasedB
                                                     : DriveState::driving,
                     &wState);
        } else {
          consolePrint("gauche=%4d\tdroite=%4d\n", wState.gauche, wState.droite);
        }
        drovoWriteCmd(cmd);
        wSent = !consoleStatusOn();
      }
      std::this_thread::sleep_for(kPassPause);
    }

    // The robot keeps its last command until told otherwise.
    consolePrint("%sdrovoWii: the link to %s was lost; stopping the robot\n", wSent ? "\n" : "",
                 remoteName(wi).c_str());
    drovoWriteCmd(kStopCmd);
    showStatus(DriveState::remoteLost, nullptr);
    if (!mReconnect) break;
    consolePrint("\ndrovoWii: waiting for %s to come back; press a button on it\n", remoteName(wi).c_str());
    connectUntilThere(&wi);
  }
  return nullptr;
}
