// SPDX-License-Identifier: GPL-2.0-or-later
// The remote-script format's reader and writer.
#include "script_format.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace {

// The returned words are views into parLine, so they are valid only while its text lives. Runs of
// spaces and tabs count as one gap, and an empty or all-blank line gives an empty vector, which
// parseScriptLine takes as a blank line.
std::vector<std::string_view> splitWords(std::string_view parLine) {
  std::vector<std::string_view> wWords;
  size_t wAt = 0;
  while (wAt < parLine.size()) {
    size_t wStart = parLine.find_first_not_of(" \t", wAt);
    if (wStart == std::string_view::npos) break;
    size_t wEnd = parLine.find_first_of(" \t", wStart);
    if (wEnd == std::string_view::npos) wEnd = parLine.size();
    wWords.push_back(parLine.substr(wStart, wEnd - wStart));
    wAt = wEnd;
  }
  return wWords;
}

// Kept apart so that numberIn can say whether a word is malformed or merely too big or small.
enum class Number { ok, notNumber, outOfRange };

Number parseNumber(std::string_view parWord, int64_t parMin, int64_t parMax, int64_t& parValue) {
  const char* wEnd = parWord.data() + parWord.size();
  auto [wPtr, wEc] = std::from_chars(parWord.data(), wEnd, parValue);
  // Anything left over refuses the word, so "12x" is notNumber. This comes before the range test:
  // from_chars also moves past the digits of a number too large for int64_t, so only a word made
  // wholly of a number can be called outOfRange.
  if (wPtr != wEnd || parWord.empty()) return Number::notNumber;
  if (wEc == std::errc::result_out_of_range) return Number::outOfRange;
  if (wEc != std::errc{}) return Number::notNumber;
  return parValue < parMin || parValue > parMax ? Number::outOfRange : Number::ok;
}

std::string rangeText(int64_t parMin, int64_t parMax) { return std::to_string(parMin) + ".." + std::to_string(parMax); }

// The word as a whole number in parMin..parMax; parWhat names it in the
// message that refuses it.
Result<int64_t> numberIn(std::string_view parWord, std::string_view parWhat, int64_t parMin, int64_t parMax) {
  int64_t wValue = 0;
  const Number wNumber = parseNumber(parWord, parMin, parMax, wValue);
  if (wNumber == Number::ok) return wValue;
  return fail(std::string(parWhat) + " '" + std::string(parWord) + "' " +
              (wNumber == Number::notNumber ? "is not a whole number" : "is out of range") + "; it must be " +
              rangeText(parMin, parMax));
}

// `WORD VALUE` lines: rate, lost, battery.
Result<ScriptItem> parseSetting(const std::vector<std::string_view>& parWords) {
  struct Setting {
    std::string_view word;
    const char* meaning;
    int64_t min;
    int64_t max;
  };
  static const Setting kSettings[] = {
      {"rate", "reports per second", 0, kScriptMaxRate},
      {"lost", "milliseconds without the remote", 1, kScriptMaxLost},
      {"battery", "percent", 0, 100},
  };
  // Stays null unless the first word is in the table. parseScriptLine calls here only for those
  // three words, so a new setting needs a row here, a test there and its own return below.
  const Setting* wSetting = nullptr;
  for (const auto& wCandidate : kSettings) {
    if (parWords[0] == wCandidate.word) wSetting = &wCandidate;
  }
  if (parWords.size() != 2) {
    return fail(std::string("'").append(wSetting->word) + "' takes one value, " + wSetting->meaning + " " +
                rangeText(wSetting->min, wSetting->max));
  }
  const Result<int64_t> wValue = numberIn(parWords[1], wSetting->word, wSetting->min, wSetting->max);
  if (!wValue) return wValue.failure();
  // The narrowing loses nothing, since each max in the table fits in int32_t.
  const auto wNumber = static_cast<int32_t>(*wValue);
  if (wSetting->word == "rate") return ScriptItem{ScriptRate{wNumber}};
  if (wSetting->word == "lost") return ScriptItem{ScriptLost{wNumber}};
  return ScriptItem{ScriptBattery{wNumber}};
}

