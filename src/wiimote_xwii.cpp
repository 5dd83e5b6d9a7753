// SPDX-License-Identifier: GPL-2.0-or-later
// The real remotes' backend, through libxwiimote's events.
#include "wiimote_xwii.hpp"

#include <fcntl.h>
#include <libudev.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "console.hpp"
#include "hci.hpp"
#include "named_file.hpp"
#include "remote_discovery.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectWait = 10s;
// A remote not there or not ready yet is looked at again no sooner than this.
constexpr auto kRetryPause = 250ms;
// hid-wiimote probes a device for a few hundred milliseconds; one still not
// set up after this long is one it could not set up, and no longer holds up
// the choice of the first connected.
constexpr auto kSetUpWait = 3s;
constexpr std::array kAccelAxes{ABS_RX, ABS_RY, ABS_RZ};

struct IfaceUnref {
  void operator()(xwii_iface* parIface) const { xwii_iface_unref(parIface); }
};
using Iface = std::unique_ptr<xwii_iface, IfaceUnref>;

bool denied(int parError) { return parError == -EACCES || parError == -EPERM; }

// The remote is there but hid-wiimote has not registered (or has already
// removed) the input devices that opening it needs.
bool notReady(int parError) { return parError == -ENODEV || parError == -ENOENT || parError == -ENXIO; }

// One connection of a remote: a remote that comes back is a new device and
// inherits nothing of this.
struct Connection {
  Iface iface;
  std::string path;
  std::string address;  // as shown
  std::string battery;  // its capacity file, or ""
  int rumble = 0;       // why rumble cannot be had, or 0
  bool accelOpen = false;
  std::chrono::steady_clock::time_point accelRetry{};
  // Our own view of the accelerometer's node, for the axes the kernel holds.
  UniqueFd accel;
  // A change of A that undoes one already made in the same update (a press
  // and its release within a pass) waits for the next update, so that the
  // pilot sees both.
  std::optional<bool> aPending;
};

class XwiiBackend final : public RemoteBackend {
 public:
  explicit XwiiBackend(Console& parConsole) : mConsole(parConsole) {}

  void connect(wiimote_t& parWi, const char* parAddress) override {
    setConnection(nullptr);
    // Without an address the remote chosen first is the run's remote: one
    // that connects meanwhile is not taken for it, however it is held.
    const std::string wTarget = parAddress[0] != '\0' ? std::string(parAddress) : mChosen;
    const bool wAny = wTarget.empty();
    if (!mAnnounced) {
      mConsole.print("drovoWii: waiting up to %d s for %s%s to connect\n", static_cast<int>(kConnectWait.count()),
                     parAddress[0] == '\0' ? "a Wii Remote" : "Wii Remote ", parAddress);
      mAnnounced = true;
    }
    const auto wDeadline = std::chrono::steady_clock::now() + kConnectWait;
    for (;;) {
      std::vector<FoundDevice> wFound = connectedDevices();
      if (wAny) settleSetUp(wFound);
      const size_t wChosen = chooseRemote(devicesOf(wFound), wTarget);
      if (wAny) passOver(wFound, wChosen);
      int wRet = 0;
      std::string wAddress;
      std::string wPath;
      if (wChosen != kNoRemote) {
        const FoundDevice& wOne = wFound[wChosen];
        wAddress = shown(wOne.device.address);
        wPath = wOne.path;
        if (!drives(wOne.device.kind) && wOne.device.kind != WiimoteKind::settingUp) {
          sayOnce("drovoWii: " + wAddress + ", the remote asked for, is " +
                  std::string(whyItCannotDrive(wOne.device.kind)) +
                  "; give --remote the address of a Wii Remote (drovoWii --list-remotes shows them), then start "
                  "drovoWii again");
          parWi.link.status = WIIMOTE_STATUS_UNUSABLE;
          return;
        }
        wRet = wOne.device.kind == WiimoteKind::settingUp ? -ENODEV : openRemote(wOne.path, wAddress);
        if (wRet == 0) {
          mSaid.clear();
          if (wAny) mConsole.print("drovoWii: driving Wii Remote %s, the first one connected\n", wAddress.c_str());
          mChosen = wAddress;
          nameOthers(wFound, mChosen);
          parWi.address = wAddress;
          parWi.link.status = WIIMOTE_STATUS_CONNECTED;
          mConsole.print("%s\n", shortenSupervisionTimeout(wAddress.c_str()).c_str());
          return;
        }
        if (denied(wRet)) {
          sayDenied(wAddress, "input device", inputNode(wOne.path, XWII_NAME_CORE), wRet);
          parWi.link.status = WIIMOTE_STATUS_UNUSABLE;
          return;
        }
      }
      if (!wAny) nameOthers(wFound, wTarget);
      const bool wTimeUp = std::chrono::steady_clock::now() >= wDeadline;
      // While hid-wiimote is still setting the remote up, that is no failure
      // yet; only one that outlasts the wait is.
      if (wRet != 0 && (!notReady(wRet) || wTimeUp)) sayFailure(wAddress, wPath, wRet);
      if (wTimeUp) return;
      std::this_thread::sleep_for(kRetryPause);
    }
  }

