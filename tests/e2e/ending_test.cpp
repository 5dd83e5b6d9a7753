// SPDX-License-Identifier: GPL-2.0-or-later
// Every way drovoWii can end leaves the robot stopped: a fault of its own,
// SIGKILL (through the guardian), a stop and a continue, closed standard
// streams. The signals sent from outside are signals_test.cpp's table.
#include "ending.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pty_robot.hpp"
#include "serie.hpp"
#include "tmux_pane.hpp"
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

// A fault's handler makes the robot's descriptor /dev/null for every other
// thread: the reader, woken by the robot's words meanwhile, reads no more from
// the robot there. That is the process ending, not the robot's link lost.
TEST(Ending, AFaultIsNotTakenForTheRobotsLinkLost) {
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  TempDir wDir;
  const std::string wCrash = wDir.path() + "/crash";
  // The end after the handler is put off: the reader and the console have
  // the time to say what they would.
  Child wChild(deviceArgs(wRobot, wScript),
               writeShimEnv(wRobot, {"DROVO_SHIM_CRASH_WHEN=" + wCrash, "DROVO_SHIM_SLOW_END=1500"}));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wChild.out();
  std::ofstream(wCrash) << "now\n";
  ASSERT_TRUE(wRobot.waitFor(endsWithStop)) << testing::PrintToString(wRobot.wire());
  wRobot.send("still here\r\n");
  const int wStatus = wChild.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus)) << wStatus << " " << wChild.out();
  EXPECT_EQ(WTERMSIG(wStatus), SIGSEGV);
  EXPECT_EQ(wChild.out().find("the robot's link on " + wRobot.path() + " was lost"), std::string::npos) << wChild.out();
  EXPECT_TRUE(endsWithStop(wRobot.wire())) << testing::PrintToString(wRobot.wire());
}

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
// the console's text would go into the link. Nor does any other file:
// a stream closed at start points at /dev/null.
struct ClosedRow {
  const char* name;
  const char* redirect;
  std::vector<int> closed;
};

void PrintTo(const ClosedRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }

class ClosedStream : public testing::TestWithParam<ClosedRow> {};

std::string linkOf(pid_t parPid, int parFd) {
  const std::string wPath = "/proc/" + std::to_string(parPid) + "/fd/" + std::to_string(parFd);
  char wTarget[PATH_MAX];
  const ssize_t wn = readlink(wPath.c_str(), wTarget, sizeof wTarget);
  return wn > 0 ? std::string(wTarget, static_cast<size_t>(wn)) : "";
}

TEST_P(ClosedStream, NeverBecomesTheRobotsDevice) {
  PtyRobot wRobot;
  TempFile wScript("rate 0\n130 130 130 *60\n130 130 130 *40\n");
  Child wChild("/bin/sh", {"-c", std::string("exec ") + DROVO_EXE + " --no-config --device " + wRobot.path() +
                                     " --remote-script " + wScript.path() + " " + GetParam().redirect});
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return endsWithStop(w) && framesOf(w).size() >= 6; }))
      << testing::PrintToString(wRobot.wire());
  EXPECT_EQ(wRobot.wire().find("drovoWii"), std::string::npos) << testing::PrintToString(wRobot.wire());
  EXPECT_EQ(wRobot.wire().find("SERIAL"), std::string::npos) << testing::PrintToString(wRobot.wire());
  for (int wFd : GetParam().closed) EXPECT_EQ(linkOf(wChild.pid(), wFd), "/dev/null") << "descriptor " << wFd;
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
  EXPECT_TRUE(endsWithStop(wRobot.wire()));
}

INSTANTIATE_TEST_SUITE_P(Ending, ClosedStream,
                         testing::Values(ClosedRow{"Output", ">&-", {1}}, ClosedRow{"Error", "2>&-", {2}},
                                         ClosedRow{"All", "<&- >&- 2>&-", {0, 1, 2}}),
                         [](const testing::TestParamInfo<ClosedRow>& parInfo) { return parInfo.param.name; });

// A process as /proc shows it.
struct Process {
  pid_t pid = -1;
  char state = '?';
  pid_t parent = -1;
  pid_t session = -1;
  std::string name;
};

std::vector<Process> processes() {
  std::vector<Process> wFound;
  std::unique_ptr<DIR, int (*)(DIR*)> wDir(opendir("/proc"), closedir);
  while (dirent* wEntry = wDir ? readdir(wDir.get()) : nullptr) {
    if (wEntry->d_name[0] < '0' || wEntry->d_name[0] > '9') continue;
    std::ifstream wStat(std::string("/proc/") + wEntry->d_name + "/stat");
    std::string wLine;
    if (!std::getline(wStat, wLine)) continue;
    // pid (name) state parent group session: the name may hold spaces.
    const size_t wOpen = wLine.find('(');
    const size_t wClose = wLine.rfind(')');
    if (wOpen == std::string::npos || wClose == std::string::npos) continue;
    Process wProcess;
    wProcess.pid = std::atoi(wLine.c_str());
    wProcess.name = wLine.substr(wOpen + 1, wClose - wOpen - 1);
    std::istringstream wRest(wLine.substr(wClose + 2));
    pid_t wGroup = -1;
    wRest >> wProcess.state >> wProcess.parent >> wGroup >> wProcess.session;
    wFound.push_back(wProcess);
  }
  return wFound;
}

// A process that ended, reaped or not.
bool gone(pid_t parPid) {
  for (const Process& w : processes()) {
    if (w.pid == parPid) return w.state == 'Z' || w.state == 'X';
  }
  return true;
}

