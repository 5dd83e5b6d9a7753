// SPDX-License-Identifier: GPL-2.0-or-later
// The command line, and the config files that set the same options. Errors
// are a Result (result.hpp): its message names what was refused, with the
// config file and line, and the fix.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config_file.hpp"
#include "drive.hpp"
#include "result.hpp"

inline constexpr int32_t kMaxStaleTiltMs = 60'000;
inline constexpr int32_t kMaxLatePassMs = 60'000;

// Whether the pilot and the ending run at real-time priority.
enum class Realtime { whenAllowed, yes, no };

struct Options {
  std::string device;                         // the robot's serial device
  std::string remote;                         // the Wii Remote's Bluetooth address; empty: the first connected
  std::string remoteScript;                   // drive from this script instead of a real remote
  std::string remoteFeedback;                 // where a scripted remote records LED and rumble requests
  bool remoteKeyboard = false;                // drive from the keyboard of the terminal on standard input
  std::string record;                         // where the remote's reports are recorded, as a script
  DriveSettings drive;                        // how tilt becomes wheel speeds
  bool reconnect = false;                     // wait for a lost remote or robot to come back
  int32_t staleTiltMs = 1000;                 // a tilted remote silent this long stops the robot; 0: never
  int32_t latePassMs = 1000;                  // a drive pass this late stops the robot; 0: never
  bool status = false;                        // one status line in place of the classic console lines
  Realtime realtime = Realtime::whenAllowed;  // yes: say so when the system does not allow it
  bool robotRaw = false;                      // the robot's bytes shown as they came, its terminal controls obeyed
  bool unguarded = false;                     // drive on when no guardian can be started
  std::string config;                         // read this config file in place of the usual ones
  bool noConfig = false;                      // read no config file
  bool listRemotes = false;                   // list the devices hid-wiimote serves, and exit
  bool showConfig = false;                    // print the settings in effect and where each came from, and exit
  bool help = false;
  bool version = false;

  // Not options: what loadOptions found. The config files looked for, in
  // order, and those of them that were read.
  std::vector<std::string> configsLookedFor;
  std::vector<std::string> configsRead;
  // Where each setting set came from, by its long option's name: "the command
  // line" or FILE:LINE. One not here has its built-in default.
  std::map<std::string, std::string> origins;
};

// The built-in defaults: the device and address set at build time.
Options defaultOptions();

// The config files read when the command line names none, in order: the
// system's, then the user's; an empty path is skipped.
struct ConfigPlaces {
  std::string system;
  std::string user;
  std::string home = {};  // the folders above the user's file are checked up to this one, or to /
  uid_t systemOwner = 0;  // the one user the system's file may belong to: root, but in tests
};

// The usual places: /etc/drovowii.conf (as built), then
// $XDG_CONFIG_HOME/drovowii/drovowii.conf, by default under ~/.config.
ConfigPlaces defaultConfigPlaces(const char* parXdgConfigHome, const char* parHome);

// The built-in defaults, then the config files (those of parPlaces, or the
// one --config names, or none with --no-config), then the command line, each
// overriding the one before. A config file is read only if configFileFault
// finds nothing, and the user's only if configFolderFault finds nothing in
// the folders above it. Fails on a usage or config error, a config error
// with its file and line.
Result<Options> loadOptions(int parArgc, char** parArgv, const ConfigPlaces& parPlaces);

// The built-in defaults and the command line only (and a file --config names).
Result<Options> parseOptions(int parArgc, char** parArgv);

// Applies the settings of a config file's text onto parOptions; parName
// names the file in errors. A failure may leave the settings before the
// refused line applied.
Result<> applyConfigText(std::string_view parText, const std::string& parName, Options& parOptions);

// True for six pairs of hex digits separated by colons.
bool isRemoteAddress(std::string_view parAddress);

// The text of --show-config: every setting a config file may hold, as a
// config line with its value in effect, and where that came from; one with
// no value (no remote script, say) is a comment that says what that means.
std::string showConfigText(const Options& parOptions);

// The text of --help.
std::string usageText();

// The text of --version.
std::string versionText();
