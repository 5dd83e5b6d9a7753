// SPDX-License-Identifier: GPL-2.0-or-later
// The takers and shows of option values, for the option table.
#include "option_values.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <utility>

#include "did_you_mean.hpp"
#include "drive.hpp"

// A path option may not be empty: an empty name would open nothing the user meant.
Result<> takePath(const std::string& parValue, const char* parWhat, std::string& parInto) {
  if (parValue.empty()) return fail(std::string("the ") + parWhat + " path is empty");
  // Reached only with some text, which is stored as typed; whether the path exists is not looked
  // at here.
  parInto = parValue;
  return {};
}

// The whole text must be one decimal number, and parInto changes only after every check. With
// 0..20, "7" is stored, "7x" is not a whole number and "21" is out of range.
Result<> takeWhole(const std::string& parValue, const char* parWhat, int32_t parMin, int32_t parMax, int32_t& parInto) {
  int32_t wValue = 0;
  const char* wEnd = parValue.data() + parValue.size();
  auto [wPtr, wEc] = std::from_chars(parValue.data(), wEnd, wValue);
  const std::string wRange = "; it must be " + std::to_string(parMin) + ".." + std::to_string(parMax);
  // An overflow passes this test: from_chars has still read all the digits, so 99999999999 is
  // reported as out of range.
  if (parValue.empty() || wPtr != wEnd || (wEc != std::errc{} && wEc != std::errc::result_out_of_range)) {
    return fail(std::string(parWhat) + " '" + parValue + "' is not a whole number" + wRange);
  }
  if (wEc == std::errc::result_out_of_range || wValue < parMin || wValue > parMax) {
    return fail(std::string(parWhat) + " '" + parValue + "' is out of range" + wRange);
  }
  parInto = wValue;
  return {};
}

Result<> takeGain(const std::string& parValue, double& parInto) {
  double wGain = 0;
  const char* wEnd = parValue.data() + parValue.size();
  // The fixed format knows no exponent, so "1e0" stops at the e and is refused.
  auto [wPtr, wEc] = std::from_chars(parValue.data(), wEnd, wGain, std::chars_format::fixed);
  // from_chars also reads "inf" and "nan". A NaN has to be caught here, since both range
  // comparisons below are false for it.
  if (parValue.empty() || wPtr != wEnd || (wEc != std::errc{} && wEc != std::errc::result_out_of_range) ||
      !std::isfinite(wGain)) {
    return fail("gain '" + parValue + "' is not a number; it must be 0.25..4");
  }
  if (wEc != std::errc{} || wGain < kMinGain || wGain > kMaxGain) {
    return fail("gain '" + parValue + "' is out of range; it must be 0.25..4");
  }
  parInto = wGain;
  return {};
}

// A word of a value is taken in any case: YES, Yes and yes are one.
bool sameWord(std::string_view parValue, std::string_view parWord) {
  if (parValue.size() != parWord.size()) return false;
  for (size_t i = 0; i < parValue.size(); ++i) {
    // Only the value is lowered, so parWord must be lower case already. The cast is needed because
    // tolower is undefined for negative chars.
    if (std::tolower(static_cast<unsigned char>(parValue[i])) != parWord[i]) return false;
  }
  return true;
}

std::string meantWord(std::string_view parValue, std::span<const std::string_view> parWords) {
  std::string wLower(parValue);
  for (char& c : wLower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view wMeant = nearestName(wLower, parWords);
  // An empty name means nothing was near enough, and the message then gets no hint.
  return wMeant.empty() ? std::string() : "; did you mean '" + std::string(wMeant) + "'?";
}

Result<> takeYesNo(const std::string& parValue, const char* parWhat, bool& parInto) {
  static const std::pair<std::string_view, bool> kWords[] = {{"yes", true},    {"no", false}, {"true", true},
                                                             {"false", false}, {"on", true},  {"off", false},
                                                             {"1", true},      {"0", false}};
  for (const auto& [wWord, wValue] : kWords) {
    if (sameWord(parValue, wWord)) {
      parInto = wValue;
      return {};
    }
  }
  // 1 and 0 are accepted above but not offered as hints.
  static const std::string_view kNames[] = {"yes", "no", "true", "false", "on", "off"};
  return fail(std::string(parWhat) + " '" + parValue + "' is not yes or no" + meantWord(parValue, kNames));
}

// takeYesNo reads both words back.
std::string yesNo(bool parYes) { return parYes ? "yes" : "no"; }

// The shortest text that reads back as the same number.
std::string numberText(double parValue) {
  char wText[32];
  auto [wEnd, wEc] = std::to_chars(wText, wText + sizeof(wText), parValue);
  // to_chars writes no closing zero, so wEnd marks where the text stops.
  return wEc == std::errc{} ? std::string(wText, wEnd) : std::string("?");
}
