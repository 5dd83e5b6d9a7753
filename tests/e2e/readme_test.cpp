// SPDX-License-Identifier: GPL-2.0-or-later
// The README's commands run as written after its quick start, as a user, as
// root and under su or ssh: the programs they name are where ./demo builds
// them, their options are the programs' own, and no variable they use is
// unset in those sessions.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pty_robot.hpp"

namespace {

const std::string kReadme = std::string(DROVO_SOURCE_DIR) + "/README.md";

// The lines of the fenced blocks between parTitle and the next heading of
// its level, without their comments.
std::vector<std::string> fencedCommands(const std::string& parText, const std::string& parTitle) {
  const size_t wStart = parText.find("\n" + parTitle + "\n");
  if (wStart == std::string::npos) return {};
  const size_t wEnd = parText.find("\n## ", wStart + 1);
  std::istringstream wLines(parText.substr(wStart, wEnd - wStart));
  std::vector<std::string> wCommands;
  bool wFenced = false;
  for (std::string wLine; std::getline(wLines, wLine);) {
    if (wLine.starts_with("```")) {
      wFenced = !wFenced;
      continue;
    }
    if (!wFenced) continue;
    if (const size_t wComment = wLine.find(" #"); wComment != std::string::npos) wLine.resize(wComment);
    if (wLine.find_first_not_of(' ') != std::string::npos) wCommands.push_back(wLine);
  }
  return wCommands;
}

// The words of a command line, without a trailing '&' and redirections.
std::vector<std::string> commandWords(const std::string& parLine) {
  std::istringstream wIn(parLine);
  std::vector<std::string> wWords;
  for (std::string wWord; wIn >> wWord;) {
    if (wWord != "&" && !wWord.starts_with(">") && !wWord.starts_with("<")) wWords.push_back(wWord);
  }
  return wWords;
}

// The variables a line uses that su, ssh or a root shell may leave unset:
// every one but HOME and USER.
std::set<std::string> unsafeVariables(const std::string& parLine) {
  std::set<std::string> wFound;
  for (size_t i = parLine.find('$'); i != std::string::npos; i = parLine.find('$', i + 1)) {
    size_t wFrom = i + 1;
    if (wFrom < parLine.size() && parLine[wFrom] == '{') ++wFrom;
    size_t wTo = wFrom;
    while (wTo < parLine.size() &&
           (std::isalnum(static_cast<unsigned char>(parLine[wTo])) != 0 || parLine[wTo] == '_')) {
      ++wTo;
    }
    const std::string wName = parLine.substr(wFrom, wTo - wFrom);
    if (!wName.empty() && wName != "HOME" && wName != "USER") wFound.insert(wName);
  }
  return wFound;
}

std::string buildDir() { return std::filesystem::path(DROVO_EXE).parent_path().string(); }

// The folder ./demo builds the programs in, as the script names it.
std::string demoBuildFolder() {
  const std::string kBuild = "\n  build=\"";
  const std::string wDemo = readFile(std::string(DROVO_SOURCE_DIR) + "/demo");
  const size_t wAt = wDemo.find(kBuild);
  if (wAt == std::string::npos) return "";
  const size_t wFrom = wAt + kBuild.size();
  return wDemo.substr(wFrom, wDemo.find('"', wFrom) - wFrom);
}

TEST(Readme, TryItRunsAfterTheQuickStart) {
  const std::string wReadme = readFile(kReadme);
  const std::vector<std::string> wCommands = fencedCommands(wReadme, "## Try it");
  ASSERT_GE(wCommands.size(), 4U) << "no fenced commands under '## Try it' in README.md";
  ASSERT_EQ(wCommands[0].substr(0, 6), "./demo") << "the quick start's first command";
  ASSERT_EQ(wCommands[1].substr(0, 7), "./check") << "the quick start's second command";
  const std::string wDemoBuild = demoBuildFolder();
  ASSERT_FALSE(wDemoBuild.empty()) << "./demo's build folder not found in the script";
  Child wSimHelp(DROVO_SIM_EXE, {"--help"});
  ASSERT_EQ(wSimHelp.wait(), 0);
  for (const std::string& wLine : wCommands) {
    EXPECT_EQ(unsafeVariables(wLine), std::set<std::string>{}) << "unset under su, ssh or root: " << wLine;
    const std::vector<std::string> wWords = commandWords(wLine);
    const std::string& wProgram = wWords.front();
    const std::vector<std::string> wArgs(wWords.begin() + 1, wWords.end());
    if (wProgram == "./demo" || wProgram == "./check") {
      EXPECT_EQ(access((std::string(DROVO_SOURCE_DIR) + "/" + wProgram).c_str(), X_OK), 0) << wLine;
      continue;
    }
    if (wProgram == "kill") continue;  // the shell's own
    // What the programs write goes into the demo's build folder: a first
    // try leaves nothing in the source tree.
    std::istringstream wIn(wLine.substr(0, wLine.find(" #")));
    std::string wBefore;
    for (std::string wWord; wIn >> wWord; wBefore = wWord) {
      std::string wFile;
      if (wWord.starts_with(">")) wFile = wWord.substr(1);
      if (wBefore == "--link" || wBefore == "--svg" || wBefore == "--trace" || wBefore == "--record" ||
          wBefore == "--device") {
        wFile = wWord;
      }
      if (!wFile.empty()) {
        EXPECT_TRUE(wFile.starts_with(wDemoBuild + "/")) << "written in the tree: " << wFile;
      }
    }
    ASSERT_TRUE(wProgram.starts_with(wDemoBuild + "/")) << "not a program ./demo builds: " << wLine;
    const std::string wName = wProgram.substr(wDemoBuild.size() + 1);
    ASSERT_EQ(access((buildDir() + "/" + wName).c_str(), X_OK), 0) << "the build makes no " << wName << ": " << wLine;
    if (wName == "drovoWii") {
      // Its options as the program reads them, without opening anything.
      std::vector<std::string> wShow = wArgs;
      wShow.insert(wShow.end(), {"--no-config", "--show-config"});
      Child wChild(wShow);
      EXPECT_EQ(wChild.wait(), 0) << wLine << "\n" << wChild.err();
    } else {
      for (const std::string& wArg : wArgs) {
        if (!wArg.starts_with("-")) continue;
        EXPECT_NE(wSimHelp.out().find(" " + wArg + " "), std::string::npos) << "no option " << wArg << ": " << wLine;
      }
    }
  }
}

// Outside the fenced blocks too, no command line of the README or the
// manual names the simulator's link through XDG_RUNTIME_DIR, which su and
// ssh leave unset, nor a build folder that the quick start does not make
// but where the README builds one by hand.
TEST(Readme, CommandsNeedNoRuntimeFolderAndNameTheDemoBuild) {
  const std::string wReadme = readFile(kReadme);
  std::istringstream wLines(wReadme);
  std::string wSection;
  for (std::string wLine; std::getline(wLines, wLine);) {
    if (wLine.starts_with("## ")) wSection = wLine;
    if (!wLine.starts_with("    ")) continue;
    EXPECT_EQ(wLine.find("$XDG_RUNTIME_DIR"), std::string::npos) << wLine;
    const std::string wFirst = commandWords(wLine).empty() ? "" : commandWords(wLine).front();
    if (wFirst.starts_with("build/")) {
      EXPECT_EQ(wSection, "## Building by hand") << wLine;
    }
  }
  const std::string wManual = readFile(std::string(DROVO_MAN_DIR) + "/drovoWii.1");
  std::istringstream wPage(wManual);
  for (std::string wLine; std::getline(wPage, wLine);) {
    if (wLine.starts_with(".B ")) {
      EXPECT_EQ(wLine.find("XDG_RUNTIME_DIR"), std::string::npos) << wLine;
    }
  }
}

}  // namespace
