// SPDX-License-Identifier: GPL-2.0-or-later
#include "signal_safe.hpp"

#include <gtest/gtest.h>
#include <climits>
#include <string>

namespace {

struct NumberRow {
  const char* name;
  long number;
  const char* text;
};

// The guardian's lines carry pids, seconds and tenths put together without
// allocating: each number as printf would write it.
TEST(SafeLine, WritesNumbersAsPrintfDoes) {
  const NumberRow kRows[] = {
      {"zero", 0, "0"},
      {"a tenth", 7, "7"},
      {"a pid", 4194304, "4194304"},
      {"negative", -42, "-42"},
      {"the largest", LONG_MAX, "9223372036854775807"},
      {"the smallest, which has no positive", LONG_MIN, "-9223372036854775808"},
  };
  for (const auto& wRow : kRows) {
    SafeLine wLine;
    wLine.add("pid ").add(wRow.number).add("!");
    EXPECT_EQ(std::string(wLine.text, wLine.length), std::string("pid ") + wRow.text + "!") << wRow.name;
    EXPECT_EQ(wLine.text[wLine.length], '\0') << wRow.name;
  }
}

// A device path too long for the line is cut, never written past its end.
TEST(SafeLine, CutsWhatDoesNotFit) {
  SafeLine wLine;
  const std::string wLong(600, 'x');
  wLine.add(wLong.c_str()).add(12345L);
  EXPECT_EQ(wLine.length, sizeof(wLine.text) - 1);
  EXPECT_EQ(std::string(wLine.text), std::string(sizeof(wLine.text) - 1, 'x'));
}

}  // namespace
