// SPDX-License-Identifier: GPL-2.0-or-later
// Every signal of the table sent from outside, the stop signals at every
// stage of a drive from each kind of remote, the rest while a script drives:
// the robot is left with a whole stop frame, and the program ends by the
// signal; or, for a signal that must not end a run, the robot drives on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulated_remote.hpp"
#include "pty_robot.hpp"
#include "signal_rows.hpp"
#include "signal_table.hpp"

namespace {

enum class Remote { script, keyboard, emulated };
enum class Stage { textCommands, waitingForRemote, calibrating, driving, suspended, remoteLost, robotLost };

constexpr auto kStartWait = 30s;  // two text commands, the remote, calibration; on a loaded machine
constexpr int kLevel = 130;
constexpr int kFlatZ = 153;

// One kind of remote, taking the program from one stage to the next. The
// script's text holds what the others do when asked.
class RemoteUnderTest {
 public:
  virtual ~RemoteUnderTest() = default;
  // Starts drovoWii for a run that goes as far as parStage.
  virtual std::unique_ptr<Child> start(const PtyRobot& parRobot, Stage parStage) = 0;
  // What the robot is driven with once the remote is tilted.
  virtual std::string driveFrame() const { return frame(30, 10); }
  virtual void tilt() {}
  virtual void pressA() {}
  virtual void lose() {}
  // Checks what the program must give back when it ends at parStage.
  virtual void expectGivenBack(const Child& /*parChild*/, Stage /*parStage*/) const {}
};

class ScriptRemote : public RemoteUnderTest {
 public:
  std::unique_ptr<Child> start(const PtyRobot& parRobot, Stage parStage) override {
    // Calibrated at 130 130 130, tilted to 140 150: left 30, right 10.
    const std::string wCalibrate = "rate 100\n130 130 130 *60\n";
    const std::string wDrive = "140 150 130 *100000\n";
    switch (parStage) {
      case Stage::calibrating:
        mScript = std::make_unique<TempFile>("rate 20\n130 130 130 *60\n" + wDrive);
        break;
      case Stage::suspended:
        mScript = std::make_unique<TempFile>(wCalibrate + "140 150 130 *30\n140 150 130 A\n" + wDrive);
        break;
      case Stage::remoteLost:
        mScript = std::make_unique<TempFile>(wCalibrate + "140 150 130 *30\n");
        break;
      default:
        mScript = std::make_unique<TempFile>(wCalibrate + wDrive);
        break;
    }
    return std::make_unique<Child>(deviceArgs(parRobot, *mScript));
  }

 private:
  std::unique_ptr<TempFile> mScript;
};

// drovoWii --remote-keyboard in a terminal of its own, typed into.
class KeyboardRemote : public RemoteUnderTest {
 public:
  std::unique_ptr<Child> start(const PtyRobot& parRobot, Stage /*parStage*/) override {
    auto wChild = std::make_unique<Child>(
        std::vector<std::string>{"--device", parRobot.path(), "--remote", kAddress, "--no-config", "--remote-keyboard"},
        InputKind::terminal, ChildEnv{});
    mChild = wChild.get();
    // The terminal is taken only once the text commands are out, seconds later.
    mBefore = mChild->inputSettings();
    return wChild;
  }
  // The keyboard's level is the neutral; two steps of speed drive both wheels at 2.
  std::string driveFrame() const override { return frame(2, 2); }
  void tilt() override { mChild->input("\x1B[A\x1B[A"); }
  void pressA() override { mChild->input(" "); }
  // The terminal hangs up, as when its window is closed.
  void lose() override { mChild->closeInput(); }
  void expectGivenBack(const Child& parChild, Stage parStage) const override {
    if (parStage == Stage::remoteLost) return;  // no terminal is left to look at
    const termios wAfter = parChild.inputSettings();
    EXPECT_EQ(wAfter.c_lflag, mBefore.c_lflag) << "the terminal was left changed";
    EXPECT_EQ(wAfter.c_iflag, mBefore.c_iflag) << "the terminal was left changed";
  }

 private:
  Child* mChild = nullptr;
  termios mBefore{};
};

class EmulatedRemoteUnderTest : public RemoteUnderTest {
 public:
  std::unique_ptr<Child> start(const PtyRobot& parRobot, Stage parStage) override {
    mRemote.tilt(kLevel, kLevel, kFlatZ);
    if (parStage != Stage::waitingForRemote) mRemote.connect();
    return std::make_unique<Child>(std::vector<std::string>{"--device", parRobot.path(), "--remote", kAddress},
                                   mRemote.environment());
  }
  void tilt() override { mRemote.tilt(140, 150, kFlatZ); }
  void pressA() override { mRemote.tap('A'); }
  void lose() override { mRemote.unplug(); }

