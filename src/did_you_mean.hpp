// SPDX-License-Identifier: GPL-2.0-or-later
// Suggestions for a mistyped name: the one known name a typo most likely
// meant, for the command line's options and the config file's settings.
#pragma once

#include <span>
#include <string_view>

// The number of single-character insertions, deletions, substitutions and
// swaps of neighbours that turn one word into the other.
int editDistance(std::string_view parA, std::string_view parB);

// The name of parNames nearest to parGiven, if it is at most 2 edits away
// and no other name is as near; else empty. Two equally near names are no
// suggestion: either could be meant. Failing that, the one name that
// parGiven (3 letters or more) begins, if only one does.
std::string_view nearestName(std::string_view parGiven, std::span<const std::string_view> parNames);
