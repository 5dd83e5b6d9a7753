// SPDX-License-Identifier: GPL-2.0-or-later
// Scripted remotes: reports read from a file, a pipe or standard input, so
// that the whole program runs without a Wii Remote.
//
// One report a line: `X Y Z` (0..255 each), then optionally `A` (A down),
// then optionally `*N` (the report N times). `rate HZ` paces the reports
// after it (default 100, 0 = as fast as they are read). `#` starts a comment.
// `lost MS` drops the link for MS milliseconds; `battery PCT` sets the level
// the remote reports. The end of the script is the loss of the remote's link.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wiimote.hpp"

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

// Parses one line; on a malformed one returns false and says why.
bool parseScriptLine(std::string_view parLine, ScriptItem& parItem, std::string& parError);

struct RemoteScript {
  std::string path;
  bool stream = false;            // '-' or a pipe: read as reports arrive
  std::vector<ScriptItem> items;  // a regular file, read and checked whole
  std::string feedback;           // where LED and rumble requests are written, if anywhere
};

// Prepares a script: a regular file is read and checked whole now; standard
// input and pipes are opened at connect. On failure says why, with the line.
bool loadRemoteScript(const std::string& parPath, RemoteScript& parScript, std::string& parError);

// A remote that plays the script, one report per update.
std::unique_ptr<RemoteBackend> makeScriptBackend(RemoteScript parScript);
