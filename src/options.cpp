// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.hpp"
#include <fcntl.h>
#include <getopt.h>
#include <ini.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>
#include "did_you_mean.hpp"

#include "robot_text.hpp"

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

ConfigPlaces defaultConfigPlaces(const char* parXdgConfigHome, const char* parHome) {
  ConfigPlaces wPlaces;
  wPlaces.system = DROVO_SYSTEM_CONFIG;
  // A relative XDG_CONFIG_HOME is to be ignored, as if unset.
  if (parXdgConfigHome != nullptr && parXdgConfigHome[0] == '/') {
    wPlaces.user = std::string(parXdgConfigHome) + "/drovowii/drovowii.conf";
  } else if (parHome != nullptr && parHome[0] != '\0') {
    wPlaces.user = std::string(parHome) + "/.config/drovowii/drovowii.conf";
  }
  if (parHome != nullptr) wPlaces.home = parHome;
  return wPlaces;
}

namespace {

using Apply = bool (*)(const std::string& parValue, Options& parOptions, std::string& parError);

// A path option may not be empty: an empty name would open nothing the user meant.
bool takePath(const std::string& parValue, const char* parWhat, std::string& parInto, std::string& parError) {
  if (parValue.empty()) {
    parError = std::string("the ") + parWhat + " path is empty";
    return false;
  }
  parInto = parValue;
  return true;
}

bool takeWhole(const std::string& parValue, const char* parWhat, int32_t parMin, int32_t parMax, int32_t& parInto,
               std::string& parError) {
  int32_t wValue = 0;
  const char* wEnd = parValue.data() + parValue.size();
  auto [wPtr, wEc] = std::from_chars(parValue.data(), wEnd, wValue);
  const std::string wRange = "; it must be " + std::to_string(parMin) + ".." + std::to_string(parMax);
  if (parValue.empty() || wPtr != wEnd || (wEc != std::errc{} && wEc != std::errc::result_out_of_range)) {
    parError = std::string(parWhat) + " '" + parValue + "' is not a whole number" + wRange;
    return false;
  }
  if (wEc == std::errc::result_out_of_range || wValue < parMin || wValue > parMax) {
    parError = std::string(parWhat) + " '" + parValue + "' is out of range" + wRange;
    return false;
  }
  parInto = wValue;
  return true;
}

// A word of a value is taken in any case: YES, Yes and yes are one.
bool sameWord(std::string_view parValue, std::string_view parWord) {
  if (parValue.size() != parWord.size()) return false;
  for (size_t i = 0; i < parValue.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(parValue[i])) != parWord[i]) return false;
  }
  return true;
}

bool takeYesNo(const std::string& parValue, const char* parWhat, bool& parInto, std::string& parError) {
  static const std::pair<std::string_view, bool> kWords[] = {{"yes", true},    {"no", false}, {"true", true},
                                                             {"false", false}, {"on", true},  {"off", false},
                                                             {"1", true},      {"0", false}};
  for (const auto& [wWord, wValue] : kWords) {
    if (sameWord(parValue, wWord)) {
      parInto = wValue;
      return true;
    }
  }
  parError = std::string(parWhat) + " '" + parValue + "' is not yes or no";
  return false;
}

// The value in effect of a setting, as a config file writes it; empty for none.
using Show = std::string (*)(const Options& parOptions);

std::string yesNo(bool parYes) { return parYes ? "yes" : "no"; }

// The shortest text that reads back as the same number.
std::string numberText(double parValue) {
  char wText[32];
  auto [wEnd, wEc] = std::to_chars(wText, wText + sizeof(wText), parValue);
  return wEc == std::errc{} ? std::string(wText, wEnd) : std::string("?");
}

// Every option: its names, whether it takes a value, whether a config file
// may set it, how its value is taken, and for a setting how --show-config
// shows it and what it means to have none.
struct OptionEntry {
  const char* name;
  char shortName;  // 0: none
  bool takesValue;
  bool inConfig;
  Apply apply;
  Show show;          // nullptr: the command line's only
  const char* unset;  // what no value means; nullptr: there is always one
};

