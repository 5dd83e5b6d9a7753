// SPDX-License-Identifier: GPL-2.0-or-later
// Faults produced for real: a hung-up device, a robot that floods or stops
// reading, writes cut short and held, a second program on the same robot, a
// console that falls behind or is left non-blocking, hostile remote scripts,
// an impostor where a guardian would answer.
// Signals at every stage are in signals_test.cpp.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pty_robot.hpp"
#include "robot_text.hpp"
#include "thread_hold.hpp"
#include "write_shim_env.hpp"

namespace {

const std::string kDriveLong = "rate 100\n130 130 130 *60\n140 150 130 *100000\n";

size_t count(const std::string& parText, const std::string& parWhat) {
  size_t n = 0;
  for (size_t i = parText.find(parWhat); i != std::string::npos; i = parText.find(parWhat, i + 1)) ++n;
  return n;
}

std::string without(std::string parText, const std::string& parWhat) {
  for (size_t i; (i = parText.find(parWhat)) != std::string::npos;) parText.erase(i, parWhat.size());
  return parText;
}

bool driving(const std::string& parWire, size_t parFrames) { return framesOf(parWire).size() >= parFrames; }

void expectEndedBy(Child& parChild, int parSignal) {
  int wStatus = parChild.wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus)) << wStatus << " " << parChild.err();
  EXPECT_EQ(WTERMSIG(wStatus), parSignal);
}

TEST(Faults, RobotLinkDropsIsSaidOnceAndNotSpunOn) {
  PtyRobot wRobot;
  TempFile wScript(kDriveLong);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return driving(w, 2); }));
  wRobot.hangUp();

  const std::string wLost = "drovoWii: the robot's link on " + wRobot.path() + " was lost (";
  ASSERT_TRUE(wChild.waitForOut(wLost)) << wChild.out();
  // The reader waits for the robot without spinning on the dead device:
  // over ten commands due, each counted on the console as not sent, it
  // wakes a few times, where spinning makes thousands.
  const auto wDueSinceLoss = [&] { return count(wChild.out().substr(wChild.out().find(wLost)), "gauche="); };
  const size_t wDueBefore = wDueSinceLoss();
  const long wBefore = wChild.switchesOf("Drovo serial");
  for (const auto wUntil = TestClock::now() + 10s; wDueSinceLoss() < wDueBefore + 10 && TestClock::now() < wUntil;) {
    std::this_thread::sleep_for(10ms);
  }
  const long wAfter = wChild.switchesOf("Drovo serial");
  ASSERT_GE(wDueSinceLoss(), wDueBefore + 10) << wChild.out();
  ASSERT_GE(wBefore, 0);
  EXPECT_LE(wAfter - wBefore, 25) << "the reader woke up " << wAfter - wBefore << " times over ten commands due";
  // The loss is said once, not once a command; the commands are counted.
  const std::string wSinceLoss = wChild.out().substr(wChild.out().find(wLost));
  EXPECT_EQ(count(wSinceLoss, "SERIAL> write error \n"), 0U) << wSinceLoss;
  EXPECT_GE(count(wSinceLoss, "gauche="), 5U);
  EXPECT_EQ(count(wChild.out(), wLost), 1U);
  EXPECT_NE(wChild.out().find("then start drovoWii again\n"), std::string::npos);
  wChild.signal(SIGTERM);
  expectEndedBy(wChild, SIGTERM);
  EXPECT_NE(wChild.out().find(" drive commands could not go out while the robot's link was lost\n"), std::string::npos)
      << wChild.out();
}

// What the console shows of the robot's bytes: the device drops every CR.
std::string shownOf(const std::string& parBytes) {
  RobotTextState wState;
  const std::string wBytes = without(parBytes, "\r");
  std::string wShown = robotText({wBytes.data(), wBytes.size()}, wState);
  return wShown + robotTextEnd(wState);
}

TEST(Faults, RobotFloodIsShownWholeWhileDriving) {
  PtyRobot wRobot;
  TempFile wScript(kDriveLong);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return driving(w, 2); }));

  // 1 MiB: binary with zero bytes, escapes and lone CRs, and lines far
  // longer than a read; shown escaped, as if read in one piece.
  std::mt19937 wRandom(7);
  std::string wFlood;
  while (wFlood.size() < (1U << 20)) {
    wFlood += std::string(3000, 'L') + "\n";
    for (int i = 0; i < 2000; ++i) wFlood += static_cast<char>(wRandom() % 256);
    wFlood += std::string("\0\0\r\r", 4);
  }
  const std::string kStart = "<<FLOOD";
  const std::string kEnd = "FLOOD>>\n";
  const size_t wFramesBefore = framesOf(wRobot.wire()).size();
  std::thread wSender([&] { wRobot.send(kStart + wFlood + kEnd); });
  const bool wShown = wChild.waitForOut(kEnd, 60s);
  wSender.join();
  ASSERT_TRUE(wShown);

  std::string wOut = wChild.out();
  const size_t wFrom = wOut.find(kStart) + kStart.size();
  std::string wShownFlood = wOut.substr(wFrom, wOut.find(kEnd) - wFrom);
  // The pilot's lines interleave with the robot's bytes; take them out.
  wShownFlood = without(without(wShownFlood, "SERIAL> Write successfully "), "gauche=  30\tdroite=  10\n");
  EXPECT_TRUE(wShownFlood == shownOf(wFlood)) << "the flood was not shown whole and in order";

  // The drive went on meanwhile; at what pace is the bench's to measure.
  EXPECT_GT(framesOf(wRobot.wire()).size(), wFramesBefore + 5);
  wChild.signal(SIGINT);
  expectEndedBy(wChild, SIGINT);
}

