// SPDX-License-Identifier: GPL-2.0-or-later
// Every way drovoWii can end leaves the robot stopped: every signal whose
// default action ends a process, a fault of its own, SIGKILL (through the
// guardian), a stop and a continue, closed standard streams.
#include "ending.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <random>
#include <string>
#include <vector>

#include "pty_robot.hpp"
#include "write_shim_env.hpp"

namespace {

const std::string kDrive = "rate 100\n130 130 130 *60\n140 150 130 *100000\n";

// Whole frames only on the wire after the text commands, the last a stop.
void expectStoppedWhole(const PtyRobot& parRobot) {
  EXPECT_TRUE(parRobot.waitFor(endsWithStop, 3s)) << testing::PrintToString(parRobot.wire());
  const std::string& wWire = parRobot.wire();
  if (wWire.size() <= kTextCommands.size()) return;
  EXPECT_FALSE(framesOf(wWire).empty()) << "not whole frames: " << testing::PrintToString(wWire);
}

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

// Every ending signal, sent from outside while the robot drives: the robot
// is stopped and the process ends by that signal, as its caller expects.
class EndingSignal : public testing::TestWithParam<int> {};

TEST_P(EndingSignal, StopsTheRobotAndEndsByIt) {
  const int wSignal = GetParam();
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wChild.out();
  wChild.signal(wSignal);
  const int wStatus = wChild.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus)) << wStatus << " " << wChild.out();
  EXPECT_EQ(WTERMSIG(wStatus), wSignal);
  expectStoppedWhole(wRobot);
  EXPECT_NE(wChild.out().find("; stopping the robot\n"), std::string::npos) << wChild.out();
}

std::vector<int> endingSignals() {
  std::vector<int> wSignals;
  for (int wSignal = 1; wSignal <= SIGRTMAX; ++wSignal) {
    if (wSignal == SIGKILL || wSignal == SIGPIPE || (wSignal > 31 && wSignal < SIGRTMIN)) continue;
    // The real-time signals behave alike: the first, one between, the last.
    if (wSignal > SIGRTMIN && wSignal < SIGRTMAX && wSignal != SIGRTMIN + 5) continue;
    if (kindOf(wSignal) == SignalKind::end || kindOf(wSignal) == SignalKind::fault) wSignals.push_back(wSignal);
  }
  return wSignals;
}

INSTANTIATE_TEST_SUITE_P(Ending, EndingSignal, testing::ValuesIn(endingSignals()),
                         [](const testing::TestParamInfo<int>& parInfo) {
                           if (const char* wName = sigabbrev_np(parInfo.param)) return std::string("SIG") + wName;
                           return "SIGRTMIN" + std::to_string(parInfo.param - SIGRTMIN);
                         });

// A fault of the program's own cannot wait for main: its handler finishes
// the frame begun and writes the stop, and the process ends by the fault.
TEST(Ending, AFaultOfItsOwnStopsTheRobot) {
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  // Faults on the write that takes the wire past the fifth frame's first byte.
  const size_t wAt = kTextCommands.size() + 4 * 3 + 1;
  Child wChild(deviceArgs(wRobot, wScript),
               writeShimEnv(wRobot, {"DROVO_SHIM_HOLD_AT=" + std::to_string(wAt), "DROVO_SHIM_HOLD_MS=1",
                                     "DROVO_SHIM_CRASH_AT=" + std::to_string(wAt)}));
  const int wStatus = wChild.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus)) << wStatus << " " << wChild.out();
  EXPECT_EQ(WTERMSIG(wStatus), SIGSEGV);
  expectStoppedWhole(wRobot);
  EXPECT_EQ(framesOf(wRobot.wire()).size(), 6U) << testing::PrintToString(wRobot.wire());
}

// Nothing can catch SIGKILL: the guardian stops the robot, finishing a
// frame that was begun. Some runs have their writes cut and held, so that
// the kill comes in the middle of a frame.
class Killed : public testing::TestWithParam<int> {};

