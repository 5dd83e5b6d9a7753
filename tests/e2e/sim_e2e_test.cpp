// SPDX-License-Identifier: GPL-2.0-or-later
// drovoWii against the simulated robot: what the robot did with the frames.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "pty_robot.hpp"
#include "signal_table.hpp"
#include "tmux_pane.hpp"

namespace {

struct Summary {
  int frames = -1;
  int bad = -1;
  double distance = 0, x = 0, y = 0, heading = 0;
};

Summary parseSummary(const std::string& parOut) {
  Summary s;
  auto wAt = parOut.rfind("summary: ");
  if (wAt == std::string::npos ||
      sscanf(parOut.c_str() + wAt, "summary: frames=%d bad=%d distance=%lf x=%lf y=%lf heading=%lf", &s.frames, &s.bad,
             &s.distance, &s.x, &s.y, &s.heading) != 6) {
    ADD_FAILURE() << "no summary in: " << parOut;
  }
  return s;
}

size_t count(const std::string& parText, const std::string& parWhat) {
  size_t n = 0;
  for (size_t i = parText.find(parWhat); i != std::string::npos; i = parText.find(parWhat, i + 1)) ++n;
  return n;
}

// The pose lines the robot sent after drovoWii said the remote was lost.
std::vector<std::string> posesAfterLoss(const std::string& parConsole) {
  std::vector<std::string> wPoses;
  auto wAt = parConsole.find("was lost");
  if (wAt == std::string::npos) return wPoses;
  for (wAt = parConsole.find("pose x=", wAt); wAt != std::string::npos; wAt = parConsole.find("pose x=", wAt + 1)) {
    auto wEnd = parConsole.find('\n', wAt);
    if (wEnd == std::string::npos) break;
    wPoses.push_back(parConsole.substr(wAt, wEnd - wAt));
  }
  return wPoses;
}

TEST(SimulatedRobot, DrivesStraightStopsOnLossAndServesASecondRun) {
  TempFile wDir("");  // a unique name for the link
  const std::string wLink = wDir.path() + ".robot";
  Child wSim(DROVO_SIM_EXE, {"--link", wLink});
  ASSERT_TRUE(wSim.waitForOut("drive it with: drovoWii --device " + wLink + "\n")) << wSim.err();

  // About 2 s at speed 20, straight ahead.
  TempFile wScript("rate 100\n128 128 128 *60\n128 148 128 *200\n");
  Child wFirst({"--device", wLink, "--remote-script", wScript.path()});
  ASSERT_TRUE(wFirst.waitForOut("was lost", 20s)) << wFirst.out();
  EXPECT_TRUE(wFirst.out().find("commands:\n") != std::string::npos) << "the robot answered help";
  EXPECT_TRUE(wFirst.out().find("pilot mode") != std::string::npos) << "the robot answered pilot";
  // Telemetry keeps coming: once stopped, the pose stays.
  std::vector<std::string> wPoses;
  for (auto wUntil = TestClock::now() + 5s; TestClock::now() < wUntil && wPoses.size() < 2;) {
    std::this_thread::sleep_for(50ms);
    wPoses = posesAfterLoss(wFirst.out());
  }
  ASSERT_GE(wPoses.size(), 2U) << wFirst.out();
  EXPECT_EQ(wPoses[0], wPoses[1]) << "the robot kept moving after the remote was lost";
  const size_t wFirstFrames = count(wFirst.out(), "gauche=") + 1;  // and the stop
  wFirst.signal(SIGTERM);
  ASSERT_NE(wFirst.wait(), -1);

  // The robot keeps its device across drovoWii runs.
  TempFile wStill("rate 0\n128 128 128 *60\n128 128 128 *20\n");
  Child wSecond({"--device", wLink, "--remote-script", wStill.path()});
  ASSERT_TRUE(wSecond.waitForOut("was lost", 20s)) << wSecond.out();
  EXPECT_TRUE(wSecond.out().find("commands:\n") != std::string::npos) << wSecond.out();
  const size_t wSecondFrames = count(wSecond.out(), "gauche=") + 1;
  wSecond.signal(SIGTERM);
  ASSERT_NE(wSecond.wait(), -1);
  // The drovoWii ended by the signal sent one more stop each.
  const size_t wSignalStops = 2;

  wSim.signal(SIGINT);
  int wStatus = wSim.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus) && WTERMSIG(wStatus) == SIGINT) << wStatus << wSim.err();
  Summary s = parseSummary(wSim.out());
  EXPECT_EQ(static_cast<size_t>(s.frames), wFirstFrames + wSecondFrames + wSignalStops);
  EXPECT_EQ(s.bad, 0);
  // 20 cm/s for the 2 s or more that 200 reports take at 100 a second; a
  // loaded machine stretches the drive, but not past the stop.
  EXPECT_GE(s.x, 38);
  EXPECT_LE(s.x, 160);
  EXPECT_EQ(s.y, 0);
  EXPECT_EQ(s.heading, 0);
  EXPECT_DOUBLE_EQ(s.distance, s.x);
  struct stat wGone {};
  EXPECT_NE(lstat(wLink.c_str(), &wGone), 0) << "the link outlived the robot";
}

