// SPDX-License-Identifier: GPL-2.0-or-later
// The connected remotes read from sysfs, and the rules that choose the one
// that drives.
#include "remote_discovery.hpp"

#include <libudev.h>
#include <xwiimote.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include "console.hpp"

namespace {

// The deleters from here on let unique_ptr give back each C handle on every way out of a function.
// unique_ptr doesn't call its deleter for null, so a handle that could not be made needs no
// cleanup of its own.
struct MonitorUnref {
  void operator()(xwii_monitor* parMonitor) const { xwii_monitor_unref(parMonitor); }
};
// xwii_monitor_poll hands over a malloc'd string, which must go back through free, not delete.
struct FreeText {
  void operator()(char* parText) const { free(parText); }
};
struct UdevUnref {
  void operator()(udev* parUdev) const { udev_unref(parUdev); }
};
struct EnumerateUnref {
  void operator()(udev_enumerate* parEnumerate) const { udev_enumerate_unref(parEnumerate); }
};
struct DeviceUnref {
  void operator()(udev_device* parDevice) const { udev_device_unref(parDevice); }
};
using UdevDevice = std::unique_ptr<udev_device, DeviceUnref>;

// The first child of the device at this sysfs path in this subsystem for
// which parTake gives something; "" when none does.
template <typename Take>
std::string firstChild(const std::string& parSysPath, const char* parSubsystem, Take parTake) {
  // Declared first, so it is destroyed last: the devices and the enumeration are released before
  // the context they were made from.
  std::unique_ptr<udev, UdevUnref> wUdev(udev_new());
  if (!wUdev) return {};
  UdevDevice wParent(udev_device_new_from_syspath(wUdev.get(), parSysPath.c_str()));
  std::unique_ptr<udev_enumerate, EnumerateUnref> wFound(udev_enumerate_new(wUdev.get()));
  // A device that went away since its path was read gives a null parent here and ends as "", the
  // same answer as no matching child.
  if (!wParent || !wFound || udev_enumerate_add_match_parent(wFound.get(), wParent.get()) < 0 ||
      udev_enumerate_add_match_subsystem(wFound.get(), parSubsystem) < 0 ||
      udev_enumerate_scan_devices(wFound.get()) < 0) {
    return {};
  }
  udev_list_entry* wEntry = nullptr;
  udev_list_entry_foreach(wEntry, udev_enumerate_get_list_entry(wFound.get())) {
    // A list entry's name is a sysfs path, and its device may be gone since the scan, hence the
    // null check. The device lives for one turn of the loop, so parTake must return its own
    // string, never a pointer into the device.
    UdevDevice wDevice(udev_device_new_from_syspath(wUdev.get(), udev_list_entry_get_name(wEntry)));
    if (!wDevice) continue;
    if (std::string wTaken = parTake(wDevice.get()); !wTaken.empty()) return wTaken;
  }
  return {};
}

}  // namespace

