// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.hpp"

#include <getopt.h>
#include <cctype>

Options defaultOptions() {
  Options wOptions;
  wOptions.device = DROVO_DEVICE;
  wOptions.remote = DROVO_REMOTE_ADDRESS;
  return wOptions;
}

bool isRemoteAddress(std::string_view parAddress) {
  if (parAddress.size() != 17) return false;
  for (size_t i = 0; i < parAddress.size(); ++i) {
    bool wOk = i % 3 == 2 ? parAddress[i] == ':' : std::isxdigit(static_cast<unsigned char>(parAddress[i])) != 0;
    if (!wOk) return false;
  }
  return true;
}

namespace {

// A path option may not be empty: an empty name would open nothing the user meant.
bool takePath(const std::string& parArg, const char* parWhat, std::string& parInto, std::string& parError) {
  if (parArg.empty()) {
    parError = std::string("the ") + parWhat + " path is empty";
    return false;
  }
  parInto = parArg;
  return true;
}

}  // namespace

bool parseOptions(int parArgc, char** parArgv, Options& parOptions, std::string& parError) {
  enum { kRemoteScript = 256, kRemoteFeedback, kRemoteKeyboard, kReconnect };
  static const option kLong[] = {
      {"device", required_argument, nullptr, 'd'},
      {"remote", required_argument, nullptr, 'r'},
      {"remote-script", required_argument, nullptr, kRemoteScript},
      {"remote-feedback", required_argument, nullptr, kRemoteFeedback},
      {"remote-keyboard", no_argument, nullptr, kRemoteKeyboard},
      {"reconnect", no_argument, nullptr, kReconnect},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  parOptions = defaultOptions();
  optind = 0;  // parse afresh each call
  opterr = 0;  // our own messages
  for (;;) {
    int wOpt = getopt_long(parArgc, parArgv, ":d:r:hV", kLong, nullptr);
    if (wOpt == -1) break;
    const std::string wArg = optarg != nullptr ? optarg : "";
    // An unknown short option may sit inside a cluster such as -hx.
    const std::string wGiven =
        wOpt == '?' && optopt > 0 && optopt < 256 ? std::string("-") + static_cast<char>(optopt)
                                                   : std::string(parArgv[optind - 1]);
    // A flag given a value: getopt names it only by a number.
    const std::string_view wText = parArgv[optind - 1];
    if (wOpt == '?' && wText.starts_with("--") && wText.find('=') != std::string_view::npos) {
      const std::string wName(wText.substr(2, wText.find('=') - 2));
      for (const option* wLong = kLong; wLong->name != nullptr; ++wLong) {
        if (wName == wLong->name) {
          parError = "option '--" + wName + "' takes no value";
          return false;
        }
      }
    }
    switch (wOpt) {
      case 'd':
        if (!takePath(wArg, "device", parOptions.device, parError)) return false;
        break;
      case 'r':
        if (!isRemoteAddress(wArg)) {
          parError = "remote address '" + wArg + "' is not six pairs of hex digits separated by colons, like " +
                     DROVO_REMOTE_ADDRESS;
          return false;
        }
        parOptions.remote = wArg;
        break;
      case kRemoteScript:
        if (!takePath(wArg, "remote script", parOptions.remoteScript, parError)) return false;
        break;
      case kRemoteFeedback:
        if (!takePath(wArg, "remote feedback", parOptions.remoteFeedback, parError)) return false;
        break;
      case kRemoteKeyboard:
        parOptions.remoteKeyboard = true;
        break;
      case kReconnect:
        parOptions.reconnect = true;
        break;
      case 'h':
        parOptions.help = true;
        break;
      case 'V':
        parOptions.version = true;
        break;
      case ':':
        parError = "option '" + wGiven + "' needs a value";
        return false;
      default:
        parError = "unknown option '" + wGiven + "'";
        return false;
    }
  }
  if (!parOptions.remoteFeedback.empty() && parOptions.remoteScript.empty()) {
    parError = "--remote-feedback goes with --remote-script: a real remote shows its feedback itself";
    return false;
  }
  if (parOptions.remoteKeyboard && !parOptions.remoteScript.empty()) {
    parError = "--remote-keyboard and --remote-script are two remotes; choose one";
    return false;
  }
  if (optind < parArgc) {
    parError = "unexpected argument '" + std::string(parArgv[optind]) + "'; drovoWii takes options only";
    return false;
  }
  return true;
}

std::string usageText() {
  return std::string(
             "Usage: drovoWii [OPTION]...\n"
             "Drive a two-wheeled robot by tilting a Wii Remote.\n"
             "\n"
             "Hold the remote level when driving starts: that position is neutral.\n"
             "Tilt forward and back for speed, left and right to turn; A suspends and resumes.\n"
             "\n"
             "  -d, --device PATH       the robot's serial device (default ") +
         DROVO_DEVICE +
         ")\n"
         "  -r, --remote ADDRESS    the Wii Remote's Bluetooth address (default " +
         DROVO_REMOTE_ADDRESS +
         ")\n"
         "      --remote-script FILE  drive from a script of remote reports instead of a\n"
         "                          real remote; FILE may be '-' or a named pipe\n"
         "      --remote-feedback FILE  with --remote-script: write the LED and rumble\n"
         "                          requests to FILE, one line per change\n"
         "      --remote-keyboard   drive from this terminal's keyboard instead of a real\n"
         "                          remote: Up/Down step the speed tilt and Left/Right the\n"
         "                          turn tilt by one count a press; space or 'a' is A;\n"
         "                          '0' or Enter levels; 'q' quits; any other key levels\n"
         "      --reconnect         when the remote or the robot is lost, wait for it to\n"
         "                          come back and go on (suspended, for the remote)\n"
         "  -h, --help              show this help and exit\n"
         "  -V, --version           show the version and exit\n"
         "\n"
         "Exit status: 0 ok, 2 usage or script error, 255 the device cannot be opened;\n"
         "ended by a signal, the robot is sent a stop command first.\n";
}

std::string versionText() { return std::string("drovoWii ") + DROVO_VERSION + "\n"; }