TEST(Faults, RobotThatStopsReadingDoesNotHangThePilotOrBreakFrames) {
  PtyRobot wRobot;
  TempFile wScript(kDriveLong);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return driving(w, 2); }));

  // The robot stops draining its port, and its buffer is full.
  wRobot.setReading(false);
  ASSERT_GT(wRobot.fill('J'), 0U);
  ASSERT_TRUE(wChild.waitForOut("SERIAL> write error \n")) << wChild.out();
  const size_t wLines = count(wChild.out(), "gauche=");
  ASSERT_TRUE(wChild.waitForOut("SERIAL> write error \ngauche=  30\tdroite=  10\nSERIAL> write error \n"))
      << "the pilot hung on a write";
  EXPECT_GT(count(wChild.out(), "gauche="), wLines);

  // Once it reads again, the drive goes on, every frame whole.
  wRobot.setReading(true);
  const size_t wBefore = count(wRobot.wire(), std::string(1, 'm'));
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return count(w, "m") >= wBefore + 3; }));
  wChild.signal(SIGTERM);
  expectEndedBy(wChild, SIGTERM);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return endsWithStop(without(w, "J")); }))
      << "a frame was broken: " << testing::PrintToString(without(wRobot.wire(), "J"));
  const auto wFrames = framesOf(without(wRobot.wire(), "J"));
  ASSERT_FALSE(wFrames.empty()) << "a frame was broken";
  for (size_t i = 0; i + 1 < wFrames.size(); ++i) EXPECT_EQ(wFrames[i], frame(30, 10)) << i;
  EXPECT_EQ(wFrames.back(), frame(0, 0));
}

// The program with its writes to the robot cut at byte parAt and then held,
// for parHoldMs or, with 0, until parRelease is removed.
ChildEnv heldWrites(const PtyRobot& parRobot, size_t parAt, int parHoldMs, const std::string& parRelease) {
  return writeShimEnv(parRobot, {"DROVO_SHIM_HOLD_AT=" + std::to_string(parAt),
                                 parHoldMs > 0 ? "DROVO_SHIM_HOLD_MS=" + std::to_string(parHoldMs)
                                               : "DROVO_SHIM_RELEASE=" + parRelease});
}

// The same, the device queueing held writes as an rfcomm tty does.
ChildEnv queueingWrites(const PtyRobot& parRobot, size_t parAt, const std::string& parRelease) {
  ChildEnv wEnv = heldWrites(parRobot, parAt, 0, parRelease);
  wEnv.vars.push_back("DROVO_SHIM_QUEUE=1");
  return wEnv;
}

std::string driveLine(int parGauche, int parDroite) {
  char wLine[64];
  snprintf(wLine, sizeof wLine, "gauche=%4d\tdroite=%4d\n", parGauche, parDroite);
  return wLine;
}

struct Sent {
  std::string frame;
  bool ok;
};

// Each drive command as the console reports it: its frame, and whether the
// link said it went out whole.
std::vector<Sent> sentOf(const std::string& parConsole) {
  std::vector<Sent> wSent;
  for (size_t i = parConsole.find("gauche="); i != std::string::npos; i = parConsole.find("gauche=", i + 1)) {
    int wGauche = 0;
    int wDroite = 0;
    if (sscanf(parConsole.c_str() + i, "gauche=%d\tdroite=%d", &wGauche, &wDroite) != 2) break;
    const size_t wSaid = parConsole.find("SERIAL> ", i);
    if (wSaid == std::string::npos) break;
    wSent.push_back({frame(wGauche, wDroite), parConsole.compare(wSaid, 27, "SERIAL> Write successfully ") == 0});
  }
  return wSent;
}

struct HoldRow {
  const char* name;
  size_t into;     // bytes of the third frame that go out before the hold
  int holdMs;      // 0: held until the third and the fourth frame failed
  bool thirdKept;  // the third frame reaches the robot whole
  friend void PrintTo(const HoldRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

// A write refused and poll held, as a serial port with RTS/CTS holds them.
class RtsCtsHeldWrites : public testing::TestWithParam<HoldRow> {};

TEST_P(RtsCtsHeldWrites, RobotGetsWholeFramesOnly) {
  const HoldRow& wRow = GetParam();
  // Every command a frame of its own, so the wire shows which went out.
  // As fast as they are read: each row of ten reports is one frame, whatever
  // the load on the machine, and the holds alone set the pace.
  std::string wText = kCalibration;
  std::vector<std::string> wFrames;
  for (int k = 0; k < 10; ++k) {
    wText += std::to_string(129 + k) + " 143 153 *10\n";
    wFrames.push_back(frame(11 + k, 9 - k));
  }
  wFrames.push_back(wFrames.back());  // the pass that finds the script's end
  PtyRobot wRobot;
  TempFile wScript(wText);
  TempFile wHold("");
  Child wChild(deviceArgs(wRobot, wScript),
               heldWrites(wRobot, kTextCommands.size() + 2 * 3 + wRow.into, wRow.holdMs, wHold.path()));
  if (wRow.holdMs == 0) {
    ASSERT_TRUE(wChild.waitForOut("SERIAL> write error \n" + driveLine(14, 6) + "SERIAL> write error \n"))
        << wChild.out();
    unlink(wHold.path().c_str());
  }
  ASSERT_TRUE(wChild.waitForOut(kLostStays + "SERIAL> Write successfully ")) << wChild.out();
  const auto wSent = sentOf(wChild.out());
  ASSERT_EQ(wSent.size(), wFrames.size()) << wChild.out();

  std::string wWant = kTextCommands;
  for (size_t k = 0; k < wSent.size(); ++k) {
    EXPECT_EQ(wSent[k].frame, wFrames[k]) << k;
    if (wSent[k].ok || (k == 2 && wRow.thirdKept)) wWant += wFrames[k];
  }
  wWant += frame(0, 0);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return w.ends_with(frame(0, 0)); }))
      << testing::PrintToString(wRobot.wire());
  EXPECT_EQ(wRobot.wire(), wWant);
  // A frame that did not go out whole in time is not reported as sent.
  EXPECT_EQ(wSent[2].ok, wRow.holdMs > 0) << wChild.out();
  EXPECT_EQ(wSent[3].ok, wRow.holdMs > 0) << wChild.out();
  EXPECT_TRUE(wSent[4].ok || wSent[5].ok) << wChild.out();
  EXPECT_EQ(wChild.err(), "");
}