bool exists(const std::string& parPath) {
  struct stat wStat {};
  return lstat(parPath.c_str(), &wStat) == 0;
}

// The signals the process holds back (SigBlk in /proc), as a set.
sigset_t blockedSignals(int parPid) {
  sigset_t wSet;
  sigemptyset(&wSet);
  const std::string wStatus = readFile("/proc/" + std::to_string(parPid) + "/status");
  const auto wAt = wStatus.find("SigBlk:");
  const unsigned long long wMask = wAt == std::string::npos ? 0 : std::stoull(wStatus.substr(wAt + 7), nullptr, 16);
  for (int wSignal = 1; wSignal <= SIGRTMAX && wSignal <= 64; ++wSignal) {
    if ((wMask >> (wSignal - 1)) & 1) sigaddset(&wSet, wSignal);
  }
  return wSet;
}

// A closed terminal window, Ctrl-C, Ctrl-\, kill: whatever would end the
// robot ends its run in order, with the summary, the drawing and the link
// removed, and then ends it by that signal, as its sender expects. The
// drawing of an earlier run is gone from the start: it showed another path.
TEST(SimulatedRobot, EveryEndingSignalGivesTheSummaryAndTheDrawing) {
  struct Row {
    const char* name;
    int signal;
  };
  const Row kRows[] = {
      {"a closed terminal window", SIGHUP},
      {"Ctrl-C", SIGINT},
      {"kill", SIGTERM},
      {"Ctrl-\\", SIGQUIT},
      {"a user's signal", SIGUSR1},
      {"a reader of its output gone", SIGPIPE},
      {"a timer", SIGALRM},
      {"a fault's signal from outside", SIGSEGV},
      {"a real-time signal", SIGRTMIN + 2},
  };
  TempDir wDir;
  const std::string wLink = wDir.path() + "/robot";
  for (const auto& wRow : kRows) {
    const std::string wSvg = wDir.put("path.svg", "<svg><!-- the earlier run --></svg>\n");
    const std::string wTrace = wDir.path() + "/trace.csv";
    Child wSim(DROVO_SIM_EXE, {"--link", wLink, "--svg", wSvg, "--trace", wTrace});
    ASSERT_TRUE(wSim.waitForOut("robot ready at " + wLink)) << wRow.name << ": " << wSim.err();
    EXPECT_FALSE(exists(wSvg)) << wRow.name << ": the earlier drawing is still there";
    const sigset_t wBlocked = blockedSignals(wSim.pid());
    const sigset_t wEnding = endingSignals();
    for (int wSignal = 1; wSignal <= SIGRTMAX; ++wSignal) {
      EXPECT_EQ(sigismember(&wBlocked, wSignal), sigismember(&wEnding, wSignal))
          << wRow.name << ": " << signalName(wSignal) << " is not taken as the others";
    }
    wSim.signal(wRow.signal);
    const int wStatus = wSim.wait();
    ASSERT_TRUE(WIFSIGNALED(wStatus)) << wRow.name << ": status " << wStatus;
    EXPECT_EQ(WTERMSIG(wStatus), wRow.signal) << wRow.name;
    EXPECT_TRUE(wSim.out().ends_with("\nsummary: frames=0 bad=0 distance=0.0 x=0.0 y=0.0 heading=0.0\n"))
        << wRow.name << ": " << wSim.out();
    const std::string wDrawing = readFile(wSvg);
    EXPECT_NE(wDrawing.find("drovo-robot-sim: 0 frames, path 0 cm"), std::string::npos) << wRow.name << wDrawing;
    EXPECT_TRUE(wDrawing.ends_with("</svg>\n")) << wRow.name;
    const std::string wRows = readFile(wTrace);
    EXPECT_TRUE(wRows.starts_with("time,left,right,x,y,heading\n") && wRows.ends_with("\n"))
        << wRow.name << ": the trace is cut short: " << wRows;
    EXPECT_FALSE(exists(wLink)) << wRow.name << ": the link outlived the robot";
    EXPECT_EQ(wSim.err(), "") << wRow.name;
  }
}

