// SPDX-License-Identifier: GPL-2.0-or-later
// The terminal's key mode taken and given back, as job control allows.
#include "key_terminal.hpp"

#include <unistd.h>

termios keysFrom(const termios& parSaved) {
  termios wKeys = parSaved;
  // Keys one by one and unechoed. Signal keys stay: Ctrl-C, Ctrl-Z and
  // Ctrl-\ reach the program's stop handling as from any terminal.
  wKeys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  wKeys.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  // drovoWii reads only what poll says is there. A shell that reads the
  // terminal before it is given back (drovoWii killed, its guardian not yet
  // run) waits up to half a second for a byte, instead of reading an end of
  // file at once and exiting.
  wKeys.c_cc[VMIN] = 0;
  wKeys.c_cc[VTIME] = 5;
  return wKeys;
}

Result<> keyboardUnavailable() {
  if (!isatty(STDIN_FILENO)) {
    return fail(
        "--remote-keyboard needs a terminal on standard input: run drovoWii in a terminal, without a pipe or "
        "redirection into it");
  }
  // In the background its keys are the shell's: taking the terminal would
  // take them from the shell, and reading it would stop drovoWii.
  if (const pid_t wForeground = tcgetpgrp(STDIN_FILENO); wForeground >= 0 && wForeground != getpgrp()) {
    return fail(
        "--remote-keyboard reads keys from this terminal, but drovoWii was started in its background; start "
        "it in the foreground, without '&'");
  }
  return {};
}

KeyTerminal::~KeyTerminal() { end(); }

void KeyTerminal::want() {
  std::lock_guard wGuard(mLock);
  mWanted = true;
}

bool KeyTerminal::hold() {
  std::lock_guard wGuard(mLock);
  if (!mWanted || mStopped || mEnded || !mayUse()) return false;
  if (!mHaveSaved) mHaveSaved = tcgetattr(STDIN_FILENO, &mSaved) == 0;
  termios wNow{};
  if (mHeld && tcgetattr(STDIN_FILENO, &wNow) == 0 && !showsKeyMode(wNow)) mHeld = false;
  if (mHaveSaved && !mHeld) {
    const termios wKeys = keysFrom(mSaved);
    // SIGTTOU is blocked, so this would also succeed from the background:
    // mayUse() above is what keeps the shell's terminal its own.
    mHeld = tcsetattr(STDIN_FILENO, TCSANOW, &wKeys) == 0;
    if (mHeld) tell(kKeyModesOn);
  }
  return true;
}

void KeyTerminal::dropTyped() {
  std::lock_guard wGuard(mLock);
  if (mHeld && mayUse()) tcflush(STDIN_FILENO, TCIFLUSH);
}

void KeyTerminal::stop() {
  std::lock_guard wGuard(mLock);
  mStopped = true;
  restore();
}

void KeyTerminal::resume() {
  {
    std::lock_guard wGuard(mLock);
    mStopped = false;
  }
  hold();
}

void KeyTerminal::end() {
  std::lock_guard wGuard(mLock);
  mEnded = true;
  restore();
}

bool KeyTerminal::mayUse() {
  const pid_t wForeground = tcgetpgrp(STDIN_FILENO);
  return wForeground < 0 || wForeground == getpgrp();
}

// Gives the saved settings back, unless the terminal is no longer ours: in
// the background after 'bg', a shell that has set its own is left be.
// Called with mLock held.
void KeyTerminal::restore() {
  if (!mHeld) return;
  mHeld = false;
  termios wNow{};
  const bool wStillKeys = tcgetattr(STDIN_FILENO, &wNow) == 0 && showsKeyMode(wNow);
  if (mayUse() || wStillKeys) {
    tell(kKeyModesOff);
    tcsetattr(STDIN_FILENO, TCSANOW, &mSaved);
  }
}

bool KeyTerminal::showsKeyMode(const termios& parNow) const {
  const termios wKeys = keysFrom(mSaved);
  return parNow.c_lflag == wKeys.c_lflag && parNow.c_iflag == wKeys.c_iflag && parNow.c_cc[VMIN] == wKeys.c_cc[VMIN] &&
         parNow.c_cc[VTIME] == wKeys.c_cc[VTIME];
}

// Written to the terminal the keys come from, which a terminal opens for
// writing too; stdout may be a file.
void KeyTerminal::tell(std::string_view parControl) {
  if (write(STDIN_FILENO, parControl.data(), parControl.size()) < 0 && isatty(STDOUT_FILENO)) {
    (void)!write(STDOUT_FILENO, parControl.data(), parControl.size());
  }
}
