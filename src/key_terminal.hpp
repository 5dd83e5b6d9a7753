// SPDX-License-Identifier: GPL-2.0-or-later
// The terminal on standard input in key mode: taken when its keys are this
// process's to read, given back before each stop and at every end, so that
// a shell finds it as it left it.
//
// Errors: whether the keyboard can be a remote here is a Result with the
// message; the rest gives back what it can, and has nothing to say.
#pragma once

#include <termios.h>
#include <mutex>
#include <string>
#include <string_view>

#include "result.hpp"

// What key mode turns on in the terminal, bracketed paste (a paste comes
// between two marks, and is told from typing), and what turns it all off
// again; the guardian of a drovoWii killed in key mode writes that too.
inline constexpr std::string_view kKeyModesOn = "\x1B[?2004h";
inline constexpr std::string_view kKeyModesOff = "\x1B[?2004l";

// Key mode, made from the settings found: keys one by one, unechoed, the
// signal keys kept. Pure.
termios keysFrom(const termios& parSaved);

// Why the keyboard cannot be a remote here (standard input is no terminal,
// or drovoWii is in its background); ok when it can.
Result<> keyboardUnavailable();

// The terminal's key mode, as the keyboard remote holds it. The stop and
// the continue come on main's thread, the end on any.
class KeyTerminal {
 public:
  // It is given back when this goes, too.
  ~KeyTerminal();

  // Connected: the keys are wanted from now on.
  void want();
  // Puts the terminal in key mode when the keys are this process's to read;
  // true when they are. The settings it had are saved the first time only:
  // they are what every ending gives back. A terminal that cannot be set
  // (hung up) is still read: that is how its end is seen.
  bool hold();
  // Drops what was typed so far, when the keys are this process's.
  void dropTyped();
  // Before a stop: a shell must find its terminal as it left it; dash reads
  // end-of-file from one left without ICANON, and ends.
  void stop();
  // After a continue: taken at once after 'fg'; after 'bg' the terminal is
  // the shell's, and hold() takes it when it is in the foreground again.
  void resume();
  // Given back at the end of the program, and never taken after that.
  void end();

  // Whether job control lets this process read and set the terminal: it is
  // in the terminal's foreground process group, or the terminal is not its
  // controlling one, which job control leaves alone.
  static bool mayUse();

 private:
  void restore();
  bool showsKeyMode(const termios& parNow) const;
  static void tell(std::string_view parControl);

  std::mutex mLock;
  termios mSaved{};
  bool mHaveSaved = false;
  bool mWanted = false;   // connected: the keys are wanted
  bool mHeld = false;     // the terminal is in key mode, by this process
  bool mStopped = false;  // between stop and resume
  bool mEnded = false;
};