bool waitGone(pid_t parPid, std::chrono::milliseconds parWait) {
  for (const auto wUntil = TestClock::now() + parWait; !gone(parPid);) {
    if (TestClock::now() >= wUntil) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The guardian that parParent runs now, other than parNot; -1 when none is
// there within a few seconds.
pid_t guardianOf(pid_t parParent, pid_t parNot = -1) {
  for (const auto wUntil = TestClock::now() + 5s; TestClock::now() < wUntil;) {
    for (const Process& w : processes()) {
      if (w.parent == parParent && w.name == "drovo-guardian" && w.pid != parNot && w.state != 'Z') return w.pid;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// parPid's state as /proc shows it ('T': stopped); '?' when it is gone.
char stateOf(pid_t parPid) {
  for (const Process& w : processes()) {
    if (w.pid == parPid) return w.state;
  }
  return '?';
}

// Waits until parPid is in parState.
bool waitState(pid_t parPid, char parState) {
  for (const auto wUntil = TestClock::now() + 5s; stateOf(parPid) != parState;) {
    if (TestClock::now() >= wUntil) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// parPid's oom_score_adj; -1001 when it cannot be read.
int oomScoreAdj(pid_t parPid) {
  std::ifstream wIn("/proc/" + std::to_string(parPid) + "/oom_score_adj");
  int wValue = -1001;
  wIn >> wValue;
  return wValue;
}

// The descriptors of this process that lead to the file at parPath.
int openedAt(pid_t parPid, const std::string& parPath) {
  int wCount = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> wDir(opendir(("/proc/" + std::to_string(parPid) + "/fd").c_str()), closedir);
  while (dirent* wEntry = wDir ? readdir(wDir.get()) : nullptr) {
    char wTarget[PATH_MAX];
    const std::string wLink = "/proc/" + std::to_string(parPid) + "/fd/" + wEntry->d_name;
    const ssize_t wn = readlink(wLink.c_str(), wTarget, sizeof wTarget);
    if (wn > 0 && parPath == std::string_view(wTarget, static_cast<size_t>(wn))) ++wCount;
  }
  return wCount;
}

// Whether a SIGCHLD waits for the process (its shared pending set) within
// a few seconds: false once main has taken every one in.
bool sigchldPending(pid_t parPid) {
  for (const auto wUntil = TestClock::now() + 5s; TestClock::now() < wUntil;) {
    std::ifstream wStatus("/proc/" + std::to_string(parPid) + "/status");
    unsigned long long wPending = 0;
    for (std::string wLine; std::getline(wStatus, wLine);) {
      if (wLine.starts_with("ShdPnd:")) wPending = std::stoull(wLine.substr(7), nullptr, 16);
    }
    if ((wPending & (1ULL << (SIGCHLD - 1))) == 0) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

size_t count(const std::vector<std::string>& parFrames, const std::string& parFrame) {
  return static_cast<size_t>(std::count(parFrames.begin(), parFrames.end(), parFrame));
}

std::string without(std::string parText, char parByte) {
  std::erase(parText, parByte);
  return parText;
}

// Nothing can catch SIGKILL: the guardian stops the robot, finishing a
// frame or a text command that was begun. Each moment of a run is reached by
// what the robot gets or the console says, and the kill comes then.
struct KilledRow {
  const char* name;
  std::string script;
  // Where the write shim cuts the writes and holds them until the test lets
  // go; 0: no cut.
  size_t cutAt;
  // Takes the run to the moment; false when it does not come.
  std::function<bool(PtyRobot&, Child&)> reach;
  // The whole wire once the guardian is gone, where the moment fixes it.
  std::string wire;
};

void PrintTo(const KilledRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }

// Calibrates for three seconds: the kill comes before the first frame.
const std::string kSlowCalibration = "rate 20\n130 130 130 *60\n140 150 130 *100000\n";
constexpr size_t kFourthFrame = 3 * 3;  // after the text commands

bool framesAtLeast(const PtyRobot& parRobot, size_t parCount) {
  return parRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= parCount; });
}

std::vector<KilledRow> killedRows() {
  const std::string kStop = frame(0, 0);
  const std::string kDriven = frame(30, 10);
  return {
      {"InTheMiddleOfTheFirstTextCommand", kDrive, 3,
       [](PtyRobot& parRobot, Child&) { return parRobot.waitFor([](const std::string& w) { return w == "hel"; }); },
       "help\r\n" + kStop},
      {"AfterTheTextCommands", kSlowCalibration, 0,
       [](PtyRobot& parRobot, Child&) {
         return parRobot.waitFor([](const std::string& w) { return w == kTextCommands; });
       },
       kTextCommands + kStop},
      {"WhileCalibrating", kSlowCalibration, 0, [](PtyRobot&, Child& parChild) { return parChild.waitForOut("#"); },
       kTextCommands + kStop},
      {"RightAfterAFrame", kDrive, 0, [](PtyRobot& parRobot, Child&) { return framesAtLeast(parRobot, 3); }, {}},
      {"OneByteIntoAFrame", kDrive, kTextCommands.size() + kFourthFrame + 1,
       [](PtyRobot& parRobot, Child&) {
         return parRobot.waitFor(
             [](const std::string& w) { return w.size() == kTextCommands.size() + kFourthFrame + 1; });
       },
       kTextCommands + kDriven + kDriven + kDriven + kDriven + kStop},
      {"TwoBytesIntoAFrame", kDrive, kTextCommands.size() + kFourthFrame + 2,
       [](PtyRobot& parRobot, Child&) {
         return parRobot.waitFor(
             [](const std::string& w) { return w.size() == kTextCommands.size() + kFourthFrame + 2; });
       },
       kTextCommands + kDriven + kDriven + kDriven + kDriven + kStop},
      {"WhileSuspended",
       "rate 100\n130 130 130 *60\n140 150 130 *30\n140 150 130 A\n140 150 130 *100000\n",
       0,
       [](PtyRobot& parRobot, Child& parChild) {
         return parChild.waitForOut("suspend\n") && parRobot.waitFor(endsWithStop);
       },
       {}},
      {"AfterTheRemoteWasLost",
       "rate 100\n130 130 130 *60\n140 150 130 *30\n",
       0,
       [](PtyRobot& parRobot, Child& parChild) {
         return parChild.waitForOut(kLostStays) && parRobot.waitFor(endsWithStop);
       },
       {}},
      {"WhileStoppedBySigstop",
       kDrive,
       0,
       [](PtyRobot& parRobot, Child& parChild) {
         if (!framesAtLeast(parRobot, 3)) return false;
         parChild.signal(SIGSTOP);
         return parChild.waitStopped();
       },
       {}},
      {"DuringAFlowHold",
       kDrive,
       0,
       [](PtyRobot& parRobot, Child& parChild) {
         if (!framesAtLeast(parRobot, 3)) return false;
         parRobot.holdFlow(true);
         return parChild.waitForOut("SERIAL> write error");
       },
       {}},
  };
}

class Killed : public testing::TestWithParam<KilledRow> {};

TEST_P(Killed, LeavesTheRobotStopped) {
  const KilledRow& wRow = GetParam();
  PtyRobot wRobot;
  TempFile wScript(wRow.script);
  TempDir wDir;
  const std::string wRelease = wDir.put("release", "");
  Child wChild(deviceArgs(wRobot, wScript),
               wRow.cutAt != 0 ? writeShimEnv(wRobot, {"DROVO_SHIM_HOLD_AT=" + std::to_string(wRow.cutAt),
                                                       "DROVO_SHIM_RELEASE=" + wRelease})
                               : ChildEnv{});
  const pid_t wGuardian = guardianOf(wChild.pid());
  ASSERT_GT(wGuardian, 0) << wChild.out();
  ASSERT_TRUE(wRow.reach(wRobot, wChild)) << wChild.out() << testing::PrintToString(wRobot.wire());
  const std::string wBefore = wRobot.wire();

  wChild.signal(SIGKILL);
  ASSERT_TRUE(waitGone(wChild.pid(), 10s));
  // What held the writes lets go once drovoWii is gone: the guardian's are
  // all that is left.
  unlink(wRelease.c_str());
  wRobot.holdFlow(false);
  ASSERT_TRUE(waitGone(wGuardian, 40s));
  const int wStatus = wChild.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus)) << wStatus;
  EXPECT_EQ(WTERMSIG(wStatus), SIGKILL);

  // Both are gone: what the robot has yet to read is all there will be.
  EXPECT_TRUE(wRobot.waitFor(endsWithStop, 3s))
      << "the last frame is not the stop: " << testing::PrintToString(wRobot.wire());
  const std::string wWire = wRobot.wire();
  EXPECT_TRUE(wWire.starts_with(wBefore)) << testing::PrintToString(wWire);
  const auto wFrames = framesOf(wWire);
  EXPECT_FALSE(wFrames.empty()) << "not whole frames: " << testing::PrintToString(wWire);
  if (!wRow.wire.empty()) {
    EXPECT_EQ(wWire, wRow.wire);
  }
}

INSTANTIATE_TEST_SUITE_P(Ending, Killed, testing::ValuesIn(killedRows()),
                         [](const testing::TestParamInfo<KilledRow>& parInfo) { return parInfo.param.name; });

// A robot that took nothing for a while, its serial port's queue full of
// frames it never read, when drovoWii dies: what it reads first once it reads
// again is the stop. The queue is the kernel's, behind the filler the robot
// has room for, and the end drops it whole, with a frame begun in it.
struct UntakenRow {
  const char* name;
  const char* fault;  // what the row exists to catch
  bool killed;        // SIGKILL, the guardian's stop; else a fault, its handler's
  bool cut;           // a frame cut after its first byte, the rest held past its bound
  friend void PrintTo(const UntakenRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class UntakenQueue : public testing::TestWithParam<UntakenRow> {};

TEST_P(UntakenQueue, TheStopIsTheFirstThingTheRobotReadsAgain) {
  const UntakenRow& wRow = GetParam();
  PtyRobot wRobot;
  wRobot.fillUnread('J');
  TempFile wScript(kDrive);
  TempDir wDir;
  const std::string wCrash = wDir.path() + "/crash";
  const std::string wRelease = wDir.put("release", "");
  std::vector<std::string> wPlan{"DROVO_SHIM_UNTAKEN_AT_END=1"};
  if (!wRow.killed) wPlan.push_back("DROVO_SHIM_CRASH_WHEN=" + wCrash);
  if (wRow.cut) {
    wPlan.push_back("DROVO_SHIM_HOLD_AT=" + std::to_string(kTextCommands.size() + 2 * 3 + 1));
    wPlan.push_back("DROVO_SHIM_RELEASE=" + wRelease);
  }
  Child wChild(deviceArgs(wRobot, wScript), writeShimEnv(wRobot, wPlan));
  const pid_t wGuardian = guardianOf(wChild.pid());
  ASSERT_GT(wGuardian, 0) << wChild.out();
  const std::string wSent = "gauche=  30\tdroite=  10\nSERIAL> Write successfully ";
  ASSERT_TRUE(wChild.waitForOut(wRow.cut ? "SERIAL> write error \n" : wSent + wSent + wSent, 30s)) << wChild.out();

  if (wRow.killed) {
    wChild.signal(SIGKILL);
  } else {
    std::ofstream(wCrash) << "now\n";
  }
  ASSERT_TRUE(waitGone(wChild.pid(), 10s));
  unlink(wRelease.c_str());
  ASSERT_TRUE(waitGone(wGuardian, 10s));
  const int wStatus = wChild.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus)) << wStatus;
  EXPECT_EQ(WTERMSIG(wStatus), wRow.killed ? SIGKILL : SIGSEGV);

  // Both are gone: what the robot has yet to read is all there will be.
  wRobot.setReading(true);
  EXPECT_TRUE(wRobot.waitFor([](const std::string& w) { return w.ends_with(frame(0, 0)); }, 3s))
      << testing::PrintToString(wRobot.wire().substr(wRobot.wire().find_last_of('J') + 1));
  const std::string wWire = wRobot.wire();
  ASSERT_NE(wWire.find_last_of('J'), std::string::npos);
  EXPECT_EQ(wWire.substr(wWire.find_last_of('J') + 1), frame(0, 0)) << wRow.fault;
}

const UntakenRow kUntakenRows[] = {
    {"AFault", "the input flushed where the output is: the stop waits behind every frame", false, false},
    {"ASigkill", "the input flushed where the output is: the stop waits behind every frame", true, false},
    {"AFaultDuringACutFrame", "the rest of a frame whose head was dropped sent before the stop", false, true},
    {"ASigkillDuringACutFrame", "the rest of a frame whose head was dropped sent before the stop", true, true},
};

INSTANTIATE_TEST_SUITE_P(Ending, UntakenQueue, testing::ValuesIn(kUntakenRows),
                         [](const testing::TestParamInfo<UntakenRow>& parInfo) { return parInfo.param.name; });

// How the run dies, what the robot is doing then, and what drives it.
enum class Death {
  killed,
  groupKilled,
  sessionKilled,
  pilotFault,
  threadFault,
  guardianKilledFirst,
  guardianStoppedFirst
};
enum class Moment { driving, flowHeld, notReading, suspended };
enum class RemoteKind { script, keyboard };

struct EndingRow {
  Death death;
  Moment moment;
  RemoteKind remote;
};

std::string nameOf(const EndingRow& parRow) {
  static const char* const kDeaths[] = {"Killed",      "GroupKilled",         "SessionKilled",       "PilotFault",
                                        "ThreadFault", "GuardianKilledFirst", "GuardianStoppedFirst"};
  static const char* const kMoments[] = {"Driving", "FlowHeld", "NotReading", "Suspended"};
  return std::string(kDeaths[static_cast<int>(parRow.death)]) + "_" + kMoments[static_cast<int>(parRow.moment)] +
         (parRow.remote == RemoteKind::script ? "_Script" : "_Keyboard");
}

void PrintTo(const EndingRow& parRow, std::ostream* parOut) { *parOut << nameOf(parRow); }

std::vector<EndingRow> endingRows() {
  std::vector<EndingRow> wRows;
  for (int wDeath = 0; wDeath <= static_cast<int>(Death::guardianStoppedFirst); ++wDeath) {
    for (int wMoment = 0; wMoment <= static_cast<int>(Moment::suspended); ++wMoment) {
      for (RemoteKind wRemote : {RemoteKind::script, RemoteKind::keyboard}) {
        wRows.push_back({static_cast<Death>(wDeath), static_cast<Moment>(wMoment), wRemote});
      }
    }
  }
  return wRows;
}

// Held this long after the death, the robot then reads again.
constexpr auto kFlowHold = 3s;
constexpr auto kNotReading = 1s;
const std::string kWaitingLine =
    "does not take the stop command yet; trying for up to 30 s, or until the device hangs up";

// Every death drovoWii can die, at every moment of a drive: the robot's
// last frame is the stop and nothing follows it, the device and the
// keyboard's terminal are left as a clean end leaves them, and what the
// guardian said is on the terminal and in the log.
class EveryEnding : public testing::TestWithParam<EndingRow> {};

TEST_P(EveryEnding, LeavesTheRobotStoppedAndEverythingAsItWas) {
  const EndingRow& wRow = GetParam();
  const bool wFault = wRow.death == Death::pilotFault || wRow.death == Death::threadFault;
  const bool wKeyboard = wRow.remote == RemoteKind::keyboard;
  PtyRobot wRobot;
  const termios wFound = wRobot.settings();
  TempDir wDir;
  const std::string wLog = wDir.path() + "/log";
  const std::string wCrash = wDir.path() + "/crash";
  std::vector<std::string> wPlan{"DROVO_SHIM_LOG=" + wLog};
  if (wFault) wPlan.push_back("DROVO_SHIM_CRASH_WHEN=" + wCrash);
  if (wRow.death == Death::threadFault) wPlan.push_back("DROVO_SHIM_CRASH_IN=thread");
  ChildEnv wEnv = writeShimEnv(wRobot, wPlan);
  wEnv.ownSession = wRow.death == Death::sessionKilled;

  // The terminal is drovoWii's console, where the guardian speaks too.
  std::unique_ptr<TempFile> wScript;
  std::unique_ptr<Child> wChild;
  std::string wDrive = frame(30, 10);
  if (wKeyboard) {
    wChild = std::make_unique<Child>(std::vector<std::string>{"--device", wRobot.path(), "--remote", kAddress,
                                                              "--config", classicLinesConfig(), "--remote-keyboard"},
                                     InputKind::terminal, ConsoleKind::terminal, wEnv);
    wDrive = frame(2, 2);
  } else {
    const std::string wSuspend = wRow.moment == Moment::suspended ? "140 150 130 *30\n140 150 130 A\n" : "";
    wScript = std::make_unique<TempFile>("rate 100\n130 130 130 *60\n" + wSuspend + "140 150 130 *100000\n");
    wChild = std::make_unique<Child>(deviceArgs(wRobot, *wScript), InputKind::pipe, ConsoleKind::terminal, wEnv);
  }
  const termios wTerminal = wChild->inputSettings();
  ASSERT_TRUE(wChild->waitForOut("final ref", 30s)) << wChild->out();
  if (wKeyboard) wChild->input("\x1B[A\x1B[A");
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return count(framesOf(w), wDrive) >= 2; }))
      << testing::PrintToString(wRobot.wire());
  switch (wRow.moment) {
    case Moment::driving:
      break;
    case Moment::flowHeld:
      wRobot.holdFlow(true);
      ASSERT_TRUE(wChild->waitForOut("SERIAL> write error")) << wChild->out();
      break;
    case Moment::notReading:
      wRobot.setReading(false);
      wRobot.fill('J');
      ASSERT_TRUE(wChild->waitForOut("SERIAL> write error")) << wChild->out();
      break;
    case Moment::suspended:
      if (wKeyboard) wChild->input(" ");
      ASSERT_TRUE(wChild->waitForOut("suspend\n")) << wChild->out();
      ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return endsWithStop(w); }));
      break;
  }

  pid_t wGuardian = guardianOf(wChild->pid());
  ASSERT_GT(wGuardian, 0);
  // Not dumpable: no process of the same user can attach to it, and its
  // files in /proc are root's. (Run as root, the tests cannot tell.)
  struct stat wOwner {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(wGuardian) + "/status").c_str(), &wOwner), 0);
  if (getuid() != 0) {
    EXPECT_EQ(wOwner.st_uid, 0U) << "the guardian can be attached to";
  }
  const pid_t wPid = wChild->pid();
  switch (wRow.death) {
    case Death::killed:
      wChild->signal(SIGKILL);
      break;
    case Death::groupKilled:
      kill(-wPid, SIGKILL);
      break;
    case Death::sessionKilled:
      for (const Process& w : processes()) {
        if (w.session == wPid) kill(w.pid, SIGKILL);
      }
      break;
    case Death::pilotFault:
    case Death::threadFault:
      std::ofstream(wCrash) << "now\n";
      break;
    case Death::guardianKilledFirst: {
      kill(wGuardian, SIGKILL);
      ASSERT_TRUE(wChild->waitForOut("drovoWii: a new guardian (pid ")) << wChild->out();
      wGuardian = guardianOf(wPid, wGuardian);
      ASSERT_GT(wGuardian, 0);
      wChild->signal(SIGKILL);
      break;
    }
    case Death::guardianStoppedFirst:
      kill(wGuardian, SIGSTOP);
      ASSERT_TRUE(wChild->waitForOut("was stopped by SIGSTOP; continued it")) << wChild->out();
      wChild->signal(SIGKILL);
      break;
  }
  // Not waited for as a child yet: its terminal stays open in the guardian,
  // which waits for the robot.
  ASSERT_TRUE(waitGone(wPid, 10s));
  if (wRow.moment == Moment::flowHeld) {
    std::this_thread::sleep_for(kFlowHold);
    wRobot.holdFlow(false);
  }
  if (wRow.moment == Moment::notReading) {
    std::this_thread::sleep_for(kNotReading);
    wRobot.setReading(true);
  }
  ASSERT_TRUE(waitGone(wGuardian, 40s));
  const int wStatus = wChild->wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus)) << wStatus;
  EXPECT_EQ(WTERMSIG(wStatus), wFault ? SIGSEGV : SIGKILL);

  // Both are gone: what the robot has yet to read is all there will be.
  EXPECT_TRUE(wRobot.waitFor([](const std::string& w) { return endsWithStop(without(w, 'J')); }, 3s))
      << "the last frame is not the stop: " << testing::PrintToString(without(wRobot.wire(), 'J'));
  const termios wLeft = wRobot.settings();
  const termios wWanted = settingsToLeave(wFound);
  EXPECT_EQ(wLeft.c_lflag, wWanted.c_lflag) << "the device was left changed";
  EXPECT_EQ(wLeft.c_iflag, wWanted.c_iflag) << "the device was left changed";
  EXPECT_EQ(wLeft.c_oflag, wWanted.c_oflag) << "the device was left changed";
  EXPECT_EQ(wLeft.c_cflag, wWanted.c_cflag) << "the device was left changed";
  if (wKeyboard) {
    const termios wAfter = wChild->inputSettings();
    EXPECT_EQ(wAfter.c_lflag, wTerminal.c_lflag) << "the terminal was left changed";
    EXPECT_EQ(wAfter.c_iflag, wTerminal.c_iflag) << "the terminal was left changed";
    EXPECT_EQ(wAfter.c_cc[VMIN], wTerminal.c_cc[VMIN]) << "the terminal was left changed";
  }

  const std::string wOut = wChild->out();
  const std::string wLogged = readFile(wLog);
  if (wRow.moment == Moment::flowHeld) {
    const std::string wWent = "the stop command went out on " + wRobot.path() + " after ";
    EXPECT_NE(wOut.find(kWaitingLine + "\n"), std::string::npos) << wOut;
    EXPECT_NE(wOut.find(wWent), std::string::npos) << wOut;
    EXPECT_NE(wLogged.find(kWaitingLine + "\n"), std::string::npos) << wLogged;
    EXPECT_NE(wLogged.find(wWent), std::string::npos) << wLogged;
  }
  if (wRow.moment == Moment::driving || wRow.moment == Moment::suspended) {
    // The stop went out at once: nothing to tell.
    EXPECT_EQ(wOut.find("drovoWii's guardian"), std::string::npos) << wOut;
    EXPECT_EQ(wLogged, "");
  }
  if (wRow.death == Death::guardianKilledFirst) {
    EXPECT_NE(wOut.find("ended (killed by SIGKILL); starting a new one\n"), std::string::npos) << wOut;
  }
}

