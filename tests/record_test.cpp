// SPDX-License-Identifier: GPL-2.0-or-later
// Recorded drives: what --record writes, that replaying it drives the robot
// as the recorded drive did, and that a file which does not take the record
// holds up neither the frames nor the ending.
#include "remote_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "console.hpp"
#include "pty_robot.hpp"
#include "script_format.hpp"
#include "write_shim_env.hpp"

namespace {

size_t countOf(const std::string& parText, const std::string& parWhat) {
  size_t n = 0;
  for (size_t i = parText.find(parWhat); i != std::string::npos; i = parText.find(parWhat, i + 1)) ++n;
  return n;
}

// Runs until the remote has been lost twice, the robot stopped, then ends it.
std::string driveThroughTwoLosses(std::vector<std::string> parArgs, const PtyRobot& parRobot) {
  Child wChild(parArgs);
  const std::string wLost = "was lost; stopping the robot\n";
  EXPECT_TRUE(wChild.waitForOut("drovoWii: waiting for Wii Remote"));
  for (auto wUntil = TestClock::now() + 20s; countOf(wChild.out(), wLost) < 2 && TestClock::now() < wUntil;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(countOf(wChild.out(), wLost), 2U) << wChild.out();
  EXPECT_TRUE(parRobot.waitFor([&](const std::string& w) { return countOf(w, frame(0, 0)) >= 1 && endsWithStop(w); }));
  std::this_thread::sleep_for(50ms);  // the last stop command's neighbours, if any were wrongly sent
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
  EXPECT_EQ(wChild.err(), "");
  return parRobot.wire();
}

TEST(Record, ReplayingARecordGivesTheSameFrames) {
  // Driving with B held, a loss and a return, A at neutral to resume.
  const std::string kDrive =
      "rate 0\nbattery 55\n128 133 153 *60\n"
      "133 151 153 B *10\n133 151 153 *7\n118 141 153 A B *3\n118 141 153 B *15\n"
      "lost 200\nbattery 30\n"
      "128 133 153 *60\n128 133 153 A *2\n128 133 153 *8\n140 150 153 B *12\n";
  const std::vector<std::string> kFeel{"--no-config", "--reconnect", "--hold-b", "--dead-zone", "2"};
  TempFile wScript(kDrive);
  TempFile wRecord("");

  PtyRobot wRobot;
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), kFeel.begin(), kFeel.end());
  wArgs.insert(wArgs.end(), {"--record", wRecord.path()});
  const std::string wWire = driveThroughTwoLosses(wArgs, wRobot);

  // Every report as the pilot saw it, at the remote's rate; the return
  // after the time it was away; the battery as it was read.
  const std::string wText = readFile(wRecord.path());
  auto wItems = expandedScript(wText);
  auto wExpected = expandedScript("rate 100\n" + kDrive.substr(kDrive.find("battery")));
  std::erase(wExpected, ScriptItem{ScriptBattery{30}});
  ASSERT_EQ(wItems.size(), wExpected.size()) << wText;
  for (size_t i = 0; i < wItems.size(); ++i) {
    if (const auto* wLost = std::get_if<ScriptLost>(&wItems[i])) {
      EXPECT_GE(wLost->ms, 200) << wText;
      wItems[i] = ScriptLost{200};
    }
  }
  EXPECT_EQ(wItems, wExpected) << wText;

  PtyRobot wReplayRobot;
  auto wReplayArgs = deviceArgs(wReplayRobot, wRecord);
  wReplayArgs.insert(wReplayArgs.end(), kFeel.begin(), kFeel.end());
  const std::string wReplayWire = driveThroughTwoLosses(wReplayArgs, wReplayRobot);
  EXPECT_EQ(wReplayWire, wWire);
  // B let go, A suspends, the loss; after the return A at neutral, then B.
  EXPECT_EQ(wWire, kTextCommands + frame(19, 13) + frame(0, 0) + frame(0, 0) + frame(0, 0) + frame(0, 0) + frame(0, 0) +
                       frame(25, 5) + frame(25, 5) + frame(0, 0) + frame(0, 0));
}

