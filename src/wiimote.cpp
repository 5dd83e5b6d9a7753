// SPDX-License-Identifier: GPL-2.0-or-later
#include "wiimote.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "console.hpp"
#include "remote_record.hpp"

namespace {

RemoteFactory mFactory = makeXwiiBackend;

// The remote in use, for the LEDs off when the program ends.
std::mutex mActiveLock;
std::shared_ptr<RemoteBackend> mActive;

// Set before the pilot thread starts, finished by the stop path. Never
// destroyed: a thread may still record while the process exits.
RemoteRecord* mRecord = nullptr;

std::once_flag mLedsReported;
std::once_flag mRumbleReported;

// Says once that feedback of this kind cannot be given, why, and what would
// give it.
void reportOnce(int parResult, std::once_flag& parFlag, const char* parWhat, const char* parAccess) {
  if (parResult >= 0) return;
  std::call_once(parFlag, [&] {
    const bool wDenied = parResult == -EACCES || parResult == -EPERM;
    consolePrint("drovoWii: cannot set the Wii Remote's %s (%s); driving goes on without them%s%s\n", parWhat,
                 strerror(-parResult), wDenied ? "; to have them, grant write access to " : "",
                 wDenied ? parAccess : "");
  });
}

}  // namespace

void wiimoteSetFactory(RemoteFactory parFactory) { mFactory = std::move(parFactory); }

int wiimote_connect(wiimote_t* parWi, const char* parAddress) {
  if (!parWi->backend) {
    parWi->backend = mFactory();
    // Known before it connects, so that the end of the program can give
    // back what connecting takes.
    std::lock_guard wGuard(mActiveLock);
    mActive = parWi->backend;
  }
  if (parWi->rumbling) parWi->backend->setRumble(false);  // a rumble cut short by the loss
  parWi->link.status = WIIMOTE_STATUS_DISCONNECTED;
  // A remote that comes back has said nothing yet: its old tilt is no reading.
  parWi->keys = {};
  parWi->axis = {};
  parWi->accelFresh = false;
  parWi->accelSeen = false;
  parWi->address.clear();
  parWi->backend->connect(*parWi, parAddress);
  if (parWi->link.status != WIIMOTE_STATUS_CONNECTED) return -1;
  // A remote that comes back shows nothing until told.
  parWi->leds = 0;
  parWi->rumbling = false;
  if (mRecord) mRecord->back(std::chrono::steady_clock::now());
  return 0;
}

int wiimote_update(wiimote_t* parWi) {
  if (!parWi->backend) {
    parWi->link.status = WIIMOTE_STATUS_DISCONNECTED;
    return -1;
  }
  parWi->accelFresh = false;
  const bool wWasConnected = parWi->link.status == WIIMOTE_STATUS_CONNECTED;
  parWi->backend->update(*parWi);
  if (parWi->accelFresh) parWi->accelSeen = true;
  if (mRecord) {
    // Every pass of a remote that has reported, fresh or not: a still
    // remote's silence is its last report again.
    const auto wNow = std::chrono::steady_clock::now();
    if (parWi->link.status == WIIMOTE_STATUS_CONNECTED && parWi->accelSeen) {
      mRecord->report({parWi->axis.x, parWi->axis.y, parWi->axis.z, parWi->keys.a != 0, 1, parWi->keys.b != 0}, wNow);
    } else if (wWasConnected && parWi->link.status != WIIMOTE_STATUS_CONNECTED) {
      mRecord->lost(wNow);
    }
  }
  if (parWi->rumbling && std::chrono::steady_clock::now() >= parWi->rumbleOff) {
    parWi->rumbling = false;
    parWi->backend->setRumble(false);
  }
  return parWi->link.status == WIIMOTE_STATUS_CONNECTED ? 0 : -1;
}

int wiimote_set_leds(wiimote_t* parWi, unsigned parMask) {
  if (!parWi->backend || parWi->leds == parMask) return 0;
  int wResult = parWi->backend->setLeds(parMask);
  reportOnce(wResult, mLedsReported, "LEDs", "its LED files under /sys/class/leds");
  if (wResult == 0) parWi->leds = parMask;
  return wResult;
}

int wiimote_rumble(wiimote_t* parWi, std::chrono::milliseconds parFor) {
  if (!parWi->backend) return -ENODEV;
  parWi->rumbleOff = std::chrono::steady_clock::now() + parFor;
  if (parWi->rumbling) return 0;
  int wResult = parWi->backend->setRumble(true);
  reportOnce(wResult, mRumbleReported, "rumble", "its /dev/input event device");
  parWi->rumbling = wResult == 0;
  return wResult;
}

std::string wiimote_note(wiimote_t* parWi) { return parWi->backend ? parWi->backend->note() : std::string(); }

int wiimote_battery(wiimote_t* parWi) {
  const int wLevel = parWi->backend ? parWi->backend->battery() : -ENODEV;
  if (mRecord && wLevel >= 0) mRecord->battery(wLevel, std::chrono::steady_clock::now());
  return wLevel;
}

bool wiimoteRecordTo(const std::string& parPath, std::string& parError) {
  auto wRecord = std::make_unique<RemoteRecord>();
  if (!wRecord->open(parPath, parError)) return false;
  mRecord = wRecord.release();
  return true;
}

void wiimoteRecordEnd() {
  if (mRecord) mRecord->finish();
}

void wiimoteAllOff() {
  std::shared_ptr<RemoteBackend> wActive;
  {
    std::lock_guard wGuard(mActiveLock);
    wActive = mActive;
  }
  if (!wActive) return;
  wActive->setRumble(false);
  wActive->setLeds(0);
  wActive->atEnd();
}
