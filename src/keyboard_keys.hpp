// SPDX-License-Identifier: GPL-2.0-or-later
// The keyboard remote's keys and what each does to its tilt, pure. Up and
// Down step the speed tilt, Left and Right the turn tilt, one accelerometer
// count a press; space or 'a' is the A button; '0' or Enter levels the
// remote; 'q' ends the program as Ctrl-C does; any other key levels it too,
// so the robot stops moving.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int32_t kKeyboardStep = 1;       // counts of tilt per press
inline constexpr int32_t kKeyboardMaxTilt = 100;  // beyond the robot's top speed at any gain

enum class Key { up, down, left, right, a, level, quit, other };

// The key a character typed without a modifier stands for.
Key keyOfCharacter(long parCodepoint);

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