// The link's bound on a write is 200 ms.
const HoldRow kHoldRows[] = {
    {"CutFrameGoesOnWithinTheBound", 1, 20, true},
    {"CutFrameIsFinishedBeforeTheNext", 2, 0, true},
    {"FrameNotBegunIsDroppedWhole", 0, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, RtsCtsHeldWrites, testing::ValuesIn(kHoldRows),
                         [](const testing::TestParamInfo<HoldRow>& parInfo) { return parInfo.param.name; });

// An rfcomm tty takes every write while the robot takes no data, and would
// hand it the whole backlog later. Each frame that falls due drops the one
// still queued, so the robot resumes on the newest: no frame on the wire is
// older than the one before it, and the frames it never got are one run,
// as many as the console says were dropped.
TEST(Faults, ARobotThatTakesNoDataOnAQueueingLinkResumesOnTheNewestFrame) {
  std::string wText = kCalibration + "rate 100\n";
  std::vector<std::string> wFrames;
  for (int k = 0; k < 30; ++k) {
    wText += std::to_string(129 + k) + " 143 153 *10\n";
    wFrames.push_back(frame(11 + k, 9 - k));
  }
  PtyRobot wRobot;
  TempFile wScript(wText);
  TempFile wHold("");
  const std::string wNotTaking = "drovoWii: the robot on " + wRobot.path() + " is not taking data";
  const ChildEnv wEnv = queueingWrites(wRobot, kTextCommands.size() + 2 * 3, wHold.path());
  Child wChild(deviceArgs(wRobot, wScript), wEnv);
  // Ten frames fall due while it takes none.
  const auto wHeld = [&] {
    const std::string wOut = wChild.out();
    const size_t wAt = wOut.find(wNotTaking);
    return wAt != std::string::npos && count(wOut.substr(wAt), "gauche=") >= 10;
  };
  for (const auto wEnd = std::chrono::steady_clock::now() + 10s; !wHeld();) {
    ASSERT_LT(std::chrono::steady_clock::now(), wEnd) << wChild.out();
    std::this_thread::sleep_for(10ms);
  }
  unlink(wHold.path().c_str());
  const std::string wAgain = "drovoWii: the robot on " + wRobot.path() + " takes data again; ";
  ASSERT_TRUE(wChild.waitForOut(kLostStays)) << wChild.out();
  const std::string wOut = wChild.out();
  const size_t wAt = wOut.find(wAgain);
  ASSERT_NE(wAt, std::string::npos) << wOut;
  const long wDropped = atol(wOut.c_str() + wAt + wAgain.size());
  EXPECT_GE(wDropped, 9) << wOut;
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return w.ends_with(frame(0, 0)); }));

  ASSERT_TRUE(wRobot.wire().starts_with(kTextCommands));
  std::vector<std::string> wGot = framesOf(wRobot.wire().substr(kTextCommands.size()));
  ASSERT_EQ(wGot.back(), frame(0, 0));
  wGot.pop_back();
  std::vector<size_t> wIndex;
  for (const auto& wFrame : wGot) {
    const auto wFound = std::find(wFrames.begin(), wFrames.end(), wFrame);
    ASSERT_NE(wFound, wFrames.end()) << testing::PrintToString(wRobot.wire());
    wIndex.push_back(static_cast<size_t>(wFound - wFrames.begin()));
  }
  size_t wGaps = 0;
  size_t wMissing = 0;
  // The pass that finds the script's end repeats the last frame.
  ASSERT_GE(wIndex.size(), 2U);
  ASSERT_EQ(wIndex.back(), wIndex[wIndex.size() - 2]);
  wIndex.pop_back();
  for (size_t k = 1; k < wIndex.size(); ++k) {
    ASSERT_GT(wIndex[k], wIndex[k - 1]) << "frame " << k << " is not newer than the one before it";
    if (wIndex[k] != wIndex[k - 1] + 1) ++wGaps;
    wMissing += wIndex[k] - wIndex[k - 1] - 1;
  }
  EXPECT_EQ(wGaps, 1U) << testing::PrintToString(wIndex);
  EXPECT_EQ(static_cast<long>(wMissing), wDropped) << testing::PrintToString(wIndex);
  EXPECT_EQ(wIndex.front(), 0U);
  EXPECT_EQ(wIndex.back(), wFrames.size() - 1);
}

