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

#include "result.hpp"
#include "script_format.hpp"
#include "wiimote.hpp"

struct RemoteScript {
  std::string path;
  bool stream = false;            // '-' or a pipe: read as reports arrive
  std::vector<ScriptItem> items;  // a regular file, read and checked whole
  std::string feedback;           // where LED and rumble requests are written, if anywhere
};

// Prepares a script: a regular file is read and checked whole now; standard
// input and pipes are opened at connect. A failure says why, with the line.
Result<RemoteScript> loadRemoteScript(const std::string& parPath);

// A remote that plays the script, one report per update, at the script's
// rate; its feedback file is created now.
std::unique_ptr<RemoteBackend> makeScriptBackend(RemoteScript parScript, Console& parConsole);
