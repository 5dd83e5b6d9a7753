#include "hci.hpp"

#include <gtest/gtest.h>

namespace {

// Test machines have no Bluetooth adapter: the way it fails must say why.
TEST(Hci, FailureSaysWhyAndKeepsDriving) {
  const std::string wLine = shortenSupervisionTimeout("00:11:22:AB:CD:EF");
  const std::string kDone = "drovoWii: the loss of Wii Remote 00:11:22:AB:CD:EF is now noticed within 1 s";
  const std::string kFailed =
      "drovoWii: the loss of Wii Remote 00:11:22:AB:CD:EF is noticed only after its link's supervision timeout "
      "(often 20 s): ";
  if (wLine == kDone) GTEST_SKIP() << "this machine has the remote connected";
  ASSERT_TRUE(wLine.starts_with(kFailed)) << wLine;
  EXPECT_GT(wLine.size(), kFailed.size()) << "no reason given";
}

}  // namespace
