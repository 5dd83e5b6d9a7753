// SPDX-License-Identifier: GPL-2.0-or-later
// The keyboard as a remote, for driving without a Wii Remote: the terminal
// on standard input. Up and Down step the speed tilt, Left and Right the
// turn tilt, one accelerometer count a press; space or 'a' is the A button;
// '0' or Enter levels the remote; 'q' ends the program as Ctrl-C does; any
// other key levels it too, so the robot stops moving.
//
// Errors: whether the keyboard can be a remote here is a Result with the
// message; the backend keeps the remote's convention (wiimote.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "wiimote.hpp"

inline constexpr int32_t kKeyboardStep = 1;       // counts of tilt per press
inline constexpr int32_t kKeyboardMaxTilt = 100;  // beyond the robot's top speed at any gain

enum class Key { up, down, left, right, a, level, quit, other };

// The keys in terminal input, read through libtermkey. What the library
// does not know of is added here: strings a terminal answers with (OSC, DCS,
// APC, PM, SOS, ended by BEL or ST) and bracketed paste. Time is given, not
// read, so that the ESC timeout's edges can be tested.
//
// Within kEscapeWait of its escape a sequence is read whole: a key, or a
// terminal's answer, a mouse report or a focus event, which are no key.
// Beyond it, what came is taken as typed: a lone escape is the Escape key,
// an escape and a character are Alt with that key, and Alt with a key is
// read as Escape then that key, so that Escape then 'a' levels the remote
// and presses A however fast they were typed. A bracketed paste is dropped
// whole; one whose end never comes ends kPasteWait after its last byte.
struct TermKey;  // libtermkey's reader

class KeyReader {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kEscapeWait{100};
  static constexpr std::chrono::milliseconds kPasteWait{1000};

  // parTerm names the terminal whose key strings are known besides the
  // ones every terminal sends; null or unknown, those alone.
  explicit KeyReader(const char* parTerm);
  ~KeyReader();
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  // The keys in bytes read at parNow. What waits is not cut by it, however
  // late: bytes that were there to read came in time.
  std::vector<Key> read(std::string_view parBytes, Clock::time_point parNow);
  // The keys that waited, when their deadline is at or before parNow.
  std::vector<Key> expire(Clock::time_point parNow);
  // When what waits is to be taken as it stands, if anything waits.
  std::optional<Clock::time_point> deadline() const;
  // Whether a paste was dropped since the last call.
  bool takePasted();

 private:
  void push(std::string_view parBytes, std::vector<Key>& parKeys);
  void drain(bool parForce, std::vector<Key>& parKeys);
  void feed(char parByte, std::vector<Key>& parKeys);

  TermKey* mTermKey;
  // Bytes held back from the library: an escape that may begin a string or
  // a mouse report, an answer's string until its end, a mouse report.
  std::string mHeld;
  std::optional<Clock::time_point> mWaiting;  // since when bytes wait
  bool mInPaste = false;
  Clock::time_point mPasteLast{};
  bool mPasted = false;
};

struct KeyboardTilt {
  int32_t vitesse = 0;  // the speed tilt, forward positive
  int32_t tourne = 0;   // the turn tilt, to the right positive
  bool operator==(const KeyboardTilt&) const = default;
};

// Applies one key to the tilt; true when it was the A button.
bool applyKey(Key parKey, KeyboardTilt& parTilt);

// The keys and what each does, as lines under a heading line: printed when
// a keyboard run starts.
std::string keyboardKeyMap();

// Why the keyboard cannot be a remote here (standard input is no terminal,
// or drovoWii is in its background); ok when it can.
Result<> keyboardUnavailable();

// A remote that is the terminal on standard input. It takes the terminal at
// connect, and again after each continue once in the foreground; it gives
// it back before each stop, at atEnd and when destroyed. Keys before
// driving starts are dropped: its neutral is level.
std::unique_ptr<RemoteBackend> makeKeyboardBackend(Console& parConsole);
