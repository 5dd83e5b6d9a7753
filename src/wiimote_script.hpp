// SPDX-License-Identifier: GPL-2.0-or-later
// Scripted remotes: reports read from a file, a pipe or standard input, so
// that the whole program runs without a Wii Remote. The format is in
// script_format.hpp.
//
// Errors: loading a script is reading what a person gave, a Result with the
// message; the backend it makes keeps the remote's convention (wiimote.hpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "named_file.hpp"
#include "result.hpp"
#include "script_format.hpp"
#include "wiimote.hpp"

struct RemoteScript {
  std::string path;
  bool stream = false;            // '-', a pipe or a device: read as reports arrive
  std::vector<ScriptItem> items;  // a regular file, read and checked whole
  UniqueFd input;                 // a stream but '-': the file opened and judged
  UniqueFd feedback;              // where LED and rumble requests go, if anywhere: non-blocking (openToWrite)
};

// Prepares a script, opening it once, without waiting: what was opened is
// judged, and read, never the name again. A regular file is read and
// checked whole now, within kScriptMaxFile and kScriptMaxLine; a named pipe
// or a device stays open, to be read as reports arrive; standard input is
// read from. A failure says why, with the line.
Result<RemoteScript> loadRemoteScript(const std::string& parPath);

// A remote that plays the script, one report per update, at the script's
// rate.
std::unique_ptr<RemoteBackend> makeScriptBackend(RemoteScript parScript, Console& parConsole);
