// SPDX-License-Identifier: GPL-2.0-or-later
// Job control: a process stopped while the pilot waits to make a frame, and
// the keyboard remote's terminal through Ctrl-Z, bash and 'fg', and Ctrl-C.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fstream>

#include "pty_robot.hpp"
#include "thread_hold.hpp"

namespace {

// An interactive bash with job control in a tmux pane of its own, typed into
// as a person would.
class ShellPane {
 public:
  ShellPane() : mSocket("drovo-shell-" + std::to_string(getpid()) + "-" + std::to_string(++mCount)) {
    tmux("new-session -d -x 160 -y 40 \"env PS1='drovo$ ' bash --norc --noprofile\"");
  }
  ~ShellPane() { tmux("kill-server"); }
  ShellPane(const ShellPane&) = delete;
  ShellPane& operator=(const ShellPane&) = delete;

  // Types this line and Enter.
  void line(const std::string& parText) {
    tmux("send-keys -l '" + parText + "'");
    tmux("send-keys Enter");
  }
  // Presses these keys, in tmux's names (C-z, Up).
  void keys(const std::string& parKeys) { tmux("send-keys " + parKeys); }
  std::string screen() { return tmux("capture-pane -p"); }
  // Waits until the screen holds this text parCount times.
  bool waitFor(const std::string& parText, size_t parCount = 1, std::chrono::milliseconds parWait = 10s) {
    for (const auto wDeadline = TestClock::now() + parWait;;) {
      const std::string wScreen = screen();
      size_t wSeen = 0;
      for (size_t i = wScreen.find(parText); i != std::string::npos; i = wScreen.find(parText, i + 1)) ++wSeen;
      if (wSeen >= parCount) return true;
      if (TestClock::now() >= wDeadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::string tmux(const std::string& parArgs) {
    const std::string wCommand = "tmux -f /dev/null -L " + mSocket + " " + parArgs + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> wPipe(popen(wCommand.c_str(), "r"), pclose);
    std::string wOut;
    std::array<char, 4096> wBuf;
    while (size_t wn = fread(wBuf.data(), 1, wBuf.size(), wPipe.get())) wOut.append(wBuf.data(), wn);
    return wOut;
  }

  static inline int mCount = 0;
  std::string mSocket;
};

std::string keyboardCommand(const PtyRobot& parRobot) {
  return std::string(DROVO_EXE) + " --device " + parRobot.path() + " --remote " + kAddress + " --config " +
         classicLinesConfig() + " --remote-keyboard";
}

bool lastFrameIs(const PtyRobot& parRobot, int parGauche, int parDroite) {
  return parRobot.waitFor([&](const std::string& w) {
    const auto wFrames = framesOf(w);
    return !wFrames.empty() && wFrames.back() == frame(parGauche, parDroite);
  });
}

// bash gives the terminal back in its own cooked mode at 'fg': the keys must
// act at once again, not wait for Enter.
TEST(KeyboardJobControl, AfterCtrlZAndFgKeysActAtOnce) {
  PtyRobot wRobot;
  ShellPane wShell;
  wShell.line(keyboardCommand(wRobot));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wShell.screen();
  wShell.keys("C-z");
  ASSERT_TRUE(wShell.waitFor("drovoWii: caught SIGTSTP; the robot is stopped and driving suspended"))
      << wShell.screen();
  ASSERT_TRUE(wShell.waitFor("Stopped")) << wShell.screen();
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));
  wShell.line("fg");
  ASSERT_TRUE(wShell.waitFor("suspend")) << wShell.screen();
  const size_t wFrames = framesOf(wRobot.wire()).size();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wFrames + 2; }));

  // A at neutral resumes, then the tilt steps up: no Enter between.
  wShell.keys("a Up Up");
  EXPECT_TRUE(lastFrameIs(wRobot, 2, 2)) << wShell.screen();
  EXPECT_TRUE(wShell.waitFor("activate")) << wShell.screen();
  wShell.keys("q");
  EXPECT_TRUE(wShell.waitFor("drovoWii: q pressed; stopping the robot")) << wShell.screen();
  EXPECT_TRUE(wRobot.waitFor(endsWithStop));
}