// A write the record's file refuses with EAGAIN after poll said it takes
// output (a pipe shared with another writer) is tried again, not taken for
// a failure.
TEST(Record, AWriteRefusedForNowIsTriedAgain) {
  const std::string kDrive = "rate 0\n128 133 153 *60\n133 151 153 *20\n";
  TempFile wScript(kDrive);
  TempFile wRecord("");
  PtyRobot wRobot;
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--record", wRecord.path()});
  ChildEnv wEnv = writeShimEnv(wRobot, {"DROVO_SHIM_AGAIN=3"});
  for (auto& wVar : wEnv.vars) {
    if (wVar.starts_with("DROVO_SHIM_DEVICE=")) wVar = "DROVO_SHIM_DEVICE=" + wRecord.path();
  }
  Child wChild(wArgs, wEnv);
  ASSERT_TRUE(wChild.waitForOut(kLostStays)) << wChild.out();
  wChild.signal(SIGTERM);
  ASSERT_NE(wChild.wait(), -1);
  EXPECT_EQ(wChild.err(), "");
  EXPECT_EQ(expandedScript(readFile(wRecord.path())), expandedScript("rate 100\n" + kDrive.substr(7)));
}

// Runs until the remote is lost, the robot stopped, then ends it.
std::string driveToTheLoss(Child& parChild, const PtyRobot& parRobot) {
  EXPECT_TRUE(parChild.waitForOut(kLostStays)) << parChild.out();
  EXPECT_TRUE(parRobot.waitFor(endsWithStop));
  parChild.signal(SIGTERM);
  EXPECT_NE(parChild.wait(), -1);
  EXPECT_EQ(parChild.err(), "");
  return parRobot.wire();
}

TEST(Record, ASilentRemoteIsRecordedAsItsLastReportAgain) {
  // From a pipe, as from a real remote lying still: for a while nothing comes,
  // and the drive goes on at the last tilt.
  PtyRobot wRobot;
  TempFile wRecord("");
  Child wChild({"--no-config", "--device", wRobot.path(), "--remote", kAddress, "--remote-script", "-", "--record",
                wRecord.path()},
               "rate 0\n128 133 153 *60\n138 148 153 *10\n", true);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 4; })) << wChild.out();
  wChild.input("118 143 153 *10\n");
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return w.find(frame(0, 20)) != std::string::npos; }));
  wChild.closeInput();
  const std::string wWire = driveToTheLoss(wChild, wRobot);

  const auto wItems = expandedScript(readFile(wRecord.path()));
  EXPECT_GT(std::count(wItems.begin(), wItems.end(), ScriptItem{ScriptReport{138, 148, 153, false, 1}}), 20)
      << "the silent passes are in the record";

  PtyRobot wReplayRobot;
  auto wArgs = deviceArgs(wReplayRobot, wRecord);
  wArgs.push_back("--no-config");
  Child wReplay(wArgs);
  EXPECT_EQ(driveToTheLoss(wReplay, wReplayRobot), wWire);
  EXPECT_GE(framesOf(wWire).size(), 6U);
}

TEST(Record, FlushedWhileDrivingAndCompleteAfterASignal) {
  PtyRobot wRobot;
  TempFile wScript("rate 100\n128 133 153 *60\n140 150 153 *100000\n");
  TempFile wRecord("");
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--no-config", "--record", wRecord.path()});
  Child wChild(wArgs);
  // A remote held still for long is one run; it reaches the file all the same.
  const ScriptItem kDriving{ScriptReport{140, 150, 153, false, 1}};
  auto drivingIn = [&](const std::string& parText) {
    const auto wItems = expandedScript(parText);
    return std::count(wItems.begin(), wItems.end(), kDriving);
  };
  bool wWritten = false;
  std::string wAtFlush;
  for (auto wUntil = TestClock::now() + 15s; !wWritten && TestClock::now() < wUntil;) {
    wAtFlush = readFile(wRecord.path());
    wAtFlush.erase(wAtFlush.rfind('\n') + 1);  // a line being written is not yet flushed
    wWritten = wAtFlush.find("140 150 153 *") != std::string::npos;
    if (!wWritten) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(wWritten) << wAtFlush;
  EXPECT_TRUE(wChild.running());
  // Half a second on, the run is far from its next flush: only the end
  // of the program writes it.
  const size_t wFramesAtFlush = framesOf(wRobot.wire()).size();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wFramesAtFlush + 5; }));
  wChild.signal(SIGINT);
  EXPECT_NE(wChild.wait(), -1);
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));

  // Each frame after the flush used at least one report, and none more than
  // ten (fewer when the clock made it, on a loaded machine): the last run is
  // recorded whole, and nothing is invented. Neither the stop nor the frame
  // under way at the flush need a report of their own.
  const auto wFrames = framesOf(wRobot.wire());
  const std::string wText = readFile(wRecord.path());
  ASSERT_TRUE(wText.ends_with("\n")) << wText;
  ASSERT_TRUE(wText.starts_with(wAtFlush)) << wText;
  const auto wDriving = drivingIn(wText);
  EXPECT_GE(wDriving, drivingIn(wAtFlush) + static_cast<long>(wFrames.size() - wFramesAtFlush) - 2) << wText;
  EXPECT_LE(wDriving, static_cast<long>(10 * wFrames.size())) << wText;
  const auto wItems = expandedScript(wText);
  EXPECT_EQ(std::count(wItems.begin(), wItems.end(), ScriptItem{ScriptReport{128, 133, 153, false, 1}}), 60);
}