// The stop the end of the remote's script sends while the robot takes no
// data goes next, whatever was queued before it.
TEST(Faults, AStopWhileTheRobotTakesNoDataIsTheNextThingItGets) {
  std::string wText = kCalibration;
  for (int k = 0; k < 20; ++k) wText += std::to_string(129 + k) + " 143 153 *10\n";
  PtyRobot wRobot;
  TempFile wScript(wText);
  TempFile wHold("");
  const ChildEnv wEnv = queueingWrites(wRobot, kTextCommands.size() + 2 * 3, wHold.path());
  Child wChild(deviceArgs(wRobot, wScript), wEnv);
  ASSERT_TRUE(wChild.waitForOut(kLostStays)) << wChild.out();
  unlink(wHold.path().c_str());
  wChild.signal(SIGTERM);
  expectEndedBy(wChild, SIGTERM);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return w.ends_with(frame(0, 0) + frame(0, 0)); }))
      << testing::PrintToString(wRobot.wire());
  EXPECT_EQ(wRobot.wire(), kTextCommands + frame(11, 9) + frame(12, 8) + frame(0, 0) + frame(0, 0));
}

// A stop that never leaves the kernel's queue is a held stop, said as one.
TEST(Faults, ALastStopThatStaysQueuedIsSaidToBeHeld) {
  PtyRobot wRobot;
  TempFile wScript(kDriveLong);
  TempFile wHold("");
  const ChildEnv wEnv = queueingWrites(wRobot, kTextCommands.size() + 2 * 3, wHold.path());
  Child wChild(deviceArgs(wRobot, wScript), wEnv);
  ASSERT_TRUE(wChild.waitForOut(" is not taking data")) << wChild.out();
  wChild.signal(SIGTERM);
  expectEndedBy(wChild, SIGTERM);
  EXPECT_NE(wChild.out().find("drovoWii: the robot's link held the stop command for 2 s; the robot may still be "
                              "driving: switch it off\n"),
            std::string::npos)
      << wChild.out();
}

// Text commands are never dropped, and nothing is queued behind them: the
// robot taking no data from the start still gets help and pilot whole once
// it takes data, and no drive frame computed meanwhile goes out in a burst
// behind them. A pilot the robot has not taken within its bound is not
// taken: the robot is not driven.
TEST(Faults, TextCommandsQueuedForARobotThatTakesNoDataAreNeverDroppedNorFollowed) {
  PtyRobot wRobot;
  TempFile wScript(kCalibration + "129 143 153 *30\n");
  TempFile wHold("");
  const ChildEnv wEnv = queueingWrites(wRobot, 0, wHold.path());
  Child wChild(deviceArgs(wRobot, wScript), wEnv);
  ASSERT_TRUE(wChild.waitForOut("drovoWii: the robot did not take 'pilot', so it is not driven", 20s)) << wChild.out();
  // The shim's queue goes out ahead of the next write: the last stop.
  unlink(wHold.path().c_str());
  wChild.signal(SIGTERM);
  expectEndedBy(wChild, SIGTERM);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return w.ends_with(frame(0, 0)); }))
      << testing::PrintToString(wRobot.wire());
  EXPECT_EQ(wRobot.wire(), kTextCommands + frame(0, 0)) << testing::PrintToString(wRobot.wire());
  EXPECT_EQ(wChild.out().find("final ref"), std::string::npos) << wChild.out();
}

// The robot restarts while the rest of a cut frame waits to go out: that rest
// means nothing to the restarted robot, and ahead of 'help' it would garble it.
TEST(Faults, TheRestOfACutFrameIsNotSentToARestartedRobot) {
  PtyRobot wRobot(PtyRobot::Node::link);
  TempFile wScript(kDriveLong);
  TempFile wHold("");
  std::vector<std::string> wArgs = deviceArgs(wRobot, wScript);
  wArgs.push_back("--reconnect");
  // The third frame is cut after its first byte, and held past its bound.
  const size_t wCut = kTextCommands.size() + 2 * 3 + 1;
  Child wChild(wArgs, heldWrites(wRobot, wCut, 0, wHold.path()));
  ASSERT_TRUE(wChild.waitForOut("SERIAL> write error \n")) << wChild.out();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return w.size() == wCut; }))
      << testing::PrintToString(wRobot.wire());

  wRobot.hangUpKeepingNode();
  ASSERT_TRUE(wChild.waitForOut(" drive commands could not go out meanwhile); preparing the robot again\n"))
      << wChild.out();
  unlink(wHold.path().c_str());
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return w.size() >= wCut + kBackCommands.size(); }));
  EXPECT_EQ(wRobot.wire().substr(wCut, kBackCommands.size()), kBackCommands)
      << testing::PrintToString(wRobot.wire().substr(wCut));
  wChild.signal(SIGTERM);
  expectEndedBy(wChild, SIGTERM);
}