const OptionEntry kOptionTable[] = {
    {"device", 'd', true, true,
     [](const std::string& v, Options& o, std::string& e) { return takePath(v, "device", o.device, e); },
     [](const Options& o) { return o.device; }, nullptr},
    {"remote", 'r', true, true,
     [](const std::string& v, Options& o, std::string& e) {
       if (!isRemoteAddress(v)) {
         e = "remote address '" + v + "' is not six pairs of hex digits separated by colons, like 00:1F:32:3C:8A:71";
         return false;
       }
       o.remote = v;
       return true;
     },
     [](const Options& o) { return o.remote; }, "the first connected"},
    {"remote-script", 0, true, true,
     [](const std::string& v, Options& o, std::string& e) { return takePath(v, "remote script", o.remoteScript, e); },
     [](const Options& o) { return o.remoteScript; }, "none"},
    {"remote-feedback", 0, true, true,
     [](const std::string& v, Options& o, std::string& e) {
       return takePath(v, "remote feedback", o.remoteFeedback, e);
     },
     [](const Options& o) { return o.remoteFeedback; }, "none"},
    {"record", 0, true, true,
     [](const std::string& v, Options& o, std::string& e) { return takePath(v, "record", o.record, e); },
     [](const Options& o) { return o.record; }, "none"},
    {"dead-zone", 0, true, true,
     [](const std::string& v, Options& o, std::string& e) {
       return takeWhole(v, "dead zone", 0, kMaxDeadZone, o.drive.deadZone, e);
     },
     [](const Options& o) { return std::to_string(o.drive.deadZone); }, nullptr},
    {"gain", 0, true, true,
     [](const std::string& v, Options& o, std::string& e) {
       double wGain = 0;
       const char* wEnd = v.data() + v.size();
       auto [wPtr, wEc] = std::from_chars(v.data(), wEnd, wGain, std::chars_format::fixed);
       if (v.empty() || wPtr != wEnd || (wEc != std::errc{} && wEc != std::errc::result_out_of_range)) {
         e = "gain '" + v + "' is not a number; it must be 0.25..4";
         return false;
       }
       if (!std::isfinite(wGain)) {
         e = "gain '" + v + "' is not a number; it must be 0.25..4";
         return false;
       }
       if (wEc != std::errc{} || wGain < kMinGain || wGain > kMaxGain) {
         e = "gain '" + v + "' is out of range; it must be 0.25..4";
         return false;
       }
       o.drive.gain = wGain;
       return true;
     },
     [](const Options& o) { return numberText(o.drive.gain); }, nullptr},
    {"max-speed", 0, true, true,
     [](const std::string& v, Options& o, std::string& e) {
       return takeWhole(v, "max speed", 1, kSpeedLimit, o.drive.maxSpeed, e);
     },
     [](const Options& o) { return std::to_string(o.drive.maxSpeed); }, nullptr},
    {"hold-b", 0, false, true,
     [](const std::string& v, Options& o, std::string& e) { return takeYesNo(v, "hold-b", o.drive.holdB, e); },
     [](const Options& o) { return yesNo(o.drive.holdB); }, nullptr},
    {"grip", 0, true, true,
     [](const std::string& v, Options& o, std::string& e) {
       if (sameWord(v, "upright") || sameWord(v, "sideways")) {
         o.drive.grip = sameWord(v, "upright") ? Grip::upright : Grip::sideways;
         return true;
       }
       e = "grip '" + v + "' is not upright or sideways";
       return false;
     },
     [](const Options& o) { return std::string(o.drive.grip == Grip::upright ? "upright" : "sideways"); }, nullptr},
    {"remote-keyboard", 0, false, true,
     [](const std::string& v, Options& o, std::string& e) {
       return takeYesNo(v, "remote-keyboard", o.remoteKeyboard, e);
     },
     [](const Options& o) { return yesNo(o.remoteKeyboard); }, nullptr},
    {"reconnect", 0, false, true,
     [](const std::string& v, Options& o, std::string& e) { return takeYesNo(v, "reconnect", o.reconnect, e); },
     [](const Options& o) { return yesNo(o.reconnect); }, nullptr},
    {"stale-tilt", 0, true, true,
     [](const std::string& v, Options& o, std::string& e) {
       return takeWhole(v, "stale tilt", 0, kMaxStaleTiltMs, o.staleTiltMs, e);
     },
     [](const Options& o) { return std::to_string(o.staleTiltMs); }, nullptr},
    {"status", 's', false, true,
     [](const std::string& v, Options& o, std::string& e) { return takeYesNo(v, "status", o.status, e); },
     [](const Options& o) { return yesNo(o.status); }, nullptr},
    {"realtime", 0, true, true,
     [](const std::string& v, Options& o, std::string& e) {
       bool wYes = false;
       if (!takeYesNo(v, "realtime", wYes, e)) return false;
       o.realtime = wYes ? Realtime::yes : Realtime::no;
       return true;
     },
     [](const Options& o) {
       return o.realtime == Realtime::whenAllowed ? std::string() : yesNo(o.realtime == Realtime::yes);
     },
     "when the system allows it, quietly"},
    {"robot-raw", 0, false, true,
     [](const std::string& v, Options& o, std::string& e) { return takeYesNo(v, "robot-raw", o.robotRaw, e); },
     [](const Options& o) { return yesNo(o.robotRaw); }, nullptr},
    {"unguarded", 0, false, true,
     [](const std::string& v, Options& o, std::string& e) { return takeYesNo(v, "unguarded", o.unguarded, e); },
     [](const Options& o) { return yesNo(o.unguarded); }, nullptr},
    {"config", 0, true, false,
     [](const std::string& v, Options& o, std::string& e) { return takePath(v, "config", o.config, e); }, nullptr,
     nullptr},
    {"no-config", 0, false, false,
     [](const std::string&, Options& o, std::string&) {
       o.noConfig = true;
       return true;
     },
     nullptr, nullptr},
    {"list-remotes", 0, false, false,
     [](const std::string&, Options& o, std::string&) {
       o.listRemotes = true;
       return true;
     },
     nullptr, nullptr},
    {"show-config", 0, false, false,
     [](const std::string&, Options& o, std::string&) {
       o.showConfig = true;
       return true;
     },
     nullptr, nullptr},
    {"help", 'h', false, false,
     [](const std::string&, Options& o, std::string&) {
       o.help = true;
       return true;
     },
     nullptr, nullptr},
    {"version", 'V', false, false,
     [](const std::string&, Options& o, std::string&) {
       o.version = true;
       return true;
     },
     nullptr, nullptr},
};