TEST(Record, AFileThatCannotBeWrittenEndsBeforeAnythingIsSent) {
  PtyRobot wRobot;
  TempFile wScript("128 133 153\n");
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--no-config", "--record", "/nonexistent/drive.remote"});
  Child wChild(wArgs);
  const int wStatus = wChild.wait();
  ASSERT_TRUE(WIFEXITED(wStatus));
  EXPECT_EQ(WEXITSTATUS(wStatus), 255);
  EXPECT_EQ(wChild.err(),
            "drovoWii: cannot write the record to /nonexistent/drive.remote: No such file or directory; choose "
            "another --record path\n");
  EXPECT_EQ(wRobot.wire(), "");
}

// A folder of its own, removed with what is left in it.
class TempDir {
 public:
  TempDir() {
    std::string wTemplate = (getenv("TMPDIR") != nullptr ? std::string(getenv("TMPDIR")) : "/tmp") + "/drovo-XXXXXX";
    if (mkdtemp(wTemplate.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    mPath = wTemplate;
  }
  ~TempDir() { std::filesystem::remove_all(mPath); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

// A named pipe of one page whose reader does not read: fill() leaves no room
// in it, as a reader that stopped reading leaves it once the writer caught up.
class StalledPipe {
 public:
  StalledPipe() : mPath(mDir.path() + "/record.fifo") {
    if (mkfifo(mPath.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    mRead = open(mPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    mFill = open(mPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (mRead < 0 || mFill < 0 || fcntl(mRead, F_SETPIPE_SZ, 4096) < 0) throw std::runtime_error("fifo failed");
  }
  ~StalledPipe() {
    close(mRead);
    close(mFill);
  }
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;
  const std::string& path() const { return mPath; }
  void fill() const {
    const char wByte = '#';
    while (write(mFill, &wByte, 1) == 1) {
    }
  }

 private:
  TempDir mDir;
  std::string mPath;
  int mRead = -1;
  int mFill = -1;
};

TEST(Record, APipeThatIsNotReadHoldsUpNeitherTheFramesNorTheEnd) {
  PtyRobot wRobot;
  TempFile wScript("rate 100\n128 133 153 *60\n140 150 153 *100000\n");
  StalledPipe wPipe;
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--no-config", "--record", wPipe.path()});
  Child wChild(wArgs);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }));
  wPipe.fill();

  // Three seconds of frames: the record tries the pipe once a second.
  const size_t wBefore = framesOf(wRobot.wire()).size();
  EXPECT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wBefore + 30; }, 15s))
      << "the frames stopped with the record; " << framesOf(wRobot.wire()).size() - wBefore << " went out";

  wChild.signal(SIGTERM);
  const int wStatus = wChild.wait(3s);
  ASSERT_NE(wStatus, -1) << "drovoWii did not end while its record stalled";
  EXPECT_TRUE(WIFSIGNALED(wStatus) && WTERMSIG(wStatus) == SIGTERM) << wStatus;
  EXPECT_TRUE(endsWithStop(wRobot.wire()));
  EXPECT_EQ(wChild.err(), "") << "a pipe that waits has not failed";
}

TEST(Record, TheFileSizeLimitIsSaidOnceAndDrivingGoesOn) {
  // Each report unlike the one before: a line a report, past the limit in
  // the first second of driving.
  std::string wDrive = "rate 100\n128 133 153 *60\n";
  for (int i = 0; i < 3000; ++i) wDrive += "140 150 153\n141 150 153\n";
  TempFile wScript(wDrive);
  TempFile wRecord("");
  PtyRobot wRobot;
  std::vector<std::string> wArgs{"-c", "ulimit -f 1; exec \"$0\" \"$@\"", DROVO_EXE, "--no-config"};
  const auto wDevice = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), wDevice.begin(), wDevice.end());
  wArgs.insert(wArgs.end(), {"--record", wRecord.path()});
  Child wChild("/bin/sh", wArgs);

