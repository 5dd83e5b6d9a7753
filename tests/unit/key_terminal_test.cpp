// SPDX-License-Identifier: GPL-2.0-or-later
#include "key_terminal.hpp"

#include <gtest/gtest.h>
#include <termios.h>

namespace {

struct ModeRow {
  const char* name;
  tcflag_t lflag;  // as found
  tcflag_t iflag;
  tcflag_t keysLflag;  // in key mode
  tcflag_t keysIflag;
};

// Key mode takes the line editing and the echo, and Ctrl-S and CR-to-LF,
// nothing else: the signal keys still reach the stop, and what else was
// found is given back as it was only because it was never changed.
TEST(KeyTerminal, KeyModeTakesOnlyWhatKeysNeed) {
  const ModeRow kRows[] = {
      {"a cooked terminal", ICANON | ECHO | ECHOE | ISIG | IEXTEN, IXON | ICRNL | BRKINT, ECHOE | ISIG | IEXTEN,
       BRKINT},
      {"already raw", 0, 0, 0, 0},
      {"signal keys off as found stay off", ICANON | ECHO, IXON, 0, 0},
      {"IXOFF and INLCR are not key mode's to take", ICANON, IXOFF | INLCR, 0, IXOFF | INLCR},
  };
  for (const auto& wRow : kRows) {
    termios wFound{};
    wFound.c_lflag = wRow.lflag;
    wFound.c_iflag = wRow.iflag;
    wFound.c_oflag = OPOST | ONLCR;
    wFound.c_cflag = CS8 | CREAD;
    wFound.c_cc[VMIN] = 1;
    wFound.c_cc[VTIME] = 0;
    wFound.c_cc[VINTR] = 3;
    const termios wKeys = keysFrom(wFound);
    EXPECT_EQ(wKeys.c_lflag, wRow.keysLflag) << wRow.name;
    EXPECT_EQ(wKeys.c_iflag, wRow.keysIflag) << wRow.name;
    EXPECT_EQ(wKeys.c_oflag, wFound.c_oflag) << wRow.name << ": output is the console's, left as found";
    EXPECT_EQ(wKeys.c_cflag, wFound.c_cflag) << wRow.name;
    EXPECT_EQ(wKeys.c_cc[VINTR], 3) << wRow.name << ": Ctrl-C still ends the run";
    // Reads only what poll said is there; a shell that reads the terminal
    // before it is given back waits half a second for a byte, not an end.
    EXPECT_EQ(wKeys.c_cc[VMIN], 0) << wRow.name;
    EXPECT_EQ(wKeys.c_cc[VTIME], 5) << wRow.name;
  }
}

}  // namespace
