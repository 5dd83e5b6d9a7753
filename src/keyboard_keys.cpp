// SPDX-License-Identifier: GPL-2.0-or-later
// The keyboard remote's keys: which character is which key, what a key does
// to the tilt, and the map of them printed at the start.
#include "keyboard_keys.hpp"

#include <algorithm>

// Turns typed characters into keys, and keys into changes of a tilt the caller owns; nothing is
// kept here between calls.
Key keyOfCharacter(long parCodepoint) {
  switch (parCodepoint) {
    case ' ':
    case 'a':
      return Key::a;
    case '0':
      return Key::level;
    case 'q':
      return Key::quit;
    // Capitals have no case, so 'A' and 'Q' end here too, and applyKey levels the tilt for them.
    default:
      return Key::other;
  }
}

bool applyKey(Key parKey, KeyboardTilt& parTilt) {
  auto wStep = [](int32_t& parAxis, int32_t parBy) {
    // A held key stops at the limit: at 100, Up makes 101, clamped back to 100, and the next Down
    // gives 99 at once.
    parAxis = std::clamp(parAxis + parBy, -kKeyboardMaxTilt, kKeyboardMaxTilt);
  };
  switch (parKey) {
    case Key::up:
      wStep(parTilt.vitesse, kKeyboardStep);
      break;
    case Key::down:
      wStep(parTilt.vitesse, -kKeyboardStep);
      break;
    case Key::right:
      wStep(parTilt.tourne, kKeyboardStep);
      break;
    case Key::left:
      wStep(parTilt.tourne, -kKeyboardStep);
      break;
    case Key::a:
      return true;
    case Key::level:
    case Key::other:
      parTilt = {};
      break;
    // The tilt stays and false is returned, as for an arrow: the caller has to look for quit
    // itself.
    case Key::quit:
      break;
  }
  return false;
}

std::string keyboardKeyMap() {
  // Written by hand, apart from the switches above: a key changed there must be changed here too.
  return "drovoWii: the keyboard is the remote. Keys:\n"
         "  Up / Down      speed tilt, one step a press (hold to repeat)\n"
         "  Left / Right   turn tilt\n"
         "  space or a     the A button: suspend / resume driving\n"
         "  0 or Enter     level the remote (any other key does too)\n"
         "  q              stop the robot and end\n";
}
