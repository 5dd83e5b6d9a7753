// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(Options, RemoteAddressForm) {
  struct Row {
    const char* address;
    bool ok;
  };
  const Row kRows[] = {
      {"00:1F:32:3C:8A:71", true},  {"00:1f:32:3c:8a:71", true},
      {"00:1F:32:3C:8A", false},    {"00:1F:32:3C:8A:711", false},
      {"00-1F-32-3C-8A-71", false}, {"00:1G:32:3C:8A:71", false},
      {"001F:32:3C:8A:71:", false}, {"00:1F:32:3C:8A:71:22", false},
      {"00:1F:32:3C:8A:", false},   {"", false},
  };
  for (const auto& wRow : kRows) EXPECT_EQ(isRemoteAddress(wRow.address), wRow.ok) << wRow.address;
}

bool parse(std::vector<std::string> parArgs, Options& parOptions, std::string& parError) {
  parArgs.insert(parArgs.begin(), "drovoWii");
  std::vector<char*> wArgv;
  for (auto& wArg : parArgs) wArgv.push_back(wArg.data());
  wArgv.push_back(nullptr);
  return parseOptions(static_cast<int>(parArgs.size()), wArgv.data(), parOptions, parError);
}

TEST(Options, DefaultsThenEachOption) {
  Options wOptions;
  std::string wError;
  ASSERT_TRUE(parse({}, wOptions, wError));
  EXPECT_EQ(wOptions.device, "/dev/rfcomm1");
  EXPECT_TRUE(isRemoteAddress(wOptions.remote));
  EXPECT_TRUE(wOptions.remoteScript.empty());

  ASSERT_TRUE(parse({"-d", "/dev/pts/7", "--remote=00:11:22:AB:CD:EF", "--remote-script", "-"}, wOptions, wError));
  EXPECT_EQ(wOptions.device, "/dev/pts/7");
  EXPECT_EQ(wOptions.remote, "00:11:22:AB:CD:EF");
  EXPECT_EQ(wOptions.remoteScript, "-");
}

TEST(Options, UsageErrorsSayWhich) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  const Row kRows[] = {
      {{"-x"}, "unknown option '-x'"},
      {{"--devic"}, "option '--devic' needs a value"},  // getopt takes unambiguous prefixes
      {{"-d"}, "option '-d' needs a value"},
      {{"--device="}, "the device path is empty"},
      {{"-r", "nope"},
       "remote address 'nope' is not six pairs of hex digits separated by colons, like "
       "00:1F:32:3C:8A:71"},
      {{"extra"}, "unexpected argument 'extra'; drovoWii takes options only"},
      {{"--remote-feedback", "leds.txt"},
       "--remote-feedback goes with --remote-script: a real remote shows its feedback itself"},
  };
  for (const auto& wRow : kRows) {
    Options wOptions;
    std::string wError;
    EXPECT_FALSE(parse(wRow.args, wOptions, wError)) << wRow.args[0];
    EXPECT_EQ(wError, wRow.error);
  }
}

}  // namespace
