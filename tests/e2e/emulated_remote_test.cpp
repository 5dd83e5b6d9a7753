// SPDX-License-Identifier: GPL-2.0-or-later
// The real-remote path end to end: an unmodified drovoWii with the real
// libudev and libxwiimote, an emulated Wii Remote and the pseudo-terminal
// robot.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulated_remote.hpp"
#include "pty_robot.hpp"

namespace {

constexpr int kLevel = 130;
constexpr int kFlatZ = 153;       // a remote lying flat feels 1 g on z
constexpr auto kStartWait = 30s;  // two text commands, the remote, calibration; on a loaded machine

const std::string kLost = "drovoWii: the link to Wii Remote " + kAddress + " was lost; stopping the robot\n";
const std::string kLostNoReconnect = "drovoWii: the link to Wii Remote " + kAddress + " was lost" + kLostStays;
const std::string kBack = "drovoWii: Wii Remote " + kAddress + " is back\n";
const std::string kSilent = "drovoWii: the Wii Remote has not reported its tilt yet; pick it up or move it slightly\n";

std::string finalRef(int parX, int parY, int parZ) {
  return "final ref : x = " + std::to_string(parX) + " y = " + std::to_string(parY) + " z = " + std::to_string(parZ) +
         "\n";
}

size_t occurrences(const std::string& parText, const std::string& parPiece) {
  size_t wCount = 0;
  for (size_t wAt = parText.find(parPiece); wAt != std::string::npos; wAt = parText.find(parPiece, wAt + 1)) ++wCount;
  return wCount;
}

// Waits until the console holds this text parCount times.
bool waitForCount(const Child& parChild, const std::string& parText, size_t parCount,
                  std::chrono::milliseconds parWait = 10s) {
  const auto wDeadline = TestClock::now() + parWait;
  while (occurrences(parChild.out(), parText) < parCount) {
    if (TestClock::now() >= wDeadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Whole frames on the wire so far, one still being written left out.
size_t frameCount(const std::string& parWire) {
  return parWire.size() <= kTextCommands.size() ? 0 : (parWire.size() - kTextCommands.size()) / 3;
}

// The last parCount frames on the wire are all this one.
bool lastFramesAre(const std::string& parWire, const std::string& parFrame, size_t parCount = 2) {
  const auto wFrames = framesOf(parWire);
  return wFrames.size() >= parCount && std::all_of(wFrames.end() - static_cast<std::ptrdiff_t>(parCount), wFrames.end(),
                                                   [&](const std::string& w) { return w == parFrame; });
}

class RealRemote : public testing::Test {
 protected:
  void SetUp() override {
    const std::string wWhy = EmulatedRemote::unavailable();
    if (!wWhy.empty()) GTEST_SKIP() << wWhy;
    mRemote = std::make_unique<EmulatedRemote>();
  }

  // drovoWii against this robot and the emulated remote.
  std::unique_ptr<Child> start(const PtyRobot& parRobot, const std::vector<std::string>& parMore = {}) {
    std::vector<std::string> wArgs{"--device", parRobot.path(), "--remote", kAddress};
    wArgs.insert(wArgs.end(), parMore.begin(), parMore.end());
    return std::make_unique<Child>(wArgs, mRemote->environment());
  }

  // Tilts the remote and waits for the robot to be driven accordingly.
  void expectDrive(const PtyRobot& parRobot, int parX, int parY, int parGauche, int parDroite,
                   const std::string& parAddress = "") {
    mRemote->tilt(parX, parY, kFlatZ, parAddress);
    EXPECT_TRUE(parRobot.waitFor([&](const std::string& w) { return lastFramesAre(w, frame(parGauche, parDroite)); }))
        << "tilt " << parX << " " << parY << ": expected " << parGauche << "/" << parDroite << ", wire "
        << testing::PrintToString(parRobot.wire());
  }

  // Presses A and lets it go once parFrames drive frames went out meanwhile;
  // returns after one more.
  void clickA(const PtyRobot& parRobot, size_t parFrames = 1) {
    const size_t wBefore = frameCount(parRobot.wire());
    mRemote->press('A');
    EXPECT_TRUE(parRobot.waitFor([&](const std::string& w) { return frameCount(w) >= wBefore + parFrames; }));
    mRemote->release('A');
    EXPECT_TRUE(parRobot.waitFor([&](const std::string& w) { return frameCount(w) >= wBefore + parFrames + 1; }));
  }

  std::unique_ptr<EmulatedRemote> mRemote;
};

struct TiltRow {
  const char* name;
  int x;
  int y;
  int gauche;
  int droite;
};

// Neutral 130 130: turn = x - 130, speed = y - 130; left = speed + turn,
// right = speed - turn, each limited to -40..40.
const TiltRow kTilts[] = {
    {"level", 130, 130, 0, 0},
    {"forward", 130, 150, 20, 20},
    {"forward turning right", 140, 150, 30, 10},
    {"back turning left", 120, 115, -25, -5},
    {"on the spot at the limit", 170, 130, 40, -40},
    {"past the limit", 150, 160, 40, 10},
    {"full back", 130, 0, -40, -40},
    {"full tilt", 255, 255, 40, 0},
};

TEST_F(RealRemote, DrivesSwitchesShowsAndStopsOnceWhenLost) {
  PtyRobot wRobot;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  mRemote->connect();
  mRemote->battery(15);
  auto wChild = start(wRobot);
  ASSERT_TRUE(wChild->waitForOut(std::string(60, '#') + "\n" + finalRef(kLevel, kLevel, kFlatZ), kStartWait))
      << wChild->out();
  EXPECT_NE(wChild->out().find("drovoWii: Wii Remote battery at 15%\n"
                               "drovoWii: the Wii Remote's battery is low; replace or charge its batteries soon\n"),
            std::string::npos)
      << wChild->out();
  EXPECT_TRUE(mRemote->waitForEvent("rumble 1")) << "a rumble when calibrated";
  EXPECT_TRUE(mRemote->waitForLeds("1---")) << "LED 1 while driving";

  for (const auto& wRow : kTilts) {
    SCOPED_TRACE(wRow.name);
    expectDrive(wRobot, wRow.x, wRow.y, wRow.gauche, wRow.droite);
  }

  // A held through ten commands is one switch.
  expectDrive(wRobot, 140, 150, 30, 10);
  clickA(wRobot, 10);
  ASSERT_TRUE(wChild->waitForOut("suspend\n")) << wChild->out();
  EXPECT_TRUE(wRobot.waitFor([](const std::string& w) { return lastFramesAre(w, frame(0, 0), 3); }));
  EXPECT_TRUE(mRemote->waitForLeds("---4")) << "LED 4 while suspended";
  EXPECT_TRUE(mRemote->waitForEvent("rumble 1", 2)) << "a rumble on the switch";
  EXPECT_EQ(occurrences(wChild->out(), "suspend\n"), 1U) << wChild->out();
  EXPECT_EQ(occurrences(wChild->out(), "activate\n"), 0U) << wChild->out();

  clickA(wRobot);
  ASSERT_TRUE(wChild->waitForOut("activate\n")) << wChild->out();
  EXPECT_TRUE(mRemote->waitForLeds("1---"));
  EXPECT_TRUE(mRemote->waitForEvent("rumble 1", 3));
  expectDrive(wRobot, 140, 150, 30, 10);

  // A press shorter than a report period reaches drovoWii with its release.
  mRemote->tap('A');
  ASSERT_TRUE(waitForCount(*wChild, "suspend\n", 2)) << "a quick press is not lost: " << wChild->out();
  mRemote->tap('A');
  ASSERT_TRUE(waitForCount(*wChild, "activate\n", 2)) << wChild->out();
  expectDrive(wRobot, 140, 150, 30, 10);

  mRemote->unplug();
  ASSERT_TRUE(wChild->waitForOut(kLostNoReconnect)) << wChild->out();
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));
  // Nothing goes out after the stop frame.
  const std::string wAtLoss = wRobot.wire();
  EXPECT_FALSE(wRobot.waitFor([&](const std::string& w) { return w.size() > wAtLoss.size(); }, 1500ms))
      << testing::PrintToString(wRobot.wire().substr(wAtLoss.size()));
  const auto wFrames = framesOf(wRobot.wire());
  ASSERT_GE(wFrames.size(), 2U);
  EXPECT_EQ(wFrames.end()[-2], frame(30, 10)) << "one stop frame, right after the drive";
  EXPECT_EQ(occurrences(wChild->out(), kLostNoReconnect), 1U) << wChild->out();
  EXPECT_TRUE(wChild->running());
  EXPECT_EQ(wChild->err(), "");
}

TEST_F(RealRemote, ComesBackAsANewDeviceCalibratesAgainAndArmsAtNeutral) {
  PtyRobot wRobot;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  mRemote->connect();
  auto wChild = start(wRobot, {"--reconnect"});
  ASSERT_TRUE(wChild->waitForOut(finalRef(kLevel, kLevel, kFlatZ), kStartWait)) << wChild->out();
  expectDrive(wRobot, 140, 150, 30, 10);

  mRemote->unplug();
  ASSERT_TRUE(wChild->waitForOut(kLost)) << wChild->out();
  ASSERT_TRUE(mRemote->waitForEvent("gone"));
  // The remote comes back held a little differently: a new neutral.
  mRemote->tilt(128, 128, kFlatZ);
  mRemote->connect();
  ASSERT_TRUE(wChild->waitForOut(kBack + "drovoWii: Wii Remote battery at 100%\n", kStartWait)) << wChild->out();
  ASSERT_TRUE(wChild->waitForOut(finalRef(128, 128, kFlatZ) + "suspend\n", kStartWait)) << wChild->out();
  EXPECT_TRUE(mRemote->waitForLeds("---4")) << "suspended after the return";
  EXPECT_TRUE(wRobot.waitFor([](const std::string& w) { return lastFramesAre(w, frame(0, 0), 3); }));

  // Tilted, A is refused; at the new neutral it resumes, and the drive
  // follows the returned remote's tilt.
  mRemote->tilt(140, 150, kFlatZ);
  clickA(wRobot);
  ASSERT_TRUE(wChild->waitForOut("drovoWii: level the Wii Remote first: A resumes driving only near neutral\n"))
      << wChild->out();
  mRemote->tilt(128, 128, kFlatZ);
  clickA(wRobot);
  ASSERT_TRUE(wChild->waitForOut("activate\n")) << wChild->out();
  EXPECT_TRUE(mRemote->waitForLeds("1---"));
  expectDrive(wRobot, 140, 150, 34, 10);
  expectDrive(wRobot, 118, 128, -10, 10);
  EXPECT_EQ(wChild->err(), "");
}

// The LEDs are written when what they show changes, and only then: a remote
// that comes back starts dark and is told, and a Ctrl-Z while suspended
// changes nothing.
TEST_F(RealRemote, LedsAreWrittenOnlyWhenTheyChange) {
  PtyRobot wRobot;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  mRemote->connect();
  auto wChild = start(wRobot, {"--reconnect"});
  ASSERT_TRUE(wChild->waitForOut(finalRef(kLevel, kLevel, kFlatZ), kStartWait)) << wChild->out();
  clickA(wRobot);
  ASSERT_TRUE(wChild->waitForOut("suspend\n")) << wChild->out();
  wChild->signal(SIGTSTP);
  ASSERT_TRUE(wChild->waitStopped());
  wChild->signal(SIGCONT);
  ASSERT_TRUE(wChild->waitForOut("drovoWii: continued; ")) << wChild->out();
  const size_t wFrames = frameCount(wRobot.wire());
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return frameCount(w) >= wFrames + 3; }));

  mRemote->unplug();
  ASSERT_TRUE(wChild->waitForOut(kLost)) << wChild->out();
  ASSERT_TRUE(mRemote->waitForEvent("gone"));
  mRemote->connect();
  // Calibrated and suspended after its (last) return: a remote found while
  // hid-wiimote still sets it up may be lost and back once more first.
  bool wArmed = false;
  for (const auto wDeadline = TestClock::now() + kStartWait; !wArmed && TestClock::now() < wDeadline;) {
    const std::string wOut = wChild->out();
    const size_t wBackAt = wOut.rfind(kBack);
    wArmed = wBackAt != std::string::npos &&
             wOut.find(finalRef(kLevel, kLevel, kFlatZ) + "suspend\n", wBackAt) != std::string::npos;
    if (!wArmed) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(wArmed) << wChild->out();
  clickA(wRobot);
  ASSERT_TRUE(wChild->waitForOut("activate\n")) << wChild->out();
  // The last write is seen as it is, and every write before it with it:
  // each device had two, a change each.
  std::vector<std::string> wWrites;
  for (const auto wDeadline = TestClock::now() + 10s; TestClock::now() < wDeadline;) {
    wWrites.clear();
    for (const auto& wEvent : mRemote->events()) {
      if (wEvent.starts_with("leds ") || wEvent == "gone") wWrites.push_back(wEvent);
    }
    if (wWrites.size() > 1 && wWrites.end()[-2] != "gone" && wWrites.back() == "leds 1---" &&
        std::ranges::count(wWrites, "gone") == 1) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const auto wGone = std::ranges::find(wWrites, "gone");
  ASSERT_NE(wGone, wWrites.end()) << testing::PrintToString(wWrites);
  EXPECT_EQ(wGone - wWrites.begin(), 2) << "writes to the first: " << testing::PrintToString(wWrites);
  EXPECT_EQ(wWrites.end() - wGone - 1, 2) << "writes to the returned: " << testing::PrintToString(wWrites);
  EXPECT_EQ(wWrites.back(), "leds 1---");
  wChild->signal(SIGTERM);
  EXPECT_NE(wChild->wait(), -1);
}

// hid-wiimote registers the input devices a while after the HID device
// appears; meanwhile opening the remote fails with ENODEV.
TEST_F(RealRemote, WaitsForARemoteStillConnecting) {
  PtyRobot wRobot;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  auto wChild = start(wRobot);
  ASSERT_TRUE(
      wChild->waitForOut("drovoWii: waiting up to 10 s for Wii Remote " + kAddress + " to connect\n", kStartWait));
  mRemote->connect(1500ms);
  ASSERT_TRUE(wChild->waitForOut(finalRef(kLevel, kLevel, kFlatZ), kStartWait)) << wChild->out();
  expectDrive(wRobot, 140, 150, 30, 10);
  EXPECT_EQ(wChild->out().find("cannot be opened"), std::string::npos) << wChild->out();
  EXPECT_EQ(wChild->out().find("is connected; pair it"), std::string::npos) << wChild->out();
}

// A lost remote's HID device stays a while after its input devices went:
// waiting for it to come back is neither a flood of retries nor of messages.
TEST_F(RealRemote, WaitsQuietlyWhileALostRemoteLingers) {
  PtyRobot wRobot;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  mRemote->connect();
  auto wChild = start(wRobot, {"--reconnect"});
  ASSERT_TRUE(wChild->waitForOut(finalRef(kLevel, kLevel, kFlatZ), kStartWait)) << wChild->out();
  mRemote->unplug(false, 2s);
  ASSERT_TRUE(wChild->waitForOut(kLost)) << wChild->out();
  ASSERT_TRUE(mRemote->waitForEvent("gone"));
  // Two seconds of remains, looked at a few times a second: not a busy loop.
  EXPECT_LE(mRemote->looks(), 40);
  mRemote->connect();
  ASSERT_TRUE(wChild->waitForOut(kBack, kStartWait)) << wChild->out();
  ASSERT_TRUE(wChild->waitForOut("suspend\n", kStartWait)) << wChild->out();

  const std::string wOut = wChild->out();
  const std::string wWaiting = wOut.substr(wOut.find(kLost), wOut.find(kBack) - wOut.find(kLost));
  EXPECT_EQ(occurrences(wOut, "waiting up to 10 s"), 1U) << wOut;
  EXPECT_LE(std::count(wWaiting.begin(), wWaiting.end(), '\n'), 4) << wWaiting;
  EXPECT_EQ(wWaiting.find("permission"), std::string::npos) << wWaiting;
}

// The input core passes on no value equal to the last one: drovoWii started
// again while the remote lies still hears nothing, however long.
TEST_F(RealRemote, ARemoteLyingStillIsWaitedForAndNotInvented) {
  mRemote->holdInHand(false);
  mRemote->tiltRaw(8, 12, 100);  // reads 130 131 153
  mRemote->connect();
  {
    PtyRobot wRobot;
    auto wFirst = start(wRobot);
    ASSERT_TRUE(wFirst->waitForOut(finalRef(130, 131, kFlatZ), kStartWait)) << wFirst->out();
    wFirst->signal(SIGINT);
    ASSERT_NE(wFirst->wait(), -1);
  }
  PtyRobot wRobot;
  auto wChild = start(wRobot);
  ASSERT_TRUE(wChild->waitForOut(kSilent, kStartWait)) << wChild->out();
  EXPECT_EQ(wChild->out().find("final ref"), std::string::npos) << wChild->out();
  EXPECT_EQ(wRobot.wire(), kTextCommands) << "no drive before a reading";

  // A nudge of 2 counts on one axis: the input core smooths it to 1 and sends
  // that axis alone. The others still hold what the remote last reported.
  mRemote->tiltRaw(10, 12, 100);
  ASSERT_TRUE(wChild->waitForOut(finalRef(130, 131, kFlatZ), kStartWait)) << wChild->out();
  EXPECT_EQ(occurrences(wChild->out(), kSilent), 1U) << wChild->out();
  EXPECT_TRUE(wRobot.waitFor([](const std::string& w) { return lastFramesAre(w, frame(0, 0), 3); }))
      << "held level, the robot stands: " << testing::PrintToString(wRobot.wire());
}

const std::string kStale =
    "drovoWii: the Wii Remote stopped reporting its tilt; the robot is stopped; move the remote and press A\n";

// The kernel passes on only changes, so a remote lying tilted (dropped at an
// angle) reports nothing at all; one held in a hand trembles and reports on.
struct StaleRow {
  const char* name;
  bool inHand;
  friend void PrintTo(const StaleRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class RealRemoteStale : public RealRemote, public testing::WithParamInterface<StaleRow> {};

TEST_P(RealRemoteStale, ATiltedRemoteStopsTheRobotOnlyWhenItFallsSilent) {
  PtyRobot wRobot;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  mRemote->connect();
  auto wChild = start(wRobot);
  ASSERT_TRUE(wChild->waitForOut(finalRef(kLevel, kLevel, kFlatZ), kStartWait)) << wChild->out();
  mRemote->holdInHand(GetParam().inHand);
  expectDrive(wRobot, 140, 150, 30, 10);
  const size_t wDriving = frameCount(wRobot.wire());
  if (GetParam().inHand) {
    // Five seconds at a steady tilt: fifty frames, all of them driving.
    ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return frameCount(w) >= wDriving + 50; }, 15s));
    const auto wFrames = framesOf(wRobot.wire());
    for (size_t i = wDriving; i < wFrames.size(); ++i) EXPECT_EQ(wFrames[i], frame(30, 10)) << "frame " << i;
    EXPECT_EQ(wChild->out().find(kStale), std::string::npos) << wChild->out();
    return;
  }
  // Within the bound (1 s, ten frames) the robot is stopped and stays so.
  ASSERT_TRUE(wChild->waitForOut(kStale)) << wChild->out();
  EXPECT_TRUE(wRobot.waitFor([](const std::string& w) { return lastFramesAre(w, frame(0, 0), 5); }));
  const auto wFrames = framesOf(wRobot.wire());
  const auto wStop = std::find(wFrames.begin() + static_cast<std::ptrdiff_t>(wDriving), wFrames.end(), frame(0, 0));
  ASSERT_NE(wStop, wFrames.end());
  EXPECT_LE(wStop - wFrames.begin() - static_cast<std::ptrdiff_t>(wDriving), 12) << "frames before the stop";
  EXPECT_TRUE(std::all_of(wStop, wFrames.end(), [](const std::string& w) { return w == frame(0, 0); }));
  // Moved and armed at neutral, it drives again.
  mRemote->holdInHand(true);
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  clickA(wRobot);
  ASSERT_TRUE(wChild->waitForOut("activate\n")) << wChild->out();
  expectDrive(wRobot, 140, 150, 30, 10);
}