Result<ScriptItem> parseReport(const std::vector<std::string_view>& parWords) {
  constexpr std::string_view kForm = "a report is 'X Y Z [A] [B] [*N]'";
  if (parWords.size() < 3) {
    return fail("a report needs three values, X Y Z; " + std::string(kForm));
  }
  ScriptReport wReport;
  uint8_t* wAxes[] = {&wReport.x, &wReport.y, &wReport.z};
  for (size_t i = 0; i < 3; ++i) {
    const Result<int64_t> wValue = numberIn(parWords[i], "value", 0, 255);
    if (!wValue) return wValue.failure();
    *wAxes[i] = static_cast<uint8_t>(*wValue);
  }
  // wAt moves on only when an optional part is present, which fixes their order: "1 2 3 B A" takes
  // B, then leaves A to be refused below as unexpected.
  size_t wAt = 3;
  if (wAt < parWords.size() && parWords[wAt] == "A") {
    wReport.a = true;
    ++wAt;
  }
  if (wAt < parWords.size() && parWords[wAt] == "B") {
    wReport.b = true;
    ++wAt;
  }
  if (wAt < parWords.size() && parWords[wAt].starts_with('*')) {
    std::string_view wCount = parWords[wAt].substr(1);
    // A bare "*" leaves an empty word, which is refused as no whole number, and "*0" is out of
    // range, so a parsed report has a count of at least 1.
    const Result<int64_t> wValue = numberIn(wCount, "repeat count", 1, kScriptMaxRepeat);
    if (!wValue) return wValue.failure();
    wReport.count = static_cast<int32_t>(*wValue);
    ++wAt;
  }
  if (wAt < parWords.size()) {
    return fail("unexpected '" + std::string(parWords[wAt]) + "'; " + std::string(kForm));
  }
  return ScriptItem{wReport};
}

}  // namespace

Result<ScriptItem> parseScriptLine(std::string_view parLine) {
  // Done before the byte check, which would refuse the CR of a CR LF line end. An LF is not
  // removed, so the line must come without it.
  if (parLine.ends_with('\r')) parLine.remove_suffix(1);
  // Without a '#', find gives npos and the whole line is kept. Cutting before the byte check lets
  // a comment hold any bytes, UTF-8 included.
  parLine = parLine.substr(0, parLine.find('#'));
  if (std::ranges::any_of(parLine, [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u >= 0x7F;
      })) {
    return fail("line holds bytes that are not text");
  }
  auto wWords = splitWords(parLine);
  if (wWords.empty()) return ScriptItem{std::monostate{}};
  if (wWords[0] == "rate" || wWords[0] == "lost" || wWords[0] == "battery") return parseSetting(wWords);
  return parseReport(wWords);
}

std::string formatScriptItem(const ScriptItem& parItem) {
  if (const auto* wReport = std::get_if<ScriptReport>(&parItem)) {
    std::string wLine =
        std::to_string(wReport->x) + " " + std::to_string(wReport->y) + " " + std::to_string(wReport->z);
    if (wReport->a) wLine += " A";
    if (wReport->b) wLine += " B";
    // A count of 1 is what a line without "*N" means, so it is left out: x 10, y 20, z 30 with b
    // set and count 5 gives "10 20 30 B *5".
    if (wReport->count != 1) wLine += " *" + std::to_string(wReport->count);
    return wLine + "\n";
  }
  if (const auto* wRate = std::get_if<ScriptRate>(&parItem)) return "rate " + std::to_string(wRate->hz) + "\n";
  if (const auto* wLost = std::get_if<ScriptLost>(&parItem)) return "lost " + std::to_string(wLost->ms) + "\n";
  if (const auto* wBattery = std::get_if<ScriptBattery>(&parItem)) {
    return "battery " + std::to_string(wBattery->percent) + "\n";
  }
  return "";
}

void ScriptWriter::add(const ScriptItem& parItem) {
  const auto* wReport = std::get_if<ScriptReport>(&parItem);
  if (wReport == nullptr) {
    // The reports gathered so far came before this item, so they must be written first; a rate
    // line placed ahead of them would change their pace.
    closeRun();
    mText += formatScriptItem(parItem);
    return;
  }
  ScriptReport wSame = *wReport;
  // Equal counts make the comparison below look only at the axes and buttons.
  wSame.count = mRun.count;
  if (mRun.count > 0 && wSame != mRun) closeRun();
  int32_t wCount = wReport->count;
  // A count of 0 means no run is open; the loop below then adds the report's count.
  if (mRun.count == 0) {
    mRun = *wReport;
    mRun.count = 0;
  }
  // A run is at most what one line may repeat.
  while (wCount > 0) {
    // The run is always below the maximum here, so wTake is at least 1 and the sum can't overflow.
    // With 999,998 in the run and 5 to add, 2 fill the line, which is written, and the other 3
    // open a new run of the same report.
    const int32_t wTake = std::min(wCount, kScriptMaxRepeat - mRun.count);
    mRun.count += wTake;
    wCount -= wTake;
    if (mRun.count == kScriptMaxRepeat) {
      const ScriptReport wNext = mRun;
      closeRun();
      mRun = wNext;
      mRun.count = 0;
    }
  }
}

void ScriptWriter::closeRun() {
  if (mRun.count == 0) return;
  mText += formatScriptItem(mRun);
  mRun.count = 0;
}

// Leaves mText empty for the lines to come. An open run stays in mRun, so closeRun must be called
// first to get everything.
std::string ScriptWriter::take() {
  std::string wText;
  wText.swap(mText);
  return wText;
}
