// SPDX-License-Identifier: GPL-2.0-or-later
// The status line's terminal controls, from terminfo.
#include "terminal.hpp"

// term.h defines a macro for each capability's long name: it comes last,
// and nothing else is in this file.
#include <curses.h>
#include <term.h>

namespace {

// A string capability of the entry set up, or "" when it has none.
std::string capability(const char* parName) {
  const char* wValue = tigetstr(parName);
  if (wValue == nullptr || wValue == reinterpret_cast<const char*>(-1)) return {};
  return wValue;
}

}  // namespace

Result<TerminalControls> terminalControls(const char* parTerm, int parFd) {
  if (parTerm == nullptr || *parTerm == '\0') return fail("TERM is not set");
  const std::string wNamed = std::string("TERM=").append(parTerm);
  int wError = 0;
  // Only the entry is read: no screen is set up, nothing is written.
  if (setupterm(parTerm, parFd, &wError) != OK) {
    return fail(wError == 0 ? std::string("the terminfo database has no entry for ").append(wNamed)
                            : std::string("no terminfo database was found"));
  }
  TerminalControls wControls;
  wControls.carriageReturn = capability("cr");
  wControls.clearToEnd = capability("el");
  wControls.up = capability("cuu1");
  wControls.clearBelow = capability("ed");
  const int wColumns = tigetnum("cols");
  wControls.entryColumns = wColumns > 0 ? wColumns : 0;
  del_curterm(cur_term);
  if (wControls.carriageReturn.empty() || wControls.clearToEnd.empty()) {
    return fail(std::string("the terminal (").append(wNamed).append(") cannot clear a line"));
  }
  return wControls;
}
