// SPDX-License-Identifier: GPL-2.0-or-later
#include "robot_text.hpp"

#include <utility>

namespace {

void escape(unsigned char parByte, std::string& parOut) {
  static constexpr char kHex[] = "0123456789abcdef";
  parOut += "\\x";
  parOut += kHex[parByte >> 4];
  parOut += kHex[parByte & 0x0F];
}

// The length of the UTF-8 sequence this byte starts, or 0 when no valid one
// starts with it (a continuation byte, C0 and C1 lead only overlongs, F5..FF
// only code points above U+10FFFF).
uint8_t sequenceLength(unsigned char parLead) {
  if (parLead >= 0xC2 && parLead <= 0xDF) return 2;
  if (parLead >= 0xE0 && parLead <= 0xEF) return 3;
  if (parLead >= 0xF0 && parLead <= 0xF4) return 4;
  return 0;
}

// Whether parByte may follow parLead as its first continuation byte: the
// ranges that leave out overlongs, surrogates and code points above
// U+10FFFF (the Unicode standard's table of well-formed sequences).
bool firstContinuationFits(unsigned char parLead, unsigned char parByte) {
  unsigned char wLow = 0x80;
  unsigned char wHigh = 0xBF;
  switch (parLead) {
    case 0xE0:
      wLow = 0xA0;
      break;
    case 0xED:
      wHigh = 0x9F;
      break;
    case 0xF0:
      wLow = 0x90;
      break;
    case 0xF4:
      wHigh = 0x8F;
      break;
    default:
      break;
  }
  return parByte >= wLow && parByte <= wHigh;
}

void escapeHeld(RobotTextState& parState, std::string& parOut) {
  for (uint8_t i = 0; i < parState.heldSize; ++i) escape(parState.held[i], parOut);
  parState.heldSize = 0;
}

}  // namespace

std::string robotText(std::span<const char> parBytes, RobotTextState& parState) {
  std::string wOut;
  wOut.reserve(parBytes.size());
  for (const char wChar : parBytes) {
    const auto wByte = static_cast<unsigned char>(wChar);
    if (parState.heldSize > 0) {
      const bool wFits =
          parState.heldSize == 1 ? firstContinuationFits(parState.held[0], wByte) : wByte >= 0x80 && wByte <= 0xBF;
      if (wFits) {
        parState.held[parState.heldSize++] = wByte;
        if (parState.heldSize < parState.needed) continue;
        // U+0080..U+009F: a terminal that reads UTF-8 may take them as C1
        // controls (CSI, OSC, ST).
        if (parState.needed == 2 && parState.held[0] == 0xC2 && parState.held[1] <= 0x9F) {
          escapeHeld(parState, wOut);
        } else {
          wOut.append(reinterpret_cast<const char*>(parState.held.data()), parState.heldSize);
          parState.heldSize = 0;
        }
        continue;
      }
      // Cut short: what was held is shown escaped, and this byte starts afresh.
      escapeHeld(parState, wOut);
    }
    const bool wAfterCr = std::exchange(parState.afterCr, false);
    if (wByte == '\r') {
      // A lone CR would send the cursor back over what is shown; as a line
      // end nothing is overwritten and nothing need wait for the next read.
      wOut += '\n';
      parState.afterCr = true;
    } else if (wByte == '\n') {
      if (!wAfterCr) wOut += '\n';
    } else if (wByte == '\t' || (wByte >= 0x20 && wByte < 0x7F)) {
      wOut += static_cast<char>(wByte);
    } else if (const uint8_t wLength = sequenceLength(wByte); wLength != 0) {
      parState.held[0] = wByte;
      parState.heldSize = 1;
      parState.needed = wLength;
    } else {
      escape(wByte, wOut);
    }
  }
  return wOut;
}

std::string robotTextEnd(RobotTextState& parState) {
  std::string wOut;
  escapeHeld(parState, wOut);
  parState.afterCr = false;
  return wOut;
}