  const std::string kLimit = "drovoWii: the record reached the file-size limit; driving goes on without it\n";
  ASSERT_TRUE(wChild.waitForErr(kLimit)) << wChild.err();
  const size_t wBefore = framesOf(wRobot.wire()).size();
  EXPECT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wBefore + 20; }))
      << "driving stopped at the limit";
  wChild.signal(SIGTERM);
  const int wStatus = wChild.wait();
  ASSERT_NE(wStatus, -1);
  EXPECT_TRUE(WIFSIGNALED(wStatus) && WTERMSIG(wStatus) == SIGTERM) << "ended by its own SIGXFSZ? " << wStatus;
  EXPECT_TRUE(endsWithStop(wRobot.wire()));
  EXPECT_EQ(wChild.err(), kLimit);

  // What the file took is whole lines, the drive's start.
  const std::string wText = readFile(wRecord.path());
  EXPECT_LE(wText.size(), 1024U);
  ASSERT_TRUE(wText.ends_with("\n")) << wText;
  ASSERT_TRUE(wText.starts_with("rate 100\n128 133 153 *60\n")) << wText;
  EXPECT_NO_THROW(expandedScript(wText)) << wText;
}

// The record as the program keeps it, in this process: its console's
// standard error is read from a pipe.
class RecordHere : public testing::Test {
 protected:
  // What standard error has shown once the console wrote it out.
  std::string errors() {
    EXPECT_TRUE(mConsole.flush(2s));
    char wBuf[4096];
    pollfd wPoll{mErr.fds[0], POLLIN, 0};
    while (poll(&wPoll, 1, 0) > 0) {
      const ssize_t wn = read(mErr.fds[0], wBuf, sizeof(wBuf));
      if (wn <= 0) break;
      mShown.append(wBuf, static_cast<size_t>(wn));
    }
    return mShown;
  }

  // Waits until standard error shows parText.
  bool waitForError(const std::string& parText) {
    for (auto wUntil = TestClock::now() + 10s; TestClock::now() < wUntil; std::this_thread::sleep_for(10ms)) {
      if (errors().find(parText) != std::string::npos) return true;
    }
    return false;
  }

  struct Pipe {
    Pipe() {
      if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
      close(fds[0]);
      close(fds[1]);
    }
    int fds[2]{-1, -1};
  };
  Pipe mErr;  // before the console that writes into it
  Console mConsole{STDOUT_FILENO, mErr.fds[1]};
  std::string mShown;
};

TEST_F(RecordHere, AFileThatTakesNothingNeverHoldsUpTheCallerNorTheFinish) {
  StalledPipe wPipe;
  wPipe.fill();
  RemoteRecord wRecord(mConsole, 4096);
  const Result<> wOpened = wRecord.open(wPipe.path());
  ASSERT_TRUE(wOpened.ok()) << wOpened.error();
  // Every report goes to the file at once: far more than the bound.
  auto wFed = std::async(std::launch::async, [&] {
    auto wNow = RemoteRecord::Clock::now();
    for (int i = 0; i < 2000; ++i, wNow += RemoteRecord::kFlushEvery) {
      wRecord.report(ScriptReport{128, static_cast<uint8_t>(100 + i % 2), 153}, wNow);
    }
  });
  ASSERT_EQ(wFed.wait_for(10s), std::future_status::ready) << "the caller waited on the file";
  const std::string kBehind = "drovoWii: cannot write the record to " + wPipe.path() +
                              " (the file fell more than 4 KiB behind); driving goes on without it\n";
  EXPECT_TRUE(waitForError(kBehind)) << errors();
  auto wFinished = std::async(std::launch::async, [&] { wRecord.finish(); });
  ASSERT_EQ(wFinished.wait_for(10s), std::future_status::ready) << "finish waited on the file";
  EXPECT_EQ(errors(), kBehind) << "said once";
}

