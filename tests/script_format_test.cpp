/*
 * Checks that ScriptWriter folds equal reports into counted lines and that parseScriptLine reads
 * those lines back as the same items. Both directions are compared one report at a time, since a
 * run may be split or merged on the way. An open run is held back from the text until another item
 * or closeRun() ends it.
 */
#include "script_format.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The count sits between the two buttons in ScriptReport's initializer, so the argument order here
// differs from the field order.
ScriptReport report(int parX, bool parA = false, bool parB = false, int32_t parCount = 1) {
  return {static_cast<uint8_t>(parX), 133, 153, parA, parCount, parB};
}

// The reports a script's text stands for, one by one, with the other items
// in their places.
std::vector<ScriptItem> expanded(const std::string& parText) {
  std::vector<ScriptItem> wItems;
  std::istringstream wIn(parText);
  for (std::string wLine; std::getline(wIn, wLine);) {
    ScriptItem wItem;
    std::string wError;
    EXPECT_TRUE(parseScriptLine(wLine, wItem, wError)) << wLine << ": " << wError;
    if (auto* wReport = std::get_if<ScriptReport>(&wItem)) {
      const int32_t wCount = wReport->count;
      // Reset before copying, so that "128 133 153 *3" becomes three items that each equal a
      // report of count 1.
      wReport->count = 1;
      for (int32_t i = 0; i < wCount; ++i) wItems.push_back(*wReport);
    } else {
      wItems.push_back(wItem);
    }
  }
  return wItems;
}

TEST(ScriptWriter, RunsOfEqualReportsAndTheOtherItems) {
  struct Row {
    const char* name;
    std::vector<ScriptItem> items;
    std::string text;
  };
  // In the last row the first report already fills a line at kScriptMaxRepeat, so the two after it
  // start a second line, "*2".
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
    // The empty-text test comes first because back() on the first row's empty vector would be
    // undefined.
    EXPECT_EQ(wWriter.runOpen(), !wRow.text.empty() && std::holds_alternative<ScriptReport>(wRow.items.back()))
        << wRow.name;
    wWriter.closeRun();
    EXPECT_FALSE(wWriter.runOpen()) << wRow.name;
    EXPECT_EQ(wWriter.text(), wRow.text) << wRow.name;
    // What is written reads back as the same items, report by report.
    std::vector<ScriptItem> wOne;
    for (const auto& wItem : wRow.items) {
      if (const auto* wReport = std::get_if<ScriptReport>(&wItem)) {
        ScriptReport wSingle = *wReport;
        wSingle.count = 1;
        for (int32_t i = 0; i < wReport->count; ++i) wOne.push_back(wSingle);
      } else {
        wOne.push_back(wItem);
      }
    }
    // Comparing the items as added would fail: counts 1 and 59 go in as two items but come back
    // from one "*60" line.
    EXPECT_EQ(expanded(wWriter.text()), wOne) << wRow.name;
  }
}

TEST(ScriptWriter, TakingTheTextKeepsTheRunOpen) {
  ScriptWriter wWriter;
  wWriter.add(ScriptRate{100});
  wWriter.add(report(128));
  wWriter.add(report(128));
  // Only finished lines are taken; the two pending reports stay counted, so the third makes the
  // run "*3".
  EXPECT_EQ(wWriter.take(), "rate 100\n");
  wWriter.add(report(128));
  wWriter.closeRun();
  EXPECT_EQ(wWriter.take(), "128 133 153 *3\n");
  EXPECT_EQ(wWriter.take(), "");
}

}  // namespace
