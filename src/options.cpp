// SPDX-License-Identifier: GPL-2.0-or-later
// The command line and the config files' text, read into Options through the
// option table; --show-config's and --help's text.
#include "options.hpp"
#include <getopt.h>
#include <ini.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "did_you_mean.hpp"
#include "option_table.hpp"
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

// The option a mistyped name most likely meant, of all or of those a config
// file may set; empty for none near enough.
std::string_view nearestOption(std::string_view parGiven, bool parConfigOnly) {
  std::vector<std::string_view> wNames;
  for (const auto& wEntry : optionTable()) {
    if (wEntry.inConfig || !parConfigOnly) wNames.emplace_back(wEntry.name);
  }
  return nearestName(parGiven, wNames);
}

// Sets one option, and notes where its value came from: the one place an
// origin is given, for the command line and the config files alike.
Result<> setOption(const OptionEntry& parEntry, const std::string& parValue, const std::string& parOrigin,
                   Options& parOptions) {
  Result<> wTaken = parEntry.apply(parValue, parOptions);
  if (wTaken) parOptions.origins[parEntry.name] = parOrigin;
  return wTaken;
}

const char* const kCommandLine = "the command line";

// One option as the command line gave it.
struct Given {
  const OptionEntry* entry;
  std::string value;
};

// What getopt returns for the option: its short name, or past any character.
int getoptValue(const OptionEntry& parEntry) {
  return parEntry.shortName != 0 ? parEntry.shortName : 256 + static_cast<int>(&parEntry - optionTable().data());
}

