// SPDX-License-Identifier: GPL-2.0-or-later
// drovo-link-timeout, the hook udev's unit runs, as that unit runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <string>
#include <vector>

#include "pty_robot.hpp"

namespace {

// The hook's command line as its unit gives it: a malformed address, or
// anything but one argument, is a usage error (status 2) with one line and
// the hint; --help and --version are answered.
TEST(LinkTimeoutHook, TakesOneWellFormedAddress) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string said;  // the start of standard error
  };
  const std::string kBadAddress =
      "drovo-link-timeout: the address is not six pairs of hex digits separated by colons\n";
  const std::string kOneArgument = "drovo-link-timeout: give the Wii Remote's address, and nothing else\n";
  const Row kRows[] = {
      {"no address", {}, 2, kOneArgument},
      {"two addresses", {"00:1F:32:3C:8A:71", "00:1F:32:3C:8A:72"}, 2, kOneArgument},
      {"five pairs", {"00:1F:32:3C:8A"}, 2, kBadAddress},
      {"not hexadecimal", {"00:1F:32:3C:8A:7G"}, 2, kBadAddress},
      {"the unit's escaped instance", {"00\\x3a1F\\x3a32\\x3a3C\\x3a8A\\x3a71"}, 2, kBadAddress},
      {"help", {"--help"}, 0, ""},
      {"version", {"--version"}, 0, ""},
  };
  for (const auto& wRow : kRows) {
    Child wChild(DROVO_LINK_TIMEOUT_EXE, wRow.args);
    const int wStatus = wChild.wait();
    ASSERT_TRUE(WIFEXITED(wStatus)) << wRow.name;
    EXPECT_EQ(WEXITSTATUS(wStatus), wRow.status) << wRow.name;
    if (wRow.status == 2) {
      EXPECT_EQ(wChild.err(), wRow.said + "Try 'drovo-link-timeout --help'.\n") << wRow.name;
      EXPECT_EQ(wChild.out(), "") << wRow.name;
    } else {
      EXPECT_EQ(wChild.err(), "") << wRow.name;
      EXPECT_FALSE(wChild.out().empty()) << wRow.name;
    }
  }
}

}  // namespace
