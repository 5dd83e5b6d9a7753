// SPDX-License-Identifier: GPL-2.0-or-later
// What each signal is to drovoWii's ending, checked against what it does to
// a process, and the cause the ending's line names.
#include "ending.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <map>
#include <string>

#include "signal_rows.hpp"
#include "signal_table.hpp"

namespace {

// What a signal's default action does to a process, seen by sending it to
// one: the oracle the table is checked against, not the table itself.
bool endsAProcess(int parSignal) {
  const pid_t wPid = fork();
  if (wPid == 0) {
    sigset_t wNone;
    sigemptyset(&wNone);
    sigprocmask(SIG_SETMASK, &wNone, nullptr);
    for (int wSignal = 1; wSignal <= SIGRTMAX; ++wSignal) signal(wSignal, SIG_DFL);
    raise(parSignal);
    _exit(0);
  }
  int wStatus = 0;
  waitpid(wPid, &wStatus, WUNTRACED);
  if (WIFSTOPPED(wStatus)) {
    kill(wPid, SIGKILL);
    waitpid(wPid, &wStatus, 0);
    return false;
  }
  return WIFSIGNALED(wStatus);
}

TEST(SignalTable, EverySignalThatEndsAProcessIsWaitedForOrHandled) {
  const sigset_t wWaited = waitedSignals();
  for (int wSignal = 1; wSignal <= SIGRTMAX; ++wSignal) {
    if (wSignal == SIGKILL || wSignal == SIGSTOP || (wSignal > 31 && wSignal < SIGRTMIN)) continue;
    const SignalKind wKind = kindOf(wSignal);
    const std::string wName = sigabbrev_np(wSignal) != nullptr ? sigabbrev_np(wSignal) : std::to_string(wSignal);
    EXPECT_EQ(endsUnlessCaught(wSignal), endsAProcess(wSignal)) << wName;
    if (wSignal == SIGPIPE) {
      // Ignored by main: a console that went away must not end the run.
      EXPECT_EQ(wKind, SignalKind::none);
      continue;
    }
    if (endsAProcess(wSignal)) {
      EXPECT_TRUE(wKind == SignalKind::end || wKind == SignalKind::fault) << wName;
    } else {
      EXPECT_TRUE(wKind == SignalKind::none || wKind == SignalKind::pause || wKind == SignalKind::resume) << wName;
    }
    // Main waits for every signal but the faults, whose handler must run on
    // the thread that faulted.
    const bool wWaitedFor = sigismember(&wWaited, wSignal) == 1;
    EXPECT_EQ(wWaitedFor, wKind != SignalKind::none && wKind != SignalKind::fault) << wName;
  }
  EXPECT_EQ(kindOf(SIGTSTP), SignalKind::pause);
  EXPECT_EQ(kindOf(SIGCONT), SignalKind::resume);
}

// The ending's line names the signal, unless this process sent it with a
// cause of its own.
TEST(EndingCause, IsTheSignalUnlessTheProgramSentItsOwn) {
  struct Row {
    const char* name;
    int signal;
    int code;
    pid_t from;
    int value;
    std::string cause;
  };
  const int wQuit = static_cast<int>(EndCause::quitKey);
  const Row kRows[] = {
      {"Ctrl-C typed", SIGINT, SI_KERNEL, 0, 0, "caught SIGINT"},
      {"kill from outside", SIGTERM, SI_USER, 1, 0, "caught SIGTERM"},
      {"q on the keyboard", SIGINT, SI_QUEUE, getpid(), wQuit, "q pressed"},
      {"the same value queued by another process", SIGINT, SI_QUEUE, getpid() + 1, wQuit, "caught SIGINT"},
      {"a value that is no cause", SIGINT, SI_QUEUE, getpid(), 77, "caught SIGINT"},
      {"a real-time signal", SIGRTMIN + 2, SI_USER, 1, 0, "caught SIGRTMIN+2"},
  };
  for (const auto& wRow : kRows) {
    EXPECT_EQ(endingCause(wRow.signal, wRow.code, wRow.from, wRow.value), wRow.cause) << wRow.name;
  }
}

// The end-to-end tests' table of signals names every signal that ends a
// process, once, with the ending the program gives it, and SIGPIPE, which
// must not end a run: a signal added to the program's table and not to the
// tests' fails here.
TEST(SignalRows, NameEverySignalThatEndsAProcessOnceWithItsEnding) {
  std::map<int, SignalEnding> wRows;
  for (const SignalRow& wRow : signalRows()) {
    EXPECT_TRUE(wRows.emplace(wRow.signal, wRow.ending).second) << signalName(wRow.signal) << " twice";
  }
  for (int wSignal = 1; wSignal <= SIGRTMAX; ++wSignal) {
    const SignalKind wKind = kindOf(wSignal);
    const bool wEnds = wKind == SignalKind::end || wKind == SignalKind::fault;
    const auto wRow = wRows.find(wSignal);
    // The real-time signals between the first and the last are sampled.
    if (wSignal > SIGRTMIN && wSignal < SIGRTMAX && wRow == wRows.end()) continue;
    if (wEnds) {
      ASSERT_NE(wRow, wRows.end()) << "no row for SIG" << signalName(wSignal);
      EXPECT_EQ(wRow->second, SignalEnding::stopsAndEndsByIt) << signalName(wSignal);
    } else if (wRow != wRows.end()) {
      EXPECT_EQ(wRow->second, SignalEnding::drivesOn) << signalName(wSignal);
    }
  }
  ASSERT_TRUE(wRows.contains(SIGPIPE));
  EXPECT_EQ(wRows.at(SIGPIPE), SignalEnding::drivesOn);
}

}  // namespace
