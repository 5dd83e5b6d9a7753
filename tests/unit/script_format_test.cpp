// SPDX-License-Identifier: GPL-2.0-or-later
#include "script_format.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "pty_robot.hpp"

namespace {

// Checks the remote script's text form in both directions: parseScriptLine turns one line into an
// item or an exact error text, and ScriptWriter turns items into lines, joining equal reports into
// runs. What the writer produced is then read back through expandedScript and compared report by
// report, so the two sides must agree on the format. This helper builds the writer's reports with
// Y and Z fixed, so only X, the buttons and the count tell them apart. ScriptReport takes the
// count before B, while the helper takes it last; parX must fit 0..255 or the cast changes it.
ScriptReport report(int parX, bool parA = false, bool parB = false, int32_t parCount = 1) {
  return {static_cast<uint8_t>(parX), 133, 153, parA, parCount, parB};
}

TEST(ScriptLine, GoodLines) {
  struct Row {
    const char* line;
    // Comparing the whole variant checks the kind of item as well as its values.
    ScriptItem item;
  };
  // The limits themselves are accepted, such as rate 0 and 1000. A line that is empty, holds only
  // a comment or is a lone CR is no error but an item without content, std::monostate.
  const Row kRows[] = {
      {"130 131 132", ScriptReport{130, 131, 132, false, 1}},
      {"0 255 7 A", ScriptReport{0, 255, 7, true, 1}},
      {"0 255 7 B", ScriptReport{0, 255, 7, false, 1, true}},
      {"9 8 7 A B *3", ScriptReport{9, 8, 7, true, 3, true}},
      {"1 2 3 *60", ScriptReport{1, 2, 3, false, 60}},
      {"\t1  2 3 A *1000000  # held\r", ScriptReport{1, 2, 3, true, 1000000}},
      // Lines ended by CR LF, as a script written on Windows.
      {"130 131 132\r", ScriptReport{130, 131, 132, false, 1}},
      {"9 8 7 A B *3\r", ScriptReport{9, 8, 7, true, 3, true}},
      {"rate 50\r", ScriptRate{50}},
      {"lost 500\r", ScriptLost{500}},
      {"\r", std::monostate{}},
      {"rate 0", ScriptRate{0}},
      {"rate 1000", ScriptRate{1000}},
      {"lost 500", ScriptLost{500}},
      {"battery 0", ScriptBattery{0}},
      {"battery 100", ScriptBattery{100}},
      {"", std::monostate{}},
      {"   # calibration", std::monostate{}},
  };
  for (const auto& wRow : kRows) {
    const Result<ScriptItem> wItem = parseScriptLine(wRow.line);
    // Stops at the first refused line, since there is no item to read from a failed result.
    ASSERT_TRUE(wItem.ok()) << wRow.line << ": " << wItem.error();
    EXPECT_EQ(*wItem, wRow.item) << wRow.line;
  }
}

TEST(ScriptLine, BadLinesSayWhy) {
  using namespace std::string_literals;
  struct Row {
    // A std::string, not a C string, because one row holds a NUL byte. With the s suffix its text
    // keeps all six characters; as a plain literal it would end after '1 2'.
    std::string line;
    const char* error;
  };
  // A number too long for an integer type is still reported as out of range, while '+1' is not a
  // whole number at all. The order A, B, *N is fixed, so a known letter in the wrong place is
  // unexpected too.
  const Row kRows[] = {
      {"130 130", "a report needs three values, X Y Z; a report is 'X Y Z [A] [B] [*N]'"},
      {"130 130 256", "value '256' is out of range; it must be 0..255"},
      {"-1 130 130", "value '-1' is out of range; it must be 0..255"},
      {"+1 130 130", "value '+1' is not a whole number; it must be 0..255"},
      {"1.5 130 130", "value '1.5' is not a whole number; it must be 0..255"},
      {"99999999999999999999 1 1", "value '99999999999999999999' is out of range; it must be 0..255"},
      {"1 2 3 *0", "repeat count '0' is out of range; it must be 1..1000000"},
      {"1 2 3 *-4", "repeat count '-4' is out of range; it must be 1..1000000"},
      {"1 2 3 *1000001", "repeat count '1000001' is out of range; it must be 1..1000000"},
      {"1 2 3 *", "repeat count '' is not a whole number; it must be 1..1000000"},
      {"1 2 3 *2 A", "unexpected 'A'; a report is 'X Y Z [A] [B] [*N]'"},
      {"1 2 3 B A", "unexpected 'A'; a report is 'X Y Z [A] [B] [*N]'"},
      {"1 2 3 C", "unexpected 'C'; a report is 'X Y Z [A] [B] [*N]'"},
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
    const Result<ScriptItem> wItem = parseScriptLine(wRow.line);
    ASSERT_FALSE(wItem.ok()) << wRow.line;
    // The full text is compared, so rewording a message in the parser means changing its row here.
    EXPECT_EQ(wItem.error(), wRow.error) << wRow.line;
  }
}

TEST(ScriptWriter, RunsOfEqualReportsAndTheOtherItems) {
  struct Row {
    const char* name;
    std::vector<ScriptItem> items;
    std::string text;
  };
  // Counts add up within a run: 1 and 59 give *60. One line repeats at most 1000000 times, so two
  // more equal reports go on a second line with *2.
  const Row kRows[] = {
      {"nothing", {}, ""},
      {"one report", {report(128)}, "128 133 153\n"},
      {"a run", {report(128), report(128), report(128)}, "128 133 153 *3\n"},
      {"a report's own count joins the run", {report(128), report(128, false, false, 59)}, "128 133 153 *60\n"},
      {"buttons end a run",
       {report(128), report(128, true), report(128, true, true), report(128, false, true)},
       "128 133 153\n128 133 153 A\n128 133 153 A B\n128 133 153 B\n"},
      {"other items end a run",
       {ScriptRate{100}, ScriptBattery{55}, report(1), report(1), ScriptLost{250}, report(1)},
       "rate 100\nbattery 55\n1 133 153 *2\nlost 250\n1 133 153\n"},
      {"a run longer than a line may repeat",
       {report(7, false, false, kScriptMaxRepeat), report(7), report(7)},
       "7 133 153 *1000000\n7 133 153 *2\n"},
  };
  for (const auto& wRow : kRows) {
    ScriptWriter wWriter;
    for (const auto& wItem : wRow.items) wWriter.add(wItem);
    // A run is open only when the last item was a report. The check for empty text comes first
    // because back() must not be called on the empty list of the first row.
    EXPECT_EQ(wWriter.runOpen(), !wRow.text.empty() && std::holds_alternative<ScriptReport>(wRow.items.back()))
        << wRow.name;
    // The last run reaches the text only once it is closed. With no run open, as after no items at
    // all, this adds nothing.
    wWriter.closeRun();
    EXPECT_FALSE(wWriter.runOpen()) << wRow.name;
    EXPECT_EQ(wWriter.text(), wRow.text) << wRow.name;
    // What is written reads back as the same items, report by report.
    std::vector<ScriptItem> wOne;
    // Spreads each report into as many single ones as its count says, so the comparison does not
    // depend on how the writer split or joined the runs.
    for (const auto& wItem : wRow.items) {
      if (const auto* wReport = std::get_if<ScriptReport>(&wItem)) {
        ScriptReport wSingle = *wReport;
        wSingle.count = 1;
        for (int32_t i = 0; i < wReport->count; ++i) wOne.push_back(wSingle);
      } else {
        wOne.push_back(wItem);
      }
    }
    EXPECT_EQ(expandedScript(wWriter.text()), wOne) << wRow.name;
  }
}

TEST(ScriptWriter, TakingTheTextKeepsTheRunOpen) {
  ScriptWriter wWriter;
  wWriter.add(ScriptRate{100});
  wWriter.add(report(128));
  wWriter.add(report(128));
  // take hands over the finished lines only. The two equal reports stay behind in the open run,
  // and the third joins them, giving *3 and not *2 followed by a single line.
  EXPECT_EQ(wWriter.take(), "rate 100\n");
  wWriter.add(report(128));
  wWriter.closeRun();
  EXPECT_EQ(wWriter.take(), "128 133 153 *3\n");
  // Text already taken is not handed out a second time.
  EXPECT_EQ(wWriter.take(), "");
}

}  // namespace
