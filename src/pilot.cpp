// SPDX-License-Identifier: GPL-2.0-or-later
// The pilot thread: the text commands, the calibration, and the I/O around
// each step of the drive loop.
#include "pilot.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <thread>

#include "console.hpp"
#include "drive.hpp"
#include "pilot_step.hpp"
#include "serie.hpp"
#include "status_line.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kCalibrationSamples = 60;
constexpr auto kSamplePause = 100us;
constexpr auto kReportPeriod = 10ms;    // the remote reports at 100 Hz
constexpr auto kTextCommandPause = 1s;  // the robot needs time to answer each
constexpr auto kLinkWait = 100ms;       // for a robot not there yet
constexpr auto kSilentRemote = 2s;      // a still remote may not report for long
constexpr auto kRumble = 150ms;
constexpr int kLowBatteryPercent = 20;

// The pilot's own view of its run, built from its context.
class Pilot {
 public:
  explicit Pilot(PilotContext& parContext)
      : mContext(parContext), mLink(parContext.link), mConsole(parContext.console) {
    // A stop taken in before driving begins still suspends it.
    mStamp.stops = mLink.stamp().stops;
  }

  void run();

 private:
  // parAgain: the link came back, to a robot that may still be driving.
  bool prepareRobot(bool parAgain);
  bool prepareRobotIfBack();
  void connectUntilThere(wiimote_t* parWi);
  // Ends the run: the remote cannot drive, and the backend said what to fix.
  void giveUp() const;
  void showBattery(wiimote_t* parWi);
  void say(PilotSay parSay, const PilotActions& parDo);
  std::string remoteName(const wiimote_t& parWi) const;
  void drive(wiimote_t* parWi, const std::array<int32_t, 3>& ref, bool parBack);

  PilotContext& mContext;
  RobotLink& mLink;
  Console& mConsole;
  // What the drive frames are computed for: the link as last prepared, and
  // the stops taken in since.
  LinkStamp mStamp;
};

// The remote by the address asked for, or, for any remote, by that of the
// one connected.
std::string Pilot::remoteName(const wiimote_t& parWi) const {
  const std::string& wAddress = mContext.remote.empty() ? parWi.address : mContext.remote;
  return wAddress.empty() ? std::string("the Wii Remote") : "Wii Remote " + wAddress;
}

// Sends the text commands until the robot has taken 'pilot': a robot not in
// pilot mode is not driven. False when it did not and no retry is wanted.
bool Pilot::prepareRobot(bool parAgain) {
  for (bool wSaid = false;;) {
    // A robot that did not answer at the start is waited for (the reader
    // said so), not sent text commands that cannot go out.
    while (!mLink.linked()) std::this_thread::sleep_for(kLinkWait);
    // Frames may go out once this link has its text commands; a link that
    // comes back meanwhile is prepared again at the next pass.
    const LinkStamp wFor = mLink.stamp();
    // A robot reached again may never have restarted: still in pilot mode,
    // it drives on with the last command it had until told otherwise, and
    // the text commands take two seconds. The stop goes first; a robot that
    // did restart reads it as one line it does not know, ended before help.
    if (parAgain) {
      drovoWriteStop(mLink, kStopCmd);
      drovoWriteString(mLink, "\r\n");
    }
    // The pauses are the robot's, counted from when it can have the text.
    drovoWriteString(mLink, "help\r\n");
    mLink.awaitTaken(kTextBound);
    std::this_thread::sleep_for(kTextCommandPause);
    // A robot that came back meanwhile never had this help: it gets both.
    if (mLink.stamp().generation != wFor.generation) continue;
    const bool wPilot = drovoWriteString(mLink, "pilot\r\n") == Sent::whole && mLink.awaitTaken(kTextBound);
    std::this_thread::sleep_for(kTextCommandPause);
    if (wPilot) {
      mStamp.generation = wFor.generation;
      return true;
    }
    if (!wSaid) {
      mConsole.print("drovoWii: the robot did not take 'pilot', so it is not driven; %s\n",
                     mContext.reconnect ? "trying again"
                                        : "check that it is on and reading its serial port, then start drovoWii again");
      wSaid = true;
    }
    if (!mContext.reconnect) return false;
  }
}

// A robot that came back has likely restarted: it needs its text commands.
bool Pilot::prepareRobotIfBack() { return mLink.stamp().generation != mStamp.generation && prepareRobot(true); }

void Pilot::connectUntilThere(wiimote_t* parWi) {
  while (parWi->link.status != WIIMOTE_STATUS_CONNECTED && parWi->link.status != WIIMOTE_STATUS_UNUSABLE) {
    prepareRobotIfBack();
    wiimote_connect(parWi, mContext.remote.c_str());
  }
}