struct DroppedHeadRow {
  const char* name;
  const char* fault;  // what the row exists to catch
  bool killed;        // SIGKILL while the writes are still held, the guardian's stop; else driven on, then SIGTERM
  friend void PrintTo(const DroppedHeadRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

// A frame cut after its first byte, the rest held past its bound, and the
// robot has taken nothing: the next frame finds the kernel's queue untaken
// and drops it, with the head of the cut frame in it. The rest would then be
// bytes outside any frame, whoever writes next: what the robot reads once it
// reads again is whole frames only, the last the stop.
class DroppedHead : public testing::TestWithParam<DroppedHeadRow> {};

TEST_P(DroppedHead, TheRestOfTheCutFrameNeverGoesOut) {
  const DroppedHeadRow& wRow = GetParam();
  PtyRobot wRobot;
  wRobot.fillUnread('J');
  TempFile wScript(kDriveLong);
  TempDir wDir;
  const std::string wRelease = wDir.put("release", "");
  const std::string wUntaken = wDir.path() + "/untaken";
  Child wChild(deviceArgs(wRobot, wScript),
               writeShimEnv(wRobot, {"DROVO_SHIM_HOLD_AT=" + std::to_string(kTextCommands.size() + 2 * 3 + 1),
                                     "DROVO_SHIM_RELEASE=" + wRelease, "DROVO_SHIM_UNTAKEN_WHEN=" + wUntaken}));
  ASSERT_TRUE(wChild.waitForOut("SERIAL> write error \n", 30s)) << wChild.out();
  std::ofstream(wUntaken) << "now\n";
  // Gone once the next frame found the queue untaken.
  for (const auto wUntil = TestClock::now() + 10s; access(wUntaken.c_str(), F_OK) == 0;) {
    ASSERT_LT(TestClock::now(), wUntil) << "no frame asked what the robot has taken";
    std::this_thread::sleep_for(5ms);
  }
  const size_t wSince = wChild.out().size();
  if (wRow.killed) {
    // Said once the frame that dropped the queue is done with.
    ASSERT_TRUE(wChild.waitForOut("drovoWii: the robot on " + wRobot.path() + " is not taking data")) << wChild.out();
    wChild.signal(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(wChild.wait())) << wChild.out();
  } else {
    unlink(wRelease.c_str());
    // Driven on after the drop, two frames whole.
    const std::string wSent = "gauche=  30\tdroite=  10\nSERIAL> Write successfully ";
    for (const auto wUntil = TestClock::now() + 10s; wChild.out().find(wSent + wSent, wSince) == std::string::npos;) {
      ASSERT_LT(TestClock::now(), wUntil) << wChild.out();
      std::this_thread::sleep_for(10ms);
    }
    wChild.signal(SIGTERM);
    expectEndedBy(wChild, SIGTERM);
  }

  wRobot.setReading(true);
  EXPECT_TRUE(wRobot.waitFor([](const std::string& w) { return w.ends_with(frame(0, 0)); }))
      << testing::PrintToString(wRobot.wire().substr(wRobot.wire().find_last_of('J') + 1));
  const std::string wWire = wRobot.wire();
  const std::string wAfter = wWire.substr(wWire.find_last_of('J') + 1);
  const auto wFrames = framesOf(wAfter);
  ASSERT_GE(wFrames.size(), wRow.killed ? 1U : 3U) << wRow.fault << ": " << testing::PrintToString(wAfter);
  EXPECT_EQ(wFrames.back(), frame(0, 0));
  for (size_t i = 0; i + 1 < wFrames.size(); ++i) EXPECT_EQ(wFrames[i], frame(30, 10)) << i;
}

const DroppedHeadRow kDroppedHeadRows[] = {
    {"DrivenOn", "the link's own rest kept past the drop: it goes out before the next frame", false},
    {"KilledWhileHeld", "the rest kept in the guardian's share past the drop: it goes out before its stop", true},
};

INSTANTIATE_TEST_SUITE_P(Faults, DroppedHead, testing::ValuesIn(kDroppedHeadRows),
                         [](const testing::TestParamInfo<DroppedHeadRow>& parInfo) { return parInfo.param.name; });

TEST(Faults, SecondProgramOnTheSameRobotIsRefused) {
  PtyRobot wRobot;
  TempFile wScript(kDriveLong);
  Child wFirst(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return driving(w, 2); }));

  Child wSecond(deviceArgs(wRobot, wScript));
  int wStatus = wSecond.wait();
  ASSERT_TRUE(WIFEXITED(wStatus));
  EXPECT_EQ(WEXITSTATUS(wStatus), 255);
  EXPECT_EQ(wSecond.err(),
            "drovoWii: " + wRobot.path() + " is in use by another program (another drovoWii?); end that one first\n");
  EXPECT_EQ(wSecond.out(), "");

  // The first drives on, alone on the wire.
  const size_t wFrames = framesOf(wRobot.wire()).size();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return driving(w, wFrames + 3); }));
  EXPECT_EQ(count(wRobot.wire(), "help"), 1U);
  EXPECT_TRUE(wFirst.running());
}

// What answers at a guardian's name in place of a guardian.
enum class Answer {
  says,         // its words, then its end
  floods,       // its words again and again, for as long as they are taken
  staysSilent,  // takes the call and says nothing
  takesNoCall,  // its queue of calls is full: a connect waits for good
};