INSTANTIATE_TEST_SUITE_P(Ending, EveryEnding, testing::ValuesIn(endingRows()),
                         [](const testing::TestParamInfo<EndingRow>& parInfo) { return nameOf(parInfo.param); });

// Its fault: the device flushed and let go of the moment the stop left, so
// what the robot answered to it was dropped unseen.
TEST(Ending, TheRobotsAnswerToTheLastStopIsShown) {
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  wRobot.answer(frame(0, 0), "stopped\r\n");
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }));
  wChild.signal(SIGTERM);
  const int wStatus = wChild.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus) && WTERMSIG(wStatus) == SIGTERM) << wStatus;
  const std::string wOut = wChild.out();
  EXPECT_NE(wOut.find("stopped\n", wOut.find("caught SIGTERM")), std::string::npos) << wOut;
}

// Killed while the robot's link is down, drovoWii leaves the robot with the
// last command it had. The guardian opens again only the rfcomm node it
// held, bound to the same robot: a pseudo-terminal's number, like this
// one's, is soon another program's terminal, and is never written.
TEST(Ending, KilledWhileTheLinkIsDownNoOtherDeviceAtThePathIsWritten) {
  PtyRobot wRobot(PtyRobot::Node::link);
  TempFile wScript(kDrive);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }));
  const pid_t wGuardian = guardianOf(wChild.pid());
  ASSERT_GT(wGuardian, 0);
  wRobot.hangUpKeepingNode();
  ASSERT_TRUE(wChild.waitForOut("drovoWii: the robot's link on " + wRobot.path() + " was lost (")) << wChild.out();
  const size_t wBefore = wRobot.wire().size();
  wChild.signal(SIGKILL);
  const int wStatus = wChild.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus) && WTERMSIG(wStatus) == SIGKILL) << wStatus;
  ASSERT_TRUE(waitGone(wGuardian, 10s)) << "the guardian waits on a node that is no rfcomm link";
  EXPECT_EQ(wRobot.wire().substr(wBefore), "") << testing::PrintToString(wRobot.wire().substr(wBefore));
}

