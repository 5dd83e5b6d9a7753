// SPDX-License-Identifier: GPL-2.0-or-later
// The Debian package and the build carry one version.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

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

}  // namespace