struct ImpostorRow {
  const char* name;
  const char* fault;  // what the row exists to catch
  bool otherUser;     // bound by user nobody, not by the test's own
  Answer answer;
  std::string words;
  std::string shown;  // how the line shows them; "" for the plain in-use line
  friend void PrintTo(const ImpostorRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

// What a process of the test's own, or of user nobody, answers a drovoWii
// at the name a guardian of parDevice would answer at. It has bound the name
// once the object is made, and ends with it.
class Impostor {
 public:
  Impostor(const std::string& parDevice, const ImpostorRow& parRow) {
    struct stat wStat {};
    if (stat(parDevice.c_str(), &wStat) != 0) return;
    const std::string wName = "drovowii-guardian-" + std::to_string(static_cast<long>(wStat.st_rdev));
    sockaddr_un wAddress{};
    wAddress.sun_family = AF_UNIX;
    wName.copy(wAddress.sun_path + 1, sizeof(wAddress.sun_path) - 1);
    const auto wLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + wName.size());
    std::string wSaid = parRow.words;
    while (parRow.answer == Answer::floods && wSaid.size() < 64 * 1024) wSaid += parRow.words;
    int wPipe[2];
    if (pipe2(wPipe, O_CLOEXEC) != 0) return;
    mPid = fork();
    if (mPid == 0) {
      // Forked from the test's threads: system calls only.
      close(wPipe[0]);
      if (parRow.otherUser && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(1);
      const int wListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (bind(wListen, reinterpret_cast<sockaddr*>(&wAddress), wLength) != 0 || listen(wListen, 0) != 0) _exit(1);
      if (parRow.answer == Answer::takesNoCall) {
        // A queue of none takes one call still: this one fills it.
        const int wFiller = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(wFiller, reinterpret_cast<sockaddr*>(&wAddress), wLength) != 0) _exit(1);
      }
      const char wReady = 'r';
      if (write(wPipe[1], &wReady, 1) != 1) _exit(1);
      if (parRow.answer == Answer::takesNoCall) {
        for (;;) pause();
      }
      const int wCaller = accept4(wListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (wCaller < 0) _exit(1);
      if (parRow.answer == Answer::staysSilent) {
        for (;;) pause();
      }
      // The least send buffer the kernel allows: all but a few kilobytes of
      // what is sent has been read.
      const int wSmall = 1;
      setsockopt(wCaller, SOL_SOCKET, SO_SNDBUF, &wSmall, sizeof(wSmall));
      long wSent = 0;
      do {
        const ssize_t wn = send(wCaller, wSaid.data(), wSaid.size(), MSG_NOSIGNAL);
        if (wn <= 0) break;
        wSent += wn;
      } while (parRow.answer == Answer::floods);
      close(wCaller);
      if (write(wPipe[1], &wSent, sizeof(wSent)) != sizeof(wSent)) _exit(1);
      for (;;) pause();
    }
    close(wPipe[1]);
    mReport = wPipe[0];
    char wReady = 0;
    mBound = mPid > 0 && readReport(&wReady, 1);
  }
  ~Impostor() {
    if (mPid > 0) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
    if (mReport >= 0) close(mReport);
  }
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;

  bool bound() const { return mBound; }

  // How many bytes it sent until the caller went; -1 if it never said.
  long sent() {
    long wSent = -1;
    return readReport(&wSent, sizeof(wSent)) ? wSent : -1;
  }

 private:
  static constexpr uid_t kNobody = 65534;
  static constexpr int kReportWaitMs = 10000;

  bool readReport(void* parInto, size_t parSize) const {
    pollfd wPoll{mReport, POLLIN, 0};
    return poll(&wPoll, 1, kReportWaitMs) == 1 && read(mReport, parInto, parSize) == static_cast<ssize_t>(parSize);
  }

  pid_t mPid = -1;
  int mReport = -1;
  bool mBound = false;
};

class DeviceInUse : public testing::TestWithParam<ImpostorRow> {};

// Another program holds the device, and something else, not a guardian,
// answers where a guardian would: whatever it does, drovoWii says the
// device is in use, reads little and writes none of its controls on the
// terminal, and ends at once.
TEST_P(DeviceInUse, AnImpostorAtTheGuardiansNameCannotWriteOnTheTerminal) {
  const ImpostorRow& wRow = GetParam();
  if (wRow.otherUser && geteuid() != 0)
    GTEST_SKIP() << "only root can answer as another user, and this runs as user " << geteuid();
  PtyRobot wRobot;
  TempFile wScript(kDriveLong);
  const int wHolder = open(wRobot.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_EQ(flock(wHolder, LOCK_EX), 0) << strerror(errno);
  Impostor wImpostor(wRobot.path(), wRow);
  ASSERT_TRUE(wImpostor.bound()) << "the impostor could not bind the guardian's name";

  Child wChild(deviceArgs(wRobot, wScript));
  const int wStatus = wChild.wait();
  close(wHolder);
  ASSERT_TRUE(WIFEXITED(wStatus)) << wRow.fault << ": " << wStatus;
  EXPECT_EQ(WEXITSTATUS(wStatus), 255);
  const std::string wPath = wRobot.path();
  EXPECT_EQ(
      wChild.err(),
      wRow.shown.empty()
          ? "drovoWii: " + wPath + " is in use by another program (another drovoWii?); end that one first\n"
          : "drovoWii: " + wPath + " is held by " + wRow.shown + "; wait for it to end, or switch the robot off\n")
      << wRow.fault;
  EXPECT_EQ(wChild.out(), "");
  EXPECT_EQ(wRobot.wire(), "");
  if (wRow.answer == Answer::floods) {
    // A guardian says one line; what its socket holds unread, at the least
    // send buffer the kernel allows, is a few kilobytes.
    constexpr long kLineBytes = 512;
    constexpr long kUnreadBytes = 16 * 1024;
    const long wSent = wImpostor.sent();
    EXPECT_GE(wSent, kLineBytes) << "the impostor could not flood";
    EXPECT_LE(wSent, kLineBytes + kUnreadBytes) << wRow.fault;
  }
}

const std::string kMadeUp = "the guardian (pid 1) of a drovoWii that ended, waiting up to 9 s more";
// A window title, a clipboard write (OSC 52), a screen clear, made-up text.
const std::string kHostile = "\x1b]0;owned\x07\x1b]52;c;cm0gLXJmIH4K\x07\x1b[2J\x1b[H" + kMadeUp + "\r\n";
const ImpostorRow kImpostorRows[] = {
    {"ItsControlsAreShownEscaped", "the answer printed raw", false, Answer::says, kHostile,
     "\\x1b]0;owned\\x07\\x1b]52;c;cm0gLXJmIH4K\\x07\\x1b[2J\\x1b[H" + kMadeUp + "\\x0d\\x0a"},
    {"AFloodIsReadNoFurtherThanALine", "the answer read with no bound", false, Answer::floods, kHostile, ""},
    {"SilenceHoldsNothingUp", "the answer waited for with no deadline", false, Answer::staysSilent, "", ""},
    {"AFullQueueHoldsNothingUp", "a connect that waits for a call to be taken", false, Answer::takesNoCall, "", ""},
    {"AnotherUserIsNotHeard", "the answerer's user not checked", true, Answer::says, kMadeUp, ""},
};
INSTANTIATE_TEST_SUITE_P(Faults, DeviceInUse, testing::ValuesIn(kImpostorRows),
                         [](const testing::TestParamInfo<ImpostorRow>& parInfo) { return parInfo.param.name; });

// Once the console drops output it drops everything until it has caught up:
// what it shows before saying so is one unbroken stretch, with no later small
// text slipped into the room the full buffer had left.
TEST(Faults, AConsoleThatFellBehindShowsOneStretchBeforeTheGap) {
  PtyRobot wRobot;
  // The remote is soon lost: from then on the robot's bytes are all the
  // console has to show.
  TempFile wScript("rate 0\n130 130 130 *60\n140 150 130 *20\n");
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wChild.waitForOut(kLostStays + "SERIAL> Write successfully ")) << wChild.out();
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));
  wChild.stallOut(true);
  std::string wSent;
  for (int i = 0; i < 4000; ++i) wSent += std::string(99, 'r') + "\n";
  wRobot.send(wSent);
  // Then bytes of their own, each read alone: small enough for any room left.
  for (char c : std::string("abcdefgh")) {
    ASSERT_TRUE(wRobot.waitTaken());
    wRobot.send(std::string(1, c));
  }
  ASSERT_TRUE(wRobot.waitTaken());
  wChild.stallOut(false);
  ASSERT_TRUE(wChild.waitForOut(" bytes of output were dropped\n")) << wChild.out().substr(0, 200);

