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

void* wiiControl(void* parPtr) {
  pthread_setname_np(pthread_self(), static_cast<const char*>(parPtr));
  PilotState wState;
  DriveCmd cmd{kDriveCommand, 0, 0};

  drovoWriteString("help\r\n");
  std::this_thread::sleep_for(kTextCommandPause);
  drovoWriteString("pilot\r\n");
  std::this_thread::sleep_for(kTextCommandPause);

  wiimote_t wi{};
  wiimote_connect(&wi, mRemoteAddress.c_str());
  if (wi.link.status != WIIMOTE_STATUS_CONNECTED) {
    printf(
        "drovoWii: no Wii Remote %s is connected; pair it and connect it with bluetoothctl, "
        "then start again\n",
        mRemoteAddress.c_str());
    return nullptr;
  }
  wi.mode.acc = 1;
  recal(&wi);

  bool wSent = false;  // a successful command leaves its console line open
  while (wi.link.status == WIIMOTE_STATUS_CONNECTED) {
    wiimote_update(&wi);
    PassResult wPass = drivePass(wState, wi.axis.x, wi.axis.y, wi.keys.a != 0, ref);
    if (wPass.toggle == Toggle::suspend) printf("suspend\n");
    if (wPass.toggle == Toggle::activate) printf("activate\n");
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
  fflush(stdout);  // nothing else may come to end the report's line
  return nullptr;
}