// With its guardian gone and none to be started again, driving on
// unguarded: a fault's own handler is all that stops the robot.
TEST(Ending, AFaultAfterTheGuardianIsGoneStillStopsTheRobot) {
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  TempDir wDir;
  const std::string wCrash = wDir.path() + "/crash";
  std::vector<std::string> wArgs = deviceArgs(wRobot, wScript);
  wArgs.emplace_back("--unguarded");
  Child wChild(wArgs, writeShimEnv(wRobot, {"DROVO_SHIM_SOCKETPAIRS=1", "DROVO_SHIM_CRASH_WHEN=" + wCrash}));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wChild.out();
  const pid_t wGuardian = guardianOf(wChild.pid());
  ASSERT_GT(wGuardian, 0);
  kill(wGuardian, SIGKILL);
  ASSERT_TRUE(
      wChild.waitForOut("drovoWii: no guardian process could be started (Too many open files); driving on "
                        "unguarded (--unguarded): a SIGKILL would now leave the robot driving\n"))
      << wChild.out();
  ASSERT_TRUE(waitGone(wGuardian, 5s));
  const size_t wBefore = framesOf(wRobot.wire()).size();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wBefore + 3; }))
      << "driving did not go on unguarded";
  std::ofstream(wCrash) << "now\n";
  const int wStatus = wChild.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus)) << wStatus << " " << wChild.out();
  EXPECT_EQ(WTERMSIG(wStatus), SIGSEGV);
  // What the handler wrote may still be on its way to the robot's reader.
  EXPECT_TRUE(wRobot.waitFor(endsWithStop, 2s)) << testing::PrintToString(wRobot.wire());
  const auto wFrames = framesOf(wRobot.wire());
  ASSERT_GE(wFrames.size(), 2U) << testing::PrintToString(wRobot.wire());
  EXPECT_EQ(wFrames[wFrames.size() - 2], frame(30, 10)) << "the robot was driven until the fault";
}