// The options the command line gives, in its order; their values are taken later.
Result<std::vector<Given>> readCommandLine(int parArgc, char** parArgv) {
  std::vector<Given> wGivenOptions;
  std::vector<option> wLong;
  std::string wShort = ":";
  for (const auto& wEntry : optionTable()) {
    wLong.push_back({wEntry.name, wEntry.takesValue() ? required_argument : no_argument, nullptr, getoptValue(wEntry)});
    if (wEntry.shortName != 0) wShort += std::string(1, wEntry.shortName) + (wEntry.takesValue() ? ":" : "");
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
      return fail("option '" + wGiven + "' needs a value");
    }
    const OptionEntry* wEntry = nullptr;
    for (const auto& wCandidate : optionTable()) {
      if (wOpt == getoptValue(wCandidate)) wEntry = &wCandidate;
    }
    if (wEntry == nullptr && wGiven.starts_with("--") && wGiven.find('=') != std::string::npos) {
      const std::string wName = wGiven.substr(2, wGiven.find('=') - 2);
      for (const auto& wCandidate : optionTable()) {
        if (wName == wCandidate.name && !wCandidate.takesValue()) {
          return fail("option '--" + wName + "' takes no value");
        }
      }
    }
    if (wEntry == nullptr) {
      std::string wError = "unknown option '" + wGiven + "'";
      if (wGiven.starts_with("--")) {
        const std::string wName = wGiven.substr(2, wGiven.find('=') - 2);
        const std::string_view wMeant = nearestOption(wName, false);
        if (!wMeant.empty()) wError.append("; did you mean '--").append(wMeant).append("'?");
        // getopt takes a prefix of one option only: one of several begun is named.
        std::string wBegun;
        for (const auto& wCandidate : optionTable()) {
          if (!wMeant.empty() || wName.empty() || !std::string_view(wCandidate.name).starts_with(wName)) continue;
          wBegun.append(wBegun.empty() ? "; it begins " : ", ").append("--").append(wCandidate.name);
        }
        wError += wBegun;
      }
      return fail(wError);
    }
    wGivenOptions.push_back({wEntry, wEntry->takesValue() ? std::string(optarg) : std::string("yes")});
  }
  if (optind < parArgc) {
    return fail("unexpected argument '" + std::string(parArgv[optind]) + "'; drovoWii takes options only");
  }
  return wGivenOptions;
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
  for (const auto& wEntry : optionTable()) {
    if (std::string_view(parName) != wEntry.name) continue;
    if (!wEntry.inConfig) {
      refuse(wRead, "'" + std::string(parName) + "' goes on the command line only");
      return 0;
    }
    const Result<> wTaken =
        setOption(wEntry, withoutComment(parValue), wRead.name + ":" + std::to_string(wRead.line), *wRead.options);
    if (!wTaken) {
      refuse(wRead, wTaken.error());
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

Result<> applyConfigText(std::string_view parText, const std::string& parName, Options& parOptions) {
  ConfigRead wRead;
  wRead.rest = parText;
  wRead.name = parName;
  wRead.options = &parOptions;
  const int wFailed = ini_parse_stream(readConfigLine, &wRead, takeConfigSetting, &wRead);
  if (wFailed == 0 && wRead.errorLine == 0) return {};
  if (wFailed > 0 && wFailed != wRead.errorLine) {
    wRead.errorLine = wFailed;
    wRead.error = "not a 'name = value' line";
  }
  return fail(parName + ":" + std::to_string(wRead.errorLine) + ": " + wRead.error);
}

Result<Options> loadOptions(int parArgc, char** parArgv, const ConfigPlaces& parPlaces) {
  const Result<std::vector<Given>> wGiven = readCommandLine(parArgc, parArgv);
  if (!wGiven) return wGiven.failure();
  // What the command line says about config files, help and version first:
  // they decide which files are read, if any.
  // A bad value on the command line is said before any file is read.
  Options wCommand = defaultOptions();
  for (const auto& wOne : *wGiven) {
    if (Result<> wTaken = setOption(*wOne.entry, wOne.value, kCommandLine, wCommand); !wTaken) return wTaken.failure();
  }
  Options wOptions = defaultOptions();
  struct File {
    std::string path;
    Missing missing;
    ConfigTrust trust;
  };
  // As ssh, the real user: the one the operator is, whatever the process may do.
  const uid_t wCaller = getuid();
  std::vector<File> wFiles;
  if (!wCommand.config.empty()) {
    wFiles.push_back({wCommand.config, Missing::isAnError, {wCaller, FolderRule::none}});
  } else if (!wCommand.noConfig) {
    wFiles.push_back({parPlaces.system, Missing::isNone, {parPlaces.systemOwner, FolderRule::all}});
    wFiles.push_back({parPlaces.user, Missing::isNone, {wCaller, FolderRule::fromHome, parPlaces.home}});
  }
  if (wCommand.help || wCommand.version) wFiles.clear();
  for (const auto& wFile : wFiles) {
    if (wFile.path.empty()) continue;
    wOptions.configsLookedFor.push_back(wFile.path);
    const Result<std::optional<std::string>> wText = readConfigFile(wFile.path, wFile.trust, wFile.missing);
    if (!wText) return wText.failure();
    if (!wText->has_value()) continue;
    if (Result<> wApplied = applyConfigText(**wText, wFile.path, wOptions); !wApplied) return wApplied.failure();
    wOptions.configsRead.push_back(wFile.path);
  }
  for (const auto& wOne : *wGiven) {
    if (Result<> wTaken = setOption(*wOne.entry, wOne.value, kCommandLine, wOptions); !wTaken) return wTaken.failure();
  }
  if (wOptions.remoteKeyboard && !wOptions.remoteScript.empty()) {
    return fail("--remote-keyboard and --remote-script are two remotes; choose one");
  }
  if (wOptions.remoteKeyboard && wOptions.drive.holdB) {
    // A terminal tells when a key goes down, never when it comes up.
    return fail("--hold-b needs a trigger that can be held, and the keyboard remote has none; drop --hold-b");
  }
  if (!wOptions.remoteFeedback.empty() && wOptions.remoteScript.empty()) {
    return fail("--remote-feedback goes with --remote-script: a real remote shows its feedback itself");
  }
  return wOptions;
}

Result<Options> parseOptions(int parArgc, char** parArgv) { return loadOptions(parArgc, parArgv, ConfigPlaces{}); }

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
  for (const auto& wEntry : optionTable()) {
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

namespace {

// Where --help's words begin, and the width its lines fit in.
constexpr size_t kHelpColumn = 26;
constexpr size_t kHelpWidth = 80;

// One option's lines of --help: its names and value, then its words beside
// them, or from the line below when the names leave no room.
std::string helpLines(const OptionEntry& parEntry) {
  std::string wNames = parEntry.shortName != 0 ? std::string("  -") + parEntry.shortName + ", --" : "      --";
  wNames.append(parEntry.name);
  if (parEntry.takesValue()) wNames.append(" ").append(parEntry.metavar);
  wNames.resize(std::max(wNames.size() + 2, kHelpColumn), ' ');
  const std::vector<std::string> wWords =
      wrapWords(fillIn(parEntry.help, buildDefaults()), kHelpWidth - wNames.size(), kHelpWidth - kHelpColumn);
  std::string wText = wNames + wWords.front() + "\n";
  for (size_t i = 1; i < wWords.size(); ++i) wText.append(kHelpColumn, ' ').append(wWords[i]).append("\n");
  return wText;
}

}  // namespace

std::string usageText() {
  std::string wText =
      "Usage: drovoWii [OPTION]...\n"
      "Drive a two-wheeled robot by tilting a Wii Remote.\n"
      "\n"
      "Hold the remote level when driving starts: that position is neutral.\n"
      "Tilt forward and back for speed, left and right to turn; A suspends and resumes.\n"
      "\n";
  for (const auto& wEntry : optionTable()) wText += helpLines(wEntry);
  return wText +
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
         "       another program; the --record or --remote-feedback file cannot be\n"
         "       written; or the remote cannot drive, and waiting would not change\n"
         "       that\n"
         "Ended by a signal, it ends with that signal's status, the robot sent a stop\n"
         "command first.\n";
}

std::string versionText() { return std::string("drovoWii ") + DROVO_VERSION + "\n"; }
