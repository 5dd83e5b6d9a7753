// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the remote-script parser, and its writer on what it accepts: any
// bytes, one line at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "script_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize) {
  std::string_view wText(reinterpret_cast<const char*>(parData), parSize);
  while (!wText.empty()) {
    size_t wEnd = wText.find('\n');
    const Result<ScriptItem> wParsed = parseScriptLine(wText.substr(0, wEnd));
    if (!wParsed && wParsed.error().empty()) __builtin_trap();  // a refusal always says why
    const bool wOk = wParsed.ok();
    const ScriptItem wItem = wOk ? *wParsed : ScriptItem{};
    if (const auto* wReport = std::get_if<ScriptReport>(&wItem)) {
      if (wReport->count < 1 || wReport->count > kScriptMaxRepeat) __builtin_trap();
    }
    if (const auto* wRate = std::get_if<ScriptRate>(&wItem)) {
      if (wRate->hz < 0 || wRate->hz > kScriptMaxRate) __builtin_trap();
    }
    // What the writer makes of an item reads back as that item.
    if (wOk && !std::holds_alternative<std::monostate>(wItem)) {
      std::string wLine = formatScriptItem(wItem);
      if (wLine.empty() || wLine.back() != '\n') __builtin_trap();
      wLine.pop_back();
      const Result<ScriptItem> wAgain = parseScriptLine(wLine);
      if (!wAgain || *wAgain != wItem) __builtin_trap();
    }
    if (wEnd == std::string_view::npos) break;
    wText.remove_prefix(wEnd + 1);
  }
  return 0;
}
