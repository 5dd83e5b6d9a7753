// SPDX-License-Identifier: GPL-2.0-or-later
// The remote-script format, pure over text: its reader and its writer.
//
// One report a line: `X Y Z` (0..255 each), then optionally `A` (A down),
// then optionally `B` (B down), then optionally `*N` (the report N times).
// `rate HZ` paces the reports after it (default 100, 0 = as fast as they are
// read). `#` starts a comment. `lost MS` drops the link for MS milliseconds;
// `battery PCT` sets the level the remote reports. The end of the script is
// the loss of the remote's link.
//
// Errors: as every reader of what a person gives (scripts, records), a
// Result carrying the message that names the line's fault.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "result.hpp"

inline constexpr size_t kScriptMaxLine = 4096;
inline constexpr off_t kScriptMaxFile = off_t{64} << 20;
inline constexpr int32_t kScriptMaxRepeat = 1'000'000;
inline constexpr int32_t kScriptMaxRate = 1000;
inline constexpr int32_t kScriptMaxLost = 600'000;  // ten minutes
inline constexpr int32_t kScriptDefaultRate = 100;  // the Wii Remote's report rate

struct ScriptReport {
  uint8_t x = 0;
  uint8_t y = 0;
  uint8_t z = 0;
  bool a = false;
  int32_t count = 1;
  bool b = false;
  bool operator==(const ScriptReport&) const = default;
};

struct ScriptRate {
  int32_t hz = kScriptDefaultRate;
  bool operator==(const ScriptRate&) const = default;
};

// `lost MS`: the remote's link drops for MS milliseconds, then it returns.
struct ScriptLost {
  int32_t ms = 0;
  bool operator==(const ScriptLost&) const = default;
};

// `battery PCT`: the level the remote reports.
struct ScriptBattery {
  int32_t percent = 0;
  bool operator==(const ScriptBattery&) const = default;
};

// A blank or comment line is the monostate.
using ScriptItem = std::variant<std::monostate, ScriptReport, ScriptRate, ScriptLost, ScriptBattery>;

// Parses one line; a malformed one fails with why.
Result<ScriptItem> parseScriptLine(std::string_view parLine);

// One item as a script line, newline included; the monostate is "".
std::string formatScriptItem(const ScriptItem& parItem);

// Turns items into script text as they come, equal reports in a row as one
// line with its count.
class ScriptWriter {
 public:
  // Takes one item; a report's own count is added to its run.
  void add(const ScriptItem& parItem);
  // Ends the run of reports in progress, so that text() holds everything.
  void closeRun();
  // The finished lines so far.
  const std::string& text() const { return mText; }
  // Takes the finished lines out.
  std::string take();
  // True while a run of reports is not in text() yet.
  bool runOpen() const { return mRun.count > 0; }

 private:
  std::string mText;
  ScriptReport mRun{0, 0, 0, false, 0, false};
};