const StaleRow kStaleRows[] = {{"HeldInAHand", true}, {"LyingTilted", false}};

INSTANTIATE_TEST_SUITE_P(RealRemote, RealRemoteStale, testing::ValuesIn(kStaleRows),
                         [](const testing::TestParamInfo<StaleRow>& parInfo) { return parInfo.param.name; });

// What the program meets first of a remote going away.
enum class FirstSign {
  readErrors,     // the nodes fail reads before any hot-plug event
  hotplugEvents,  // the hot-plug events come while the nodes still read
  accelReadError  // only the accelerometer's node fails: the core still reads
};

struct LossRow {
  const char* name;
  FirstSign first;
  friend void PrintTo(const LossRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class RealRemoteLoss : public RealRemote, public testing::WithParamInterface<LossRow> {};

TEST_P(RealRemoteLoss, IsNoticedFromTheFirstSignal) {
  PtyRobot wRobot;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  mRemote->connect();
  auto wChild = start(wRobot);
  ASSERT_TRUE(wChild->waitForOut(finalRef(kLevel, kLevel, kFlatZ), kStartWait)) << wChild->out();
  expectDrive(wRobot, 140, 150, 30, 10);
  switch (GetParam().first) {
    case FirstSign::readErrors:
      mRemote->hangUp();
      break;
    case FirstSign::hotplugEvents:
      mRemote->unplug(true);
      break;
    case FirstSign::accelReadError:
      mRemote->hangUpNode("accel");
      break;
  }
  ASSERT_TRUE(wChild->waitForOut(kLostNoReconnect)) << wChild->out();
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));
  if (GetParam().first == FirstSign::hotplugEvents) {
    mRemote->hangUp();
  } else {
    mRemote->unplug();
  }
  const std::string wAtLoss = wRobot.wire();
  EXPECT_FALSE(wRobot.waitFor([&](const std::string& w) { return w.size() > wAtLoss.size(); }, 1s));
  EXPECT_EQ(occurrences(wChild->out(), kLostNoReconnect), 1U) << wChild->out();
}

