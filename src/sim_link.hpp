// SPDX-License-Identifier: GPL-2.0-or-later
// Where the simulated robot publishes its device when given no path, for the
// simulator itself and for drovoWii's advice to try it: both must name the
// same place, under su and ssh too, where XDG_RUNTIME_DIR is not set.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

// $XDG_RUNTIME_DIR/drovo-robot, or /tmp/drovo-robot-UID where that is unset
// or empty (parRuntimeDir: its value, or nullptr).
inline std::string simulatorLink(const char* parRuntimeDir, uid_t parUid) {
  if (parRuntimeDir != nullptr && *parRuntimeDir != '\0') return std::string(parRuntimeDir) + "/drovo-robot";
  return "/tmp/drovo-robot-" + std::to_string(parUid);
}

// The line that tells a keyboard run with no robot's device how to drive the
// simulated robot instead: its programs named as drovoWii was (parArgv0, a
// path or a bare name found on PATH), the robot's lines kept out of the
// keyboard's terminal.
inline std::string simulatorAdvice(std::string_view parArgv0, const std::string& parLink) {
  const size_t wSlash = parArgv0.rfind('/');
  const std::string wFolder = wSlash == std::string_view::npos ? "" : std::string(parArgv0.substr(0, wSlash + 1));
  return "drovoWii: no robot at hand? Drive the simulated one: start '" + wFolder +
         "drovo-robot-sim >robot.log &', then '" + wFolder + "drovoWii --device " + parLink + " --remote-keyboard'";
}