std::string linkTarget(const std::string& parLink) {
  char wTarget[PATH_MAX];
  ssize_t wn = readlink(parLink.c_str(), wTarget, sizeof(wTarget) - 1);
  return wn > 0 ? std::string(wTarget, static_cast<size_t>(wn)) : "";
}

// A mistyped option is a usage error that names the one it likely meant.
TEST(SimulatedRobot, AMistypedOptionNamesTheOneMeant) {
  struct Row {
    const char* given;
    std::string error;
  };
  const Row kRows[] = {
      {"--lnik", "drovo-robot-sim: unknown option '--lnik'; did you mean '--link'?\n"},
      {"--duratoin=3", "drovo-robot-sim: unknown option '--duratoin=3'; did you mean '--duration'?\n"},
      {"--fast", "drovo-robot-sim: unknown option '--fast'\n"},
  };
  for (const auto& wRow : kRows) {
    Child wSim(DROVO_SIM_EXE, {wRow.given, "robot"});
    EXPECT_EQ(wSim.wait(), 2 << 8) << wRow.given;
    EXPECT_EQ(wSim.err(), wRow.error + "Try 'drovo-robot-sim --help'.\n") << wRow.given;
  }
}

// A second simulator on the same path would take the symlink over and remove
// it when it ends, leaving the first robot unreachable.
TEST(SimulatedRobot, RefusesAPathARunningRobotHolds) {
  TempFile wDir("");
  const std::string wLink = wDir.path() + ".robot";
  auto wFirst = std::make_unique<Child>(DROVO_SIM_EXE, std::vector<std::string>{"--link", wLink});
  ASSERT_TRUE(wFirst->waitForOut("robot ready at " + wLink)) << wFirst->err();
  const std::string wTarget = linkTarget(wLink);
  ASSERT_FALSE(wTarget.empty());

  const auto wSlash = wLink.rfind('/');
  const std::string wSameByAnotherName = wLink.substr(0, wSlash) + "/./" + wLink.substr(wSlash + 1);
  for (const auto& wPath : {wLink, wSameByAnotherName}) {
    Child wSecond(DROVO_SIM_EXE, {"--link", wPath, "--duration", "5"});
    const int wStatus = wSecond.wait();
    ASSERT_TRUE(WIFEXITED(wStatus)) << wPath << ": still running";
    EXPECT_EQ(WEXITSTATUS(wStatus), 1) << wPath;
    EXPECT_EQ(wSecond.err(), "drovo-robot-sim: another drovo-robot-sim (process " + std::to_string(wFirst->pid()) +
                                 ") is running at " + wPath + "; end it first, or name another path with --link\n");
    EXPECT_EQ(linkTarget(wLink), wTarget) << "the running robot's link was touched";
  }

  // A robot that was killed leaves its link behind but no claim on it.
  wFirst->signal(SIGKILL);
  ASSERT_NE(wFirst->wait(), -1);
  wFirst.reset();
  ASSERT_EQ(linkTarget(wLink), wTarget);
  Child wNext(DROVO_SIM_EXE, {"--link", wLink});
  ASSERT_TRUE(wNext.waitForOut("robot ready at " + wLink)) << wNext.err();
  wNext.signal(SIGTERM);
  ASSERT_NE(wNext.wait(), -1);
  struct stat wGone {};
  EXPECT_NE(lstat(wLink.c_str(), &wGone), 0) << "the link outlived the robot";
}