const LossRow kLossRows[] = {
    {"ReadErrorWithNoHotplugEvent", FirstSign::readErrors},
    {"HotplugEventsWhileTheNodesStillRead", FirstSign::hotplugEvents},
    {"AccelerometerNodeAlone", FirstSign::accelReadError},
};

INSTANTIATE_TEST_SUITE_P(RealRemote, RealRemoteLoss, testing::ValuesIn(kLossRows),
                         [](const testing::TestParamInfo<LossRow>& parInfo) { return parInfo.param.name; });

TEST_F(RealRemote, HoldBDrivesOnlyWhileTheTriggerIsHeld) {
  PtyRobot wRobot;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  mRemote->connect();
  auto wChild = start(wRobot, {"--no-config", "--hold-b"});
  ASSERT_TRUE(wChild->waitForOut(finalRef(kLevel, kLevel, kFlatZ), kStartWait)) << wChild->out();
  mRemote->tilt(140, 150, kFlatZ);
  EXPECT_TRUE(wRobot.waitFor([](const std::string& w) { return lastFramesAre(w, frame(0, 0), 3); }))
      << "tilted without B: " << testing::PrintToString(wRobot.wire());
  mRemote->press('B');
  expectDrive(wRobot, 140, 150, 30, 10);
  mRemote->release('B');
  EXPECT_TRUE(wRobot.waitFor([](const std::string& w) { return lastFramesAre(w, frame(0, 0)); }))
      << "B let go: " << testing::PrintToString(wRobot.wire());
  wChild->signal(SIGTERM);
  EXPECT_NE(wChild->wait(), -1);
}

