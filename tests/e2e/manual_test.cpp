// SPDX-License-Identifier: GPL-2.0-or-later
// The manual pages, --help and the shell completion name the same options.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "pty_robot.hpp"

namespace {

// Every --long-option in a text; roff writes its dashes as "\-".
std::set<std::string> longOptions(std::string parText) {
  for (size_t i; (i = parText.find("\\-")) != std::string::npos;) parText.erase(i, 1);
  std::set<std::string> wOptions;
  for (size_t i = parText.find("--"); i != std::string::npos; i = parText.find("--", i + 2)) {
    size_t wEnd = i + 2;
    while (wEnd < parText.size() && (std::islower(static_cast<unsigned char>(parText[wEnd])) || parText[wEnd] == '-')) {
      ++wEnd;
    }
    if (wEnd > i + 2) wOptions.insert(parText.substr(i, wEnd - i));
  }
  return wOptions;
}

// The option lines of --help: those that start with a dash.
std::string optionLines(const std::string& parHelp) {
  std::stringstream wIn(parHelp);
  std::string wOut;
  for (std::string wLine; std::getline(wIn, wLine);) {
    if (wLine.find_first_not_of(' ') != std::string::npos && wLine[wLine.find_first_not_of(' ')] == '-') {
      wOut += wLine + "\n";
    }
  }
  return wOut;
}

// The options a manual page describes: those of its OPTIONS section.
std::set<std::string> manualOptions(const std::string& parPage) {
  const std::string wText = readFile(std::string(DROVO_MAN_DIR) + "/" + parPage + ".1");
  const size_t wFrom = wText.find(".SH OPTIONS");
  const size_t wTo = wText.find(".SH", wFrom + 1);
  EXPECT_NE(wFrom, std::string::npos) << parPage;
  return longOptions(wText.substr(wFrom, wTo - wFrom));
}

TEST(Manual, AgreesWithHelpAndCompletion) {
  struct Row {
    const char* page;
    std::string exe;
  };
  const Row kRows[] = {{"drovoWii", DROVO_EXE}, {"drovo-robot-sim", DROVO_SIM_EXE}};
  for (const auto& wRow : kRows) {
    Child wHelp(wRow.exe, {"--help"});
    ASSERT_NE(wHelp.wait(), -1);
    const auto wFromHelp = longOptions(optionLines(wHelp.out()));
    EXPECT_FALSE(wFromHelp.empty()) << wRow.page;
    EXPECT_EQ(manualOptions(wRow.page), wFromHelp) << wRow.page;
    // drovoWii's completion as the build writes it; drovo-robot-sim's as written.
    const std::string wCompletions = wRow.page == std::string("drovoWii") ? DROVO_BINARY_DIR : DROVO_SOURCE_DIR;
    const auto wCompleted = longOptions(readFile(wCompletions + "/completions/" + wRow.page));
    EXPECT_EQ(wCompleted, wFromHelp) << wRow.page;

    Child wVersion(wRow.exe, {"--version"});
    ASSERT_NE(wVersion.wait(), -1);
    EXPECT_EQ(wVersion.out(), std::string(wRow.page) + " " + DROVO_PROJECT_VERSION + "\n");
    EXPECT_NE(readFile(std::string(DROVO_MAN_DIR) + "/" + wRow.page + ".1").find(DROVO_PROJECT_VERSION),
              std::string::npos);
  }
}

// The pages render without a warning, as man reads them at 80 columns;
// drovoWii's options are written into its page by the build.
TEST(Manual, PagesRenderWithoutWarnings) {
  if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man is not installed";
  for (const char* wPage : {"drovoWii", "drovo-robot-sim"}) {
    const std::string wPath = std::string(DROVO_MAN_DIR) + "/" + wPage + ".1";
    Child wMan("/usr/bin/env",
               {"LC_ALL=C.UTF-8", "MANWIDTH=80", "/usr/bin/man", "--warnings", "-E", "UTF-8", "-l", wPath});
    EXPECT_EQ(wMan.wait(), 0) << wPage;
    EXPECT_EQ(wMan.err(), "") << wPage;
    EXPECT_NE(wMan.out().find("OPTIONS"), std::string::npos) << wPage << ": " << wMan.out();
  }
  // The options the build wrote in, each as a tag of its own.
  Child wMan("/usr/bin/env",
             {"MANWIDTH=80", "/usr/bin/man", "-E", "ascii", "-l", std::string(DROVO_MAN_DIR) + "/drovoWii.1"});
  ASSERT_EQ(wMan.wait(), 0);
  for (const char* wTag : {"\n       -d, --device PATH\n", "\n       --stale-tilt MS\n", "\n       -h, --help\n"}) {
    EXPECT_NE(wMan.out().find(wTag), std::string::npos) << wTag << "\n" << wMan.out();
  }
}

}  // namespace
