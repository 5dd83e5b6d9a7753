// SPDX-License-Identifier: GPL-2.0-or-later
// The remote record's connect and update, through its backend.
#include "wiimote.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "console.hpp"
#include "remote_record.hpp"

namespace {

// Says once that feedback of this kind cannot be given, why, and what would
// give it.
void reportOnce(wiimote_t& parWi, int parResult, bool& parSaid, const char* parWhat, const char* parAccess) {
  // The flag is set only when the message is really printed, so a failure met without a console
  // does not use up the one notice.
  if (parResult >= 0 || parSaid || parWi.console == nullptr) return;
  parSaid = true;
  const bool wDenied = parResult == -EACCES || parResult == -EPERM;
  parWi.console->print("drovoWii: cannot set the Wii Remote's %s (%s); driving goes on without them%s%s\n", parWhat,
                       strerror(-parResult), wDenied ? "; to have them, grant write access to " : "",
                       wDenied ? parAccess : "");
}

}  // namespace

int wiimote_connect(wiimote_t* parWi, const char* parAddress) {
  if (!parWi->backend) return -ENODEV;
  if (parWi->rumbling) parWi->backend->setRumble(false);  // a rumble cut short by the loss
  // Reset before the backend is asked, because a backend may return without touching the status,
  // as the keyboard and script ones do once gone; a stale CONNECTED would then pass for success.
  parWi->link.status = WIIMOTE_STATUS_DISCONNECTED;
  // A remote that comes back has said nothing yet: its old tilt is no reading.
  parWi->keys = {};
  parWi->axis = {};
  parWi->accelFresh = false;
  parWi->accelSeen = false;
  parWi->address.clear();
  parWi->backend->connect(*parWi, parAddress);
  // An UNUSABLE remote also gives -ENOTCONN; only link.status tells it from one worth waiting for.
  if (parWi->link.status != WIIMOTE_STATUS_CONNECTED) return -ENOTCONN;
  // A remote that comes back shows nothing until told.
  parWi->leds = 0;
  parWi->rumbling = false;
  if (parWi->record) parWi->record->back(RemoteClock::now());
  return 0;
}

int wiimote_update(wiimote_t* parWi, RemoteClock::time_point parUntil) {
  if (!parWi->backend) {
    parWi->link.status = WIIMOTE_STATUS_DISCONNECTED;
    return -ENODEV;
  }
  parWi->accelFresh = false;
  // Taken before the backend can change the status, so a loss is recorded once, on the pass where
  // the link drops.
  const bool wWasConnected = parWi->link.status == WIIMOTE_STATUS_CONNECTED;
  parWi->backend->update(*parWi, parUntil);
  if (parWi->accelFresh) parWi->accelSeen = true;
  if (parWi->record && wWasConnected && parWi->link.status != WIIMOTE_STATUS_CONNECTED) {
    parWi->record->lost(RemoteClock::now());
  }
  // Checked after the backend's wait, so a rumble can outlast its time by up to one pass.
  if (parWi->rumbling && RemoteClock::now() >= parWi->rumbleOff) {
    parWi->rumbling = false;
    parWi->backend->setRumble(false);
  }
  return parWi->link.status == WIIMOTE_STATUS_CONNECTED ? 0 : -ENOTCONN;
}

void wiimote_record_pass(wiimote_t* parWi, int32_t parReports) {
  if (!parWi->record || parWi->link.status != WIIMOTE_STATUS_CONNECTED || !parWi->accelSeen) return;
  parWi->record->report(
      {parWi->axis.x, parWi->axis.y, parWi->axis.z, parWi->keys.a != 0, parReports, parWi->keys.b != 0},
      RemoteClock::now());
}

int wiimote_set_leds(wiimote_t* parWi, unsigned parMask) {
  // With no backend this returns 0, where wiimote_rumble returns -ENODEV.
  if (!parWi->backend || parWi->leds == parMask) return 0;
  int wResult = parWi->backend->setLeds(parMask);
  reportOnce(*parWi, wResult, parWi->ledsRefused, "LEDs", "its LED files under /sys/class/leds");
  // A refused mask is not remembered, so the next call with it tries again, though silently.
  if (wResult == 0) parWi->leds = parMask;
  return wResult;
}

int wiimote_rumble(wiimote_t* parWi, std::chrono::milliseconds parFor) {
  if (!parWi->backend) return -ENODEV;
  // A new call replaces the end time: 300 ms asked at 0 and again at 200 ends at 500, with the
  // motor switched on once.
  parWi->rumbleOff = RemoteClock::now() + parFor;
  if (parWi->rumbling) return 0;
  int wResult = parWi->backend->setRumble(true);
  reportOnce(*parWi, wResult, parWi->rumbleRefused, "rumble", "its /dev/input event device");
  parWi->rumbling = wResult == 0;
  return wResult;
}

int wiimote_battery(wiimote_t* parWi) {
  const int wLevel = parWi->backend ? parWi->backend->battery() : -ENODEV;
  // A level of 0 is a reading and is recorded; negative values are errors.
  if (parWi->record && wLevel >= 0) parWi->record->battery(wLevel, RemoteClock::now());
  return wLevel;
}

// Works on the backend alone and leaves the record's leds and rumbling as they were; atEnd comes
// last, after the feedback calls.
void wiimoteAllOff(RemoteBackend& parBackend) {
  parBackend.setRumble(false);
  parBackend.setLeds(0);
  parBackend.atEnd();
}
