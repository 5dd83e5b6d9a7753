// SPDX-License-Identifier: GPL-2.0-or-later
// The command line.
#pragma once

#include <string>
#include <string_view>

struct Options {
  std::string device;          // the robot's serial device
  std::string remote;          // the Wii Remote's Bluetooth address
  std::string remoteScript;    // drive from this script instead of a real remote
  std::string remoteFeedback;  // where a scripted remote records LED and rumble requests
  bool remoteKeyboard = false;  // drive from the keyboard of the terminal on standard input
  bool reconnect = false;      // wait for a lost remote or robot to come back
  bool help = false;
  bool version = false;
};

// The built-in defaults: the device and address set at build time.
Options defaultOptions();

// Parses the arguments; on a usage error returns false and says why.
bool parseOptions(int parArgc, char** parArgv, Options& parOptions, std::string& parError);

// True for six pairs of hex digits separated by colons.
bool isRemoteAddress(std::string_view parAddress);

// The text of --help.
std::string usageText();

// The text of --version.
std::string versionText();