// The option a mistyped name most likely meant, of all or of those a config
// file may set; empty for none near enough.
std::string_view nearestOption(std::string_view parGiven, bool parConfigOnly) {
  std::vector<std::string_view> wNames;
  for (const auto& wEntry : kOptionTable) {
    if (wEntry.inConfig || !parConfigOnly) wNames.emplace_back(wEntry.name);
  }
  return nearestName(parGiven, wNames);
}

// Sets one option, and notes where its value came from: the one place an
// origin is given, for the command line and the config files alike.
bool setOption(const OptionEntry& parEntry, const std::string& parValue, const std::string& parOrigin,
               Options& parOptions, std::string& parError) {
  if (!parEntry.apply(parValue, parOptions, parError)) return false;
  parOptions.origins[parEntry.name] = parOrigin;
  return true;
}

const char* const kCommandLine = "the command line";

// One option as the command line gave it.
struct Given {
  const OptionEntry* entry;
  std::string value;
};

// What getopt returns for the option: its short name, or past any character.
int getoptValue(const OptionEntry& parEntry) {
  return parEntry.shortName != 0 ? parEntry.shortName : 256 + static_cast<int>(&parEntry - kOptionTable);
}

bool readCommandLine(int parArgc, char** parArgv, std::vector<Given>& parGiven, std::string& parError) {
  std::vector<option> wLong;
  std::string wShort = ":";
  for (const auto& wEntry : kOptionTable) {
    wLong.push_back({wEntry.name, wEntry.takesValue ? required_argument : no_argument, nullptr, getoptValue(wEntry)});
    if (wEntry.shortName != 0) wShort += std::string(1, wEntry.shortName) + (wEntry.takesValue ? ":" : "");
  }
  wLong.push_back({nullptr, 0, nullptr, 0});
  optind = 0;  // parse afresh each call
  opterr = 0;  // our own messages
  for (;;) {
    int wOpt = getopt_long(parArgc, parArgv, wShort.c_str(), wLong.data(), nullptr);
    if (wOpt == -1) break;
    // An unknown short option may sit inside a cluster such as -hx.
    const std::string wWord = parArgv[optind - 1];
    const std::string wGiven = wOpt == '?' && optopt > 0 && optopt < 256 && !wWord.starts_with("--")
                                   ? std::string("-") + static_cast<char>(optopt)
                                   : wWord;
    if (wOpt == ':') {
      parError = "option '" + wGiven + "' needs a value";
      return false;
    }
    const OptionEntry* wEntry = nullptr;
    for (const auto& wCandidate : kOptionTable) {
      if (wOpt == getoptValue(wCandidate)) wEntry = &wCandidate;
    }
    if (wEntry == nullptr && wGiven.starts_with("--") && wGiven.find('=') != std::string::npos) {
      const std::string wName = wGiven.substr(2, wGiven.find('=') - 2);
      for (const auto& wCandidate : kOptionTable) {
        if (wName == wCandidate.name && !wCandidate.takesValue) {
          parError = "option '--" + wName + "' takes no value";
          return false;
        }
      }
    }
    if (wEntry == nullptr) {
      parError = "unknown option '" + wGiven + "'";
      if (wGiven.starts_with("--")) {
        const std::string_view wMeant = nearestOption(wGiven.substr(2, wGiven.find('=') - 2), false);
        if (!wMeant.empty()) parError.append("; did you mean '--").append(wMeant).append("'?");
      }
      return false;
    }
    parGiven.push_back({wEntry, wEntry->takesValue ? std::string(optarg) : std::string("yes")});
  }
  if (optind < parArgc) {
    parError = "unexpected argument '" + std::string(parArgv[optind]) + "'; drovoWii takes options only";
    return false;
  }
  return true;
}