void Pilot::giveUp() const {
  // Only a full counter refuses the write, and then the end is asked for already.
  const uint64_t wOne = 1;
  const ssize_t wWritten = mContext.givenUpFd >= 0 ? write(mContext.givenUpFd, &wOne, sizeof(wOne)) : 0;
  static_cast<void>(wWritten);
}

void Pilot::showBattery(wiimote_t* parWi) {
  int wLevel = wiimote_battery(parWi);
  mConsole.battery(wLevel);
  if (wLevel < 0) return;
  mConsole.print("drovoWii: Wii Remote battery at %d%%\n", wLevel);
  if (wLevel < kLowBatteryPercent) {
    mConsole.print("drovoWii: the Wii Remote's battery is low; replace or charge its batteries soon\n");
  }
}

// The time the machine has slept since it booted: the boot clock counts it,
// the monotonic one does not.
std::chrono::nanoseconds sleptSoFar() {
  timespec wBoot{};
  timespec wMono{};
  clock_gettime(CLOCK_BOOTTIME, &wBoot);
  clock_gettime(CLOCK_MONOTONIC, &wMono);
  return std::chrono::seconds(wBoot.tv_sec - wMono.tv_sec) + std::chrono::nanoseconds(wBoot.tv_nsec - wMono.tv_nsec);
}

// LED 1 while driving, LED 4 while suspended.
void showControl(wiimote_t* parWi, int parControl) { wiimote_set_leds(parWi, parControl != 0 ? kLed1 : kLed4); }

void Pilot::drive(wiimote_t* parWi, const std::array<int32_t, 3>& ref, bool parBack) {
  const PilotRules wRules{ref, mContext.settings, mContext.staleTilt, mContext.latePass};
  PilotLoop wLoop;
  if (parBack) {
    suspendToArm(wLoop.drive, parWi->keys.a != 0);
    mConsole.print("suspend\n");
  }
  showControl(parWi, wLoop.drive.control);

  // The first frame with the first report (or after one report period),
  // then one every kFrameEvery whatever the remote does; one sooner when
  // the remote has reported kCommandEvery times.
  wLoop.next = RemoteClock::now() + kReportPeriod;
  wLoop.lastReport = RemoteClock::now();
  auto wSlept = sleptSoFar();
  while (parWi->link.status == WIIMOTE_STATUS_CONNECTED) {
    PilotMoment wMoment;
    wMoment.robotBack = prepareRobotIfBack();
    if (const uint64_t wStops = mLink.stamp().stops; wStops != mStamp.stops) {
      mStamp.stops = wStops;
      wMoment.stopTakenIn = true;
    }
    const LinkStamp wFor = mStamp;
    wiimote_update(parWi, wLoop.next);
    wMoment.input = DriveInput{parWi->axis.x, parWi->axis.y, parWi->keys.a != 0, parWi->keys.b != 0, false};
    wMoment.fresh = parWi->accelFresh;
    wMoment.now = RemoteClock::now();
    const auto wSleptNow = sleptSoFar();
    wMoment.asleep = wSleptNow - wSlept;
    wSlept = wSleptNow;
    const PilotActions wDo = pilotStep(wLoop, wMoment, wRules);
    if (wDo.recordPasses > 0) wiimote_record_pass(parWi, wDo.recordPasses);
    for (const PilotSay wSay : wDo.said) say(wSay, wDo);
    if (wDo.rumble) wiimote_rumble(parWi, kRumble);
    if (wDo.showLeds) showControl(parWi, wLoop.drive.control);
    if (!wDo.frame) continue;
    mConsole.pilot(wDo.shown);
    drovoWriteCmd(mLink, wDo.cmd, wFor);
    // From the frame's end: a write that waited on the robot is not made up
    // for with a burst of frames.
    wLoop.next = RemoteClock::now() + kFrameEvery;
  }

  // The robot keeps its last command until told otherwise. Without
  // --reconnect the program stays for the robot's output, and a user waiting
  // for it to end is told how.
  mConsole.note("drovoWii: the link to %s was lost; stopping the robot%s\n", remoteName(*parWi).c_str(),
                mContext.reconnect ? "" : "; still showing the robot's output; Ctrl-C ends");
  drovoWriteStop(mLink, kStopCmd);
  mConsole.pilot(DriveState::remoteLost);
}