  int setLeds(unsigned parMask) override {
    std::lock_guard wGuard(mLock);
    if (!mConnection) return -ENODEV;
    for (unsigned wLed = 0; wLed < 4; ++wLed) {
      int wRet = xwii_iface_set_led(mConnection->iface.get(), XWII_LED(wLed + 1), (parMask & (1U << wLed)) != 0);
      if (wRet != 0) return wRet;
    }
    return 0;
  }

  int setRumble(bool parOn) override {
    std::lock_guard wGuard(mLock);
    if (!mConnection) return -ENODEV;
    if (mConnection->rumble != 0) return mConnection->rumble;
    return xwii_iface_rumble(mConnection->iface.get(), parOn);
  }

  // Read here rather than by libxwiimote, which takes any text for a number:
  // an empty capacity would read as 0 % and a negative one as 251 %.
  int battery() override {
    std::string wFile;
    {
      std::lock_guard wGuard(mLock);
      if (!mConnection) return -ENODEV;
      wFile = mConnection->battery;
    }
    if (wFile.empty()) return -ENODEV;
    const int wLevel = batteryPercent(readText(wFile));
    return wLevel >= 0 ? wLevel : -EINVAL;
  }

  void update(wiimote_t& parWi, RemoteClock::time_point parUntil) override {
    int wFd = -1;
    {
      std::lock_guard wGuard(mLock);
      if (!mConnection) {
        parWi.link.status = WIIMOTE_STATUS_DISCONNECTED;
        return;
      }
      if (mConnection->aPending) {
        parWi.keys.a = *mConnection->aPending ? 1 : 0;
        mConnection->aPending.reset();
      }
      if (parWi.mode.acc && !mConnection->accelOpen && !openAccel()) {
        mConnection.reset();
        parWi.link.status = WIIMOTE_STATUS_UNUSABLE;
        return;
      }
      wFd = xwii_iface_get_fd(mConnection->iface.get());
    }
    // Only this thread ends a connection, so the descriptor outlives the wait.
    pollfd wPoll{wFd, POLLIN, 0};
    const auto wLeft = std::chrono::ceil<std::chrono::milliseconds>(parUntil - RemoteClock::now());
    poll(&wPoll, 1, static_cast<int>(std::max<int64_t>(wLeft.count(), 0)));
    std::unique_lock wGuard(mLock);
    bool wAChanged = false;
    for (;;) {
      xwii_event wEvent{};
      int wRet = xwii_iface_dispatch(mConnection->iface.get(), &wEvent, sizeof(wEvent));
      if (wRet == -EAGAIN) return;
      if (wRet != 0 || (wEvent.type == XWII_EVENT_WATCH && lost())) {
        mConnection.reset();
        parWi.link.status = WIIMOTE_STATUS_DISCONNECTED;
        return;
      }
      if (wEvent.type == XWII_EVENT_KEY && wEvent.v.key.code == XWII_KEY_A) {
        const bool wDown = wEvent.v.key.state != 0;
        if (mConnection->aPending || (wAChanged && wDown != (parWi.keys.a != 0))) {
          mConnection->aPending = wDown;
          continue;
        }
        wAChanged = wAChanged || wDown != (parWi.keys.a != 0);
      }
      applyXwiiEvent(parWi, wEvent);
      if (wEvent.type == XWII_EVENT_ACCEL) takeKernelAxes(parWi);
    }
  }

