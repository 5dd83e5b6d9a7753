// SPDX-License-Identifier: GPL-2.0-or-later
// The nearest known name to a mistyped one, by edit distance.
#include "did_you_mean.hpp"

#include <algorithm>
#include <vector>

namespace {
// Further than this a name is a different word, not a typo of it.
constexpr int kMaxSuggestDistance = 2;
// Shorter, a prefix begins too many words to say which was meant.
constexpr size_t kMinPrefix = 3;
}  // namespace

int editDistance(std::string_view parA, std::string_view parB) {
  // Optimal string alignment: a swap of two neighbours (--devcie) is one edit, as a typist makes it.
  const size_t wColumns = parB.size() + 1;
  std::vector<int> wCost((parA.size() + 1) * wColumns);
  auto at = [&](size_t i, size_t j) -> int& { return wCost[i * wColumns + j]; };
  for (size_t i = 0; i <= parA.size(); ++i) at(i, 0) = static_cast<int>(i);
  for (size_t j = 0; j <= parB.size(); ++j) at(0, j) = static_cast<int>(j);
  for (size_t i = 1; i <= parA.size(); ++i) {
    for (size_t j = 1; j <= parB.size(); ++j) {
      const int wChange = parA[i - 1] == parB[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + wChange});
      if (i > 1 && j > 1 && parA[i - 1] == parB[j - 2] && parA[i - 2] == parB[j - 1]) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(parA.size(), parB.size());
}

std::string_view nearestName(std::string_view parGiven, std::span<const std::string_view> parNames) {
  std::string_view wBest;
  int wBestDistance = kMaxSuggestDistance + 1;
  bool wTied = false;
  for (std::string_view wName : parNames) {
    const int wDistance = editDistance(parGiven, wName);
    if (wDistance < wBestDistance) {
      wBest = wName;
      wBestDistance = wDistance;
      wTied = false;
    } else if (wDistance == wBestDistance) {
      wTied = true;
    }
  }
  // A one-letter name is within 2 edits of every short word: no hint from that.
  if (!wTied && !wBest.empty() && std::min(parGiven.size(), wBest.size()) > static_cast<size_t>(wBestDistance)) {
    return wBest;
  }
  // Cut short, as GNU tools take a unique prefix: the one name it begins.
  std::string_view wBegun;
  if (parGiven.size() < kMinPrefix) return {};
  for (std::string_view wName : parNames) {
    if (!wName.starts_with(parGiven)) continue;
    if (!wBegun.empty()) return {};
    wBegun = wName;
  }
  return wBegun;
}
