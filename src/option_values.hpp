// SPDX-License-Identifier: GPL-2.0-or-later
// How the option table takes an option's value from its text, and shows it
// again: pure, without I/O. A value refused is a Failure whose message names
// the option, the value and what it must be.
//
// Errors: a Result (result.hpp) carrying the message a person reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

// A path, which may not be empty; parWhat names the option in the message.
Result<> takePath(const std::string& parValue, const char* parWhat, std::string& parInto);

// A whole number of parMin..parMax.
Result<> takeWhole(const std::string& parValue, const char* parWhat, int32_t parMin, int32_t parMax, int32_t& parInto);

// The gain: a number of kMinGain..kMaxGain, written without an exponent.
Result<> takeGain(const std::string& parValue, double& parInto);

// True when parValue is parWord (in lower case) in any case.
bool sameWord(std::string_view parValue, std::string_view parWord);

// "; did you mean 'WORD'?" for the one word of parWords a mistyped value
// (in any case) most likely meant; else empty.
std::string meantWord(std::string_view parValue, std::span<const std::string_view> parWords);

// yes, true, on or 1, and no, false, off or 0, in any case.
Result<> takeYesNo(const std::string& parValue, const char* parWhat, bool& parInto);

// A flag as a config file writes it.
std::string yesNo(bool parYes);

// The shortest text that reads back as the same number.
std::string numberText(double parValue);
