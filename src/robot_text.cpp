// SPDX-License-Identifier: GPL-2.0-or-later
// What the robot sends, escaped so that it cannot drive the terminal.
#include "robot_text.hpp"

#include <algorithm>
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

char32_t codePoint(const RobotTextState& parState) {
  static constexpr unsigned char kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t wCode = parState.held[0] & kLeadBits[parState.heldSize];
  for (uint8_t i = 1; i < parState.heldSize; ++i) wCode = (wCode << 6) | (parState.held[i] & 0x3F);
  return wCode;
}

void escapeHeld(RobotTextState& parState, std::string& parOut) {
  for (uint8_t i = 0; i < parState.heldSize; ++i) escape(parState.held[i], parOut);
  parState.heldSize = 0;
}

}  // namespace

bool hiddenCharacter(char32_t parCode) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range kHidden[] = {
      {0x0080, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},
      {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  return std::ranges::any_of(kHidden, [&](const Range& w) { return parCode >= w.first && parCode <= w.last; });
}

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
        if (hiddenCharacter(codePoint(parState))) {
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

std::string echoedText(std::string_view parText) {
  std::string wOut;
  RobotTextState wState;
  size_t wFrom = 0;
  for (size_t i = 0; i <= parText.size(); ++i) {
    if (i < parText.size() && parText[i] != '\t' && parText[i] != '\n' && parText[i] != '\r') continue;
    wOut += robotText(parText.substr(wFrom, i - wFrom), wState);
    wOut += robotTextEnd(wState);
    if (i < parText.size()) escape(static_cast<unsigned char>(parText[i]), wOut);
    wFrom = i + 1;
  }
  return wOut;
}
