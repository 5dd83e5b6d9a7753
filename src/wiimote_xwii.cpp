// SPDX-License-Identifier: GPL-2.0-or-later
#include "wiimote_xwii.hpp"

#include <poll.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "console.hpp"
#include "hci.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectWait = 10s;
constexpr auto kScanPause = 250ms;
constexpr int kReportPeriodMs = 10;  // the remote reports at 100 Hz

bool sameAddress(std::string_view parA, std::string_view parB) {
  return std::ranges::equal(parA, parB, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

struct IfaceUnref {
  void operator()(xwii_iface* parIface) const { xwii_iface_unref(parIface); }
};
struct MonitorUnref {
  void operator()(xwii_monitor* parMonitor) const { xwii_monitor_unref(parMonitor); }
};
struct FreeText {
  void operator()(char* parText) const { free(parText); }
};
using Iface = std::unique_ptr<xwii_iface, IfaceUnref>;

std::string readText(const std::string& parPath) {
  std::ifstream wIn(parPath);
  return {std::istreambuf_iterator<char>(wIn), std::istreambuf_iterator<char>()};
}

// The sysfs path and address of the connected remote with this address (or
// of the first connected, for an empty one), or "".
std::pair<std::string, std::string> findRemote(std::string_view parAddress) {
  std::unique_ptr<xwii_monitor, MonitorUnref> wMonitor(xwii_monitor_new(false, false));
  if (!wMonitor) return {};
  std::vector<std::string> wPaths;
  std::vector<std::string> wUevents;
  while (std::unique_ptr<char, FreeText> wPath{xwii_monitor_poll(wMonitor.get())}) {
    wPaths.emplace_back(wPath.get());
    wUevents.push_back(readText(wPaths.back() + "/uevent"));
  }
  const size_t wChosen = chooseRemote(wUevents, parAddress);
  if (wChosen == kNoRemote) return {};
  return {wPaths[wChosen], uniqOf(wUevents[wChosen])};
}

class XwiiBackend final : public RemoteBackend {
 public:
  void connect(wiimote_t& parWi, const char* parAddress) override {
    const bool wAny = parAddress[0] == '\0';
    consolePrint("drovoWii: waiting up to %d s for %s%s to connect\n", static_cast<int>(kConnectWait.count()),
                 wAny ? "a Wii Remote" : "Wii Remote ", parAddress);
    const auto wDeadline = std::chrono::steady_clock::now() + kConnectWait;
    std::string wPath;
    std::string wFound;
    for (;;) {
      std::tie(wPath, wFound) = findRemote(parAddress);
      if (!wPath.empty()) break;
      if (std::chrono::steady_clock::now() >= wDeadline) return;
      std::this_thread::sleep_for(kScanPause);
    }
    std::ranges::transform(wFound, wFound.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    if (wAny) consolePrint("drovoWii: driving Wii Remote %s, the first one connected\n", wFound.c_str());
    parWi.address = wFound;
    parAddress = wFound.c_str();
    xwii_iface* wIface = nullptr;
    int wRet = xwii_iface_new(&wIface, wPath.c_str());
    setIface(wIface);
    // Rumble needs the core interface writable; reading it is enough to drive.
    mRumble = 0;
    if (wRet == 0 && (mRumble = xwii_iface_open(wIface, XWII_IFACE_CORE | XWII_IFACE_WRITABLE)) != 0) {
      wRet = xwii_iface_open(wIface, XWII_IFACE_CORE);
    }
    if (wRet == 0) wRet = xwii_iface_watch(wIface, true);
    if (wRet != 0) {
      consolePrint(
          "drovoWii: Wii Remote %s is at %s but cannot be opened (%s); "
          "check the permissions of its /dev/input event devices\n",
          parAddress, wPath.c_str(), strerror(-wRet));
      mIface.reset();
      return;
    }
    parWi.link.status = WIIMOTE_STATUS_CONNECTED;
    consolePrint("%s\n", shortenSupervisionTimeout(parAddress).c_str());
  }

  int setLeds(unsigned parMask) override {
    std::lock_guard wGuard(mIfaceLock);
    if (!mIface) return -ENODEV;
    for (unsigned wLed = 0; wLed < 4; ++wLed) {
      int wRet = xwii_iface_set_led(mIface.get(), XWII_LED(wLed + 1), (parMask & (1U << wLed)) != 0);
      if (wRet != 0) return wRet;
    }
    return 0;
  }

  int setRumble(bool parOn) override {
    std::lock_guard wGuard(mIfaceLock);
    if (!mIface) return -ENODEV;
    if (mRumble != 0) return mRumble;
    return xwii_iface_rumble(mIface.get(), parOn);
  }

  int battery() override {
    uint8_t wLevel = 0;
    std::lock_guard wGuard(mIfaceLock);
    if (!mIface) return -ENODEV;
    int wRet = xwii_iface_get_battery(mIface.get(), &wLevel);
    return wRet != 0 ? wRet : wLevel;
  }

  void update(wiimote_t& parWi) override {
    if (!mIface) {
      parWi.link.status = WIIMOTE_STATUS_DISCONNECTED;
      return;
    }
    if (parWi.mode.acc && !mAccelOpen) {
      int wRet = xwii_iface_open(mIface.get(), XWII_IFACE_ACCEL);
      mAccelOpen = true;  // asked once; a failure is reported, not retried every pass
      if (wRet != 0) consolePrint("drovoWii: cannot open the Wii Remote's accelerometer (%s)\n", strerror(-wRet));
    }
    pollfd wPoll{xwii_iface_get_fd(mIface.get()), POLLIN, 0};
    poll(&wPoll, 1, kReportPeriodMs);
    xwii_event wEvent{};
    for (;;) {
      int wRet = xwii_iface_dispatch(mIface.get(), &wEvent, sizeof(wEvent));
      if (wRet == -EAGAIN) return;
      if (wRet != 0) {
        parWi.link.status = WIIMOTE_STATUS_DISCONNECTED;
        return;
      }
      applyXwiiEvent(parWi, wEvent);
      if (wEvent.type == XWII_EVENT_WATCH && (xwii_iface_available(mIface.get()) & XWII_IFACE_CORE) == 0) {
        parWi.link.status = WIIMOTE_STATUS_DISCONNECTED;
        return;
      }
    }
  }

 private:
  // The last LEDs off come from another thread than connect.
  void setIface(xwii_iface* parIface) {
    std::lock_guard wGuard(mIfaceLock);
    mIface.reset(parIface);
  }

  std::mutex mIfaceLock;
  Iface mIface;
  bool mAccelOpen = false;
  bool mAnnounced = false;
  std::atomic<int> mRumble{0};  // why rumble cannot be had, or 0
};

}  // namespace

std::string uniqOf(std::string_view parUevent) {
  constexpr std::string_view kKey = "HID_UNIQ=";
  while (!parUevent.empty()) {
    size_t wEnd = parUevent.find('\n');
    std::string_view wLine = parUevent.substr(0, wEnd);
    if (wLine.starts_with(kKey)) return std::string(wLine.substr(kKey.size()));
    if (wEnd == std::string_view::npos) break;
    parUevent.remove_prefix(wEnd + 1);
  }
  return {};
}

bool uniqMatches(std::string_view parUevent, std::string_view parAddress) {
  const std::string wUniq = uniqOf(parUevent);
  return !wUniq.empty() && (parAddress.empty() || sameAddress(wUniq, parAddress));
}

size_t chooseRemote(std::span<const std::string> parUevents, std::string_view parAddress) {
  for (size_t i = 0; i < parUevents.size(); ++i) {
    if (uniqMatches(parUevents[i], parAddress)) return i;
  }
  return kNoRemote;
}

uint8_t accelToAxis(int32_t parValue) { return static_cast<uint8_t>(std::clamp(parValue + 512, 0, 1023) >> 2); }

void applyXwiiEvent(wiimote_t& parWi, const xwii_event& parEvent) {
  switch (parEvent.type) {
    case XWII_EVENT_KEY:
      if (parEvent.v.key.code == XWII_KEY_A) parWi.keys.a = parEvent.v.key.state != 0 ? 1 : 0;
      if (parEvent.v.key.code == XWII_KEY_B) parWi.keys.b = parEvent.v.key.state != 0 ? 1 : 0;
      break;
    case XWII_EVENT_ACCEL:
      parWi.axis.x = accelToAxis(parEvent.v.abs[0].x);
      parWi.axis.y = accelToAxis(parEvent.v.abs[0].y);
      parWi.axis.z = accelToAxis(parEvent.v.abs[0].z);
      parWi.accelFresh = true;
      break;
    default:
      break;
  }
}

std::unique_ptr<RemoteBackend> makeXwiiBackend() { return std::make_unique<XwiiBackend>(); }