// What the config reader keeps between the lines inih hands it.
struct ConfigRead {
  std::string_view rest;  // the text not yet read
  std::string name;       // the file's, for errors and origins
  int line = 0;           // the line last read
  Options* options = nullptr;
  int errorLine = 0;  // the first line the reader or a setting refused, with why
  std::string error;
};

void refuse(ConfigRead& parRead, std::string parWhy) {
  if (parRead.errorLine != 0) return;
  parRead.errorLine = parRead.line;
  parRead.error = std::move(parWhy);
}

// Hands inih one line at a time, so that the line of a refused setting is known.
char* readConfigLine(char* parInto, int parSize, void* parStream) {
  auto& wRead = *static_cast<ConfigRead*>(parStream);
  if (wRead.rest.empty()) return nullptr;
  const size_t wEnd = wRead.rest.find('\n');
  std::string_view wLine = wRead.rest.substr(0, wEnd);
  wRead.rest.remove_prefix(wEnd == std::string_view::npos ? wRead.rest.size() : wEnd + 1);
  ++wRead.line;
  if (wLine.size() + 2 > static_cast<size_t>(parSize)) {
    refuse(wRead, "line is longer than " + std::to_string(parSize - 2) + " bytes");
    return nullptr;
  }
  // inih would take an indented line as more of the setting above it.
  const size_t wFirst = wLine.find_first_not_of(" \t\r");
  if (wFirst != 0 && wFirst != std::string_view::npos && wLine[wFirst] != '#' && wLine[wFirst] != ';') {
    refuse(wRead, "a setting starts at the beginning of its line");
    return nullptr;
  }
  std::memcpy(parInto, wLine.data(), wLine.size());
  parInto[wLine.size()] = '\n';
  parInto[wLine.size() + 1] = '\0';
  return parInto;
}

// A value without the comment after it: a '#' or ';' that begins the value
// or follows a blank begins a comment, as in the shell; one inside a word
// (/dev/serial#1) is part of the value. Values are never quoted, so a path
// with a blank and then '#' or ';' in it goes on the command line. inih, as
// Debian builds it, takes off " ;" comments itself, but not " #" ones; both
// are taken off here, so that a build of inih with other choices reads a
// file the same.
std::string withoutComment(std::string_view parValue) {
  for (size_t i = 0; i < parValue.size(); ++i) {
    const bool wAfterBlank = i == 0 || parValue[i - 1] == ' ' || parValue[i - 1] == '\t';
    if ((parValue[i] == '#' || parValue[i] == ';') && wAfterBlank) {
      parValue = parValue.substr(0, i);
      break;
    }
  }
  const size_t wLast = parValue.find_last_not_of(" \t");
  return std::string(parValue.substr(0, wLast == std::string_view::npos ? 0 : wLast + 1));
}