  const std::string wOut = wChild.out();
  const size_t wFrom = wOut.find(std::string(10, 'r'));
  const size_t wGap = wOut.find("drovoWii: the console fell behind; ");
  ASSERT_LT(wFrom, wGap);
  std::string wShown = wOut.substr(wFrom, wGap - wFrom);
  wShown.pop_back();  // the end of a line, the gap's or its own
  EXPECT_TRUE(wSent.starts_with(wShown)) << "shown before the gap, after its last whole line: "
                                         << testing::PrintToString(wShown.substr(wShown.rfind('\n') + 1));
  wChild.signal(SIGTERM);
  expectEndedBy(wChild, SIGTERM);
}

// A console shared with another program that set it non-blocking answers
// EAGAIN whenever the other program's output took the room first: the
// console waits for room again, and speaks on once read.
TEST(Faults, ANonBlockingConsoleThatFillsUpSpeaksAgain) {
  PtyRobot wRobot;
  TempFile wScript(kDriveLong);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return driving(w, 2); }));
  // The other program holds the same open file as the program's standard
  // output. (glibc 2.36's <sys/pidfd.h> declares its calls without C linkage.)
  const int wPidfd = static_cast<int>(syscall(SYS_pidfd_open, wChild.pid(), 0));
  ASSERT_GE(wPidfd, 0) << strerror(errno);
  const int wShared = static_cast<int>(syscall(SYS_pidfd_getfd, wPidfd, STDOUT_FILENO, 0));
  close(wPidfd);
  ASSERT_GE(wShared, 0) << strerror(errno);
  ASSERT_EQ(fcntl(wShared, F_SETFL, fcntl(wShared, F_GETFL) | O_NONBLOCK), 0);

  // While the console is not read, the program gathers more than a page to
  // write; the other program writes a byte whenever there is room, so that
  // once the console reads again the program's page often finds none.
  wChild.stallOut(true);
  wRobot.send(std::string(32 * 1024, 'f') + "\n");
  ASSERT_TRUE(wRobot.waitTaken());
  std::atomic<bool> wSpamming{true};
  std::atomic<long> wSpammed{0};
  std::thread wOther([&] {
    while (wSpamming) {
      if (write(wShared, "o", 1) == 1) ++wSpammed;
    }
  });
  wChild.stallOut(false);
  const auto wDeadline = TestClock::now() + 5s;
  while (wSpammed < 20000 && TestClock::now() < wDeadline) std::this_thread::sleep_for(1ms);
  wSpamming = false;
  wOther.join();
  close(wShared);

  wRobot.send("read again\r\n");
  EXPECT_TRUE(wChild.waitForOut("read again\n")) << "the console went silent";
  wChild.signal(SIGTERM);
  expectEndedBy(wChild, SIGTERM);
  EXPECT_NE(wChild.out().find("caught SIGTERM; stopping the robot\n"), std::string::npos);
}

