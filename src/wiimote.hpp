// SPDX-License-Identifier: GPL-2.0-or-later
// The Wii Remote record and its two calls, as the pilot uses them; where the
// reports come from is a backend: a real remote or a script.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

inline constexpr int WIIMOTE_STATUS_DISCONNECTED = 0;
inline constexpr int WIIMOTE_STATUS_CONNECTED = 1;

// The remote's four LEDs, as a mask.
inline constexpr unsigned kLed1 = 1;
inline constexpr unsigned kLed4 = 8;

struct wiimote_t;

// A source of remote reports.
class RemoteBackend {
 public:
  RemoteBackend() = default;
  RemoteBackend(const RemoteBackend&) = delete;
  RemoteBackend& operator=(const RemoteBackend&) = delete;
  virtual ~RemoteBackend() = default;
  // Links the remote with this address to the record, or leaves it unlinked.
  virtual void connect(wiimote_t& parWi, const char* parAddress) = 0;
  // Waits at most one report period for news, then applies what came.
  virtual void update(wiimote_t& parWi) = 0;
  // Feedback on the remote; each returns 0 or a negative errno. They may be
  // called from another thread than update, for the last LEDs off.
  virtual int setLeds(unsigned /*parMask*/) { return 0; }
  virtual int setRumble(bool /*parOn*/) { return 0; }
  // The battery level in percent, or a negative errno when unknown.
  virtual int battery() { return -1; }
  // The program ends: give back what the backend took. From any thread.
  virtual void atEnd() {}
  // What only this kind of remote can tell, for the status line; or "".
  virtual std::string note() { return {}; }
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
  int status;  // WIIMOTE_STATUS_CONNECTED while linked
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
  // Kept across a lost link, so that the same remote can come back.
  std::shared_ptr<RemoteBackend> backend;
  unsigned leds = 0;  // as last asked for
  bool rumbling = false;
  std::chrono::steady_clock::time_point rumbleOff{};
};

using RemoteFactory = std::function<std::unique_ptr<RemoteBackend>()>;

// Chooses where remotes come from; called before the pilot thread starts.
// Without it, real remotes are used.
void wiimoteSetFactory(RemoteFactory parFactory);

// Connects the record to the remote with this address; link.status tells the
// outcome. The readings of an earlier connection are forgotten.
int wiimote_connect(wiimote_t* parWi, const char* parAddress);

// Refreshes keys, axis, accelFresh and link.status from the remote; ends a
// rumble whose time is up.
int wiimote_update(wiimote_t* parWi);

// Lights exactly these LEDs; a change only. A failure for want of permission is said once.
int wiimote_set_leds(wiimote_t* parWi, unsigned parMask);

// Rumbles for this long; wiimote_update stops it.
int wiimote_rumble(wiimote_t* parWi, std::chrono::milliseconds parFor);

// The battery level in percent, or negative when unknown.
int wiimote_battery(wiimote_t* parWi);

// The backend's own note for the status line, or "".
std::string wiimote_note(wiimote_t* parWi);

// Records every report to this file as a remote script; called before the
// pilot thread starts. False says why the file cannot be written.
bool wiimoteRecordTo(const std::string& parPath, std::string& parError);

// Writes the rest of the record and closes it; from the stop path.
void wiimoteRecordEnd();

// Best effort at the end of the program: the last remote's LEDs and rumble
// off, and what its backend took given back.
void wiimoteAllOff();

// Real remotes, through the kernel's hid-wiimote driver.
std::unique_ptr<RemoteBackend> makeXwiiBackend();