int takeConfigSetting(void* parUser, const char* parSection, const char* parName, const char* parValue) {
  auto& wRead = *static_cast<ConfigRead*>(parUser);
  if (wRead.errorLine != 0) return 1;
  if (parSection[0] != '\0') {
    refuse(wRead, "sections are not used; put '" + std::string(parName) + "' above '[" + parSection + "]'");
    return 0;
  }
  for (const auto& wEntry : kOptionTable) {
    if (std::string_view(parName) != wEntry.name) continue;
    if (!wEntry.inConfig) {
      refuse(wRead, "'" + std::string(parName) + "' goes on the command line only");
      return 0;
    }
    std::string wError;
    if (!setOption(wEntry, withoutComment(parValue), wRead.name + ":" + std::to_string(wRead.line), *wRead.options,
                   wError)) {
      refuse(wRead, wError);
      return 0;
    }
    return 1;
  }
  const std::string_view wMeant = nearestOption(parName, true);
  refuse(wRead, "unknown setting '" + std::string(parName) + "'; " +
                    (wMeant.empty() ? std::string("the settings are the long options of --help")
                                    : "did you mean '" + std::string(wMeant) + "'?"));
  return 0;
}

}  // namespace

bool applyConfigText(std::string_view parText, const std::string& parName, Options& parOptions, std::string& parError) {
  ConfigRead wRead;
  wRead.rest = parText;
  wRead.name = parName;
  wRead.options = &parOptions;
  const int wFailed = ini_parse_stream(readConfigLine, &wRead, takeConfigSetting, &wRead);
  if (wFailed == 0 && wRead.errorLine == 0) return true;
  if (wFailed > 0 && wFailed != wRead.errorLine) {
    wRead.errorLine = wFailed;
    wRead.error = "not a 'name = value' line";
  }
  parError = parName + ":" + std::to_string(wRead.errorLine) + ": " + wRead.error;
  return false;
}

bool loadOptions(int parArgc, char** parArgv, const ConfigPlaces& parPlaces, Options& parOptions,
                 std::string& parError) {
  std::vector<Given> wGiven;
  if (!readCommandLine(parArgc, parArgv, wGiven, parError)) return false;
  // What the command line says about config files, help and version first:
  // they decide which files are read, if any.
  // A bad value on the command line is said before any file is read.
  Options wCommand = defaultOptions();
  for (const auto& wOne : wGiven) {
    if (!setOption(*wOne.entry, wOne.value, kCommandLine, wCommand, parError)) return false;
  }
  parOptions = defaultOptions();
  struct File {
    std::string path;
    bool needed;  // a missing one is an error
    ConfigTrust trust;
  };
  // As ssh, the real user: the one the operator is, whatever the process may do.
  const uid_t wCaller = getuid();
  std::vector<File> wFiles;
  if (!wCommand.config.empty()) {
    wFiles.push_back({wCommand.config, true, {wCaller, FolderRule::none}});
  } else if (!wCommand.noConfig) {
    wFiles.push_back({parPlaces.system, false, {parPlaces.systemOwner, FolderRule::all}});
    wFiles.push_back({parPlaces.user, false, {wCaller, FolderRule::fromHome, parPlaces.home}});
  }
  if (wCommand.help || wCommand.version) wFiles.clear();
  for (const auto& wFile : wFiles) {
    if (wFile.path.empty()) continue;
    parOptions.configsLookedFor.push_back(wFile.path);
    std::string wText;
    switch (readConfigFile(wFile.path, wFile.trust, wText, parError)) {
      case ReadFile::missing:
        if (wFile.needed) return false;
        parError.clear();
        continue;
      case ReadFile::failed:
        return false;
      case ReadFile::ok:
        break;
    }
    if (!applyConfigText(wText, wFile.path, parOptions, parError)) return false;
    parOptions.configsRead.push_back(wFile.path);
  }
  for (const auto& wOne : wGiven) {
    if (!setOption(*wOne.entry, wOne.value, kCommandLine, parOptions, parError)) return false;
  }
  if (parOptions.remoteKeyboard && !parOptions.remoteScript.empty()) {
    parError = "--remote-keyboard and --remote-script are two remotes; choose one";
    return false;
  }
  if (parOptions.remoteKeyboard && parOptions.drive.holdB) {
    // A terminal tells when a key goes down, never when it comes up.
    parError = "--hold-b needs a trigger that can be held, and the keyboard remote has none; drop --hold-b";
    return false;
  }
  if (!parOptions.remoteFeedback.empty() && parOptions.remoteScript.empty()) {
    parError = "--remote-feedback goes with --remote-script: a real remote shows its feedback itself";
    return false;
  }
  return true;
}

bool parseOptions(int parArgc, char** parArgv, Options& parOptions, std::string& parError) {
  return loadOptions(parArgc, parArgv, ConfigPlaces{}, parOptions, parError);
}