// No guardian can be started at all: the robot is prepared, and not driven
// unless --unguarded says so.
TEST(Ending, WithoutAGuardianTheRobotIsNotDriven) {
  for (const bool wUnguarded : {false, true}) {
    PtyRobot wRobot;
    TempFile wScript(kDrive);
    std::vector<std::string> wArgs = deviceArgs(wRobot, wScript);
    if (wUnguarded) wArgs.emplace_back("--unguarded");
    Child wChild(wArgs, writeShimEnv(wRobot, {"DROVO_SHIM_SOCKETPAIRS=0"}));
    const std::string wSaid =
        wUnguarded ? "drovoWii: no guardian process could be started (Too many open files); driving on unguarded "
                     "(--unguarded): a SIGKILL would now leave the robot driving\n"
                   : "drovoWii: no guardian process could be started (Too many open files), and a SIGKILL would now "
                     "leave the robot driving; the robot is stopped and driving suspended, trying again every second "
                     "(--unguarded drives on without one)\n";
    ASSERT_TRUE(wChild.waitForOut(wSaid)) << wChild.out();
    ASSERT_TRUE(wChild.waitForOut("final ref", 30s)) << wChild.out();
    ASSERT_TRUE(wChild.waitForOut("gauche=  30\tdroite=  10\n") || !wUnguarded) << wChild.out();
    // A refused frame has no event of its own: a second of them.
    if (!wUnguarded) std::this_thread::sleep_for(1s);
    wChild.signal(SIGTERM);
    ASSERT_TRUE(WIFSIGNALED(wChild.wait())) << wChild.out();
    ASSERT_TRUE(wRobot.waitFor(endsWithStop)) << testing::PrintToString(wRobot.wire());
    const auto wFrames = framesOf(wRobot.wire());
    EXPECT_EQ(count(wFrames, frame(30, 10)) > 0, wUnguarded) << testing::PrintToString(wRobot.wire());
    EXPECT_EQ(wChild.out().find("gauche=  30") != std::string::npos, wUnguarded) << wChild.out();
  }
}

// A second run finds the device still held by the guardian of one that was
// killed while the robot held flow control: it says whose, and why.
TEST(Ending, ASecondRunNamesTheGuardianStillWaitingForTheRobot) {
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  TempDir wDir;
  const std::string wLog = wDir.path() + "/log";
  Child wFirst(deviceArgs(wRobot, wScript), writeShimEnv(wRobot, {"DROVO_SHIM_LOG=" + wLog}));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wFirst.out();
  wRobot.holdFlow(true);
  ASSERT_TRUE(wFirst.waitForOut("SERIAL> write error")) << wFirst.out();
  const pid_t wGuardian = guardianOf(wFirst.pid());
  wFirst.signal(SIGKILL);
  for (const auto wUntil = TestClock::now() + 10s; readFile(wLog).find(kWaitingLine) == std::string::npos;) {
    ASSERT_LT(TestClock::now(), wUntil) << "the guardian did not say it waits";
    std::this_thread::sleep_for(10ms);
  }
  // The second run is given the device by its own name, and by a link whose
  // name the console must show escaped: the guardian is asked at the device
  // either way, never at the name as shown.
  const std::string wLink = wDir.path() + "/robot\x1b[2J";
  ASSERT_EQ(symlink(wRobot.path().c_str(), wLink.c_str()), 0) << strerror(errno);
  const std::pair<std::string, std::string> kNames[] = {{wRobot.path(), wRobot.path()},
                                                        {wLink, wDir.path() + "/robot\\x1b[2J"}};
  for (const auto& [wGiven, wShown] : kNames) {
    Child wSecond({"--device", wGiven, "--remote", kAddress, "--remote-script", wScript.path()});
    const int wStatus = wSecond.wait();
    ASSERT_TRUE(WIFEXITED(wStatus)) << wStatus;
    EXPECT_EQ(WEXITSTATUS(wStatus), 255);
    const std::string wHeld = "drovoWii: " + wShown + " is held by the guardian (pid " + std::to_string(wGuardian) +
                              ") of a drovoWii that ended, waiting up to ";
    EXPECT_TRUE(wSecond.err().starts_with(wHeld)) << wSecond.err();
    EXPECT_NE(wSecond.err().find(" s more for the robot on " + wRobot.path() +
                                 " to take the stop command; wait for it to end, or switch the robot off\n"),
              std::string::npos)
        << wSecond.err();
  }
  wRobot.holdFlow(false);
  ASSERT_TRUE(waitGone(wGuardian, 10s));
  EXPECT_TRUE(wRobot.waitFor(endsWithStop, 3s)) << testing::PrintToString(wRobot.wire());
}

// A shell that ran drovoWii --remote-keyboard in its terminal reads its next
// line after a SIGKILL: the terminal is not left in key mode, where a read
// finds the terminal's end at once.
class ShellAfterKill : public testing::TestWithParam<const char*> {};

TEST_P(ShellAfterKill, ReadsItsNextLine) {
  PtyRobot wRobot;
  Child wShell(GetParam(),
               {"-c", std::string(DROVO_EXE) + " --no-config --device " + wRobot.path() + " --remote " + kAddress +
                          " --remote-keyboard; read wLine; echo \"read:$wLine\""},
               InputKind::terminal);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wShell.out();
  pid_t wDrovo = -1;
  for (const Process& w : processes()) {
    if (w.parent == wShell.pid() && w.name == "drovoWii") wDrovo = w.pid;
  }
  ASSERT_GT(wDrovo, 0);
  for (const auto wUntil = TestClock::now() + 10s; (wShell.inputSettings().c_lflag & ICANON) != 0;) {
    ASSERT_LT(TestClock::now(), wUntil) << "the keyboard did not take the terminal";
    std::this_thread::sleep_for(10ms);
  }
  const pid_t wGuardian = guardianOf(wDrovo);
  kill(wDrovo, SIGKILL);
  ASSERT_TRUE(waitGone(wGuardian, 10s));
  wShell.input("alive\n");
  EXPECT_TRUE(wShell.waitForOut("read:alive\n")) << wShell.out();
  EXPECT_TRUE(wRobot.waitFor(endsWithStop, 3s)) << testing::PrintToString(wRobot.wire());
}

INSTANTIATE_TEST_SUITE_P(Ending, ShellAfterKill, testing::Values("/bin/dash", "/bin/bash"),
                         [](const testing::TestParamInfo<const char*>& parInfo) {
                           return std::string(parInfo.index == 0 ? "Dash" : "Bash");
                         });

