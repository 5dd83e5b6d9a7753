// SPDX-License-Identifier: GPL-2.0-or-later
// The pieces of the real-remote backend that need no remote.
#pragma once

#include <xwiimote.h>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wiimote.hpp"

// The Bluetooth address a HID device's uevent text names, as it is there.
std::string uniqOf(std::string_view parUevent);

// True when a HID device's uevent text names this Bluetooth address, or any
// address for an empty one.
bool uniqMatches(std::string_view parUevent, std::string_view parAddress);

// What a device of hid-wiimote is, as the kernel's devtype attribute says.
enum class WiimoteKind {
  wiiRemote,      // gen10 (gen1x)
  wiiRemotePlus,  // gen20 (gen2x): MotionPlus built in
  compatible,     // generic: not recognised, but set up as a Wii Remote, accelerometer and all
  balanceBoard,
  proController,
  settingUp,     // pending or unknown: the driver is still probing it
  unidentified,  // still not set up long after it came: the driver could not
};

// The kind a devtype attribute's text names ("gen10\n"). Without the
// attribute (a kernel that has none), a device with an accelerometer is
// taken for a Wii Remote.
WiimoteKind kindOf(std::string_view parDevtype, bool parHasAccel);

// Whether a device of this kind has an accelerometer, and so can drive.
bool drives(WiimoteKind parKind);

// The kind as a person calls it: "Wii Remote Plus", "Wii Balance Board".
std::string_view kindName(WiimoteKind parKind);

// What chooseRemote needs of a device.
struct WiimoteDevice {
  std::string address;  // as its uevent names it; may be empty
  WiimoteKind kind = WiimoteKind::settingUp;
  uint64_t arrival = 0;  // smaller: connected earlier
};

// The order in which HID devices came: the kernel names each
// BUS:VENDOR:PRODUCT.NNNN, NNNN a hexadecimal count of the HID devices added
// since boot. A name without one comes last.
uint64_t arrivalOf(std::string_view parSysName);

inline constexpr size_t kNoRemote = static_cast<size_t>(-1);

// Which device to use: the one with this address, whatever it is; for an
// empty one, the device that connected first of those that can drive or may
// yet turn out to (still being set up). kNoRemote when there is none.
size_t chooseRemote(std::span<const WiimoteDevice> parDevices, std::string_view parAddress);

// The battery level a power supply's capacity attribute holds: a whole
// number 0..100, with one newline at most after it; -1 for anything else.
int batteryPercent(std::string_view parCapacity);

// Maps the driver's acceleration (10 bits centred on 0) to the record's 0..255.
uint8_t accelToAxis(int32_t parValue);

// Applies one driver event to the record.
void applyXwiiEvent(wiimote_t& parWi, const xwii_event& parEvent);
