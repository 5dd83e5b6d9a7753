// SPDX-License-Identifier: GPL-2.0-or-later
// The Wii Remote record and its two calls, as the pilot uses them; where the
// reports come from is a backend: a real remote or a script.
//
// Errors, at the system-call edge: every call returns 0 (or a level) or a
// negative errno, and link.status tells whether the remote is there; what a
// person must know (no permission, no accelerometer) the backend says once
// on the console.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

inline constexpr int WIIMOTE_STATUS_DISCONNECTED = 0;
inline constexpr int WIIMOTE_STATUS_CONNECTED = 1;
// The remote is there but cannot drive (no accelerometer, or no permission to
// open it), and waiting changes nothing: the backend said why and what to do.
inline constexpr int WIIMOTE_STATUS_UNUSABLE = 2;

// The remote's four LEDs, as a mask.
inline constexpr unsigned kLed1 = 1;
inline constexpr unsigned kLed4 = 8;

struct wiimote_t;

class Console;
class RemoteRecord;

using RemoteClock = std::chrono::steady_clock;

// A source of remote reports.
class RemoteBackend {
 public:
  RemoteBackend() = default;
  RemoteBackend(const RemoteBackend&) = delete;
  RemoteBackend& operator=(const RemoteBackend&) = delete;
  virtual ~RemoteBackend() = default;
  // Links the remote with this address to the record, or leaves it unlinked.
  virtual void connect(wiimote_t& parWi, const char* parAddress) = 0;
  // Waits for news until parUntil at the latest, and applies what came: it
  // returns as soon as the remote reported (or was lost).
  virtual void update(wiimote_t& parWi, RemoteClock::time_point parUntil) = 0;
  // Feedback on the remote; each returns 0 or a negative errno. They may be
  // called from another thread than update, for the last LEDs off.
  virtual int setLeds(unsigned /*parMask*/) { return 0; }
  virtual int setRumble(bool /*parOn*/) { return 0; }
  // The battery level in percent, or a negative errno when unknown.
  virtual int battery() { return -ENODATA; }
  // Whether the remote has a battery at all, to be told of.
  virtual bool hasBattery() const { return true; }
  // The run starts, the robot's device open: say what the driver must know
  // before the robot's own lines come. From main's thread.
  virtual void atStart() {}
  // The program ends: give back what the backend took. From any thread.
  virtual void atEnd() {}
  // The process is about to be stopped (Ctrl-Z), or was continued: give
  // back what the backend took, and take it again. From main's thread.
  virtual void beforeStop() {}
  virtual void afterContinue() {}
  // Calibration is over and driving starts: what came before it is no
  // driver's doing.
  virtual void drivingStarts() {}
};

struct wiimote_mode_t {
  uint8_t acc : 1;  // ask for accelerometer reports
};

struct wiimote_keys_t {
  uint16_t a : 1;  // the A button is down
  uint16_t b : 1;  // the B trigger is down
};

struct wiimote_axis_t {
  uint8_t x;  // 0..255, about 128 when level
  uint8_t y;
  uint8_t z;
};

struct wiimote_link_t {
  int status;  // WIIMOTE_STATUS_CONNECTED while linked; WIIMOTE_STATUS_UNUSABLE when it never can be
};

struct wiimote_t {
  wiimote_mode_t mode{};
  wiimote_keys_t keys{};
  wiimote_axis_t axis{};
  wiimote_link_t link{};
  std::string address;  // of the remote connected, when the backend knows it
  // Whether the last wiimote_update brought an accelerometer report. A remote
  // on the kernel's input layer sends nothing while its tilt is unchanged, so
  // no report means "the same reading"...
  bool accelFresh = false;
  // ...but only once this connection has reported at all: until then axis
  // holds no reading of this remote.
  bool accelSeen = false;
  // Where reports come from, kept across a lost link so that the same
  // remote can come back; the console that says what feedback cannot be
  // given; the record of every report, if one is kept.
  RemoteBackend* backend = nullptr;
  Console* console = nullptr;
  RemoteRecord* record = nullptr;
  unsigned leds = 0;  // as last asked for
  bool rumbling = false;
  RemoteClock::time_point rumbleOff{};
  bool ledsRefused = false;  // said once that the LEDs cannot be set
  bool rumbleRefused = false;
};

// Connects the record to the remote with this address; link.status tells the
// outcome, as does 0 or a negative errno. The readings of an earlier
// connection are forgotten.
int wiimote_connect(wiimote_t* parWi, const char* parAddress);

// Refreshes keys, axis, accelFresh and link.status from the remote, waiting
// for a report until parUntil at the latest; ends a rumble whose time is up.
// 0 while the remote is connected, else a negative errno.
int wiimote_update(wiimote_t* parWi, RemoteClock::time_point parUntil);

// Records the readings of this pass, if a record is kept, as parReports
// reports of a remote that reported: a replay then makes the same passes.
void wiimote_record_pass(wiimote_t* parWi, int32_t parReports);

// Lights exactly these LEDs; a change only. A failure for want of permission is said once.
int wiimote_set_leds(wiimote_t* parWi, unsigned parMask);

// Rumbles for this long; wiimote_update stops it.
int wiimote_rumble(wiimote_t* parWi, std::chrono::milliseconds parFor);

// The battery level in percent, or a negative errno when unknown.
int wiimote_battery(wiimote_t* parWi);

// Best effort at the end of the program: the remote's LEDs and rumble off,
// and what its backend took given back. From any thread.
void wiimoteAllOff(RemoteBackend& parBackend);

// Real remotes, through the kernel's hid-wiimote driver. Without an address
// it drives the remote that connected first, and that one only for the whole
// run: it remembers the address it chose.
std::unique_ptr<RemoteBackend> makeXwiiBackend(Console& parConsole);

// Lists the devices hid-wiimote serves on standard output, in the order they
// connected, and marks the one a run with this address (empty: the first
// connected) would drive; 0, or 1 when none is connected.
int listRemotes(Console& parConsole, std::string_view parAddress);