// A fault in another thread while the robot holds flow control for a
// moment: the pilot's frames, waiting for the same moment, must not follow
// the handler's stop onto the wire, however long the process takes to end.
TEST(Ending, AFaultInAnotherThreadDuringAShortHoldEndsTheWireWithTheStop) {
  constexpr int kRounds = 5;
  for (int wRound = 0; wRound < kRounds; ++wRound) {
    PtyRobot wRobot;
    TempFile wScript(kDrive);
    TempDir wDir;
    const std::string wCrash = wDir.path() + "/crash";
    Child wChild(deviceArgs(wRobot, wScript),
                 writeShimEnv(wRobot, {"DROVO_SHIM_CRASH_WHEN=" + wCrash, "DROVO_SHIM_CRASH_IN=thread",
                                       "DROVO_SHIM_SLOW_END=250"}));
    ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wChild.out();
    const pid_t wGuardian = guardianOf(wChild.pid());
    ASSERT_GT(wGuardian, 0);
    // The holds are what is tested, not waits for an event: the pilot's
    // next frame (one every 100 ms) waits on the hold, up to 200 ms, when the
    // fault comes, and the hold ends while the handler's stop waits.
    wRobot.holdFlow(true);
    std::this_thread::sleep_for(120ms);
    std::ofstream(wCrash) << "now\n";
    std::this_thread::sleep_for(30ms);
    wRobot.holdFlow(false);
    const int wStatus = wChild.wait();
    ASSERT_TRUE(WIFSIGNALED(wStatus) && WTERMSIG(wStatus) == SIGSEGV) << wStatus;
    ASSERT_TRUE(waitGone(wGuardian, 10s));
    EXPECT_TRUE(wRobot.waitFor(endsWithStop, 3s))
        << "round " << wRound << ": " << testing::PrintToString(wRobot.wire());
  }
}

// Stopped with Ctrl-Z, the keyboard gave the terminal back, and the shell
// set it as it reads a line: a SIGKILL of the stopped job leaves it so.
TEST(Ending, AKillOfTheStoppedKeyboardLeavesTheShellsTerminal) {
  PtyRobot wRobot;
  Child wChild(
      std::vector<std::string>{"--device", wRobot.path(), "--remote", kAddress, "--no-config", "--remote-keyboard"},
      InputKind::terminal, ChildEnv{});
  ASSERT_TRUE(wChild.waitForOut("final ref", 30s)) << wChild.out();
  const pid_t wGuardian = guardianOf(wChild.pid());
  ASSERT_GT(wGuardian, 0);
  wChild.signal(SIGTSTP);
  ASSERT_TRUE(wChild.waitStopped()) << wChild.out();
  termios wShells = wChild.inputSettings();
  wShells.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  wShells.c_cc[VMIN] = 1;
  wChild.setInputSettings(wShells);
  wChild.signal(SIGKILL);
  ASSERT_TRUE(waitGone(wGuardian, 10s));
  const termios wAfter = wChild.inputSettings();
  EXPECT_EQ(wAfter.c_lflag, wShells.c_lflag) << "the guardian took the shell's terminal";
  EXPECT_EQ(wAfter.c_cc[VMIN], 1);
  EXPECT_TRUE(wRobot.waitFor(endsWithStop, 3s)) << testing::PrintToString(wRobot.wire());
}

// A robot that never takes the stop: the guardian gives up after 30 s, or
// as soon as the device hangs up, and says so; a device still there is left
// as a clean end leaves it all the same.
class GuardianGivesUp : public testing::TestWithParam<bool> {};

TEST_P(GuardianGivesUp, AndSaysSo) {
  const bool wHangsUp = GetParam();
  PtyRobot wRobot;
  const termios wFound = wRobot.settings();
  TempFile wScript(kDrive);
  TempDir wDir;
  const std::string wLog = wDir.path() + "/log";
  Child wChild(deviceArgs(wRobot, wScript), ConsoleKind::terminal, writeShimEnv(wRobot, {"DROVO_SHIM_LOG=" + wLog}));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wChild.out();
  wRobot.holdFlow(true);
  ASSERT_TRUE(wChild.waitForOut("SERIAL> write error")) << wChild.out();
  const pid_t wGuardian = guardianOf(wChild.pid());
  ASSERT_GT(wGuardian, 0);
  wChild.signal(SIGKILL);
  ASSERT_TRUE(waitGone(wChild.pid(), 10s));
  for (const auto wUntil = TestClock::now() + 10s; readFile(wLog).find(kWaitingLine) == std::string::npos;) {
    ASSERT_LT(TestClock::now(), wUntil) << "the guardian did not say it waits";
    std::this_thread::sleep_for(10ms);
  }
  if (wHangsUp) wRobot.hangUp();
  ASSERT_TRUE(waitGone(wGuardian, wHangsUp ? 10s : 40s));
  const std::string wGaveUp =
      wRobot.path() +
      (wHangsUp ? " hung up before the stop command went out" : " did not take the stop command in time") +
      "; gave up: the robot may still be driving: switch it off";
  EXPECT_NE(readFile(wLog).find(wGaveUp + "\n"), std::string::npos) << readFile(wLog);
  ASSERT_NE(wChild.wait(), -1);
  EXPECT_NE(wChild.out().find(wGaveUp + "\n"), std::string::npos) << wChild.out();
  const auto wFrames = framesOf(wRobot.wire());
  ASSERT_FALSE(wFrames.empty()) << testing::PrintToString(wRobot.wire());
  EXPECT_EQ(wFrames.back(), frame(30, 10)) << "no stop ever went out";
  if (!wHangsUp) {
    const termios wLeft = wRobot.settings();
    EXPECT_EQ(wLeft.c_lflag, settingsToLeave(wFound).c_lflag) << "the device was left changed";
    EXPECT_EQ(wLeft.c_oflag, settingsToLeave(wFound).c_oflag) << "the device was left changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Ending, GuardianGivesUp, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& parInfo) {
                           return std::string(parInfo.param ? "WhenTheDeviceHangsUp" : "After30Seconds");
                         });

// A guardian stopped when drovoWii ends, with drovoWii stopped first so
// that it could not continue it: killed, drovoWii's death continues it, and
// it stops the robot; ended cleanly, drovoWii continues it, as it hears of
// its stop only after the end's signal. Either way it ends, and lets go of
// the device for the next run.
struct StoppedGuardianRow {
  const char* name;
  int signal;
  // The robot holds flow control meanwhile: the clean end takes long enough
  // to tell whether the guardian was continued before drovoWii's death.
  bool flowHeld;
};

void PrintTo(const StoppedGuardianRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }

class StoppedGuardian : public testing::TestWithParam<StoppedGuardianRow> {};