std::string showConfigText(const Options& parOptions) {
  std::string wText = "# The settings in effect, and where each comes from.\n";
  if (parOptions.noConfig) {
    wText += "# No config file is read: --no-config.\n";
  } else if (parOptions.configsLookedFor.empty()) {
    wText += "# No config file is read.\n";
  }
  for (const std::string& wFile : parOptions.configsLookedFor) {
    const bool wRead =
        std::find(parOptions.configsRead.begin(), parOptions.configsRead.end(), wFile) != parOptions.configsRead.end();
    wText.append("# ").append(echoedText(wFile)).append(wRead ? ": read\n" : ": not there\n");
  }
  // Wide enough for most values, so that the origins line up.
  constexpr size_t kOriginColumn = 34;
  for (const auto& wEntry : kOptionTable) {
    if (wEntry.show == nullptr) continue;
    const std::string wValue = echoedText(wEntry.show(parOptions));
    std::string wLine = wValue.empty() ? std::string("# ").append(wEntry.name).append(" =")
                                       : std::string(wEntry.name).append(" = ").append(wValue);
    wLine.resize(std::max(wLine.size() + 2, kOriginColumn), ' ');
    const auto wOrigin = parOptions.origins.find(wEntry.name);
    if (wOrigin != parOptions.origins.end()) {
      wLine.append("# ").append(echoedText(wOrigin->second));
    } else {
      wLine.append("# default");
      if (wValue.empty() && wEntry.unset != nullptr) wLine.append(": ").append(wEntry.unset);
    }
    wText.append(wLine).append(1, '\n');
  }
  return wText;
}

std::string usageText() {
  const std::string wRemote = std::string(DROVO_REMOTE_ADDRESS).empty() ? std::string("the first connected")
                                                                        : std::string(DROVO_REMOTE_ADDRESS);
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
         "  -r, --remote ADDRESS    the Wii Remote's Bluetooth address\n"
         "                          (default " +
         wRemote +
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
         "      --stale-tilt MS     stop the robot when the remote, tilted, has not\n"
         "                          reported for MS milliseconds (0..60000, default\n"
         "                          1000; 0: never)\n"
         "      --dead-zone N       a tilt within N counts of neutral counts as none\n"
         "                          (0..20, default 0)\n"
         "      --gain G            wheel speed per count of tilt (0.25..4, default 1)\n"
         "      --max-speed N       the limit of each wheel (1..40, default 40)\n"
         "      --hold-b            drive only while B, the trigger, is held\n"
         "      --grip GRIP         upright (default), or sideways: held in both hands,\n"
         "                          buttons 1 and 2 to the right, steered like a wheel\n"
         "      --record FILE       write the remote's reports to FILE as a remote script\n"
         "  -s, --status            on a terminal, one status line in place of the\n"
         "                          command lines\n"
         "      --realtime yes|no   run the pilot at a low real-time priority (default:\n"
         "                          when the system allows it, quietly)\n"
         "      --robot-raw         show the robot's output as it comes, its terminal\n"
         "                          controls obeyed: a risk (see the manual)\n"
         "      --unguarded         drive on when no guardian can be started, though a\n"
         "                          SIGKILL would then leave the robot driving\n"
         "      --config FILE       read settings from FILE only, not from the usual\n"
         "                          " DROVO_SYSTEM_CONFIG
         " and\n"
         "                          ~/.config/drovowii/drovowii.conf\n"
         "      --no-config         read no config file\n"
         "      --show-config       show the settings in effect and where each comes\n"
         "                          from (default, a config file's line, the command\n"
         "                          line); then exit\n"
         "      --list-remotes      list the connected Wii Remotes, Balance Boards and Pro\n"
         "                          Controllers, and which one drovoWii drives; then exit\n"
         "  -h, --help              show this help and exit\n"
         "  -V, --version           show the version and exit\n"
         "\n"
         "A config file holds 'name = value' lines, the names of the long options\n"
         "(hold-b = yes); the command line overrides it.\n"
         "\n"
         "Exit status:\n"
         "  0    ok\n"
         "  1    --list-remotes found nothing connected\n"
         "  2    a bad option, config file or remote script, or a --record path that\n"
         "       names a file drovoWii reads or drives; nothing was opened or sent\n"
         "  255  the robot's device cannot be opened, is no terminal, or is in use by\n"
         "       another program; the --record file cannot be written; or the remote\n"
         "       cannot drive, and waiting would not change that\n"
         "Ended by a signal, it ends with that signal's status, the robot sent a stop\n"
         "command first.\n";
}

std::string versionText() { return std::string("drovoWii ") + DROVO_VERSION + "\n"; }