TEST_P(Killed, AtAnyMomentLeavesTheRobotStopped) {
  std::mt19937 wRandom(static_cast<unsigned>(GetParam()));
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  const bool wCut = GetParam() % 3 == 0;
  const size_t wAt = kTextCommands.size() + 3 * (1 + wRandom() % 6) + 1 + wRandom() % 2;
  Child wChild(deviceArgs(wRobot, wScript),
               wCut ? writeShimEnv(wRobot, {"DROVO_SHIM_HOLD_AT=" + std::to_string(wAt), "DROVO_SHIM_HOLD_MS=150"})
                    : ChildEnv{});
  // Anywhere from the text commands to well into driving.
  std::this_thread::sleep_for(std::chrono::milliseconds(wRandom() % 3500));
  wChild.signal(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(wChild.wait()));
  if (wRobot.wire().empty()) return;  // killed before anything was written
  EXPECT_TRUE(wRobot.waitFor(
      [](const std::string& w) { return w.size() == kTextCommands.size() || w.size() == 6 || endsWithStop(w); }, 3s))
      << testing::PrintToString(wRobot.wire());
  const std::string wWire = wRobot.wire();
  if (wWire.size() > kTextCommands.size()) {
    EXPECT_TRUE(endsWithStop(wWire)) << "killed at a random moment: " << testing::PrintToString(wWire);
  }
}

INSTANTIATE_TEST_SUITE_P(Ending, Killed, testing::Range(1, 21));

// A process stopped by SIGSTOP sends nothing, and the robot drives on its
// last command; continued, it stops the robot and stays suspended until A.
TEST(Ending, ContinuedAfterSigstopTheRobotStandsUntilA) {
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }));
  wChild.signal(SIGSTOP);
  std::this_thread::sleep_for(300ms);
  const size_t wBefore = framesOf(wRobot.wire()).size();
  wChild.signal(SIGCONT);
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wBefore + 5; }));
  const auto wFrames = framesOf(wRobot.wire());
  for (size_t i = wBefore; i < wFrames.size(); ++i) EXPECT_EQ(wFrames[i], frame(0, 0)) << "frame " << i;
  ASSERT_TRUE(wChild.waitForOut("drovoWii: continued; the robot is stopped until")) << wChild.out();
  EXPECT_NE(wChild.out().find("suspend\n"), std::string::npos) << wChild.out();
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

// With a standard stream closed, the robot's device must not become it:
// the console's text would go into the link.
class ClosedStream : public testing::TestWithParam<const char*> {};

TEST_P(ClosedStream, NeverBecomesTheRobotsDevice) {
  PtyRobot wRobot;
  TempFile wScript("rate 0\n130 130 130 *60\n130 130 130 *40\n");
  Child wChild("/bin/sh", {"-c", std::string("exec ") + DROVO_EXE + " --no-config --device " + wRobot.path() +
                                     " --remote-script " + wScript.path() + " " + GetParam()});
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return endsWithStop(w) && framesOf(w).size() >= 6; }))
      << testing::PrintToString(wRobot.wire());
  EXPECT_EQ(wRobot.wire().find("drovoWii"), std::string::npos) << testing::PrintToString(wRobot.wire());
  EXPECT_EQ(wRobot.wire().find("SERIAL"), std::string::npos) << testing::PrintToString(wRobot.wire());
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
  EXPECT_TRUE(endsWithStop(wRobot.wire()));
}

INSTANTIATE_TEST_SUITE_P(Ending, ClosedStream, testing::Values(">&-", "2>&-", "<&- >&- 2>&-"),
                         [](const testing::TestParamInfo<const char*>& parInfo) {
                           return std::string(parInfo.index == 0 ? "Output" : parInfo.index == 1 ? "Error" : "All");
                         });

}  // namespace
