// SPDX-License-Identifier: GPL-2.0-or-later
// What the robot sends, made fit to be shown: a robot, or anything on its
// serial link, must not be able to drive the terminal (set its title, write
// the clipboard, clear the screen, move the cursor, hide text). Text passes
// as it is; every byte that a terminal could take as a control, and every
// byte that is not part of valid UTF-8, is shown as \xHH instead.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// What the escaping keeps from one read of the robot's bytes to the next:
// a UTF-8 sequence, or a CR and its LF, may be cut between two reads.
struct RobotTextState {
  std::array<unsigned char, 4> held{};  // the start of a UTF-8 sequence not yet whole
  uint8_t heldSize = 0;
  uint8_t needed = 0;    // the whole sequence's length
  bool afterCr = false;  // a CR was shown as a line end: an LF right after it is the same end
};

// The characters shown as their bytes though valid UTF-8: U+0080..U+009F,
// which a terminal that reads UTF-8 may take as C1 controls (CSI, OSC, ST);
// the format characters (Unicode's category Cf: the bidi controls among
// them, which reorder what a bidi-capable terminal shows on the row,
// zero-width ones that hide text); and the line and paragraph separators,
// U+2028 and U+2029.
bool hiddenCharacter(char32_t parCode);

// The robot's bytes as they are shown:
// - printable ASCII, tab, LF and valid UTF-8 but C1 controls, format
//   characters (category Cf: bidi controls, zero-width ones) and U+2028 and
//   U+2029, as they are;
// - CR as a line end, CR LF as one;
// - the other C0 controls (NUL too), DEL, C1 controls (U+0080..U+009F),
//   the format characters and separators left out above, and every byte that is not valid UTF-8 (overlong, surrogate,
//   above U+10FFFF, cut short, stray) as \xHH, one per byte, lower-case hex.
// The start of a UTF-8 sequence at the end of parBytes is held in parState
// for the next call.
std::string robotText(std::span<const char> parBytes, RobotTextState& parState);

// What parState still holds (a sequence the robot never finished), as \xHH.
std::string robotTextEnd(RobotTextState& parState);

// Outside input echoed in a message on one line (an argument, a config
// value or setting name, a file name, TERM): escaped as the robot's bytes
// are, and tab, LF and CR too.
std::string echoedText(std::string_view parText);