 private:
  // Opens the remote at this sysfs path; 0 or a negative errno.
  int openRemote(const std::string& parPath, const std::string& parAddress) {
    xwii_iface* wIface = nullptr;
    int wRet = xwii_iface_new(&wIface, parPath.c_str());
    if (wRet != 0) return wRet;
    auto wConnection = std::make_unique<Connection>();
    wConnection->iface.reset(wIface);
    wConnection->path = parPath;
    wConnection->address = parAddress;
    // Rumble needs the core interface writable; reading it is enough to drive.
    wConnection->rumble = xwii_iface_open(wIface, XWII_IFACE_CORE | XWII_IFACE_WRITABLE);
    if (wConnection->rumble != 0) wRet = xwii_iface_open(wIface, XWII_IFACE_CORE);
    if (wRet == 0) wRet = xwii_iface_watch(wIface, true);
    if (wRet != 0) return wRet;
    wConnection->battery = batteryFile(parPath);
    setConnection(std::move(wConnection));
    return 0;
  }

  // False when the accelerometer may not be opened: no retry changes that.
  // Called with mLock held.
  bool openAccel() {
    Connection& c = *mConnection;
    const auto wNow = std::chrono::steady_clock::now();
    if (wNow < c.accelRetry) return true;
    int wRet = xwii_iface_open(c.iface.get(), XWII_IFACE_ACCEL);
    if (denied(wRet)) {
      sayDenied(c.address, "accelerometer", inputNode(c.path, XWII_NAME_ACCEL), wRet);
      return false;
    }
    if (wRet != 0) {
      c.accelRetry = wNow + kRetryPause;
      sayOnce("drovoWii: cannot open the Wii Remote's accelerometer (" + std::string(strerror(-wRet)) +
              "); trying again");
      return true;
    }
    c.accelOpen = true;
    const std::string wNode = inputNode(c.path, XWII_NAME_ACCEL);
    if (!wNode.empty()) c.accel.reset(::open(wNode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return true;
  }

  // libxwiimote gives the axes a report left out as zeros of its own, and the
  // input core leaves out every axis whose value did not change: a remote that
  // was read before (drovoWii started again) and is then nudged on one axis
  // would read 0 on the others. The kernel holds every axis's last value.
  // Called with mLock held.
  void takeKernelAxes(wiimote_t& parWi) const {
    if (mConnection->accel.get() < 0) return;
    std::array<int32_t, kAccelAxes.size()> wValues{};
    for (size_t i = 0; i < kAccelAxes.size(); ++i) {
      input_absinfo wInfo{};
      if (ioctl(mConnection->accel.get(), EVIOCGABS(kAccelAxes[i]), &wInfo) != 0) return;
      wValues[i] = wInfo.value;
    }
    parWi.axis.x = accelToAxis(wValues[0]);
    parWi.axis.y = accelToAxis(wValues[1]);
    parWi.axis.z = accelToAxis(wValues[2]);
  }

  // After a hot-plug event, or an interface libxwiimote closed because its
  // node failed (ENODEV once the kernel removes the remote): whether the
  // remote is gone. The read error can come long before the hot-plug events,
  // which may even never come. Called with mLock held.
  bool lost() const {
    xwii_iface* wIface = mConnection->iface.get();
    const unsigned wNeeded = XWII_IFACE_CORE | (mConnection->accelOpen ? unsigned{XWII_IFACE_ACCEL} : 0U);
    return (xwii_iface_available(wIface) & XWII_IFACE_CORE) == 0 || (xwii_iface_opened(wIface) & wNeeded) != wNeeded;
  }

  // A device that has been "being set up" for long, with no remote asked
  // for, is one hid-wiimote could not set up: it no longer holds up the
  // choice of a remote that connected after it.
  void settleSetUp(std::vector<FoundDevice>& parFound) {
    const auto wNow = std::chrono::steady_clock::now();
    std::map<std::string, std::chrono::steady_clock::time_point> wSeen;
    for (auto& wOne : parFound) {
      const auto wAt = mFirstSeen.find(wOne.path);
      const auto wSince = wAt != mFirstSeen.end() ? wAt->second : wNow;
      wSeen.emplace(wOne.path, wSince);
      if (wOne.device.kind == WiimoteKind::settingUp && wNow - wSince >= kSetUpWait) {
        wOne.device.kind = WiimoteKind::unidentified;
      }
    }
    mFirstSeen = std::move(wSeen);
  }

  // Each device that cannot drive, named once, with what it is.
  void passOver(const std::vector<FoundDevice>& parFound, size_t parChosen) {
    for (size_t i = 0; i < parFound.size(); ++i) {
      const WiimoteDevice& wOne = parFound[i].device;
      if (i == parChosen || wOne.address.empty() || drives(wOne.kind) || wOne.kind == WiimoteKind::settingUp) continue;
      const std::string wAddress = shown(wOne.address);
      if (!mNamed.insert(wAddress).second) continue;
      mConsole.print("drovoWii: passing over %s: it is %s\n", wAddress.c_str(),
                     std::string(whyItCannotDrive(wOne.kind)).c_str());
    }
  }

  // Each other remote, named once, with how to drive it instead.
  void nameOthers(const std::vector<FoundDevice>& parFound, const std::string& parDriven) {
    const std::string wDriven = shown(parDriven);
    for (const auto& wFound : parFound) {
      const WiimoteDevice& wOne = wFound.device;
      if (wOne.address.empty() || !drives(wOne.kind) || sameAddress(wOne.address, wDriven)) continue;
      const std::string wAddress = shown(wOne.address);
      if (!mNamed.insert(wAddress).second) continue;
      mConsole.print(
          "drovoWii: Wii Remote %s is connected, but this run drives Wii Remote %s only; to drive %s instead, "
          "start drovoWii with --remote %s\n",
          wAddress.c_str(), wDriven.c_str(), wAddress.c_str(), wAddress.c_str());
    }
  }

  // What keeps a node closed to this user is for the user to fix: waiting
  // does not.
  void sayDenied(const std::string& parAddress, const char* parWhat, const std::string& parNode, int parError) {
    sayOnce("drovoWii: Wii Remote " + parAddress + ": its " + parWhat + (parNode.empty() ? "" : " " + parNode) +
            " cannot be opened (" + strerror(-parError) +
            "); install drovoWii's udev rule 70-drovowii.rules, which lets the user logged in at the machine open "
            "it, and log in there (not over ssh), or join a group that may read it; then start drovoWii again");
  }

  void sayFailure(const std::string& parAddress, const std::string& parPath, int parError) {
    const std::string wWhat = "drovoWii: Wii Remote " + parAddress + " is at " + parPath;
    const std::string wWhy = strerror(-parError);
    if (notReady(parError)) {
      sayOnce(wWhat + " but its input devices are missing (" + wWhy +
              "); switch it off and connect it again with bluetoothctl");
    } else {
      sayOnce(wWhat + " but cannot be opened (" + wWhy + "); trying again");
    }
  }

  // A failure that lasts is said once, however often it is met again.
  void sayOnce(const std::string& parLine) {
    if (mSaid.insert(parLine).second) mConsole.print("%s\n", parLine.c_str());
  }

  // The last LEDs off come from another thread than connect.
  void setConnection(std::unique_ptr<Connection> parConnection) {
    std::lock_guard wGuard(mLock);
    mConnection = std::move(parConnection);
  }

  Console& mConsole;
  std::mutex mLock;  // libxwiimote's objects are not for two threads at once
  std::unique_ptr<Connection> mConnection;
  // The wait is announced once: the wait for a lost remote to come back has
  // the pilot's own line.
  bool mAnnounced = false;
  std::set<std::string> mSaid;
  // The remote this run drives, once chosen without an address.
  std::string mChosen;
  // The devices named as not driven, each once for the run.
  std::set<std::string> mNamed;
  // When each device was first seen, by sysfs path.
  std::map<std::string, std::chrono::steady_clock::time_point> mFirstSeen;
};

}  // namespace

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

std::unique_ptr<RemoteBackend> makeXwiiBackend(Console& parConsole) {
  return std::make_unique<XwiiBackend>(parConsole);
}