// A build configured with a default address (-DDROVO_REMOTE_ADDRESS=...)
// always has one to drive: what a run without one does is seen in every
// other build.
#define SKIP_WITH_A_DEFAULT_ADDRESS()                                        \
  if (!std::string(DROVO_REMOTE_ADDRESS).empty()) {                          \
    GTEST_SKIP() << "this build's default address is " DROVO_REMOTE_ADDRESS; \
  }

TEST_F(RealRemote, WithoutAnAddressDrivesTheOneConnectedAndSaysWhich) {
  SKIP_WITH_A_DEFAULT_ADDRESS();
  PtyRobot wRobot;
  Child wNone({"--no-config", "--device", wRobot.path()}, mRemote->environment());
  ASSERT_TRUE(
      wNone.waitForOut("drovoWii: no Wii Remote is connected; pair it and connect it with bluetoothctl, "
                       "then start again\n",
                       kStartWait))
      << wNone.out();
  EXPECT_NE(wNone.out().find("drovoWii: waiting up to 10 s for a Wii Remote to connect\n"), std::string::npos);
  wNone.signal(SIGTERM);
  EXPECT_NE(wNone.wait(), -1);

  PtyRobot wRobot2;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  mRemote->connect(300ms, "00:11:22:AB:CD:EF");
  Child wChild({"--no-config", "--device", wRobot2.path(), "--reconnect"}, mRemote->environment());
  ASSERT_TRUE(
      wChild.waitForOut("drovoWii: driving Wii Remote 00:11:22:AB:CD:EF, the first one connected\n", kStartWait))
      << wChild.out();
  ASSERT_TRUE(wChild.waitForOut(finalRef(kLevel, kLevel, kFlatZ), kStartWait)) << wChild.out();
  expectDrive(wRobot2, 140, 150, 30, 10);
  mRemote->unplug();
  ASSERT_TRUE(wChild.waitForOut("drovoWii: the link to Wii Remote 00:11:22:AB:CD:EF was lost; stopping the robot\n"))
      << wChild.out();
  ASSERT_TRUE(
      wChild.waitForOut("drovoWii: waiting for Wii Remote 00:11:22:AB:CD:EF to come back; press a button on it\n"))
      << wChild.out();
  ASSERT_TRUE(mRemote->waitForEvent("gone"));
  mRemote->connect(300ms, "00:11:22:AB:CD:EF");
  ASSERT_TRUE(wChild.waitForOut("drovoWii: Wii Remote 00:11:22:AB:CD:EF is back\n", kStartWait)) << wChild.out();
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

// Several devices of hid-wiimote in one testbed, as a household or a
// classroom has them.
const std::string kOther = "00:11:22:AB:CD:EF";
const std::string kBoard = "00:22:4C:6E:12:34";
const std::string kPro = "00:22:4C:6E:56:78";

std::string drivingFirst(const std::string& parAddress) {
  return "drovoWii: driving Wii Remote " + parAddress + ", the first one connected\n";
}

std::string notDriven(const std::string& parOther, const std::string& parDriven) {
  return "drovoWii: Wii Remote " + parOther + " is connected, but this run drives Wii Remote " + parDriven +
         " only; to drive " + parOther + " instead, start drovoWii with --remote " + parOther + "\n";
}

const std::string kBoardIs = "a Wii Balance Board, which has no accelerometer to drive with";
const std::string kProIs = "a Wii U Pro Controller, which has no accelerometer to drive with";

class RealRemotes : public RealRemote {
 protected:
  // drovoWii with no remote asked for.
  std::unique_ptr<Child> startAny(const PtyRobot& parRobot, const std::vector<std::string>& parMore = {}) {
    std::vector<std::string> wArgs{"--no-config", "--device", parRobot.path()};
    wArgs.insert(wArgs.end(), parMore.begin(), parMore.end());
    return std::make_unique<Child>(wArgs, mRemote->environment());
  }

  // After what it said last, the program says nothing more, no longer looks
  // at the device, and has sent the robot nothing but its text commands:
  // it gave the device up.
  // Given up, the run ends at once with status 255, the line that said what
  // to fix its last: no wait would change it. The robot got its text
  // commands and the ending's stop, and nothing else.
  void expectGivenUp(Child& parChild, const PtyRobot& parRobot, const std::string& parAddress) {
    const int wLooks = mRemote->looks(parAddress);
    const int wStatus = parChild.wait(5s);
    ASSERT_TRUE(WIFEXITED(wStatus)) << "still running after giving up: " << parChild.out();
    EXPECT_EQ(WEXITSTATUS(wStatus), 255) << parChild.err();
    const std::string wSaid = parChild.out();
    // Only the ending's stop command follows, as the classic console shows it.
    const std::string kFix = "then start drovoWii again\n";
    ASSERT_NE(wSaid.rfind(kFix), std::string::npos) << wSaid;
    const std::string kStopLine = "SERIAL> Write successfully \n";
    const std::string wAfter = wSaid.substr(wSaid.rfind(kFix) + kFix.size());
    EXPECT_TRUE(wAfter.starts_with(kStopLine) && wAfter.find_first_not_of('\n', kStopLine.size()) == std::string::npos)
        << wSaid;
    EXPECT_EQ(mRemote->looks(parAddress), wLooks);
    EXPECT_EQ(parRobot.wire(), kTextCommands + frame(0, 0));
    EXPECT_EQ(wSaid.find("is connected; pair it"), std::string::npos) << wSaid;
    EXPECT_EQ(wSaid.find("trying again"), std::string::npos) << wSaid;
    EXPECT_EQ(wSaid.find("input devices are missing"), std::string::npos) << wSaid;
  }
};

// Remote A drives; when it is lost, remote B, connected and tilted all the
// while, is not taken for A come back: the run waits for A.
TEST_F(RealRemotes, OneRemoteForTheWholeRunAnotherIsNeverTakenForIt) {
  SKIP_WITH_A_DEFAULT_ADDRESS();
  PtyRobot wRobot;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  mRemote->connect(300ms, kAddress);
  mRemote->connect(300ms, kOther);
  ASSERT_TRUE(mRemote->waitForEvent("inputs", 2));
  auto wChild = startAny(wRobot, {"--reconnect"});
  ASSERT_TRUE(wChild->waitForOut(finalRef(kLevel, kLevel, kFlatZ), kStartWait)) << wChild->out();
  EXPECT_NE(wChild->out().find(drivingFirst(kAddress)), std::string::npos) << wChild->out();
  expectDrive(wRobot, 140, 150, 30, 10, kAddress);

  // Whoever holds B tilts it.
  mRemote->tilt(140, 140, kFlatZ, kOther);
  mRemote->unplug(false, 0ms, kAddress);
  ASSERT_TRUE(wChild->waitForOut(kLost)) << wChild->out();
  ASSERT_TRUE(wChild->waitForOut("waiting for Wii Remote " + kAddress + " to come back")) << wChild->out();
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));
  const std::string wAtLoss = wRobot.wire();
  EXPECT_FALSE(wRobot.waitFor([&](const std::string& w) { return w.size() > wAtLoss.size(); }, 2s))
      << "B drove: " << testing::PrintToString(wRobot.wire().substr(wAtLoss.size()));
  EXPECT_EQ(wChild->out().find("is back"), std::string::npos) << wChild->out();

  // A comes back: it is back, and B is still not driven.
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  mRemote->tilt(140, 140, kFlatZ, kOther);
  mRemote->connect(300ms, kAddress);
  ASSERT_TRUE(wChild->waitForOut(kBack, kStartWait)) << wChild->out();
  ASSERT_TRUE(wChild->waitForOut(finalRef(kLevel, kLevel, kFlatZ) + "suspend\n", kStartWait)) << wChild->out();
  clickA(wRobot);
  ASSERT_TRUE(wChild->waitForOut("activate\n")) << wChild->out();
  expectDrive(wRobot, 140, 150, 30, 10, kAddress);
  const auto wFrames = framesOf(wRobot.wire());
  EXPECT_EQ(std::find(wFrames.begin(), wFrames.end(), frame(20, 0)), wFrames.end()) << "B's tilt drove the robot";
  // B is named once, with how to drive it, however often the run looked.
  EXPECT_EQ(occurrences(wChild->out(), notDriven(kOther, kAddress)), 1U) << wChild->out();
  EXPECT_EQ(occurrences(wChild->out(), "drovoWii: Wii Remote " + kOther), 1U) << wChild->out();
}

