// SPDX-License-Identifier: GPL-2.0-or-later
// The Debian package and the build carry one version; the README names the
// packages a build needs as the scripts install them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pty_robot.hpp"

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

}  // namespace
