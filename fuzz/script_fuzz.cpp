// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the remote-script parser: any bytes, one line at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wiimote_script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize) {
  std::string_view wText(reinterpret_cast<const char*>(parData), parSize);
  while (!wText.empty()) {
    size_t wEnd = wText.find('\n');
    ScriptItem wItem;
    std::string wError;
    bool wOk = parseScriptLine(wText.substr(0, wEnd), wItem, wError);
    if (wOk == !wError.empty() && !wOk) __builtin_trap();  // a refusal always says why
    if (const auto* wReport = std::get_if<ScriptReport>(&wItem)) {
      if (wReport->count < 1 || wReport->count > kScriptMaxRepeat) __builtin_trap();
    }
    if (const auto* wRate = std::get_if<ScriptRate>(&wItem)) {
      if (wRate->hz < 0 || wRate->hz > kScriptMaxRate) __builtin_trap();
    }
    if (wEnd == std::string_view::npos) break;
    wText.remove_prefix(wEnd + 1);
  }
  return 0;
}