 private:
  EmulatedRemote mRemote;
};

// A row of the table of signals, sent from one kind of remote at one stage.
struct SentRow {
  Remote remote;
  Stage stage;
  SignalRow sent;
};

std::string nameOf(Remote parRemote) {
  switch (parRemote) {
    case Remote::script:
      return "Script";
    case Remote::keyboard:
      return "Keyboard";
    case Remote::emulated:
      return "Emulated";
  }
  return "?";
}

std::string nameOf(Stage parStage) {
  switch (parStage) {
    case Stage::textCommands:
      return "TextCommands";
    case Stage::waitingForRemote:
      return "WaitingForRemote";
    case Stage::calibrating:
      return "Calibrating";
    case Stage::driving:
      return "Driving";
    case Stage::suspended:
      return "Suspended";
    case Stage::remoteLost:
      return "RemoteLost";
    case Stage::robotLost:
      return "RobotLost";
  }
  return "?";
}

std::string nameOf(const SentRow& parRow) {
  std::string wSignal = signalName(parRow.sent.signal);
  std::ranges::replace(wSignal, '+', '_');
  return nameOf(parRow.remote) + "_" + nameOf(parRow.stage) + "_SIG" + wSignal;
}

void PrintTo(const SentRow& parRow, std::ostream* parOut) { *parOut << nameOf(parRow); }

std::vector<SentRow> sentRows() {
  const std::vector<Stage> wEveryStage = {Stage::textCommands, Stage::calibrating, Stage::driving,
                                          Stage::suspended,    Stage::remoteLost,  Stage::robotLost};
  std::vector<SentRow> wRows;
  for (const SignalRow& wSignal : signalRows()) {
    if (wSignal.reach == SignalReach::driving) {
      wRows.push_back({Remote::script, Stage::driving, wSignal});
      continue;
    }
    for (Remote wRemote : {Remote::script, Remote::keyboard, Remote::emulated}) {
      std::vector<Stage> wStages = wEveryStage;
      // Only a Wii Remote can be waited for: a script and the keyboard are
      // there as soon as they are opened.
      if (wRemote == Remote::emulated) wStages.insert(wStages.begin() + 1, Stage::waitingForRemote);
      for (Stage wStage : wStages) wRows.push_back({wRemote, wStage, wSignal});
    }
  }
  return wRows;
}

size_t count(const std::vector<std::string>& parFrames, const std::string& parFrame) {
  return static_cast<size_t>(std::ranges::count(parFrames, parFrame));
}

// Waits until the console holds parText after parMark.
bool waitForOutAfter(const Child& parChild, const std::string& parMark, const std::string& parText) {
  for (const auto wUntil = TestClock::now() + 10s;;) {
    const std::string wOut = parChild.out();
    const size_t wAt = wOut.find(parMark);
    if (wAt != std::string::npos && wOut.find(parText, wAt) != std::string::npos) return true;
    if (TestClock::now() >= wUntil) return false;
    std::this_thread::sleep_for(20ms);
  }
}

class SignalSent : public testing::TestWithParam<SentRow> {};

TEST_P(SignalSent, EndsAsItsRowSays) {
  const SentRow& wRow = GetParam();
  std::unique_ptr<RemoteUnderTest> wRemote;
  switch (wRow.remote) {
    case Remote::script:
      wRemote = std::make_unique<ScriptRemote>();
      break;
    case Remote::keyboard:
      wRemote = std::make_unique<KeyboardRemote>();
      break;
    case Remote::emulated:
      if (const std::string wWhy = EmulatedRemote::unavailable(); !wWhy.empty()) GTEST_SKIP() << wWhy;
      wRemote = std::make_unique<EmulatedRemoteUnderTest>();
      break;
  }
  PtyRobot wRobot;
  auto wChild = wRemote->start(wRobot, wRow.stage);
  const std::string wDrive = wRemote->driveFrame();

  switch (wRow.stage) {
    case Stage::textCommands:
      ASSERT_TRUE(wChild->waitForOut("SERIAL> String Write successfully : help\r\n")) << wChild->out();
      break;
    case Stage::waitingForRemote:
      ASSERT_TRUE(
          wChild->waitForOut("drovoWii: waiting up to 10 s for Wii Remote " + kAddress + " to connect\n", kStartWait))
          << wChild->out();
      break;
    case Stage::calibrating:
      ASSERT_TRUE(wChild->waitForOut("#", kStartWait)) << wChild->out();
      break;
    default:
      ASSERT_TRUE(wChild->waitForOut("final ref", kStartWait)) << wChild->out();
      wRemote->tilt();
      ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return count(framesOf(w), wDrive) >= 2; }))
          << testing::PrintToString(wRobot.wire());
      break;
  }
  if (wRow.stage == Stage::suspended) {
    wRemote->pressA();
    ASSERT_TRUE(wChild->waitForOut("suspend\ngauche=   0\tdroite=   0\nSERIAL> Write successfully gauche=   0"))
        << wChild->out();
  }
  if (wRow.stage == Stage::remoteLost) {
    wRemote->lose();
    ASSERT_TRUE(wChild->waitForOut(kLostStays)) << wChild->out();
  }
  if (wRow.stage == Stage::robotLost) {
    wRobot.hangUp();
    const std::string wLost = "drovoWii: the robot's link on " + wRobot.path() + " was lost (";
    ASSERT_TRUE(wChild->waitForOut(wLost)) << wChild->out();
    // A command is due meanwhile, and is counted as not sent.
    ASSERT_TRUE(waitForOutAfter(*wChild, wLost, "gauche=")) << wChild->out();
  }

  int wEnding = wRow.sent.signal;
  wChild->signal(wEnding);
  if (wRow.sent.ending == SignalEnding::drivesOn) {
    // Driven on: frames keep coming after the signal was taken in, and the
    // run is then ended as a person would.
    const size_t wBefore = count(framesOf(wRobot.wire()), wDrive);
    ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return count(framesOf(w), wDrive) >= wBefore + 10; }))
        << testing::PrintToString(wRobot.wire());
    ASSERT_TRUE(wChild->running()) << wChild->out();
    EXPECT_EQ(wChild->out().find("stopping the robot"), std::string::npos) << wChild->out();
    wEnding = SIGTERM;
    wChild->signal(wEnding);
  }
  const int wStatus = wChild->wait();
  ASSERT_TRUE(WIFSIGNALED(wStatus)) << wStatus << " " << wChild->err();
  EXPECT_EQ(WTERMSIG(wStatus), wEnding);
  EXPECT_EQ(wChild->err(), "");
  const std::string wCaught = "drovoWii: caught SIG" + signalName(wEnding) + "; stopping the robot\n";
  wRemote->expectGivenBack(*wChild, wRow.stage);

  if (wRow.stage == Stage::robotLost) {
    // Nothing reaches a robot whose link is gone; what did is whole, and the
    // commands it missed are counted.
    const auto wFrames = framesOf(wRobot.wire());
    ASSERT_FALSE(wFrames.empty()) << testing::PrintToString(wRobot.wire());
    EXPECT_EQ(wFrames.back(), wDrive);
    EXPECT_NE(wChild->out().find(wCaught), std::string::npos) << wChild->out();
    EXPECT_NE(wChild->out().find(" drive commands could not go out while the robot's link was lost\n"),
              std::string::npos)
        << wChild->out();
    return;
  }
  ASSERT_TRUE(wRobot.waitFor(endsWithStop)) << testing::PrintToString(wRobot.wire());
  EXPECT_TRUE(wChild->out().ends_with(wCaught + "SERIAL> Write successfully \n")) << wChild->out();
  if (wRow.stage == Stage::driving) {
    // Driven until the stop: no frame but whole drive frames before it.
    const auto wFrames = framesOf(wRobot.wire());
    const auto wFirst = std::ranges::find(wFrames, wDrive);
    ASSERT_NE(wFirst, wFrames.end());
    for (auto w = wFirst; w + 1 < wFrames.end(); ++w) EXPECT_EQ(*w, wDrive) << "frame " << w - wFrames.begin();
    if (wRow.remote == Remote::script) {
      EXPECT_EQ(wFirst, wFrames.begin()) << "the script drives from its first frame";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalSent, testing::ValuesIn(sentRows()),
                         [](const testing::TestParamInfo<SentRow>& parInfo) { return nameOf(parInfo.param); });

}  // namespace