void Pilot::say(PilotSay parSay, const PilotActions& parDo) {
  switch (parSay) {
    case PilotSay::suspend:
      mConsole.print("suspend\n");
      break;
    case PilotSay::activate:
      mConsole.print("activate\n");
      break;
    case PilotSay::levelFirst:
      mConsole.note("drovoWii: level the Wii Remote first: A resumes driving only near neutral\n");
      break;
    case PilotSay::robotBack:
      mConsole.print("drovoWii: the robot is back; level the Wii Remote and press A to drive on\n");
      break;
    case PilotSay::late:
      mConsole.note(
          "drovoWii: the pilot ran %.1f s late (drovoWii was frozen, traced or starved, or the machine slept); "
          "the robot is stopped; level the Wii Remote and press A\n",
          std::chrono::duration<double>(parDo.late).count());
      break;
    case PilotSay::staleTilt:
      mConsole.note(
          "drovoWii: the Wii Remote stopped reporting its tilt; the robot is stopped; move the remote and "
          "press A\n");
      break;
  }
}

void Pilot::run() {
  if (!mContext.backend.hasBattery()) mConsole.noBattery();
  mConsole.pilot(DriveState::starting);
  if (!prepareRobot(false)) return;

  wiimote_t wi{};
  wi.backend = &mContext.backend;
  wi.console = &mConsole;
  wi.record = mContext.record;
  wiimote_connect(&wi, mContext.remote.c_str());
  if (wi.link.status != WIIMOTE_STATUS_CONNECTED && wi.link.status != WIIMOTE_STATUS_UNUSABLE) {
    mConsole.print(
        "drovoWii: no Wii Remote%s%s is connected; pair it and connect it with bluetoothctl, "
        "then start again\n",
        mContext.remote.empty() ? "" : " ", mContext.remote.c_str());
    if (!mContext.reconnect) return;
    connectUntilThere(&wi);
  }

  for (bool wBack = false;; wBack = true) {
    // A remote that cannot drive is given up, whatever --reconnect says: the
    // backend said why, and what to change before starting again.
    if (wi.link.status == WIIMOTE_STATUS_UNUSABLE) return giveUp();
    if (wBack) mConsole.print("drovoWii: %s is back\n", remoteName(wi).c_str());
    showBattery(&wi);
    wi.mode.acc = 1;
    const std::array<int32_t, 3> ref = recal(&wi, mConsole);
    if (wi.link.status == WIIMOTE_STATUS_UNUSABLE) return giveUp();
    if (wi.link.status == WIIMOTE_STATUS_CONNECTED) wiimote_rumble(&wi, kRumble);
    mContext.backend.drivingStarts();
    drive(&wi, ref, wBack);
    if (!mContext.reconnect) break;
    mConsole.print("\ndrovoWii: waiting for %s to come back; press a button on it\n", remoteName(wi).c_str());
    connectUntilThere(&wi);
  }
}

}  // namespace

std::array<int32_t, 3> recal(wiimote_t* parWi, Console& parConsole) {
  std::array<int32_t, 3> ref{0, 0, 0};
  const auto wSilentSince = RemoteClock::now();
  bool wSaidSilent = false;
  for (int i = 0; i < kCalibrationSamples;) {
    if (parWi->link.status != WIIMOTE_STATUS_CONNECTED) return ref;
    wiimote_update(parWi, RemoteClock::now() + kReportPeriod);
    // Until its first report the record holds no reading of this remote:
    // a neutral taken from it would drive a level remote at full speed.
    if (!parWi->accelSeen) {
      if (!wSaidSilent && RemoteClock::now() - wSilentSince >= kSilentRemote) {
        parConsole.print("drovoWii: the Wii Remote has not reported its tilt yet; pick it up or move it slightly\n");
        wSaidSilent = true;
      }
      continue;
    }
    ref[0] += parWi->axis.x;
    ref[1] += parWi->axis.y;
    ref[2] += parWi->axis.z;
    wiimote_record_pass(parWi, 1);
    ++i;
    parConsole.sample(i, kCalibrationSamples);
    std::this_thread::sleep_for(kSamplePause);
  }
  parConsole.endLine();
  for (auto& wAxis : ref) wAxis /= kCalibrationSamples;
  parConsole.print("final ref : x = %d y = %d z = %d\n", ref[0], ref[1], ref[2]);
  return ref;
}

int runAtRealtime() {
  // Low: above every ordinary program, below the kernel's own threads and
  // whatever the system runs at real-time priority on purpose.
  const sched_param wParam{1};
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &wParam);
}

void* wiiControl(void* parPtr) {
  auto& wContext = *static_cast<PilotContext*>(parPtr);
  pthread_setname_np(pthread_self(), wContext.name);
  if (wContext.realtime) {
    const int wError = runAtRealtime();
    Console& wConsole = wContext.console;
    wConsole.realtime(wError == 0);
    if (wError != 0 && wContext.sayRealtime) {
      wConsole.print(
          "drovoWii: the pilot cannot run at real-time priority (%s); it runs at normal priority: allow it with "
          "'ulimit -r 1' (or 'rtprio 1' in /etc/security/limits.conf), or set realtime = no\n",
          strerror(wError));
    }
  }
  Pilot(wContext).run();
  return nullptr;
}
