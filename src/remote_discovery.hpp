// SPDX-License-Identifier: GPL-2.0-or-later
// Which Wii Remotes are connected, what each is, and which one drives: the
// devices hid-wiimote serves, read from sysfs, and the pure rules that choose
// among them.
//
// Errors: what sysfs does not give is unknown, "" or -1, never a failure: a
// device that goes away while it is read is a device not found.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class Console;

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

// Whether two Bluetooth addresses are the same, whatever their case.
bool sameAddress(std::string_view parA, std::string_view parB);

// An address as drovoWii shows it: the kernel's is in lower case.
std::string shown(std::string_view parAddress);

// A file's whole text, or "".
std::string readText(const std::string& parPath);

// An attribute's text without the newline the kernel ends it with.
std::string attribute(const std::string& parPath);

// The event node of the input device with this name (XWII_NAME_ACCEL, ...)
// of the device at this sysfs path, or "".
std::string inputNode(const std::string& parSysPath, std::string_view parName);

// The capacity file of the battery of the device at this sysfs path, or "".
std::string batteryFile(const std::string& parSysPath);

// One device of hid-wiimote, as it was when looked at.
struct FoundDevice {
  std::string path;  // its sysfs path
  WiimoteDevice device;
  std::string extension;  // as the kernel names it: none, nunchuk, classic, ...
};

// Every device hid-wiimote serves, in the order they connected.
std::vector<FoundDevice> connectedDevices();

// What chooseRemote needs of each.
std::vector<WiimoteDevice> devicesOf(const std::vector<FoundDevice>& parFound);

// What a device that cannot drive is, and why it cannot.
std::string_view whyItCannotDrive(WiimoteKind parKind);
