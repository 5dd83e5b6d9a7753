// SPDX-License-Identifier: GPL-2.0-or-later
// How drovoWii ends, whichever way: the robot keeps its last command until
// it is told otherwise, so every ending tells it to stop. Signals from
// outside go to main's stop path; a fault of the program's own stops the
// robot from its handler; what cannot be caught (SIGKILL, the OOM killer) is
// covered by a guardian process that outlives it.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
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
  std::atomic<bool> sealed{false};      // the last stop went out whole: nothing more
  std::atomic<bool> textQueued{false};  // the kernel may still hold a text command: it is not dropped
  std::atomic<bool> fenced{false};      // a fault's handler has the wire: no other write reaches it
  std::atomic<bool> givenBack{false};   // drovoWii put the device and the terminal back itself
  // The keyboard may hold the terminal in key mode: false while stopped,
  // or in the background, when the shell has it in a mode of its own.
  std::atomic<bool> terminalTaken{true};
  // What the stop still has to write: the rest of a begun frame, then the
  // stop. Kept apart from rest, which the link's writers keep current.
  std::atomic<bool> stopStarted{false};
  std::atomic<uint32_t> stopDueFrom{0};
  std::atomic<uint32_t> stopDueLength{0};
  std::array<unsigned char, kRestMax + 3> stopDue{};

  // Shared with processes forked after it; never freed.
  static WireShare& make();
};

// Async-signal-safe: drops the frames the robot has not taken, finishes a
// begun frame, writes the stop frame, within parBoundMs, keeping the rest
// of what it began in the share; seals once the stop went out whole.
// Nothing when already sealed. True when sealed.
bool stopOnWire(WireShare& parShare, int parFd, int parBoundMs = 100);

// Before anything is opened: a closed standard stream is opened on
// /dev/null, so that the robot's device never becomes one of them.
void openStandardStreams();

// The faults' handlers: a fault of the program's own takes the wire from
// every other thread, stops the robot and ends the process by it; the same
// signal sent from outside is written, as its number in one byte, to
// parOutsideFd for main's stop path.
void handleFaults(WireShare& parShare, int parOutsideFd);

// How long the guardian keeps trying to write the stop to a robot that
// holds flow control or does not read, while its device is open and not
// hung up.
constexpr int kGuardianStopBoundS = 30;

// What a guardian still holding parDevice says it waits for, with its pid
// ("the guardian (pid 123) of a drovoWii that ended, waiting up to 27 s more
// for the robot to take the stop command"), or "" when none does.
std::string guardianHolding(const std::string& parDevice);

// What became of the guardian, as its parent hears it.
enum class GuardianEvent { none, stopped, ended };

// A small process, in a session of its own, that holds the robot's
// descriptor (and the keyboard's terminal) and, when drovoWii ends without
// having sealed the link, stops the robot and puts the device and the
// terminal back as a clean end leaves them.
class Guardian {
 public:
  // Forks it, before any thread starts: it holds nothing of theirs.
  // parRealtime: it runs at a low real-time priority when the system allows
  // it, as the pilot does.
  Guardian(WireShare& parShare, bool parRealtime);
  ~Guardian();
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;

  // Whether one runs (or ran until its end was heard).
  bool running() const;
  pid_t pid() const;
  // Why the last one could not be started, when none runs.
  std::string whyNone() const;

  // Hands it the robot's descriptor and the settings found on it (again
  // after a reopen).
  void hold(int parFd, const termios& parFound, const std::string& parDevice);
  // It lets go of the descriptor: a hung-up node can then be opened and
  // locked again.
  void release();
  // Hands it the keyboard's terminal and its settings as found.
  void holdTerminal(int parFd, const termios& parFound);

  // After SIGCHLD: reaps an ended guardian, or tells of a stopped one.
  // parStatus is its wait status.
  GuardianEvent heard(int& parStatus);
  // Forks a new one and hands it what the last one held; false when it
  // cannot (see whyNone()). The child makes only async-signal-safe calls,
  // so the other threads may run meanwhile.
  bool start();

 private:
  void send(char parWhat, int parFd, const termios* parSettings, const std::string& parDevice);
  // Waits a little for the guardian to have done what it was asked.
  void awaitDone();

  WireShare& mShare;
  const bool mRealtime;
  mutable std::mutex mLock;
  int mSocket = -1;
  pid_t mPid = -1;
  int mError = 0;  // errno of the last start that failed
  int mDevice = -1;
  termios mFound{};
  std::string mDevicePath;
  int mTerminal = -1;
  termios mTerminalFound{};
};
