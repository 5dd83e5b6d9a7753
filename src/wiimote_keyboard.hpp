// SPDX-License-Identifier: GPL-2.0-or-later
// The keyboard as a remote, for driving without a Wii Remote: the terminal
// on standard input. Up and Down step the speed tilt, Left and Right the
// turn tilt, one accelerometer count a press; space or 'a' is the A button;
// '0' or Enter levels the remote; 'q' ends the program as Ctrl-C does; any
// other key levels it too, so the robot stops moving.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wiimote.hpp"

inline constexpr int32_t kKeyboardStep = 1;       // counts of tilt per press
inline constexpr int32_t kKeyboardMaxTilt = 100;  // beyond the robot's top speed at any gain

enum class Key { up, down, left, right, a, level, quit, other };

// The keys in terminal input. An escape sequence cut short at the end stays
// in parPending for the next read, unless parFinal says no more is coming.
std::vector<Key> parseKeys(std::string& parPending, bool parFinal);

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
// or drovoWii is in its background), or "".
std::string keyboardUnavailable();

// A remote that is the terminal on standard input. It takes the terminal at
// connect, and again after each continue once in the foreground; it gives
// it back before each stop, at atEnd and when destroyed. Keys before
// driving starts are dropped: its neutral is level.
std::unique_ptr<RemoteBackend> makeKeyboardBackend(Console& parConsole);