bool sameAddress(std::string_view parA, std::string_view parB) {
  // Ranges of different length are unequal, so a prefix of an address does not match; two empty
  // ones do, which is why callers test for empty first. tolower is undefined for a negative char,
  // hence the casts.
  return std::ranges::equal(parA, parB, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

std::string shown(std::string_view parAddress) {
  std::string wShown(parAddress);
  std::ranges::transform(wShown, wShown.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  return wShown;
}

std::string readText(const std::string& parPath) {
  // A file that cannot be opened leaves the stream failed, so both iterators are at the end and
  // the text is empty. Reading to the end avoids relying on the file's size, which sysfs does not
  // report truly.
  std::ifstream wIn(parPath);
  return {std::istreambuf_iterator<char>(wIn), std::istreambuf_iterator<char>()};
}

std::string attribute(const std::string& parPath) {
  std::string wText = readText(parPath);
  if (wText.ends_with('\n')) wText.pop_back();
  return wText;
}

std::string inputNode(const std::string& parSysPath, std::string_view parName) {
  // The input subsystem lists both inputN and its eventN child. inputN has no device node, so it
  // yields "" and the search goes on; eventN has the node, but the name is an attribute of its
  // parent.
  return firstChild(parSysPath, "input", [&](udev_device* parDevice) -> std::string {
    const char* wNode = udev_device_get_devnode(parDevice);
    udev_device* wInput = udev_device_get_parent(parDevice);  // owned by parDevice
    const char* wName = wInput != nullptr ? udev_device_get_sysattr_value(wInput, "name") : nullptr;
    return wNode != nullptr && wName != nullptr && parName == wName ? wNode : "";
  });
}

std::string batteryFile(const std::string& parSysPath) {
  return firstChild(parSysPath, "power_supply", [](udev_device* parDevice) -> std::string {
    return std::string(udev_device_get_syspath(parDevice)) + "/capacity";
  });
}

std::vector<FoundDevice> connectedDevices() {
  std::vector<FoundDevice> wFound;
  // With false as its first argument the monitor does not watch for hotplug: poll returns each
  // device present now, then null, which ends the loop.
  std::unique_ptr<xwii_monitor, MonitorUnref> wMonitor(xwii_monitor_new(false, false));
  if (!wMonitor) return wFound;
  while (std::unique_ptr<char, FreeText> wPath{xwii_monitor_poll(wMonitor.get())}) {
    FoundDevice wOne;
    wOne.path = wPath.get();
    // Each attribute is read separately, so a device that vanishes midway leaves the later ones
    // empty. One whose address came out empty is passed over by chooseRemote.
    wOne.device.address = uniqOf(readText(wOne.path + "/uevent"));
    wOne.device.kind = kindOf(readText(wOne.path + "/devtype"), !inputNode(wOne.path, XWII_NAME_ACCEL).empty());
    wOne.device.arrival = arrivalOf(wOne.path.substr(wOne.path.rfind('/') + 1));
    wOne.extension = attribute(wOne.path + "/extension");
    wFound.push_back(std::move(wOne));
  }
  // Stable, so devices without a count, which all share the largest arrival, stay in the order
  // they were found.
  std::ranges::stable_sort(wFound, {}, [](const FoundDevice& w) { return w.device.arrival; });
  return wFound;
}

std::vector<WiimoteDevice> devicesOf(const std::vector<FoundDevice>& parFound) {
  std::vector<WiimoteDevice> wDevices;
  // Keeps the order, so an index from chooseRemote is also valid in parFound; listRemotes relies
  // on this.
  for (const auto& wOne : parFound) wDevices.push_back(wOne.device);
  return wDevices;
}

std::string_view whyItCannotDrive(WiimoteKind parKind) {
  switch (parKind) {
    case WiimoteKind::balanceBoard:
      return "a Wii Balance Board, which has no accelerometer to drive with";
    case WiimoteKind::proController:
      return "a Wii U Pro Controller, which has no accelerometer to drive with";
    default:
      return "a device that hid-wiimote could not set up, so it cannot drive";
  }
}

std::string uniqOf(std::string_view parUevent) {
  constexpr std::string_view kKey = "HID_UNIQ=";
  while (!parUevent.empty()) {
    size_t wEnd = parUevent.find('\n');
    // Without a newline wEnd is npos and substr takes all that is left, so an unterminated last
    // line is still looked at.
    std::string_view wLine = parUevent.substr(0, wEnd);
    if (wLine.starts_with(kKey)) return std::string(wLine.substr(kKey.size()));
    if (wEnd == std::string_view::npos) break;
    parUevent.remove_prefix(wEnd + 1);
  }
  return {};
}

bool uniqMatches(std::string_view parUevent, std::string_view parAddress) {
  const std::string wUniq = uniqOf(parUevent);
  // A device that names no address is refused even when any address would do.
  return !wUniq.empty() && (parAddress.empty() || sameAddress(wUniq, parAddress));
}

WiimoteKind kindOf(std::string_view parDevtype, bool parHasAccel) {
  if (parDevtype.ends_with('\n')) parDevtype.remove_suffix(1);
  // gen1x and gen2x: the generation, then a variant the kernel may add.
  auto generation = [&](char parGeneration) {
    // The length test comes first because parDevtype[3] needs four characters. "gen10" passes for
    // '1': its fourth character is 1 and "10" is all digits. "gen1x" literally does not, and falls
    // through to the accelerometer test.
    return parDevtype.size() >= 4 && parDevtype.starts_with("gen") && parDevtype[3] == parGeneration &&
           std::ranges::all_of(parDevtype.substr(3),
                               [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  if (generation('1')) return WiimoteKind::wiiRemote;
  if (generation('2')) return WiimoteKind::wiiRemotePlus;
  if (parDevtype == "generic") return WiimoteKind::compatible;
  if (parDevtype == "balanceboard") return WiimoteKind::balanceBoard;
  if (parDevtype == "procontroller") return WiimoteKind::proController;
  // Tested before parHasAccel, so a device still being probed is not taken for a remote just
  // because its accelerometer is already there.
  if (parDevtype == "pending" || parDevtype == "unknown") return WiimoteKind::settingUp;
  // No attribute, or a kind newer than this: what it has decides.
  if (parHasAccel) return WiimoteKind::compatible;
  return parDevtype.empty() ? WiimoteKind::settingUp : WiimoteKind::unidentified;
}

bool drives(WiimoteKind parKind) {
  return parKind == WiimoteKind::wiiRemote || parKind == WiimoteKind::wiiRemotePlus ||
         parKind == WiimoteKind::compatible;
}

std::string_view kindName(WiimoteKind parKind) {
  switch (parKind) {
    case WiimoteKind::wiiRemote:
      return "Wii Remote";
    case WiimoteKind::wiiRemotePlus:
      return "Wii Remote Plus";
    case WiimoteKind::compatible:
      return "Wii Remote (compatible)";
    case WiimoteKind::balanceBoard:
      return "Wii Balance Board";
    case WiimoteKind::proController:
      return "Wii U Pro Controller";
    case WiimoteKind::settingUp:
      return "being set up";
    case WiimoteKind::unidentified:
      return "not set up";
  }
  return "?";
}

uint64_t arrivalOf(std::string_view parSysName) {
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
  const size_t wDot = parSysName.rfind('.');
  if (wDot == std::string_view::npos || wDot + 1 == parSysName.size()) return kLast;
  uint64_t wCount = 0;
  const char* wEnd = parSysName.data() + parSysName.size();
  // The whole rest must be hexadecimal: "000B" gives 11, while "00G1" stops at G, short of wEnd,
  // and a count too large for 64 bits sets an error; both give kLast.
  auto [wPtr, wEc] = std::from_chars(parSysName.data() + wDot + 1, wEnd, wCount, 16);
  return wEc == std::errc{} && wPtr == wEnd ? wCount : kLast;
}

size_t chooseRemote(std::span<const WiimoteDevice> parDevices, std::string_view parAddress) {
  size_t wChosen = kNoRemote;
  for (size_t i = 0; i < parDevices.size(); ++i) {
    const WiimoteDevice& wOne = parDevices[i];
    if (wOne.address.empty()) continue;
    if (!parAddress.empty()) {
      // Returned whatever its kind, so a caller that wants to drive must still check drives().
      if (sameAddress(wOne.address, parAddress)) return i;
      continue;
    }
    // One still being set up may turn out to be the remote that came first.
    if (!drives(wOne.kind) && wOne.kind != WiimoteKind::settingUp) continue;
    // Strictly less, so the first of equals stays: arrivals 7, 3, 3 choose index 1.
    if (wChosen == kNoRemote || wOne.arrival < parDevices[wChosen].arrival) wChosen = i;
  }
  return wChosen;
}

int batteryPercent(std::string_view parCapacity) {
  if (parCapacity.ends_with('\n')) parCapacity.remove_suffix(1);
  // At most three digits keeps wLevel at 999 or below, so it cannot overflow. "85" goes 8, then
  // 85; "101" is parsed and refused by the range test at the end.
  if (parCapacity.empty() || parCapacity.size() > 3) return -1;
  int wLevel = 0;
  for (char c : parCapacity) {
    if (c < '0' || c > '9') return -1;
    wLevel = wLevel * 10 + (c - '0');
  }
  return wLevel <= 100 ? wLevel : -1;
}

int listRemotes(Console& parConsole, std::string_view parAddress) {
  const std::vector<FoundDevice> wFound = connectedDevices();
  if (wFound.empty()) {
    parConsole.error(
        "drovoWii: no Wii Remote, Balance Board or Pro Controller is connected; pair the remote and connect it with "
        "bluetoothctl\n");
    return 1;
  }
  const size_t wChosen = chooseRemote(devicesOf(wFound), parAddress);
  for (size_t i = 0; i < wFound.size(); ++i) {
    const FoundDevice& wOne = wFound[i];
    const WiimoteKind wKind = wOne.device.kind;
    // Without a battery the path is "", its text is "" and the level -1, shown as "battery ?".
    const int wLevel = batteryPercent(readText(batteryFile(wOne.path)));
    const std::string wBattery = wLevel >= 0 ? "battery " + std::to_string(wLevel) + "%" : "battery ?";
    // The kind is tested before the choice, so a Balance Board asked for by address is still
    // marked as unable to drive.
    const char* wRemark = !drives(wKind) && wKind != WiimoteKind::settingUp ? "cannot drive: no accelerometer"
                          : i != wChosen                                    ? ""
                          : drives(wKind)                                   ? "drovoWii drives this one"
                                                                            : "drovoWii waits for this one";
    char wLine[160];
    snprintf(wLine, sizeof(wLine), "%-17s  %-23s  %-12s  %-24s  %s", shown(wOne.device.address).c_str(),
             std::string(kindName(wKind)).c_str(), wBattery.c_str(), ("extension " + wOne.extension).c_str(), wRemark);
    std::string wText = wLine;
    // An empty remark leaves the padding of the columns before it at the end of the line; this
    // trims it.
    wText.erase(wText.find_last_not_of(' ') + 1);
    parConsole.print("%s\n", wText.c_str());
  }
  // Said after the list, and the result stays 0: only an empty list returns 1.
  if (wChosen == kNoRemote && !parAddress.empty()) {
    parConsole.error("drovoWii: Wii Remote %s, the remote asked for, is not connected\n", shown(parAddress).c_str());
  }
  return 0;
}
