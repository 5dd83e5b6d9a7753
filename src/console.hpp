// SPDX-License-Identifier: GPL-2.0-or-later
// The one presenter of standard output and standard error. Every thread
// hands it events and goes on at once: a console that stops reading (a pager
// scrolled back, Ctrl-S, a stalled ssh session) must never hold up a drive
// frame or the last stop. Each stream has its own writer thread and a bounded
// buffer; what does not fit is dropped and counted, and one line says so when
// the console reads again. The console alone knows whether the classic lines
// or one status line are shown, and whether the classic line is left open.
//
// Errors: its events never fail to the thread that hands them in (what
// cannot be shown is dropped and counted here); the status line's set-up is
// a Result whose message says why the classic lines stay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "console_stream.hpp"
#include "link_rules.hpp"
#include "result.hpp"
#include "robot_text.hpp"
#include "status_line.hpp"
#include "terminal.hpp"

// How the robot's bytes reach the terminal: escaped, so that no control of
// the robot's (or of anything on its link) is obeyed; or raw, as they came,
// for a robot's own colours, at the risk that it sets the window's title,
// writes the clipboard, clears the screen or hides text.
enum class RobotBytes { escaped, raw };

class Console {
 public:
  // Over these descriptors (not taken: they stay open after).
  Console(int parOutFd, int parErrFd, RobotBytes parRobotBytes = RobotBytes::escaped);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // On a terminal that parTerm (TERM) names, shows one status line below
  // the ordinary output from now on, redrawn in place with the controls its
  // terminfo entry gives. Otherwise the classic lines stay, and the failure
  // says why: standard output is not a terminal, or the terminal cannot
  // redraw a line.
  Result<> showStatusLine(const char* parTerm);
  // The terminal's size changed (SIGWINCH): the status line is drawn again,
  // fitted to it, and none of the old one is left.
  void resized();
  // Leaves the status line for good, as the program ends: plain output after.
  void endStatusLine();

  // Text of the program's own, as it is.
  void print(const char* parFormat, ...) __attribute__((format(printf, 2, 3)));
  // A line of the program's own that starts on a line of its own: a classic
  // line left open is ended first.
  void note(const char* parFormat, ...) __attribute__((format(printf, 2, 3)));
  // Text for standard error; on the terminal of the status line, it goes
  // above that line, on its own line, as the ordinary lines do.
  void error(const char* parFormat, ...) __attribute__((format(printf, 2, 3)));
  // What the robot sent, escaped (robotText) or raw as the Console was
  // made; from one thread only, the one that reads the robot.
  void robot(std::span<const char> parBytes);

  // A text command went out (or failed).
  void textSent(std::string_view parText, bool parOk);
  // A drive frame with these wheel speeds, and how its write ended: its
  // line and the write's report (the classic line stays open), or its line
  // alone when the link is lost, or nothing when it was refused as
  // computed before a stop.
  void frame(int parGauche, int parDroite, Sent parSent);
  // A stop went out, or failed; nothing when it was not tried.
  void stopSent(Sent parSent);
  // One more reading of the calibration's parSamples was taken.
  void sample(int parTaken, int parSamples);
  // Ends a classic line left open.
  void endLine();

  // What the status line shows: the pilot's state, the battery, the robot's
  // link, and what only this kind of remote tells (parShortText the same
  // for a narrow terminal; parLine the classic console's line for a change
  // of it, or "").
  void pilot(DriveState parState);
  // The robot was stopped from outside the pilot, as the process stops or
  // goes on: the line says suspended, the wheels still, and the pilot's
  // reports of driving computed before that stop are not shown, until it
  // reports a state of its own again (it has taken the stop in).
  void drivingSuspended();
  void battery(int parPercent);
  // The remote has no battery to tell of (the keyboard): none is shown.
  void noBattery();
  void robotLinked(bool parLinked);
  // Whether a guardian would stop the robot after a SIGKILL.
  void guarded(bool parGuarded);
  // The robot on parDevice stopped taking data, so the frames it has not
  // taken are being dropped; or it takes data again, parDropped frames
  // later.
  void robotTaking(bool parTaking, const std::string& parDevice, long parDropped = 0);
  void realtime(bool parOn);
  void remote(std::string_view parStatusText, std::string_view parShortText, std::string_view parLine);

  // The run ends on this thread: from now on only it is heard, so that
  // nothing another thread still says comes after the lines of the end.
  void beginEnding();
  // During the ending: whether the robot's words are still shown, while the
  // ending waits for its answer to the last stop.
  void hearRobotWhileEnding(bool parHeard);

  // Waits at most parBound for both streams to be written out; false if the
  // console did not take it all in time.
  bool flush(std::chrono::milliseconds parBound);

 private:
  void status();
  // Held while the calling thread speaks; not owned by a thread other than
  // the one ending the run, once it began.
  std::shared_lock<std::shared_mutex> heard();

  std::unique_ptr<ConsoleStream> mOut;
  std::unique_ptr<ConsoleStream> mErr;
  const RobotBytes mRobotBytes;
  RobotTextState mRobotText;  // of the reader thread alone
  std::atomic<bool> mStatusLine{false};
  bool mErrOnStatusTerminal = false;  // standard error is the status line's terminal; set before it shows
  std::atomic<std::thread::id> mEnding{};
  std::atomic<bool> mRobotHeardWhileEnding{false};
  std::shared_mutex mSpeaking;  // shared by each line put out; the end takes it whole
  std::mutex mViewLock;
  StatusView mView;
  bool mHeldSuspended = false;  // drivingSuspended() until the pilot took it in
};
