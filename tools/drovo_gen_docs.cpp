// SPDX-License-Identifier: GPL-2.0-or-later
// Run by the build: writes the manual's options, the bash, zsh and fish
// completions and the example config of drovoWii from its option table, into
// a template's marker lines, so that no copy of an option is written by hand.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "option_table.hpp"

namespace {

// The values the texts may name: the build's defaults, and where the
// examples are installed.
std::vector<std::pair<std::string, std::string>> placeholders() {
  auto wValues = buildDefaults();
  wValues.emplace_back("{examples}", DROVO_EXAMPLES_DIR);
  return wValues;
}

// parText with every parFrom written as parTo: each output's own escaping.
std::string replaced(std::string_view parText, char parFrom, std::string_view parTo) {
  std::string wText;
  for (char c : parText) {
    if (c == parFrom) {
      wText.append(parTo);
    } else {
      wText.push_back(c);
    }
  }
  return wText;
}

// roff takes "-" for a hyphen; an option's dash is "\-".
std::string roffDashes(std::string_view parText) { return replaced(parText, '-', "\\-"); }

std::string manualOptions() {
  std::string wText;
  for (const auto& wEntry : optionTable()) {
    const std::string wLong = "\\-\\-" + roffDashes(wEntry.name);
    const std::string wShort = wEntry.shortName != 0 ? std::string("\\-") + wEntry.shortName + " \", \" " : "";
    std::string wTag;
    if (wEntry.takesValue()) {
      wTag = ".BI " + wShort + wLong + " \" " + wEntry.metavar + "\"";
    } else {
      wTag = (wEntry.shortName != 0 ? ".BR " : ".B ") + wShort + wLong;
    }
    wText += ".TP\n" + wTag + "\n" + fillIn(wEntry.manual, placeholders()) + "\n";
  }
  return wText;
}

std::string shortOrLong(const OptionEntry& parEntry) {
  std::string wNames = parEntry.shortName != 0 ? std::string("-") + parEntry.shortName + " | " : "";
  return wNames + "--" + parEntry.name;
}

// The replies bash gives for an option's value, each kind its own lines.
std::string bashReply(const OptionEntry& parEntry) {
  switch (parEntry.complete) {
    case Complete::device:
      return "      _drovoWii_devices\n";
    case Complete::remote:
      return "      COMPREPLY=($(compgen -W \"$(_drovoWii_remotes)\" -- \"$cur\"))\n"
             "      __ltrim_colon_completions \"$cur\"\n";
    case Complete::words:
      return std::string("      COMPREPLY=($(compgen -W '") + parEntry.words + "' -- \"$cur\"))\n";
    case Complete::file:
      return "      _filedir\n";
    case Complete::value:
    case Complete::none:
      break;
  }
  return "";
}

// The case arms of the options that take a value, those with the same
// replies in one arm.
std::string bashCases() {
  std::vector<std::pair<std::string, std::string>> wArms;  // the reply, the option names
  for (const auto& wEntry : optionTable()) {
    if (!wEntry.takesValue()) continue;
    const std::string wReply = bashReply(wEntry);
    auto wArm = std::find_if(wArms.begin(), wArms.end(), [&](const auto& a) { return a.first == wReply; });
    if (wArm == wArms.end()) {
      wArms.emplace_back(wReply, shortOrLong(wEntry));
    } else {
      wArm->second += " | " + shortOrLong(wEntry);
    }
  }
  std::string wText;
  for (const auto& [wReply, wNames] : wArms) wText += "    " + wNames + ")\n" + wReply + "      return\n      ;;\n";
  return wText;
}

std::string longOptions() {
  std::string wText;
  for (const auto& wEntry : optionTable()) wText += (wText.empty() ? "--" : " --") + std::string(wEntry.name);
  return wText;
}

// A word in the shell's single quotes.
std::string shellQuoted(std::string_view parText) {
  return std::string("'").append(replaced(parText, '\'', "'\\''")).append("'");
}

std::string zshArguments() {
  std::string wText = "_arguments -s -S";
  for (const auto& wEntry : optionTable()) {
    std::string wExcludes;
    if (wEntry.excludes != nullptr) {
      wExcludes = std::string("(") + wEntry.excludes + ")";
    } else if (wEntry.shortName != 0) {
      wExcludes = std::string("(-") + wEntry.shortName + " --" + wEntry.name + ")";
    }
    const char* wSign = wEntry.takesValue() ? "=" : "";
    std::string wRest = std::string("[") + wEntry.summary + "]";
    if (wEntry.takesValue()) {
      wRest.append(":").append(replaced(wEntry.valueName, ':', "\\:")).append(":");
      if (wEntry.complete == Complete::file || wEntry.complete == Complete::device) wRest += "_files";
      if (wEntry.complete == Complete::remote) wRest += "_drovoWii_remotes";
      if (wEntry.complete == Complete::words) wRest += std::string("(") + wEntry.words + ")";
    }
    std::string wSpec;
    if (wEntry.shortName != 0) {
      wSpec = shellQuoted(wExcludes) + "{-" + wEntry.shortName + (wEntry.takesValue() ? "+" : "") + ",--" +
              wEntry.name + wSign + "}" + shellQuoted(wRest);
    } else {
      wSpec = shellQuoted(wExcludes + "--" + wEntry.name + wSign + wRest);
    }
    wText += " \\\n  " + wSpec;
  }
  return wText + "\n";
}

// A word in fish's single quotes.
std::string fishQuoted(std::string_view parText) {
  std::string wText = "'";
  for (char c : parText) {
    if (c == '\'' || c == '\\') wText += '\\';
    wText += c;
  }
  return wText + "'";
}

std::string fishOptions() {
  std::string wText;
  for (const auto& wEntry : optionTable()) {
    wText += "complete -c drovoWii";
    if (wEntry.shortName != 0) wText += std::string(" -s ") + wEntry.shortName;
    wText += std::string(" -l ") + wEntry.name;
    switch (wEntry.complete) {
      case Complete::file:
      case Complete::device:
        wText += " -r -F";
        break;
      case Complete::remote:
        wText += " -x -a '(__drovoWii_remotes)'";
        break;
      case Complete::words:
        wText += " -x -a " + fishQuoted(wEntry.words);
        break;
      case Complete::value:
        wText += " -x";
        break;
      case Complete::none:
        break;
    }
    // fish shows no message for a value of the user's own: its range goes with the words.
    std::string wSummary = wEntry.summary;
    if (wEntry.complete == Complete::value) wSummary.append(": ").append(wEntry.valueName);
    wText += " -d " + fishQuoted(wSummary) + "\n";
  }
  return wText;
}

// Every setting with its comment, commented out; its value the default, or
// an example where no value is the default.
std::string exampleSettings() {
  const Options wDefaults = defaultOptions();
  std::string wText;
  for (const auto& wEntry : optionTable()) {
    if (!wEntry.inConfig) continue;
    wText += "\n";
    for (const std::string& wLine : wrapWords(fillIn(wEntry.example, placeholders()), 76, 76)) {
      wText.append("# ").append(wLine).append("\n");
    }
    const std::string wValue =
        wEntry.exampleValue != nullptr ? fillIn(wEntry.exampleValue, placeholders()) : wEntry.show(wDefaults);
    wText.append("#").append(wEntry.name).append(" = ").append(wValue).append("\n");
  }
  return wText;
}

// The template with each "<<name>>" filled in: a line that holds only the
// marker, as a comment, is replaced whole by its text; else the marker alone.
std::string filled(const std::string& parTemplate, const std::map<std::string, std::string>& parSections) {
  std::istringstream wIn(parTemplate);
  std::string wOut;
  for (std::string wLine; std::getline(wIn, wLine);) {
    for (const auto& [wName, wText] : parSections) {
      const std::string wMarker = "<<" + wName + ">>";
      const size_t wAt = wLine.find(wMarker);
      if (wAt == std::string::npos) continue;
      const size_t wFirst = wLine.find_first_not_of(' ');
      const std::string wTrimmed = wLine.substr(wFirst == std::string::npos ? wLine.size() : wFirst);
      const bool wWhole = wTrimmed == "# " + wMarker || wTrimmed == ".\\\" " + wMarker;
      wLine =
          wWhole ? wText.substr(0, wText.empty() ? 0 : wText.size() - 1) : wLine.replace(wAt, wMarker.size(), wText);
    }
    wOut += wLine + "\n";
  }
  return wOut;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: drovo-gen-docs man|bash|zsh|fish|config TEMPLATE OUTPUT\n";
    return 2;
  }
  const std::string wKind = argv[1];
  const std::map<std::string, std::map<std::string, std::string>> kSections = {
      {"man", {{"options", manualOptions()}}},
      {"bash", {{"value cases", bashCases()}, {"long options", longOptions()}}},
      {"zsh", {{"arguments", zshArguments()}}},
      {"fish", {{"options", fishOptions()}}},
      {"config", {{"settings", exampleSettings()}}},
  };
  const auto wSections = kSections.find(wKind);
  if (wSections == kSections.end()) {
    std::cerr << "drovo-gen-docs: unknown kind '" << wKind << "'; it is man, bash, zsh, fish or config\n";
    return 2;
  }
  std::ifstream wTemplate(argv[2]);
  std::stringstream wText;
  wText << wTemplate.rdbuf();
  if (!wTemplate) {
    std::cerr << "drovo-gen-docs: cannot read the template " << argv[2] << "\n";
    return 2;
  }
  const std::string wOut = filled(wText.str(), wSections->second);
  for (const auto& [wName, wSection] : wSections->second) {
    if (wText.str().find("<<" + wName + ">>") == std::string::npos) {
      std::cerr << "drovo-gen-docs: the template " << argv[2] << " has no marker <<" << wName << ">>\n";
      return 2;
    }
  }
  std::ofstream wOutput(argv[3], std::ios::trunc);
  wOutput << wOut;
  wOutput.close();
  if (!wOutput) {
    std::cerr << "drovo-gen-docs: cannot write " << argv[3] << "\n";
    return 1;
  }
  // drovoWii reads no config file that others than its owner may write,
  // whatever the umask of the build.
  using std::filesystem::perms;
  std::filesystem::permissions(argv[3],
                               perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  return 0;
}
