// SPDX-License-Identifier: GPL-2.0-or-later
#include "robot_text.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

#include "robot_text_rows.hpp"

namespace {

std::string shownOf(std::string_view parBytes, RobotTextState& parState) {
  return robotText({parBytes.data(), parBytes.size()}, parState);
}

// Each row whole, then cut into two reads at every place, then one byte a
// read: a sequence or a CR LF cut between reads is shown as if it came whole.
TEST(RobotText, EachRowWholeAndCutAnywhere) {
  for (const auto& wRow : kRobotTextRows) {
    RobotTextState wState;
    std::string wWhole = shownOf(wRow.bytes, wState);
    EXPECT_EQ(wWhole + robotTextEnd(wState), wRow.shown) << wRow.name;
    const std::string_view wBytes(wRow.bytes);
    for (size_t wCut = 1; wCut < wBytes.size(); ++wCut) {
      RobotTextState wCutState;
      std::string wShown = shownOf(wBytes.substr(0, wCut), wCutState);
      wShown += shownOf(wBytes.substr(wCut), wCutState);
      EXPECT_EQ(wShown + robotTextEnd(wCutState), wRow.shown) << wRow.name << ", cut at " << wCut;
    }
    RobotTextState wByteState;
    std::string wShown;
    for (const char wByte : wBytes) wShown += shownOf({&wByte, 1}, wByteState);
    EXPECT_EQ(wShown + robotTextEnd(wByteState), wRow.shown) << wRow.name << ", a byte at a time";
  }
}

// The start of a sequence waits for its end; a CR's line end shows at once.
TEST(RobotText, HoldsOnlyAnUnfinishedSequence) {
  RobotTextState wState;
  EXPECT_EQ(shownOf("euro \xe2\x82", wState), "euro ");
  EXPECT_EQ(shownOf("\xac\r", wState), "\xe2\x82\xac\n");
  EXPECT_EQ(shownOf("\nnext", wState), "next");
  EXPECT_EQ(robotTextEnd(wState), "");
}

}  // namespace
