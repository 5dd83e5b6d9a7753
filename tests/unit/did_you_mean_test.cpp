// SPDX-License-Identifier: GPL-2.0-or-later
#include "did_you_mean.hpp"
#include <gtest/gtest.h>
#include <string_view>

// Checks by table when nearestName offers a name for a mistyped word and how editDistance counts
// the edits behind such a choice. An empty expected result means no suggestion, as for "grin",
// which is one edit from both "gain" and "grip". The second table runs both ways round, since a
// distance must not depend on argument order.
TEST(DidYouMean, NearestNameWithinTwoEdits) {
  const std::string_view kNames[] = {"device", "remote", "remote-script", "remote-keyboard", "max-speed", "dead-zone",
                                     "gain",   "grip",   "status",        "config",          "no-config"};
  struct Row {
    const char* name;
    std::string_view given;
    std::string_view meant;
  };
  const Row kRows[] = {
      {"swapped neighbours", "devcie", "device"},
      {"a letter missing", "max-sped", "max-speed"},
      {"a letter too many", "deviice", "device"},
      {"a letter wrong", "dead-zome", "dead-zone"},
      {"two edits", "remote-scrpt_", "remote-script"},
      {"three edits is another word", "dvc", ""},
      {"far from all", "fast", ""},
      {"as near to two names", "grin", ""},  // gain and grip
      {"exact", "status", "status"},
      {"the one name it begins", "remote-sc", "remote-script"},
      {"a prefix of several names", "rem", ""},
      {"a prefix too short to tell", "re", ""},
      {"too short to tell", "x", ""},
      {"empty", "", ""},
  };
  for (const auto& wRow : kRows) {
    EXPECT_EQ(nearestName(wRow.given, kNames), wRow.meant) << wRow.name;
  }
}

TEST(DidYouMean, EditDistance) {
  struct Row {
    std::string_view a, b;
    int distance;
  };
  // A swap of neighbours counts as one edit, but swapped letters cannot be edited again: "ca" to
  // "abc" is 3, not the 2 that a swap followed by an insertion between them would give.
  const Row kRows[] = {
      {"", "", 0},      {"", "abc", 3},           {"device", "devcie", 1}, {"device", "evice", 1},
      {"ca", "abc", 3}, {"kitten", "sitting", 3}, {"gain", "grip", 2},     {"max-speed", "max-sped", 1}};
  for (const auto& wRow : kRows) {
    EXPECT_EQ(editDistance(wRow.a, wRow.b), wRow.distance) << wRow.a << " / " << wRow.b;
    EXPECT_EQ(editDistance(wRow.b, wRow.a), wRow.distance) << wRow.b << " / " << wRow.a;
  }
}