TEST_F(RealRemotes, ABalanceBoardAndAProControllerArePassedOver) {
  SKIP_WITH_A_DEFAULT_ADDRESS();
  PtyRobot wRobot;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  mRemote->connect(300ms, kBoard, EmulatedKind::balanceBoard);
  mRemote->connect(300ms, kPro, EmulatedKind::proController);
  mRemote->connect(300ms, kAddress, EmulatedKind::wiiRemotePlus);
  ASSERT_TRUE(mRemote->waitForEvent("inputs", 3));
  auto wChild = startAny(wRobot);
  ASSERT_TRUE(wChild->waitForOut(finalRef(kLevel, kLevel, kFlatZ), kStartWait)) << wChild->out();
  EXPECT_NE(wChild->out().find("drovoWii: passing over " + kBoard + ": it is " + kBoardIs + "\n" +
                               "drovoWii: passing over " + kPro + ": it is " + kProIs + "\n" + drivingFirst(kAddress)),
            std::string::npos)
      << wChild->out();
  expectDrive(wRobot, 140, 150, 30, 10);
  EXPECT_EQ(wChild->out().find("input devices are missing"), std::string::npos) << wChild->out();
  EXPECT_EQ(occurrences(wChild->out(), "passing over"), 2U) << wChild->out();
}