// Ctrl-C ends the demo's drive: drovoWii stops the robot, the robot is
// still there to take the stop, and the demo goes on to the robot's summary.
TEST(Demo, CtrlCEndsTheDriveWithTheRobotsSummary) {
  struct Row {
    const char* name;
    std::string option;
    std::string shown;    // on the screen once driving
    std::string keys;     // typed before Ctrl-C
    std::string driving;  // on the screen once they acted
  };
  const Row kRows[] = {
      {"from the keyboard", " --drive", "drovoWii: the keyboard is the remote. Keys:\n", "Up Up", "tilt speed +2"},
      {"the scripted drive", "", "final ref", "", "gauche=  22"},
  };
  auto has = [](const std::string& parText) {
    return [parText](const std::string& parScreen) { return parScreen.find(parText) != std::string::npos; };
  };
  const std::string wBuild = std::filesystem::path(DROVO_EXE).parent_path();
  for (const auto& wRow : kRows) {
    TmuxPane wPane(TmuxPane::Shell{{"bash", "--norc", "--noprofile", "-i"}}, 120, 40);
    std::string wScreen;
    ASSERT_TRUE(wPane.waitFor(has(TmuxPane::kPrompt), wScreen)) << wRow.name << wScreen;
    wPane.type("DROVO_BUILD_DIR=" + wBuild + " " + DROVO_SOURCE_DIR + "/demo" + wRow.option +
               "; echo \"demo ended: $?\"");
    ASSERT_TRUE(wPane.waitFor(has("final ref"), wScreen, 30s)) << wRow.name << wScreen;
    EXPECT_NE(wScreen.find(wRow.shown), std::string::npos) << wRow.name << wScreen;
    if (!wRow.keys.empty()) wPane.keys(wRow.keys);
    ASSERT_TRUE(wPane.waitFor(has(wRow.driving), wScreen)) << wRow.name << wScreen;
    wPane.keys("C-c");
    ASSERT_TRUE(wPane.waitFor(has("\ndemo ended: "), wScreen)) << wRow.name << wScreen;
    EXPECT_NE(wScreen.find("\ndemo ended: 0\n"), std::string::npos) << wRow.name << wScreen;
    const size_t wStopped = wScreen.find("drovoWii: caught SIGINT; stopping the robot\n");
    const size_t wSummary = wScreen.find("demo: the robot's summary (cm and degrees):\nsummary: frames=");
    ASSERT_NE(wStopped, std::string::npos) << wRow.name << wScreen;
    ASSERT_NE(wSummary, std::string::npos) << wRow.name << wScreen;
    EXPECT_LT(wStopped, wSummary) << wRow.name << wScreen;
    EXPECT_EQ(wScreen.find("lost"), std::string::npos) << wRow.name << ": the robot went before the stop: " << wScreen;
  }
}

}  // namespace
