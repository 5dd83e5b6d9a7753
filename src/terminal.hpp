// SPDX-License-Identifier: GPL-2.0-or-later
// What the terminal can do to redraw one line in place, as its terminfo
// entry says: the status line is drawn with these, never with a guess.
//
// Errors: a Result whose message says what the terminal lacks.
#pragma once

#include <string>

#include "result.hpp"

struct TerminalControls {
  std::string carriageReturn;  // to the line's start
  std::string clearToEnd;      // clears from the cursor to the line's end
  std::string up;              // one row up, or "" when the terminal has none
  std::string clearBelow;      // clears from the cursor to the screen's end, or ""
  int entryColumns = 0;        // its width by its entry, for a terminal that does not tell it; 0 when unknown
};

// The controls of the terminal on parFd that parTerm (TERM) names; a
// failure says why when there is no terminfo entry for it or the entry
// cannot clear a line.
Result<TerminalControls> terminalControls(const char* parTerm, int parFd);