// One the driver never finished setting up does not hold up a remote that
// came after it.
TEST_F(RealRemotes, ADeviceNeverSetUpDoesNotHoldUpTheRemote) {
  SKIP_WITH_A_DEFAULT_ADDRESS();
  PtyRobot wRobot;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  mRemote->connect(600s, kOther);
  mRemote->connect(300ms, kAddress);
  ASSERT_TRUE(mRemote->waitForEvent("inputs"));
  auto wChild = startAny(wRobot);
  ASSERT_TRUE(wChild->waitForOut(finalRef(kLevel, kLevel, kFlatZ), kStartWait)) << wChild->out();
  EXPECT_NE(wChild->out().find("drovoWii: passing over " + kOther +
                               ": it is a device that hid-wiimote could not set up, so it cannot drive\n" +
                               drivingFirst(kAddress)),
            std::string::npos)
      << wChild->out();
  expectDrive(wRobot, 140, 150, 30, 10);
}

struct AskedForRow {
  const char* name;
  EmulatedKind kind;
  std::string address;
  std::string is;
  friend void PrintTo(const AskedForRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class RealRemotesAskedFor : public RealRemotes, public testing::WithParamInterface<AskedForRow> {};

// Named with --remote, a device that cannot drive is said to be what it is
// at once, and given up.
TEST_P(RealRemotesAskedFor, ADeviceWithoutTiltIsNamedAtOnceAndGivenUp) {
  PtyRobot wRobot;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  mRemote->connect(300ms, kAddress);
  mRemote->connect(300ms, GetParam().address, GetParam().kind);
  ASSERT_TRUE(mRemote->waitForEvent("inputs", 2));
  auto wChild = startAny(wRobot, {"--remote", GetParam().address});
  const std::string wWaiting = "drovoWii: waiting up to 10 s for Wii Remote " + GetParam().address + " to connect\n";
  const std::string wIs = "drovoWii: " + GetParam().address + ", the remote asked for, is " + GetParam().is +
                          "; give --remote the address of a Wii Remote (drovoWii --list-remotes shows them), then "
                          "start drovoWii again\n";
  ASSERT_TRUE(wChild->waitForOut(wWaiting + wIs, kStartWait)) << wChild->out();
  expectGivenUp(*wChild, wRobot, GetParam().address);
  EXPECT_EQ(wChild->out().find(kAddress), std::string::npos) << "the remote beside it is not taken instead";
}

const AskedForRow kAskedForRows[] = {
    {"BalanceBoard", EmulatedKind::balanceBoard, kBoard, kBoardIs},
    {"ProController", EmulatedKind::proController, kPro, kProIs},
};

INSTANTIATE_TEST_SUITE_P(RealRemotes, RealRemotesAskedFor, testing::ValuesIn(kAskedForRows),
                         [](const testing::TestParamInfo<AskedForRow>& parInfo) { return parInfo.param.name; });

struct OrderRow {
  const char* name;
  int firstHandle;  // the ACL link of the remote that connects first
  int secondHandle;
  bool firstSlower;  // the first is still being set up when the second is ready
  friend void PrintTo(const OrderRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class RealRemotesOrder : public RealRemotes, public testing::WithParamInterface<OrderRow> {};

// hci0:100 sorts before hci0:99 as text; the remote that connected first
// drives, whichever is listed first and whichever is ready first.
TEST_P(RealRemotesOrder, TheFirstToConnectDrives) {
  SKIP_WITH_A_DEFAULT_ADDRESS();
  const OrderRow& wRow = GetParam();
  PtyRobot wRobot;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  std::unique_ptr<Child> wChild;
  if (wRow.firstSlower) {
    wChild = startAny(wRobot);
    ASSERT_TRUE(wChild->waitForOut("drovoWii: waiting up to 10 s for a Wii Remote to connect\n", kStartWait));
  }
  mRemote->connect(wRow.firstSlower ? 1500ms : 300ms, kAddress, EmulatedKind::wiiRemote, wRow.firstHandle);
  mRemote->connect(300ms, kOther, EmulatedKind::wiiRemotePlus, wRow.secondHandle);
  ASSERT_TRUE(mRemote->waitForEvent("inputs", 2));
  if (!wChild) wChild = startAny(wRobot);
  ASSERT_TRUE(wChild->waitForOut(finalRef(kLevel, kLevel, kFlatZ), kStartWait)) << wChild->out();
  EXPECT_NE(wChild->out().find(drivingFirst(kAddress)), std::string::npos) << wChild->out();
  EXPECT_EQ(occurrences(wChild->out(), notDriven(kOther, kAddress)), 1U) << wChild->out();
  mRemote->tilt(140, 140, kFlatZ, kOther);
  expectDrive(wRobot, 140, 150, 30, 10, kAddress);
}

const OrderRow kOrderRows[] = {
    {"FirstOnHci0Handle99", 99, 100, false},
    {"FirstOnHci0Handle100", 100, 99, false},
    {"FirstStillBeingSetUp", 99, 100, true},
};

INSTANTIATE_TEST_SUITE_P(RealRemotes, RealRemotesOrder, testing::ValuesIn(kOrderRows),
                         [](const testing::TestParamInfo<OrderRow>& parInfo) { return parInfo.param.name; });

struct DeniedRow {
  const char* name;
  const char* node;   // the input device whose node may not be opened
  const char* error;  // how its open fails
  const char* what;
  const char* why;
  friend void PrintTo(const DeniedRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class RealRemotesDenied : public RealRemotes, public testing::WithParamInterface<DeniedRow> {};

// The core node readable and the accelerometer not, or the other way round:
// either way one line says what to fix, and the run ends right after it,
// even with --reconnect.
TEST_P(RealRemotesDenied, ANodeThatMayNotBeOpenedSaysWhatToFixAndIsGivenUp) {
  const DeniedRow& wRow = GetParam();
  PtyRobot wRobot;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  mRemote->connect();
  ASSERT_TRUE(mRemote->waitForEvent("inputs"));
  const std::string wNode = mRemote->node(wRow.node);
  ChildEnv wEnv = mRemote->environment();
  for (auto& wVar : wEnv.vars) {
    if (wVar.starts_with("LD_PRELOAD=")) wVar = std::string("LD_PRELOAD=") + DROVO_OPEN_SHIM + " " + wVar.substr(11);
  }
  wEnv.vars.push_back(std::string("DROVO_DENY_OPEN=") + wRow.error + ":" + wNode);
  Child wChild({"--no-config", "--device", wRobot.path(), "--remote", kAddress, "--reconnect"}, wEnv);
  const std::string wLine = "drovoWii: Wii Remote " + kAddress + ": its " + wRow.what + " " + wNode +
                            " cannot be opened (" + wRow.why +
                            "); install drovoWii's udev rule 70-drovowii.rules, which lets the user logged in at the "
                            "machine open it, and log in there (not over ssh), or join a group that may read it; "
                            "then start drovoWii again\n";
  ASSERT_TRUE(wChild.waitForOut(wLine, kStartWait)) << wChild.out();
  expectGivenUp(wChild, wRobot, kAddress);
  EXPECT_EQ(occurrences(wChild.out(), "cannot be opened"), 1U) << wChild.out();
  EXPECT_EQ(wChild.out().find("pick it up"), std::string::npos) << wChild.out();
  EXPECT_EQ(mRemote->count(std::string("open ") + wRow.node), 0U);
}

const DeniedRow kDeniedRows[] = {
    {"AccelerometerNotAllowed", "accel", "EACCES", "accelerometer", "Permission denied"},
    {"CoreNotPermitted", "core", "EPERM", "input device", "Operation not permitted"},
};

INSTANTIATE_TEST_SUITE_P(RealRemotes, RealRemotesDenied, testing::ValuesIn(kDeniedRows),
                         [](const testing::TestParamInfo<DeniedRow>& parInfo) { return parInfo.param.name; });

struct BatteryRow {
  const char* name;
  std::string capacity;  // what the battery's capacity attribute holds
  int shown;             // the percent shown, or -1 for none
  friend void PrintTo(const BatteryRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class RealRemotesBattery : public RealRemotes, public testing::WithParamInterface<BatteryRow> {};

// A capacity that is not a whole percent is no battery level: nothing is
// shown, and no low battery is warned of.
TEST_P(RealRemotesBattery, OnlyAWholePercentIsShown) {
  PtyRobot wRobot;
  mRemote->tilt(kLevel, kLevel, kFlatZ);
  mRemote->connect();
  mRemote->batteryText(GetParam().capacity);
  auto wChild = start(wRobot, {"--no-config"});
  ASSERT_TRUE(wChild->waitForOut(finalRef(kLevel, kLevel, kFlatZ), kStartWait)) << wChild->out();
  const std::string wOut = wChild->out();
  if (GetParam().shown >= 0) {
    EXPECT_EQ(occurrences(wOut, "drovoWii: Wii Remote battery at " + std::to_string(GetParam().shown) + "%\n"), 1U)
        << wOut;
  } else {
    EXPECT_EQ(wOut.find("battery at"), std::string::npos) << wOut;
  }
  EXPECT_EQ(wOut.find("battery is low"), std::string::npos) << wOut;
  expectDrive(wRobot, 140, 150, 30, 10);
}

const BatteryRow kBatteryRows[] = {
    {"Empty", "", -1},
    {"Text", "abc", -1},
    {"OverAHundred", "150", -1},
    {"Negative", "-5", -1},
    {"WithItsNewline", "42\n", 42},
};

INSTANTIATE_TEST_SUITE_P(RealRemotes, RealRemotesBattery, testing::ValuesIn(kBatteryRows),
                         [](const testing::TestParamInfo<BatteryRow>& parInfo) { return parInfo.param.name; });

// Every device hid-wiimote serves, in the order they connected, with what
// it is, its battery and extension, and the one a run would drive.
TEST_F(RealRemotes, ListRemotesShowsEachDeviceAndWhichOneDrives) {
  Child wNone({"--no-config", "--list-remotes"}, mRemote->environment());
  const int wNoneStatus = wNone.wait();
  ASSERT_TRUE(WIFEXITED(wNoneStatus)) << wNoneStatus;
  EXPECT_EQ(WEXITSTATUS(wNoneStatus), 1);
  EXPECT_EQ(wNone.out(), "");
  EXPECT_EQ(wNone.err(),
            "drovoWii: no Wii Remote, Balance Board or Pro Controller is connected; pair the remote and connect it "
            "with bluetoothctl\n");

  const std::string kSlow = "00:AA:BB:CC:DD:EE";
  mRemote->connect(300ms, kBoard, EmulatedKind::balanceBoard);
  mRemote->connect(300ms, kAddress, EmulatedKind::wiiRemote);
  mRemote->battery(80);
  mRemote->connect(300ms, kOther, EmulatedKind::wiiRemotePlus);
  mRemote->batteryText("abc");
  mRemote->connect(300ms, kPro, EmulatedKind::proController);
  mRemote->connect(600s, kSlow);
  ASSERT_TRUE(mRemote->waitForEvent("inputs", 4));
  auto listed = [](const std::string& parDrives, const std::string& parOtherDrives) {
    return "00:22:4C:6E:12:34  Wii Balance Board        battery 100%  extension balanceboard    cannot drive: no "
           "accelerometer\n"
           "00:1F:32:3C:8A:71  Wii Remote               battery 80%   extension none" +
           parDrives +
           "\n"
           "00:11:22:AB:CD:EF  Wii Remote Plus          battery ?     extension none" +
           parOtherDrives +
           "\n"
           "00:22:4C:6E:56:78  Wii U Pro Controller     battery 100%  extension procontroller   cannot drive: no "
           "accelerometer\n"
           "00:AA:BB:CC:DD:EE  being set up             battery ?     extension none\n";
  };
  const std::string kDrives = "            drovoWii drives this one";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  std::vector<Row> wRows = {
      {"another asked for", {"--remote", kOther}, listed("", kDrives), ""},
      {"one not connected asked for",
       {"--remote", "00:99:88:77:66:55"},
       listed("", ""),
       "drovoWii: Wii Remote 00:99:88:77:66:55, the remote asked for, is not connected\n"},
  };
  // The default is this one, or the first connected.
  if (std::string(DROVO_REMOTE_ADDRESS).empty() || DROVO_REMOTE_ADDRESS == kAddress) {
    wRows.push_back({"the default", {}, listed(kDrives, ""), ""});
  }
  for (const auto& wRow : wRows) {
    std::vector<std::string> wArgs{"--no-config", "--list-remotes"};
    wArgs.insert(wArgs.end(), wRow.args.begin(), wRow.args.end());
    Child wList(wArgs, mRemote->environment());
    const int wStatus = wList.wait();
    ASSERT_TRUE(WIFEXITED(wStatus)) << wRow.name << " " << wStatus;
    EXPECT_EQ(WEXITSTATUS(wStatus), 0) << wRow.name;
    EXPECT_EQ(wList.out(), wRow.out) << wRow.name;
    EXPECT_EQ(wList.err(), wRow.err) << wRow.name;
  }
}

// The completion of --remote offers the Wii Remotes connected, read from
// sysfs, and never asks bluetoothctl, which can keep a shell waiting.
TEST_F(RealRemotes, CompletionOffersTheConnectedRemotes) {
  mRemote->connect(300ms, kAddress);
  mRemote->connect(300ms, kBoard, EmulatedKind::balanceBoard);
  mRemote->connect(300ms, kOther, EmulatedKind::wiiRemotePlus);
  ASSERT_TRUE(mRemote->waitForEvent("inputs", 3));
  TempFile wAsked("");
  std::string wBin = wAsked.path() + ".bin";
  ASSERT_TRUE(std::filesystem::create_directory(wBin));
  {
    std::ofstream wFake(wBin + "/bluetoothctl");
    wFake << "#!/bin/sh\ntouch " << wAsked.path() << ".asked\nsleep 60\n";
  }
  std::filesystem::permissions(wBin + "/bluetoothctl", std::filesystem::perms::owner_all);
  // What bash-completion gives a completion function, in short.
  const std::string wScript =
      "_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }\n"
      "__ltrim_colon_completions() { :; }\n"
      "source " DROVO_BINARY_DIR
      "/completions/drovoWii\n"
      "for cur in '' 00:1F; do\n"
      "  COMP_WORDS=(drovoWii --remote \"$cur\"); COMP_CWORD=2; _drovoWii\n"
      "  echo \"${COMPREPLY[*]}\"\n"
      "done\n";
  std::vector<std::string> wArgs{"PATH=" + wBin + ":/usr/bin:/bin"};
  for (const auto& wVar : mRemote->environment().vars) wArgs.push_back(wVar);
  wArgs.insert(wArgs.end(), {"bash", "-c", wScript});
  Child wBash("/usr/bin/env", wArgs);
  ASSERT_NE(wBash.wait(), -1);
  EXPECT_EQ(wBash.out(), kAddress + " " + kOther + "\n" + kAddress + "\n") << wBash.err();
  // fish's and zsh's read the same files. zsh's function alone: its compadd
  // is the line editor's, here one that prints what it is handed.
  struct Shell {
    const char* exe;
    std::string script;
    std::string out;
  };
  const Shell kShells[] = {
      {"/usr/bin/fish",
       "source " DROVO_BINARY_DIR "/completions/fish/drovoWii.fish\n"
       "for line in 'drovoWii --remote ' 'drovoWii --remote=00:1F'\n"
       "  echo (complete -C $line | string replace -r '\\t.*' '' | sort)\n"
       "end\n",
       kOther + " " + kAddress + "\n--remote=" + kAddress + "\n"},
      {"/usr/bin/zsh",
       "compadd() { print -r -- ${(P)2} }\n"
       "eval \"$(sed -n '/^_drovoWii_remotes()/,/^}/p' " DROVO_BINARY_DIR "/completions/zsh/_drovoWii)\"\n"
       "_drovoWii_remotes\n",
       kAddress + " " + kOther + "\n"},
  };
  for (const auto& wShell : kShells) {
    if (!std::filesystem::exists(wShell.exe)) continue;
    std::vector<std::string> wShellArgs(wArgs.begin(), wArgs.end() - 3);
    wShellArgs.insert(wShellArgs.end(), {"HOME=" + wBin, wShell.exe, "-c", wShell.script});
    Child wRun("/usr/bin/env", wShellArgs);
    ASSERT_NE(wRun.wait(), -1) << wShell.exe;
    EXPECT_EQ(wRun.out(), wShell.out) << wShell.exe << ": " << wRun.err();
  }
  EXPECT_FALSE(std::filesystem::exists(wAsked.path() + ".asked")) << "bluetoothctl was run";
  std::filesystem::remove_all(wBin);
  std::filesystem::remove(wAsked.path() + ".asked");
}

}  // namespace