// drovoWii | tee drive.log, and Ctrl-C ends tee first.
TEST(Faults, ConsoleThatGoesAwayDoesNotLeaveTheRobotRunning) {
  PtyRobot wRobot;
  TempFile wScript(kDriveLong);
  std::string wCommand = std::string("'") + DROVO_EXE + "'";
  for (const auto& wArg : deviceArgs(wRobot, wScript)) wCommand += " '" + wArg + "'";
  Child wShell("/bin/sh", {"-c", wCommand + " | head -c 200 >/dev/null"});
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return driving(w, 3); }));
  // The console's reader is gone by now; the drive goes on without it.
  const size_t wFrames = framesOf(wRobot.wire()).size();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return driving(w, wFrames + 3); }))
      << "drovoWii died with its console";
  std::ifstream wChildren("/proc/" + std::to_string(wShell.pid()) + "/task/" + std::to_string(wShell.pid()) +
                          "/children");
  pid_t wPid = 0;
  ASSERT_TRUE(wChildren >> wPid);
  std::string wName;
  std::ifstream(std::string("/proc/") + std::to_string(wPid) + "/comm") >> wName;
  ASSERT_EQ(wName, "drovoWii");
  kill(wPid, SIGINT);
  ASSERT_NE(wShell.wait(), -1);
  ASSERT_TRUE(wRobot.waitFor(endsWithStop)) << testing::PrintToString(wRobot.wire());
}

struct StreamRow {
  const char* name;
  std::string input;
  std::string error;  // on standard error, after "drovoWii: -:"
  friend void PrintTo(const StreamRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class HostileStream : public testing::TestWithParam<StreamRow> {};

// From a pipe, a bad line ends the remote's link: the robot is stopped and
// the program goes on showing it.
TEST_P(HostileStream, EndsTheLinkWithTheLineNamed) {
  const StreamRow& wRow = GetParam();
  PtyRobot wRobot;
  Child wChild({"--device", wRobot.path(), "--remote-script", "-"}, kCalibration + wRow.input);
  ASSERT_TRUE(wChild.waitForOut(kLostStays)) << wChild.out() << wChild.err();
  EXPECT_TRUE(wChild.waitForErr("\n"));
  EXPECT_EQ(wChild.err(), "drovoWii: -:" + wRow.error + "; the remote's link ends here\n");
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));
  const auto wFrames = framesOf(wRobot.wire());
  ASSERT_FALSE(wFrames.empty()) << testing::PrintToString(wRobot.wire());
  EXPECT_TRUE(wChild.running());
}

const StreamRow kStreamRows[] = {
    {"CutInTheMiddleOfALine", "140 150 130 *10\n140 150 13", "4: the script ended in the middle of this line"},
    {"MegabyteLine", std::string(1 << 20, '1') + "\n", "3: line is longer than 4096 bytes"},
    {"Binary", std::string("\x01\xff\x7f\0 1 2\n", 9), "3: line holds bytes that are not text"},
    {"HugeRepeat", "1 2 3 *99999999999999999999\n",
     "3: repeat count '99999999999999999999' is out of range; it must be 1..1000000"},
    {"NegativeRepeat", "1 2 3 *-1\n", "3: repeat count '-1' is out of range; it must be 1..1000000"},
    {"RateNotANumber", "rate nan\n", "3: rate 'nan' is not a whole number; it must be 0..1000"},
    {"RateAbsurd", "rate 100000000\n", "3: rate '100000000' is out of range; it must be 0..1000"},
};

INSTANTIATE_TEST_SUITE_P(Faults, HostileStream, testing::ValuesIn(kStreamRows),
                         [](const testing::TestParamInfo<StreamRow>& parInfo) { return parInfo.param.name; });

// Whether this thread of the process is waiting in a futex (a lock or a
// condition) within a few seconds.
bool inFutex(int parPid, int parThread) {
  const std::string wPath = "/proc/" + std::to_string(parPid) + "/task/" + std::to_string(parThread) + "/syscall";
  for (const auto wUntil = TestClock::now() + 5s; TestClock::now() < wUntil;) {
    std::ifstream wSyscall(wPath);
    long wNumber = -1;
    if (wSyscall >> wNumber && wNumber == SYS_futex) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A stop from outside (Ctrl-Z) while the pilot's frame is cut and held:
// the stop takes the device from it, the rest of the cut frame goes out
// first, whole, and once the process goes on the pilot's frames go out
// again, no longer each given up to a stop long sent.
TEST(Faults, AStopThatTakesTheDeviceFromACutFrameFinishesItAndFramesFollowLater) {
  PtyRobot wRobot;
  TempFile wScript(kDriveLong);
  TempFile wHold("");
  const size_t wCut = kTextCommands.size() + 2 * 3 + 1;
  Child wChild(deviceArgs(wRobot, wScript), heldWrites(wRobot, wCut, 0, wHold.path()));
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return w.size() == wCut; }))
      << testing::PrintToString(wRobot.wire());
  const int wPilot = threadNamed(wChild.pid(), "Wii Handler");
  ASSERT_GT(wPilot, 0);
  {
    // Held in its write's wait for the device (up to 200 ms): the stop
    // finds the device taken, asks for it and waits.
    ThreadHold wHeld(wPilot);
    ASSERT_TRUE(wHeld.held()) << wHeld.why();
    wChild.signal(SIGTSTP);
    ASSERT_TRUE(inFutex(wChild.pid(), wChild.pid())) << "main did not wait for the device";
  }
  unlink(wHold.path().c_str());
  ASSERT_TRUE(wChild.waitStopped()) << wChild.out();
  const std::string kDriven = frame(30, 10);
  ASSERT_TRUE(wRobot.waitFor(endsWithStop)) << testing::PrintToString(wRobot.wire());
  EXPECT_EQ(wRobot.wire(), kTextCommands + kDriven + kDriven + kDriven + frame(0, 0));
  const size_t wStopped = framesOf(wRobot.wire()).size();
  wChild.signal(SIGCONT);
  // Suspended until A: its frames are stops, one every 100 ms.
  EXPECT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wStopped + 4; }, 5s))
      << "no frame went out after the stop: " << testing::PrintToString(wRobot.wire());
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

}  // namespace
