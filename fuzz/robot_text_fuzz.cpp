// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the escaping of the robot's bytes, cut into reads at the first
// byte's choosing: nothing shown is a control a terminal obeys nor a
// character that reorders or hides text, the cut changes nothing, and
// valid printable UTF-8 is shown as it came.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "robot_text.hpp"

namespace {

// One code point decoded on its own terms (no table of ranges): its value,
// or -1 when the bytes at parAt are not a well-formed sequence.
long decodeAt(std::string_view parText, size_t& parAt) {
  const auto wLead = static_cast<unsigned char>(parText[parAt]);
  size_t wLength = wLead < 0x80 ? 1 : wLead >> 5 == 0x6 ? 2 : wLead >> 4 == 0xE ? 3 : wLead >> 3 == 0x1E ? 4 : 0;
  if (wLength == 0 || parAt + wLength > parText.size()) return -1;
  long wCode = wLength == 1 ? wLead : wLead & (0x7F >> wLength);
  for (size_t i = 1; i < wLength; ++i) {
    const auto wNext = static_cast<unsigned char>(parText[parAt + i]);
    if (wNext >> 6 != 0x2) return -1;
    wCode = wCode << 6 | (wNext & 0x3F);
  }
  static constexpr long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (wCode < kLeast[wLength] || wCode > 0x10FFFF || (wCode >= 0xD800 && wCode <= 0xDFFF)) return -1;
  parAt += wLength;
  return wCode;
}

// C0, DEL and C1 on its own terms; the format characters and separators by
// the escaping's own table, which the unit rows check.
bool isControl(long parCode) {
  return parCode < 0x20 || (parCode >= 0x7F && parCode <= 0x9F) || hiddenCharacter(static_cast<char32_t>(parCode));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize) {
  const std::string_view wBytes(reinterpret_cast<const char*>(parData), parSize);
  RobotTextState wWholeState;
  std::string wWhole = robotText({wBytes.data(), wBytes.size()}, wWholeState);
  wWhole += robotTextEnd(wWholeState);

  const size_t wStep = parSize > 0 ? parData[0] % 7 + 1 : 1;
  RobotTextState wState;
  std::string wShown;
  for (size_t wAt = 0; wAt < parSize; wAt += wStep) {
    const std::string_view wRead = wBytes.substr(wAt, wStep);
    wShown += robotText({wRead.data(), wRead.size()}, wState);
  }
  wShown += robotTextEnd(wState);
  if (wShown != wWhole) __builtin_trap();

  // Valid UTF-8 throughout, and no control but LF and tab.
  for (size_t wAt = 0; wAt < wShown.size();) {
    const long wCode = decodeAt(wShown, wAt);
    if (wCode < 0) __builtin_trap();
    if (isControl(wCode) && wCode != '\n' && wCode != '\t') __builtin_trap();
  }

  // Printable UTF-8 (LF and tab allowed) is shown unchanged.
  bool wPrintable = true;
  for (size_t wAt = 0; wAt < parSize && wPrintable;) {
    const long wCode = decodeAt(wBytes, wAt);
    wPrintable = wCode >= 0 && (!isControl(wCode) || wCode == '\n' || wCode == '\t');
  }
  if (wPrintable && wShown != wBytes) __builtin_trap();

  // Nothing lost, doubled or reordered: without a backslash or CR in what
  // came, undoing each \xHH gives back the bytes.
  if (wBytes.find_first_of("\\\r") == std::string_view::npos) {
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string wUndone;
    for (size_t i = 0; i < wShown.size(); ++i) {
      if (wShown[i] == '\\') {
        // One form only: \x and two lower-case hex digits.
        if (i + 3 >= wShown.size() || wShown[i + 1] != 'x') __builtin_trap();
        const size_t wHigh = kHex.find(wShown[i + 2]);
        const size_t wLow = kHex.find(wShown[i + 3]);
        if (wHigh == std::string_view::npos || wLow == std::string_view::npos) __builtin_trap();
        wUndone += static_cast<char>(wHigh << 4 | wLow);
        i += 3;
      } else {
        wUndone += wShown[i];
      }
    }
    if (wUndone != wBytes) __builtin_trap();
  }
  return 0;
}