TEST_F(RecordHere, ARecordRemovedWithItsFolderIsSaidOnce) {
  auto wDir = std::make_unique<TempDir>();
  const std::string wPath = wDir->path() + "/drive.remote";
  RemoteRecord wRecord(mConsole);
  const Result<> wOpened = wRecord.open(wPath);
  ASSERT_TRUE(wOpened.ok()) << wOpened.error();
  auto wNow = RemoteRecord::Clock::now();
  wRecord.report(ScriptReport{128, 133, 153, false, 60}, wNow);
  wRecord.lost(wNow);  // goes to the file at once
  for (auto wUntil = TestClock::now() + 10s; readFile(wPath).empty() && TestClock::now() < wUntil;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(readFile(wPath), "rate 100\n128 133 153 *60\n");

  // Writes to it still succeed; what they write is lost with it.
  wDir.reset();
  const std::string kRemoved =
      "drovoWii: cannot write the record to " + wPath + " (the file was removed); driving goes on without it\n";
  for (int i = 0; i < 3; ++i) {
    wRecord.back(wNow += 200ms);
    wRecord.report(ScriptReport{128, 133, 153, false, 10}, wNow);
    wRecord.lost(wNow);
    if (i == 0) {
      EXPECT_TRUE(waitForError(kRemoved)) << errors();
    }
  }
  wRecord.finish();
  EXPECT_EQ(errors(), kRemoved) << "said once";
}

TEST(RecordClash, TheSameFileByDeviceAndInode) {
  const std::vector<KeptFile> kKept{{"the remote script", "drive.remote", FileId{8, 10}},
                                    {"the config file", "drovowii.conf", FileId{8, 12}},
                                    {"the robot's device", "/dev/rfcomm0", std::nullopt}};
  struct Row {
    const char* name;
    std::optional<FileId> record;
    std::string refusal;
  };
  const Row kRows[] = {
      {"NotThereYet", std::nullopt, ""},
      {"TheScript", FileId{8, 10},
       "--record rec is the same file as the remote script drive.remote; choose another "
       "--record path"},
      {"TheSecondKept", FileId{8, 12},
       "--record rec is the same file as the config file drovowii.conf; choose "
       "another --record path"},
      {"SameInodeOtherDevice", FileId{9, 10}, ""},
      {"SameDeviceOtherInode", FileId{8, 11}, ""},
  };
  for (const Row& wRow : kRows) {
    const Result<> wClash = recordClash("rec", wRow.record, kKept);
    EXPECT_EQ(wClash.ok() ? "" : wClash.error(), wRow.refusal) << wRow.name;
  }
}

// --record naming a file that drovoWii reads or drives.
enum class Kept { script, config, device, linkToScript, feedback };

struct RefusedRow {
  const char* name;
  Kept kept;
  friend void PrintTo(const RefusedRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class RefusedRecord : public testing::TestWithParam<RefusedRow> {};

TEST_P(RefusedRecord, IsAUsageErrorAndTheFileIsUntouched) {
  const std::string kDrive = kCalibration + "140 150 153 *10\n";
  const std::string kSettings = "dead-zone = 2\n";
  PtyRobot wRobot;
  TempFile wScript(kDrive);
  TempFile wConfig(kSettings);
  TempFile wFeedback("led 1\n");
  const std::string wLink = wScript.path() + ".link";
  ASSERT_EQ(symlink(wScript.path().c_str(), wLink.c_str()), 0);
  std::string wRecord;
  std::string wNamed;
  switch (GetParam().kept) {
    case Kept::script:
      wRecord = wScript.path();
      wNamed = "the remote script " + wScript.path();
      break;
    case Kept::config:
      wRecord = wConfig.path();
      wNamed = "the config file " + wConfig.path();
      break;
    case Kept::device:
      wRecord = wRobot.path();
      wNamed = "the robot's device " + wRobot.path();
      break;
    case Kept::linkToScript:
      wRecord = wLink;
      wNamed = "the remote script " + wScript.path();
      break;
    case Kept::feedback:
      wRecord = wFeedback.path();
      wNamed = "the remote's feedback file " + wFeedback.path();
      break;
  }
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--config", wConfig.path(), "--remote-feedback", wFeedback.path(), "--record", wRecord});
  Child wChild(wArgs);
  const int wStatus = wChild.wait();
  unlink(wLink.c_str());
  ASSERT_TRUE(WIFEXITED(wStatus)) << wStatus;
  EXPECT_EQ(WEXITSTATUS(wStatus), 2);
  EXPECT_EQ(wChild.err(), "drovoWii: --record " + wRecord + " is the same file as " + wNamed +
                              "; choose another --record path\nTry 'drovoWii --help'.\n");
  EXPECT_EQ(readFile(wScript.path()), kDrive);
  EXPECT_EQ(readFile(wConfig.path()), kSettings);
  EXPECT_EQ(readFile(wFeedback.path()), "led 1\n");
  EXPECT_EQ(wRobot.wire(), "");
}

const RefusedRow kRefusedRows[] = {
    {"TheRemoteScript", Kept::script},        {"AConfigFileRead", Kept::config},      {"TheRobotsDevice", Kept::device},
    {"ALinkToTheScript", Kept::linkToScript}, {"TheRemotesFeedback", Kept::feedback},
};

INSTANTIATE_TEST_SUITE_P(Record, RefusedRecord, testing::ValuesIn(kRefusedRows),
                         [](const testing::TestParamInfo<RefusedRow>& parInfo) { return parInfo.param.name; });

}  // namespace