TEST_P(StoppedGuardian, IsContinuedStopsTheRobotAndLetsGoOfTheDevice) {
  const StoppedGuardianRow& wRow = GetParam();
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return count(framesOf(w), frame(30, 10)) >= 2; }))
      << wChild.out();
  const pid_t wGuardian = guardianOf(wChild.pid());
  ASSERT_GT(wGuardian, 0);
  if (wRow.flowHeld) {
    wRobot.holdFlow(true);
    ASSERT_TRUE(wChild.waitForOut("SERIAL> write error")) << wChild.out();
  }
  wChild.signal(SIGSTOP);
  ASSERT_TRUE(wChild.waitStopped());
  kill(wGuardian, SIGSTOP);
  ASSERT_TRUE(waitState(wGuardian, 'T'));
  wChild.signal(wRow.signal);
  // Continued, it reads the end's signal before the guardian's SIGCHLD.
  if (wRow.signal != SIGKILL) wChild.signal(SIGCONT);
  if (wRow.flowHeld) {
    for (const auto wUntil = TestClock::now() + 10s; stateOf(wGuardian) == 'T' && !gone(wChild.pid());) {
      ASSERT_LT(TestClock::now(), wUntil);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(gone(wChild.pid())) << "the guardian was continued only by drovoWii's death";
    wRobot.holdFlow(false);
  }
  ASSERT_TRUE(waitGone(wChild.pid(), 10s)) << wChild.out();
  const bool wGone = waitGone(wGuardian, 10s);
  EXPECT_TRUE(wGone) << "the guardian was left stopped";
  const int wStatus = wChild.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus)) << wStatus << " " << wChild.out();
  EXPECT_EQ(WTERMSIG(wStatus), wRow.signal);
  EXPECT_TRUE(wRobot.waitFor(endsWithStop, 3s))
      << "the last frame is not the stop: " << testing::PrintToString(wRobot.wire());
  {
    // The next run has the device.
    Child wNext(deviceArgs(wRobot, wScript));
    EXPECT_TRUE(wNext.waitForOut("final ref", wGone ? 30s : 5s)) << wNext.out() << wNext.err();
    wNext.signal(SIGTERM);
    EXPECT_NE(wNext.wait(), -1);
  }
  if (!wGone) kill(wGuardian, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Ending, StoppedGuardian,
                         testing::Values(StoppedGuardianRow{"Killed", SIGKILL, false},
                                         StoppedGuardianRow{"Ended", SIGTERM, false},
                                         StoppedGuardianRow{"EndedDuringAFlowHold", SIGTERM, true}),
                         [](const testing::TestParamInfo<StoppedGuardianRow>& parInfo) { return parInfo.param.name; });

// A guardian at its limit of open files is handed the robot's device: the
// message comes, its descriptor does not. It holds nothing, and drovoWii
// does not count on it: it is as if none could be started, until one gets
// the device whole. At the start, and when the link comes back.
struct NotTakenRow {
  const char* name;
  bool atStart;
};

void PrintTo(const NotTakenRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }

class GuardianWithoutTheDevice : public testing::TestWithParam<NotTakenRow> {};

TEST_P(GuardianWithoutTheDevice, IsNone) {
  const NotTakenRow& wRow = GetParam();
  PtyRobot wRobot(PtyRobot::Node::link);
  TempFile wScript(kDrive);
  TempDir wDir;
  const std::string wFull = wDir.path() + "/full";
  if (wRow.atStart) std::ofstream(wFull) << "now\n";
  std::vector<std::string> wArgs = deviceArgs(wRobot, wScript);
  wArgs.emplace_back("--reconnect");
  Child wChild(wArgs, writeShimEnv(wRobot, {"DROVO_SHIM_GUARDIAN_FULL=" + wFull}));
  // The frames the robot was sent since it was prepared last. (Reached
  // again while unguarded, it does not hear the stop before its text
  // commands: the text is what marks its return.)
  const std::string kAgain = "\r\n" + kTextCommands;
  auto wSince = [&](const std::string& parWire) {
    const size_t wBack = wRow.atStart ? std::string::npos : parWire.rfind(kAgain);
    return wBack == std::string::npos ? parWire : parWire.substr(wBack + kAgain.size());
  };
  if (!wRow.atStart) {
    ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return count(framesOf(w), frame(30, 10)) >= 2; }))
        << wChild.out();
    std::ofstream(wFull) << "now\n";
    const size_t wBefore = wRobot.wire().size();
    wRobot.hangUpKeepingNode();
    // Prepared again, before a guardian is asked for again.
    ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return w.find(kAgain, wBefore) != std::string::npos; }))
        << testing::PrintToString(wRobot.wire());
  }
  const std::string wNone =
      ") was handed the robot's device and did not get its descriptor: at its limit of open files?), and a SIGKILL "
      "would now leave the robot driving; the robot is stopped and driving suspended, trying again every second "
      "(--unguarded drives on without one)\n";
  ASSERT_TRUE(wChild.waitForOut("drovoWii: no guardian process could be started (the guardian (pid ")) << wChild.out();
  ASSERT_TRUE(wChild.waitForOut(wNone)) << wChild.out();
  unlink(wFull.c_str());
  ASSERT_TRUE(wChild.waitForOut(") holds the robot's device again; level the Wii Remote and press A to drive on\n"))
      << wChild.out();
  const pid_t wGuardian = guardianOf(wChild.pid());
  ASSERT_GT(wGuardian, 0);
  wChild.signal(SIGKILL);
  ASSERT_TRUE(waitGone(wGuardian, 10s));
  EXPECT_TRUE(wRobot.waitFor([&](const std::string& w) { return endsWithStop(wSince(w)); }, 3s))
      << testing::PrintToString(wSince(wRobot.wire()));
  EXPECT_EQ(count(framesOf(wSince(wRobot.wire())), frame(30, 10)), 0U)
      << "driven without a guardian: " << testing::PrintToString(wSince(wRobot.wire()));
}

INSTANTIATE_TEST_SUITE_P(Ending, GuardianWithoutTheDevice,
                         testing::Values(NotTakenRow{"AtTheStart", true}, NotTakenRow{"WhenTheLinkComesBack", false}),
                         [](const testing::TestParamInfo<NotTakenRow>& parInfo) { return parInfo.param.name; });

// A fault while drovoWii has every descriptor it may have: its handler
// opens none, and still fences the wire, so that the frames the other
// threads write while it ends go nowhere.
TEST(Ending, AFaultAtTheLimitOfOpenFilesStillFencesTheWire) {
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  TempDir wDir;
  const std::string wCrash = wDir.path() + "/crash";
  Child wChild(deviceArgs(wRobot, wScript),
               writeShimEnv(wRobot, {"DROVO_SHIM_CRASH_WHEN=" + wCrash, "DROVO_SHIM_CRASH_IN=thread",
                                     "DROVO_SHIM_CRASH_FULL=1", "DROVO_SHIM_SLOW_END=500"}));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return count(framesOf(w), frame(30, 10)) >= 2; }))
      << wChild.out();
  const pid_t wGuardian = guardianOf(wChild.pid());
  ASSERT_GT(wGuardian, 0);
  std::ofstream(wCrash) << "now\n";
  const int wStatus = wChild.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus) && WTERMSIG(wStatus) == SIGSEGV) << wStatus << " " << wChild.out();
  ASSERT_TRUE(waitGone(wGuardian, 10s));
  EXPECT_TRUE(wRobot.waitFor(endsWithStop, 3s))
      << "frames went out after the handler's stop: " << testing::PrintToString(wRobot.wire());
}

