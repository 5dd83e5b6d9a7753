// SPDX-License-Identifier: GPL-2.0-or-later
// The Debian package and the build carry one version; the README names the
// packages a build needs as the scripts install them; the example config the
// package installs names every setting with its default.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pty_robot.hpp"

#include "option_table.hpp"
#include "options.hpp"

namespace {

TEST(Packaging, ChangelogCarriesTheProjectVersion) {
  std::ifstream wChangelog(std::string(DROVO_SOURCE_DIR) + "/debian/changelog");
  std::string wFirst;
  ASSERT_TRUE(std::getline(wChangelog, wFirst)) << "no debian/changelog";
  const auto wOpen = wFirst.find(" (");
  const auto wClose = wFirst.find(')');
  ASSERT_TRUE(wFirst.starts_with("drovowii (") && wClose != std::string::npos) << wFirst;
  std::string wVersion = wFirst.substr(wOpen + 2, wClose - wOpen - 2);
  // The upstream part: without an epoch or a Debian revision.
  if (auto wColon = wVersion.find(':'); wColon != std::string::npos) wVersion.erase(0, wColon + 1);
  if (auto wDash = wVersion.rfind('-'); wDash != std::string::npos) wVersion.erase(wDash);
  EXPECT_EQ(wVersion, DROVO_PROJECT_VERSION) << "debian/changelog and CMakeLists.txt disagree: " << wFirst;
}

std::vector<std::string> words(const std::string& parText) {
  std::istringstream wIn(parText);
  std::vector<std::string> wWords;
  for (std::string wWord; wIn >> wWord;) wWords.push_back(wWord);
  return wWords;
}

// The packages of the bash array NAME=(...) of scripts/packages.sh.
std::vector<std::string> scriptArray(const std::string& parScript, const std::string& parName) {
  const auto wStart = parScript.find("\n" + parName + "=(");
  if (wStart == std::string::npos) return {};
  const auto wFrom = wStart + parName.size() + 3;
  return words(parScript.substr(wFrom, parScript.find(')', wFrom) - wFrom));
}

// A user who follows the README's build steps has every package the build
// and the tests need, the same the scripts install: one list, read twice.
TEST(Packaging, TheReadmeNamesThePackagesTheScriptsInstall) {
  const std::string wScript = readFile(DROVO_SOURCE_DIR "/scripts/packages.sh");
  const std::string wReadme = readFile(DROVO_SOURCE_DIR "/README.md");
  const auto wSection = wReadme.find("\n## Building by hand\n");
  ASSERT_NE(wSection, std::string::npos) << "no section 'Building by hand' in README.md";
  std::vector<std::vector<std::string>> wInstalls;
  const std::string kInstall = "    sudo apt-get install ";
  for (auto wAt = wReadme.find(kInstall, wSection);
       wAt != std::string::npos && wReadme.find("\n## ", wSection + 1) > wAt; wAt = wReadme.find(kInstall, wAt + 1)) {
    const auto wFrom = wAt + kInstall.size();
    wInstalls.push_back(words(wReadme.substr(wFrom, wReadme.find('\n', wFrom) - wFrom)));
  }
  ASSERT_EQ(wInstalls.size(), 2U) << "the build's packages, then the tests'";
  const auto wBuild = scriptArray(wScript, "buildPackages");
  const auto wTest = scriptArray(wScript, "testPackages");
  ASSERT_FALSE(wBuild.empty() || wTest.empty()) << wScript;
  EXPECT_EQ(wInstalls[0], wBuild);
  EXPECT_EQ(wInstalls[1], wTest);
}

// Every setting a config file takes, as --help lists the long options: those
// the config reader does not send to the command line.
std::set<std::string> configSettings() {
  std::set<std::string> wNames;
  const std::string wUsage = usageText();
  for (size_t wAt = wUsage.find("--"); wAt != std::string::npos; wAt = wUsage.find("--", wAt + 2)) {
    const size_t wEnd = wUsage.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", wAt + 2);
    const std::string wName = wUsage.substr(wAt + 2, wEnd - wAt - 2);
    if (wName.empty() || wName[0] == '-') continue;
    Options wOptions = defaultOptions();
    const Result<> wProbe = applyConfigText(wName + " = x\n", "probe", wOptions);
    if (wProbe || wProbe.error().find("command line only") == std::string::npos) wNames.insert(wName);
  }
  return wNames;
}

// The same value in effect for every setting a config file may hold, as
// --show-config shows it: a setting added to the table is compared too.
bool sameSettings(const Options& parA, const Options& parB) {
  for (const auto& wEntry : optionTable()) {
    if (wEntry.show != nullptr && wEntry.show(parA) != wEntry.show(parB)) return false;
  }
  return true;
}

// Each setting is one line commented out, '#name = value'; taken in, its
// value is the default, but for those whose default no value says (none,
// or "when allowed"), which show an example instead.
TEST(Packaging, ExampleConfigNamesEverySettingWithItsDefault) {
  const std::set<std::string> kExampleOnly = {"remote", "remote-script", "remote-feedback", "record", "realtime"};
  std::ifstream wFile(DROVO_EXAMPLE_CONFIG);
  ASSERT_TRUE(wFile) << DROVO_EXAMPLE_CONFIG;
  std::stringstream wText;
  wText << wFile.rdbuf();
  std::map<std::string, std::string> wLines;
  std::istringstream wRead(wText.str());
  for (std::string wLine; std::getline(wRead, wLine);) {
    // A prose comment has a space after '#'; a setting, its name.
    if (wLine.size() < 2 || wLine[0] != '#' || wLine[1] < 'a' || wLine[1] > 'z') continue;
    const size_t wEquals = wLine.find(" = ");
    ASSERT_NE(wEquals, std::string::npos) << "not '#name = value': " << wLine;
    EXPECT_TRUE(wLines.emplace(wLine.substr(1, wEquals - 1), wLine.substr(1)).second) << "named twice: " << wLine;
  }
  std::set<std::string> wNamed;
  for (const auto& [wName, wLine] : wLines) wNamed.insert(wName);
  EXPECT_EQ(wNamed, configSettings());

  const Options wDefaults = defaultOptions();
  for (const auto& [wName, wLine] : wLines) {
    Options wOptions = defaultOptions();
    const Result<> wApplied = applyConfigText(wLine + "\n", "example", wOptions);
    EXPECT_TRUE(wApplied) << wApplied.error();
    EXPECT_EQ(sameSettings(wOptions, wDefaults), kExampleOnly.count(wName) == 0) << wLine;
  }

  // As installed, commented out, it is a config file drovoWii reads.
  const char* wArgs[] = {"drovoWii", "--config", DROVO_EXAMPLE_CONFIG};
  const Result<Options> wLoaded = loadOptions(3, const_cast<char**>(wArgs), ConfigPlaces{});
  ASSERT_TRUE(wLoaded) << wLoaded.error();
  EXPECT_TRUE(sameSettings(*wLoaded, wDefaults));
}

}  // namespace