// Ctrl-C typed into the program's own terminal is its SIGINT: the keys it
// reads one by one leave the terminal's signal keys alone.
TEST(KeyboardJobControl, CtrlCTypedStopsTheRobot) {
  PtyRobot wRobot;
  ShellPane wShell;
  wShell.line("S=$(stty -g)");
  wShell.line(keyboardCommand(wRobot));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wShell.screen();
  wShell.keys("Up Up");
  ASSERT_TRUE(lastFrameIs(wRobot, 2, 2)) << wShell.screen();
  wShell.keys("C-c");
  ASSERT_TRUE(wShell.waitFor("caught SIGINT; stopping the robot")) << wShell.screen();
  ASSERT_TRUE(wShell.waitFor("drovo$", 3)) << wShell.screen();  // the prompt again
  wShell.line("echo \"ended $? terminal $( [ \"$(stty -g)\" = \"$S\" ] && echo kept || echo changed)\"");
  EXPECT_TRUE(wShell.waitFor("ended " + std::to_string(128 + SIGINT) + " terminal kept")) << wShell.screen();
  EXPECT_TRUE(wRobot.wire().ends_with(frame(0, 0))) << testing::PrintToString(wRobot.wire());
}

// The stop comes while the pilot waits to make a frame from what it knew:
// once the process goes on, that frame must not follow the stop.
TEST(JobControl, AFrameAwaitedAsTheProcessStopsDoesNotFollowTheStop) {
  PtyRobot wRobot;
  TempFile wScript(kSlowReports);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(waitIntoAFrameWait(wRobot)) << testing::PrintToString(wRobot.wire());
  wChild.signal(SIGTSTP);
  ASSERT_TRUE(wChild.waitForOut("drovoWii: caught SIGTSTP; the robot is stopped and driving suspended\n"))
      << wChild.out();
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));
  ASSERT_TRUE(wChild.waitStopped());
  const size_t wStop = framesOf(wRobot.wire()).size() - 1;
  wChild.signal(SIGCONT);
  ASSERT_TRUE(wChild.waitForOut("suspend\n")) << wChild.out();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wStop + 4; }));

  const auto wFrames = framesOf(wRobot.wire());
  EXPECT_EQ(wFrames.front(), frame(30, 10));
  for (size_t i = wStop; i < wFrames.size(); ++i) EXPECT_EQ(wFrames[i], frame(0, 0)) << "frame " << i;
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

// Times this thread of the process has waited (blocked) so far, or -1.
long waitsOf(int parPid, int parThread) {
  std::ifstream wStatus("/proc/" + std::to_string(parPid) + "/task/" + std::to_string(parThread) + "/status");
  for (std::string wLine; std::getline(wStatus, wLine);) {
    if (wLine.starts_with("voluntary_ctxt_switches:")) return std::atol(wLine.c_str() + wLine.find(':') + 1);
  }
  return -1;
}

// The window of the test above, made certain: stopped by SIGSTOP, no stop
// went out before the process stopped, and main is held so that the
// continue stays pending while the pilot writes the frame it made from
// what it knew before the stop. That frame, and every one until main has
// taken the continue in, must not go out.
TEST(JobControl, NoFrameGoesOutWhileTheContinueIsPending) {
  PtyRobot wRobot;
  TempFile wScript(kSlowReports);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }));
  const int wPilot = threadNamed(wChild.pid(), "Wii Handler");
  ASSERT_GT(wPilot, 0);
  wChild.signal(SIGSTOP);
  ASSERT_TRUE(wChild.waitStopped());
  const size_t wAtStop = wRobot.wire().size();
  {
    ThreadHold wMain(wChild.pid());
    ASSERT_TRUE(wMain.held()) << wMain.why();
    const long wWaits = waitsOf(wChild.pid(), wPilot);
    wChild.signal(SIGCONT);
    // Each wait of the pilot's for a frame's time follows a frame it tried.
    bool wPassed = false;
    for (const auto wUntil = TestClock::now() + 5s; !wPassed && TestClock::now() < wUntil;) {
      wPassed = waitsOf(wChild.pid(), wPilot) >= wWaits + 4;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(wPassed) << "the pilot did not go on";
    EXPECT_EQ(wRobot.wire().substr(wAtStop), "")
        << "went out before main took the continue in: " << testing::PrintToString(wRobot.wire().substr(wAtStop));
  }
  ASSERT_TRUE(wChild.waitForOut("drovoWii: continued; the robot is stopped")) << wChild.out();
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

}  // namespace