// The OOM killer takes the likeliest victim first: drovoWii, never its
// guardian, which then stops the robot. A guardian started again keeps the
// likelihood drovoWii was started with, and drovoWii raises its own once.
TEST(Ending, DrovoWiiIsTheOomKillersVictimBeforeItsGuardian) {
  const int wFound = oomScoreAdj(getpid());
  ASSERT_GE(wFound, -1000);
  const int wRaised = std::min(wFound + 500, 1000);
  ASSERT_NE(wRaised, wFound) << "this test process's own oom_score_adj is the highest: nothing can be told";
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wChild.out();
  const pid_t wGuardian = guardianOf(wChild.pid());
  ASSERT_GT(wGuardian, 0);
  EXPECT_EQ(oomScoreAdj(wChild.pid()), wRaised);
  EXPECT_EQ(oomScoreAdj(wGuardian), wFound);
  kill(wGuardian, SIGKILL);
  ASSERT_TRUE(wChild.waitForOut("drovoWii: a new guardian (pid ")) << wChild.out();
  const pid_t wNext = guardianOf(wChild.pid(), wGuardian);
  ASSERT_GT(wNext, 0);
  EXPECT_EQ(oomScoreAdj(wNext), wFound) << "the new guardian is as likely a victim as drovoWii";
  EXPECT_EQ(oomScoreAdj(wChild.pid()), wRaised);
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

// A paste is typing again once a killed drovoWii's guardian has given the
// terminal back: bracketed paste, which the keyboard turned on, is off, or
// a shell such as dash reads the paste's marks as text of the command.
TEST(Ending, AKilledKeyboardLeavesBracketedPasteOff) {
  PtyRobot wRobot;
  TmuxPane wPane(TmuxPane::Shell{{"dash", "-i"}}, 120, 30);
  std::string wScreen;
  ASSERT_TRUE(
      wPane.waitFor([](const std::string& s) { return s.find(TmuxPane::kPrompt) != std::string::npos; }, wScreen))
      << wScreen;
  wPane.type(TmuxPane::commandLine(
      {"--device", wRobot.path(), "--remote", kAddress, "--no-config", "--remote-keyboard", "--realtime", "no"}));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wPane.screen();
  const pid_t wDrovo = wPane.programPid();
  ASSERT_GT(wDrovo, 0);
  const pid_t wGuardian = guardianOf(wDrovo);
  ASSERT_GT(wGuardian, 0);
  kill(wDrovo, SIGKILL);
  ASSERT_TRUE(waitGone(wGuardian, 10s));
  ASSERT_TRUE(wPane.waitFor([](const std::string& s) { return s.rfind(TmuxPane::kPrompt) > s.find(TmuxPane::kPrompt); },
                            wScreen))
      << wScreen;
  wPane.paste("echo pasted-$((6 * 7))");
  wPane.keys("Enter");
  EXPECT_TRUE(wPane.waitFor([](const std::string& s) { return s.find("\npasted-42\n") != std::string::npos; }, wScreen))
      << "the paste was not read as typed: " << wScreen;
}

// A guardian stopped and continued is the same one, still guarding. Taken
// as ended, it would be replaced, and the old one, its socket closed, would
// stop the robot in the middle of a drive.
TEST(Ending, AStoppedGuardianOnceContinuedGoesOnGuarding) {
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wChild.out();
  const pid_t wGuardian = guardianOf(wChild.pid());
  ASSERT_GT(wGuardian, 0);
  kill(wGuardian, SIGSTOP);
  ASSERT_TRUE(wChild.waitForOut("was stopped by SIGSTOP; continued it")) << wChild.out();
  // Its continue is one more SIGCHLD, heard once main has taken it in.
  for (const auto wUntil = TestClock::now() + 5s; stateOf(wGuardian) == 'T' && TestClock::now() < wUntil;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(stateOf(wGuardian), 'T');
  ASSERT_FALSE(sigchldPending(wChild.pid()));
  const size_t wBefore = framesOf(wRobot.wire()).size();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wBefore + 5; }))
      << testing::PrintToString(wRobot.wire());
  const auto wFrames = framesOf(wRobot.wire());
  for (size_t i = 0; i < wFrames.size(); ++i) EXPECT_EQ(wFrames[i], frame(30, 10)) << "frame " << i;
  EXPECT_EQ(guardianOf(wChild.pid()), wGuardian);
  EXPECT_FALSE(gone(wGuardian));
  EXPECT_EQ(wChild.out().find("starting a new one"), std::string::npos) << wChild.out();
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
  EXPECT_TRUE(waitGone(wGuardian, 10s));
}

// A guardian forked to replace one holds only what it is handed: copies
// of drovoWii's descriptors would keep the device's lock after a release,
// and its script and pipes open after drovoWii's end.
TEST(Ending, AReplacedGuardianHoldsOnlyWhatItIsHanded) {
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wChild.out();
  const pid_t wFirst = guardianOf(wChild.pid());
  ASSERT_GT(wFirst, 0);
  kill(wFirst, SIGKILL);
  ASSERT_TRUE(wChild.waitForOut("drovoWii: a new guardian (pid ")) << wChild.out();
  const pid_t wGuardian = guardianOf(wChild.pid(), wFirst);
  ASSERT_GT(wGuardian, 0);
  EXPECT_EQ(openedAt(wGuardian, wRobot.path()), 1) << "the device: the one handed, and no copy";
  EXPECT_EQ(openedAt(wGuardian, wScript.path()), 0) << "drovoWii's script";
  wChild.signal(SIGKILL);
  ASSERT_TRUE(waitGone(wGuardian, 10s));
  EXPECT_TRUE(wRobot.waitFor(endsWithStop, 3s)) << testing::PrintToString(wRobot.wire());
}

// Not dumpable: a debugger of drovoWii's own user cannot attach to the
// guardian and stop it, and its files in /proc are root's. The test runs
// drovoWii as nobody, which needs root.
TEST(Ending, TheGuardianCannotBeStoppedByADebuggerOfItsOwnUser) {
  constexpr uid_t kNobody = 65534;
  if (getuid() != 0) GTEST_SKIP() << "runs drovoWii as another user, which needs root";
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  ASSERT_EQ(chmod(wRobot.path().c_str(), 0666), 0);
  ASSERT_EQ(chmod(wScript.path().c_str(), 0644), 0);
  std::vector<std::string> wArgs{"--reuid=65534", "--regid=65534", "--clear-groups", DROVO_EXE, "--no-config"};
  for (const std::string& w : deviceArgs(wRobot, wScript)) wArgs.push_back(w);
  Child wChild("/usr/bin/setpriv", wArgs);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }))
      << wChild.out() << wChild.err();
  const pid_t wGuardian = guardianOf(wChild.pid());
  ASSERT_GT(wGuardian, 0);
  struct stat wOwner {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(wGuardian) + "/status").c_str(), &wOwner), 0);
  EXPECT_EQ(wOwner.st_uid, 0U) << "the guardian's files are its user's";
  // The debugger: a process of the same user that attaches.
  const pid_t wDebugger = fork();
  if (wDebugger == 0) {
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(2);
    _exit(ptrace(PTRACE_ATTACH, wGuardian, nullptr, nullptr) == 0 ? 1 : 0);
  }
  int wAttached = 0;
  ASSERT_EQ(waitpid(wDebugger, &wAttached, 0), wDebugger);
  ASSERT_TRUE(WIFEXITED(wAttached));
  EXPECT_EQ(WEXITSTATUS(wAttached), 0) << "a debugger of the same user attached to the guardian";
  wChild.signal(SIGKILL);
  ASSERT_TRUE(waitGone(wGuardian, 10s));
  EXPECT_TRUE(wRobot.waitFor(endsWithStop, 3s)) << testing::PrintToString(wRobot.wire());
}

// A guardian started again after none could be: driving goes on with A, as
// after any stop. Still taken as unguarded, the link would refuse every
// frame for good.
TEST(Ending, OnceAGuardianRunsAgainADrivesOn) {
  PtyRobot wRobot;
  Child wChild(std::vector<std::string>{"--device", wRobot.path(), "--remote", kAddress, "--config",
                                        classicLinesConfig(), "--remote-keyboard"},
               InputKind::terminal, ConsoleKind::pipe,
               writeShimEnv(wRobot, {"DROVO_SHIM_SOCKETPAIRS=0", "DROVO_SHIM_SOCKETPAIR_FAILS=1"}));
  ASSERT_TRUE(wChild.waitForOut("no guardian process could be started (Too many open files)")) << wChild.out();
  ASSERT_TRUE(wChild.waitForOut("holds the robot's device again; level the Wii Remote and press A")) << wChild.out();
  ASSERT_TRUE(wChild.waitForOut("final ref", 30s)) << wChild.out();
  ASSERT_GT(guardianOf(wChild.pid()), 0);
  wChild.input(" ");
  ASSERT_TRUE(wChild.waitForOut("activate\n")) << wChild.out();
  wChild.input("\x1B[A\x1B[A");
  EXPECT_TRUE(wRobot.waitFor([](const std::string& w) { return count(framesOf(w), frame(2, 2)) >= 2; }))
      << testing::PrintToString(wRobot.wire()) << wChild.out();
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
  EXPECT_TRUE(wRobot.waitFor(endsWithStop)) << testing::PrintToString(wRobot.wire());
}

}  // namespace
