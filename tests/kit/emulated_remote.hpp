// SPDX-License-Identifier: GPL-2.0-or-later
// An emulated Wii Remote: the devices the kernel's hid-wiimote driver makes
// for a remote, faked with umockdev, so that the real libudev and libxwiimote
// inside an unmodified drovoWii find, open and read it. One testbed holds as
// many devices as are connected, Balance Boards and Pro Controllers too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty_robot.hpp"

// What hid-wiimote serves, as its devtype attribute names each.
enum class EmulatedKind { wiiRemote, wiiRemotePlus, balanceBoard, proController };

class EmulatedRemote {
 public:
  // Why the emulation cannot run in this build or on this machine, or "".
  static std::string unavailable();

  // A testbed with no remote in it yet, in a temporary directory of its own.
  EmulatedRemote();
  ~EmulatedRemote();
  EmulatedRemote(const EmulatedRemote&) = delete;
  EmulatedRemote& operator=(const EmulatedRemote&) = delete;

  // What a program needs in its environment to see the emulated devices.
  ChildEnv environment() const;

  // A device connects on the ACL link hci0:parHandle (0: the next of its
  // own): its HID device at once, its battery, LEDs and input devices
  // parInputsAfter later, as hid-wiimote registers them after probing. A
  // device connected again after unplug() is a new one.
  void connect(std::chrono::milliseconds parInputsAfter = 300ms, const std::string& parAddress = kAddress,
               EmulatedKind parKind = EmulatedKind::wiiRemote, int parHandle = 0);
  // The calls below act on the device connected last, or on the one
  // parAddress names.
  //
  // Holds the remote so that drovoWii reads these values (0..255) on its
  // axes; before any remote connects, the remotes that connect after.
  void tilt(int parX, int parY, int parZ, const std::string& parAddress = "");
  // The same in the driver's values: 10 bits centred on 0.
  void tiltRaw(int parX, int parY, int parZ);
  // Held in a hand (the default), the remote reports all the time with its
  // readings unchanged; lying still, it reports nothing until its tilt
  // changes, as the input core passes on no value equal to the last one.
  void holdInHand(bool parHeld);
  // How long after the accelerometer is opened the remote first reports.
  void firstReportAfter(std::chrono::milliseconds parDelay);
  void press(char parButton);
  void release(char parButton);
  // Pressed and released within one report period: both in one read.
  void tap(char parButton);
  void battery(int parPercent);
  // The battery's capacity attribute holds this text, whatever it is.
  void batteryText(const std::string& parText, const std::string& parAddress = "");
  // The LEDs lit, as "1---" for LED 1.
  std::string leds();
  // The event node of the input device of this kind ("core", "accel",
  // "balanceboard", ...), once registered.
  std::string node(const std::string& parKind, const std::string& parAddress = "");
  // How often the HID device's uevent was opened since it connected, or
  // since unplug(): how busily the program looks at it, or at the remains of
  // a lost remote.
  int looks(const std::string& parAddress = "");
  // The input devices' nodes fail reads with ENODEV, nothing else happens.
  void hangUp();
  // Only this input device's node ("core", "accel" or "ir") fails reads.
  void hangUpNode(const std::string& parKind);
  // The remote goes in the kernel's order: each input device's node hangs up
  // and is removed, then the input devices, LEDs, battery and HID device go,
  // each with its remove event. With parKeepNodes, open nodes still read
  // (without anything to read) until hangUp(): the hot-plug events come first.
  // The LEDs, battery and HID device linger parLinger after the input
  // devices went ("gone" when they went too).
  void unplug(bool parKeepNodes = false, std::chrono::milliseconds parLinger = 0ms, const std::string& parAddress = "");

  // What the program did to the devices so far, in order: "open accel",
  // "close core", "rumble 1", "leds 1---" (the program wrote the LEDs;
  // these were lit when it was seen, a later write's already under load),
  // "inputs" (a device's input devices were registered), "gone" (its HID
  // device was removed).
  std::vector<std::string> events() const;
  size_t count(const std::string& parEvent) const;
  bool waitForEvent(const std::string& parEvent, size_t parCount = 1, std::chrono::milliseconds parWait = 10s) const;
  bool waitForLeds(const std::string& parLeds, std::chrono::milliseconds parWait = 10s);

 private:
  std::string command(const std::string& parLine);
  void collect();
  // Ends the helper (its testbed with it) and removes the directory.
  void stop();

  std::string mDir;   // removed with everything in it
  std::string mRoot;  // the testbed
  int mPid = -1;
  int mIn = -1;
  int mOut = -1;
  std::mutex mCommandLock;
  mutable std::mutex mLock;
  mutable std::condition_variable mChanged;
  std::vector<std::string> mEvents;
  std::vector<std::string> mReplies;
  bool mEnded = false;
  std::thread mReader;
};

// Driver value for an axis reading: the record reads (value + 512) >> 2.
constexpr int rawAxis(int parAxis) { return parAxis * 4 - 512; }
