// SPDX-License-Identifier: GPL-2.0-or-later
// How drovoWii ends, whichever way: the robot keeps its last command until
// it is told otherwise, so every ending tells it to stop. Signals from
// outside go to main's stop path; a fault of the program's own stops the
// robot from its handler; what cannot be caught (SIGKILL, the OOM killer) is
// covered by a guardian process that outlives it.
#pragma once

#include <signal.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "signal_table.hpp"

// What a signal does to drovoWii.
enum class SignalKind {
  none,   // its default action does not end the process: left alone
  end,    // ends the process: main stops the robot first, then ends by it
  fault,  // a fault of the program's own: stopped from the handler
  pause,  // stops the process: the robot is stopped first
  resume  // the process goes on: driving stays suspended until A
};

// What each signal's default action makes of it here. SIGPIPE is ignored
// by main.
SignalKind kindOf(int parSignal);

// The signals main waits for: those that end, pause or resume.
sigset_t waitedSignals();

// Why the program ends itself. It ends by a signal all the same, so that
// one stop path serves every ending; the cause rides as the signal's value.
enum class EndCause : int {
  signal,   // none of its own: a signal from outside
  quitKey,  // q on the keyboard remote
};

// Ends the run as this signal from outside would, for this cause.
void endRun(int parSignal, EndCause parCause);

// What the ending's line names as its cause, for a signal received: the
// cause this process sent itself ("q pressed"), or the signal ("caught
// SIGTERM"). parCode, parFrom and parValue are the signal's si_code, sender
// and value.
std::string endingCause(int parSignal, int parCode, pid_t parFrom, int parValue);

// The wire as a process outliving drovoWii's threads needs it: the rest of
// a frame begun on it, and whether the last stop went out. It lives in
// memory shared with the guardian; the link keeps it up to date, and only
// lock-free atomics are in it, so a signal handler may read it.
struct WireShare {
  static constexpr size_t kRestMax = 16;  // a begun text command or frame fits
  std::atomic<int> fd{-1};                // the device as this process has it
  std::atomic<uint32_t> restLength{0};    // bytes of a begun write not yet out
  std::array<unsigned char, kRestMax> rest{};
  std::atomic<bool> sealed{false};      // the last stop went out: nothing more
  std::atomic<bool> textQueued{false};  // the kernel may still hold a text command: it is not dropped

  // Shared with processes forked after it; never freed.
  static WireShare& make();
};

// Async-signal-safe: finishes a begun frame, writes the stop frame, within
// about 100 ms, and seals; nothing when already sealed.
void stopOnWire(WireShare& parShare, int parFd);

// Before anything is opened: a closed standard stream is opened on
// /dev/null, so that the robot's device never becomes one of them.
void openStandardStreams();

// The faults' handlers: a fault of the program's own stops the robot and
// ends the process by it; the same signal sent from outside is written, as
// its number in one byte, to parOutsideFd for main's stop path.
void handleFaults(WireShare& parShare, int parOutsideFd);

// A small process that holds the robot's descriptor and writes the stop
// when drovoWii ends without having sealed the link.
class Guardian {
 public:
  // Forks it; to be called before any thread starts.
  explicit Guardian(WireShare& parShare);
  ~Guardian();
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;

  // Hands it the robot's descriptor (again after a reopen).
  void hold(int parFd);
  // It lets go of the descriptor: a hung-up node can then be opened and
  // locked again.
  void release();

 private:
  // Waits a little for the guardian to have done what it was asked.
  void awaitDone();

  int mSocket = -1;
  int mPid = -1;
};
