// SPDX-License-Identifier: GPL-2.0-or-later
#include "pilot.hpp"

#include <pthread.h>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "drive.hpp"
#include "options.hpp"
#include "serie.hpp"

std::array<int32_t, 3> ref{};

namespace {

using namespace std::chrono_literals;

constexpr int kCalibrationSamples = 60;
constexpr auto kSamplePause = 100us;
constexpr auto kPassPause = 1000us;
constexpr auto kTextCommandPause = 1s;  // the robot needs time to answer each

std::string mRemoteAddress = defaultOptions().remote;

}  // namespace

void wiiSetRemoteAddress(std::string parAddress) { mRemoteAddress = std::move(parAddress); }

void recal(wiimote_t* parWi) {
  ref = {0, 0, 0};
  for (int i = 0; i < kCalibrationSamples; ++i) {
    if (parWi->link.status != WIIMOTE_STATUS_CONNECTED) return;
    wiimote_update(parWi);
    ref[0] += parWi->axis.x;
    ref[1] += parWi->axis.y;
    ref[2] += parWi->axis.z;
    putchar('#');
    fflush(stdout);  // the marks show calibration progressing
    std::this_thread::sleep_for(kSamplePause);
  }
  putchar('\n');
  for (auto& wAxis : ref) wAxis /= kCalibrationSamples;
  printf("final ref : x = %d y = %d z = %d\n", ref[0], ref[1], ref[2]);
}

namespace {

constexpr auto kRumble = 150ms;
constexpr int kLowBatteryPercent = 20;

bool mReconnect = false;

void prepareRobot() {
  drovoWriteString("help\r\n");
  std::this_thread::sleep_for(kTextCommandPause);
  drovoWriteString("pilot\r\n");
  std::this_thread::sleep_for(kTextCommandPause);
}

// A robot that came back has likely restarted: it needs its text commands.
void prepareRobotIfBack() {
  if (drovoRobotCameBack()) prepareRobot();
}

void connectUntilThere(wiimote_t* parWi) {
  while (parWi->link.status != WIIMOTE_STATUS_CONNECTED) {
    prepareRobotIfBack();
    wiimote_connect(parWi, mRemoteAddress.c_str());
  }
}

void showBattery(wiimote_t* parWi) {
  int wLevel = wiimote_battery(parWi);
  if (wLevel < 0) return;
  printf("drovoWii: Wii Remote battery at %d%%\n", wLevel);
  if (wLevel < kLowBatteryPercent) {
    printf("drovoWii: the Wii Remote's battery is low; replace or charge its batteries soon\n");
  }
}

// LED 1 while driving, LED 4 while suspended.
void showControl(wiimote_t* parWi, int parControl) { wiimote_set_leds(parWi, parControl != 0 ? kLed1 : kLed4); }

}  // namespace

void wiiSetReconnect(bool parReconnect) { mReconnect = parReconnect; }

void* wiiControl(void* parPtr) {
  pthread_setname_np(pthread_self(), static_cast<const char*>(parPtr));
  DriveCmd cmd{kDriveCommand, 0, 0};
  prepareRobot();

  wiimote_t wi{};
  wiimote_connect(&wi, mRemoteAddress.c_str());
  if (wi.link.status != WIIMOTE_STATUS_CONNECTED) {
    printf(
        "drovoWii: no Wii Remote %s is connected; pair it and connect it with bluetoothctl, "
        "then start again\n",
        mRemoteAddress.c_str());
    if (!mReconnect) return nullptr;
    connectUntilThere(&wi);
  }

  for (bool wBack = false;; wBack = true) {
    if (wBack) printf("drovoWii: Wii Remote %s is back\n", mRemoteAddress.c_str());
    showBattery(&wi);
    wi.mode.acc = 1;
    recal(&wi);
    if (wi.link.status == WIIMOTE_STATUS_CONNECTED) wiimote_rumble(&wi, kRumble);

    PilotState wState;
    if (wBack) {
      // A robot never lurches off on a reconnect: it waits for A at neutral.
      wState.control = 0;
      wState.levelToArm = true;
      wState.aWasDown = wi.keys.a != 0;
      printf("suspend\n");
    }
    showControl(&wi, wState.control);

    bool wSent = false;  // a successful command leaves its console line open
    while (wi.link.status == WIIMOTE_STATUS_CONNECTED) {
      prepareRobotIfBack();
      wiimote_update(&wi);
      PassResult wPass = drivePass(wState, wi.axis.x, wi.axis.y, wi.keys.a != 0, ref);
      if (wPass.toggle == Toggle::suspend) printf("suspend\n");
      if (wPass.toggle == Toggle::activate) printf("activate\n");
      if (wPass.toggle == Toggle::refused) {
        printf("%sdrovoWii: level the Wii Remote first: A resumes driving only near neutral\n", wSent ? "\n" : "");
      }
      if (wPass.toggle == Toggle::suspend || wPass.toggle == Toggle::activate) {
        wiimote_rumble(&wi, kRumble);
        showControl(&wi, wState.control);
      }
      if (wPass.due) {
        cmd = wPass.cmd;
        printf("gauche=%4d\tdroite=%4d\n", wState.gauche, wState.droite);
        drovoWriteCmd(cmd);
        wSent = true;
      }
      std::this_thread::sleep_for(kPassPause);
    }

    // The robot keeps its last command until told otherwise.
    printf("%sdrovoWii: the link to Wii Remote %s was lost; stopping the robot\n", wSent ? "\n" : "",
           mRemoteAddress.c_str());
    drovoWriteCmd(kStopCmd);
    if (!mReconnect) break;
    printf("\ndrovoWii: waiting for Wii Remote %s to come back; press a button on it\n", mRemoteAddress.c_str());
    connectUntilThere(&wi);
  }
  fflush(stdout);  // nothing else may come to end the report's line
  return nullptr;
}
