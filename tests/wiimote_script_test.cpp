// SPDX-License-Identifier: GPL-2.0-or-later
#include "wiimote_script.hpp"

#include <gtest/gtest.h>

#include "pty_robot.hpp"

namespace {

// Checks the scripted remote from the bottom up: single lines through parseScriptLine, whole files
// through loadRemoteScript, then playback through the wiimote calls. Both parsers return a bool
// and hand back the result or the error text through reference arguments. A loaded script reaches
// playback by way of the backend factory, a setting outside any one test, which the last test
// changes and puts back. Error texts are compared word for word, so rewording a message means
// changing the rows here.
TEST(ScriptLine, GoodLines) {
  struct Row {
    const char* line;
    ScriptItem item;
  };
  const Row kRows[] = {
      {"130 131 132", ScriptReport{130, 131, 132, false, 1}},
      {"0 255 7 A", ScriptReport{0, 255, 7, true, 1}},
      {"1 2 3 *60", ScriptReport{1, 2, 3, false, 60}},
      {"\t1  2 3 A *1000000  # held\r", ScriptReport{1, 2, 3, true, 1000000}},
      {"rate 0", ScriptRate{0}},
      {"rate 1000", ScriptRate{1000}},
      {"lost 500", ScriptLost{500}},
      {"battery 0", ScriptBattery{0}},
      {"battery 100", ScriptBattery{100}},
      {"", std::monostate{}},
      {"   # calibration", std::monostate{}},
  };
  // Item and error are made anew for each row, so an item left from an earlier row cannot pass for
  // this one's. Blank and comment lines succeed too, with std::monostate as the item.
  for (const auto& wRow : kRows) {
    ScriptItem wItem;
    std::string wError;
    EXPECT_TRUE(parseScriptLine(wRow.line, wItem, wError)) << wRow.line << ": " << wError;
    EXPECT_EQ(wItem, wRow.item) << wRow.line;
  }
}

TEST(ScriptLine, BadLinesSayWhy) {
  using namespace std::string_literals;
  struct Row {
    // A std::string, not a const char*, because one row holds a NUL byte: a C string would end
    // there, and the parser would see just "1 2" and complain of a missing value.
    std::string line;
    const char* error;
  };
  // The order of the parts is fixed: A after *2 is unexpected. A minus sign is read as part of a
  // number and fails on range, while a plus sign is not accepted as a number at all.
  const Row kRows[] = {
      {"130 130", "a report needs three values, X Y Z; a report is 'X Y Z [A] [*N]'"},
      {"130 130 256", "value '256' is out of range; it must be 0..255"},
      {"-1 130 130", "value '-1' is out of range; it must be 0..255"},
      {"+1 130 130", "value '+1' is not a whole number; it must be 0..255"},
      {"1.5 130 130", "value '1.5' is not a whole number; it must be 0..255"},
      {"99999999999999999999 1 1", "value '99999999999999999999' is out of range; it must be 0..255"},
      {"1 2 3 *0", "repeat count '0' is out of range; it must be 1..1000000"},
      {"1 2 3 *-4", "repeat count '-4' is out of range; it must be 1..1000000"},
      {"1 2 3 *1000001", "repeat count '1000001' is out of range; it must be 1..1000000"},
      {"1 2 3 *", "repeat count '' is not a whole number; it must be 1..1000000"},
      {"1 2 3 *2 A", "unexpected 'A'; a report is 'X Y Z [A] [*N]'"},
      {"1 2 3 B", "unexpected 'B'; a report is 'X Y Z [A] [*N]'"},
      {"rate", "'rate' takes one value, reports per second 0..1000"},
      {"rate -1", "rate '-1' is out of range; it must be 0..1000"},
      {"rate 1001", "rate '1001' is out of range; it must be 0..1000"},
      {"rate fast", "rate 'fast' is not a whole number; it must be 0..1000"},
      {"lost 0", "lost '0' is out of range; it must be 1..600000"},
      {"lost", "'lost' takes one value, milliseconds without the remote 1..600000"},
      {"battery 101", "battery '101' is out of range; it must be 0..100"},
      {"1 2\0 3"s, "line holds bytes that are not text"},
      {"1 2 \xff", "line holds bytes that are not text"},
  };
  for (const auto& wRow : kRows) {
    ScriptItem wItem;
    std::string wError;
    EXPECT_FALSE(parseScriptLine(wRow.line, wItem, wError)) << wRow.line;
    EXPECT_EQ(wError, wRow.error) << wRow.line;
  }
}

TEST(ScriptFile, CheckedWholeWithTheLineOfAnError) {
  // Five lines give three items: the comment and the blank line add none, and *2 stays one item
  // with a count. The last line has no newline and must still be read.
  TempFile wGood("# still\n130 130 130 *2\n\nrate 50\n1 2 3 A");
  RemoteScript wScript;
  std::string wError;
  ASSERT_TRUE(loadRemoteScript(wGood.path(), wScript, wError)) << wError;
  EXPECT_FALSE(wScript.stream);
  ASSERT_EQ(wScript.items.size(), 3U);
  EXPECT_EQ(wScript.items[2], (ScriptItem{ScriptReport{1, 2, 3, true, 1}}));

  TempFile wBad("130 130 130\n\n130 130\n");
  EXPECT_FALSE(loadRemoteScript(wBad.path(), wScript, wError));
  EXPECT_EQ(wError, wBad.path() + ":3: a report needs three values, X Y Z; a report is 'X Y Z [A] [*N]'");

  // One byte over the limit, and nothing but spaces: without the length check this would pass as a
  // blank line.
  TempFile wLong(std::string(kScriptMaxLine + 1, ' ') + "\n");
  EXPECT_FALSE(loadRemoteScript(wLong.path(), wScript, wError));
  EXPECT_EQ(wError, wLong.path() + ":1: line is longer than 4096 bytes");
}

TEST(ScriptRemote, OneReportPerUpdateThenTheLinkEnds) {
  TempFile wFile("rate 0\n10 20 30 *2\n40 50 60 A\n");
  RemoteScript wScript;
  std::string wError;
  ASSERT_TRUE(loadRemoteScript(wFile.path(), wScript, wError)) << wError;
  // The lambda captures the script by value, so the factory does not depend on the local variable.
  // It is set before wiimote_connect, as wi itself is given no backend.
  wiimoteSetFactory([wScript] { return makeScriptBackend(wScript); });
  wiimote_t wi{};
  wiimote_connect(&wi, "00:11:22:33:44:55");
  ASSERT_EQ(wi.link.status, WIIMOTE_STATUS_CONNECTED);
  // A copy of the readings after each update, since wi is overwritten by the next one. The
  // defaulted == lets the whole run be compared at once.
  struct Seen {
    int x, y, z, a, status;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> wSeen;
  // Four updates: two for the *2 report, one for the next, and one more to meet the end of the
  // script.
  for (int i = 0; i < 4; ++i) {
    wiimote_update(&wi);
    wSeen.push_back({wi.axis.x, wi.axis.y, wi.axis.z, wi.keys.a, wi.link.status});
  }
  // The end of the script keeps the last readings and drops the link.
  const std::vector<Seen> kWant{{10, 20, 30, 0, 1}, {10, 20, 30, 0, 1}, {40, 50, 60, 1, 1}, {40, 50, 60, 1, 0}};
  EXPECT_EQ(wSeen, kWant);
  // The factory is not tied to wi, so it is put back for whatever connects later in the same
  // process.
  wiimoteSetFactory(makeXwiiBackend);
}

}  // namespace
