// SPDX-License-Identifier: GPL-2.0-or-later
// Scripted remotes: reports read from a file, a pipe or standard input, so
// that the whole program runs without a Wii Remote. The format is in
// script_format.hpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "script_format.hpp"
#include "wiimote.hpp"

struct RemoteScript {
  std::string path;
  bool stream = false;            // '-' or a pipe: read as reports arrive
  std::vector<ScriptItem> items;  // a regular file, read and checked whole
  std::string feedback;           // where LED and rumble requests are written, if anywhere
};

// Prepares a script: a regular file is read and checked whole now; standard
// input and pipes are opened at connect. On failure says why, with the line.
bool loadRemoteScript(const std::string& parPath, RemoteScript& parScript, std::string& parError);

// A remote that plays the script, one report per update, at the script's
// rate; its feedback file is created now.
std::unique_ptr<RemoteBackend> makeScriptBackend(RemoteScript parScript, Console& parConsole);
