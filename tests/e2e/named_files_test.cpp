// SPDX-License-Identifier: GPL-2.0-or-later
// The files a person names for a run (the remote script, the record, the
// remote's feedback) as another user, a device or a pipe makes them: a name
// swapped after its first look, input that has no end, a pipe that nobody
// reads or that stops reading, a name with controls in it. None grows the
// program, holds up its start or its end, or reaches the console raw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pty_robot.hpp"

namespace {

// Far above what any build of drovoWii holds (a sanitizer's too), and
// reached within a second by one that reads without a bound.
constexpr size_t kMemoryBound = size_t{512} << 20;

// The resident memory of process parPid in bytes; 0 once it is gone.
size_t residentOf(int parPid) {
  std::ifstream wStatus("/proc/" + std::to_string(parPid) + "/status");
  for (std::string wLine; std::getline(wStatus, wLine);) {
    if (wLine.starts_with("VmRSS:")) return std::strtoull(wLine.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// A writer that keeps a named pipe full, without a newline, until it goes.
class EndlessWriter {
 public:
  explicit EndlessWriter(const std::string& parPath)
      // Read-write: the open neither waits for the program nor fails
      // before it comes.
      : mFd(open(parPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {
    if (mFd < 0) throw std::runtime_error("cannot open " + parPath);
    mThread = std::thread([this] {
      const std::string wChunk(4096, 'x');
      while (!mStop) {
        pollfd wPoll{mFd, POLLOUT, 0};
        if (poll(&wPoll, 1, 50) == 1 && write(mFd, wChunk.data(), wChunk.size()) < 0 && errno != EAGAIN) break;
      }
    });
  }
  ~EndlessWriter() {
    mStop = true;
    mThread.join();
    close(mFd);
  }
  EndlessWriter(const EndlessWriter&) = delete;
  EndlessWriter& operator=(const EndlessWriter&) = delete;

 private:
  int mFd;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// The environment that preloads the open shim (tests/kit/open_shim.cpp) with
// these settings, as NAME=VALUE.
ChildEnv openShimEnv(const std::vector<std::string>& parPlan) {
  const char* wAsan = getenv("ASAN_OPTIONS");
  ChildEnv wEnv{{
      std::string("LD_PRELOAD=") + DROVO_OPEN_SHIM,
      // The shim loads ahead of an address sanitizer's runtime, which that
      // runtime refuses unless told; the shim itself is not instrumented.
      (wAsan != nullptr ? "ASAN_OPTIONS=" + std::string(wAsan) + ":" : std::string("ASAN_OPTIONS=")) +
          "verify_asan_link_order=0",
  }};
  wEnv.vars.insert(wEnv.vars.end(), parPlan.begin(), parPlan.end());
  return wEnv;
}

enum class Input { devZero, linkToDevZero, pipeWithoutEnd, swappedForDevZero };

struct EndlessRow {
  const char* name;
  Input input;
  bool lineRefused;  // the script ends at its first line, too long
  friend void PrintTo(const EndlessRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class EndlessScript : public testing::TestWithParam<EndlessRow> {};

// Each row's fault: a line read with no bound (DevZero, LinkToDevZero,
// PipeWithoutEnd grow the program); a file judged by its name and read by
// it again (SwappedForDevZero grows it at the start, where the signals that
// end the run are blocked).
TEST_P(EndlessScript, NeitherGrowsTheProgramNorOutlastsASignal) {
  const EndlessRow& wRow = GetParam();
  PtyRobot wRobot;
  TempDir wDir;
  TempFile wDrive(kCalibration + "140 150 153 *10\n");
  std::string wPath = wDrive.path();
  std::unique_ptr<EndlessWriter> wWriter;
  ChildEnv wEnv;
  switch (wRow.input) {
    case Input::devZero:
      wPath = "/dev/zero";
      break;
    case Input::linkToDevZero:
      wPath = wDir.path() + "/zero.remote";
      ASSERT_EQ(symlink("/dev/zero", wPath.c_str()), 0);
      break;
    case Input::pipeWithoutEnd:
      wPath = wDir.path() + "/endless.remote";
      ASSERT_EQ(mkfifo(wPath.c_str(), 0600), 0);
      wWriter = std::make_unique<EndlessWriter>(wPath);
      break;
    case Input::swappedForDevZero: {
      const std::string wZero = wDir.path() + "/zero";
      ASSERT_EQ(symlink("/dev/zero", wZero.c_str()), 0);
      wEnv = openShimEnv({"DROVO_SWAP_AFTER=" + wPath + ":" + wZero});
      break;
    }
  }
  Child wChild({"--no-config", "--device", wRobot.path(), "--remote", kAddress, "--remote-script", wPath}, wEnv);
  size_t wPeak = 0;
  for (const auto wUntil = TestClock::now() + 20s; TestClock::now() < wUntil && wPeak <= kMemoryBound;) {
    if (wChild.waitForOut(kLostStays, 50ms) || !wChild.running()) break;
    wPeak = std::max(wPeak, residentOf(wChild.pid()));
  }
  if (struct stat wNow{}; wRow.input == Input::swappedForDevZero) {
    EXPECT_TRUE(lstat(wPath.c_str(), &wNow) == 0 && S_ISLNK(wNow.st_mode)) << "the name was never swapped";
  }
  ASSERT_LE(wPeak, kMemoryBound) << "drovoWii grew to " << (wPeak >> 20) << " MiB";
  ASSERT_TRUE(wChild.waitForOut(kLostStays, 0ms)) << wChild.out() << wChild.err();
  // Said on standard error, which may come after the line on standard output.
  const std::string wRefused =
      wRow.lineRefused ? "drovoWii: " + wPath + ":1: line is longer than 4096 bytes; the remote's link ends here\n"
                       : "";
  if (!wRefused.empty()) {
    EXPECT_TRUE(wChild.waitForErr(wRefused)) << wChild.err();
  }
  EXPECT_EQ(wChild.err(), wRefused);
  wChild.signal(SIGTERM);
  const int wStatus = wChild.wait(10s);
  ASSERT_NE(wStatus, -1) << "SIGTERM did not end it";
  EXPECT_TRUE(WIFSIGNALED(wStatus) && WTERMSIG(wStatus) == SIGTERM) << wStatus;
}

const EndlessRow kEndlessRows[] = {
    {"DevZero", Input::devZero, true},
    {"LinkToDevZero", Input::linkToDevZero, true},
    {"PipeWithoutEnd", Input::pipeWithoutEnd, true},
    // What was judged a regular file is what is read: the drive itself.
    {"SwappedForDevZero", Input::swappedForDevZero, false},
};

INSTANTIATE_TEST_SUITE_P(NamedFiles, EndlessScript, testing::ValuesIn(kEndlessRows),
                         [](const testing::TestParamInfo<EndlessRow>& parInfo) { return parInfo.param.name; });

enum class Target { pipeNobodyReads, nameWithControls };

struct WrittenRow {
  const char* name;
  const char* option;
  const char* what;  // as the message names the file
  Target target;
  friend void PrintTo(const WrittenRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class WrittenAtStart : public testing::TestWithParam<WrittenRow> {};

// Each row's fault: an open that waits for the pipe's reader, for good,
// with the signals that end the run blocked (PipeNobodyReads); a name
// printed as given, its controls acting on the terminal (NameWithControls).
TEST_P(WrittenAtStart, CannotBeHadIsSaidAtOnceWithTheNextStep) {
  const WrittenRow& wRow = GetParam();
  PtyRobot wRobot;
  TempDir wDir;
  TempFile wScript(kCalibration + "140 150 153 *10\n");
  std::string wPath;
  std::string wWhy;
  switch (wRow.target) {
    case Target::pipeNobodyReads:
      wPath = wDir.path() + "/nobody.fifo";
      ASSERT_EQ(mkfifo(wPath.c_str(), 0600), 0);
      wWhy = wPath +
             ": no program reads that named pipe; start the program that reads it first, then start drovoWii "
             "again";
      break;
    case Target::nameWithControls:
      wPath = wDir.path() + "/gone\x1b]0;owned\x07\x1b[2J/file";
      wWhy = wDir.path() + "/gone\\x1b]0;owned\\x07\\x1b[2J/file: No such file or directory; choose another " +
             wRow.option + " path";
      break;
  }
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--no-config", wRow.option, wPath});
  Child wChild(wArgs);
  const int wStatus = wChild.wait(20s);
  if (wStatus == -1) {
    wChild.signal(SIGTERM);
    EXPECT_NE(wChild.wait(5s), -1) << "nor did SIGTERM end it";
    FAIL() << "drovoWii waited at the start: " << wChild.out();
  }
  ASSERT_TRUE(WIFEXITED(wStatus)) << wStatus;
  EXPECT_EQ(WEXITSTATUS(wStatus), 255);
  EXPECT_EQ(wChild.err(), std::string("drovoWii: cannot write ") + wRow.what + " to " + wWhy + "\n");
  EXPECT_EQ(wRobot.wire(), "") << "the robot was driven";
}

const WrittenRow kWrittenRows[] = {
    {"RecordToAPipeNobodyReads", "--record", "the record", Target::pipeNobodyReads},
    {"FeedbackToAPipeNobodyReads", "--remote-feedback", "the remote's feedback", Target::pipeNobodyReads},
    {"RecordNameWithControls", "--record", "the record", Target::nameWithControls},
    {"FeedbackNameWithControls", "--remote-feedback", "the remote's feedback", Target::nameWithControls},
};

INSTANTIATE_TEST_SUITE_P(NamedFiles, WrittenAtStart, testing::ValuesIn(kWrittenRows),
                         [](const testing::TestParamInfo<WrittenRow>& parInfo) { return parInfo.param.name; });

// Its fault: a record judged by its name, then opened by it again and
// emptied. Swapped in between for a link to the remote script, the name
// empties the drive the person wrote.
TEST(NamedFiles, ARecordSwappedAfterItsCheckForTheScriptLeavesTheScriptWhole) {
  PtyRobot wRobot;
  TempDir wDir;
  const std::string wDrive = kCalibration + "140 150 153 *10\n";
  TempFile wScript(wDrive);
  const std::string wRecord = wDir.path() + "/drive.record";
  const std::string wLink = wDir.path() + "/link";
  ASSERT_EQ(symlink(wScript.path().c_str(), wLink.c_str()), 0);
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--no-config", "--record", wRecord});
  Child wChild(wArgs, openShimEnv({"DROVO_SWAP_AFTER=" + wRecord + ":" + wLink}));
  int wStatus = wChild.wait(20s);
  if (wStatus == -1) {  // it drove on, recording over the script
    wChild.signal(SIGTERM);
    wChild.wait(10s);
  }
  struct stat wNow {};
  EXPECT_TRUE(lstat(wRecord.c_str(), &wNow) == 0 && S_ISLNK(wNow.st_mode)) << "the name was never swapped";
  std::ifstream wIn(wScript.path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(wIn), {}), wDrive) << "the script was emptied";
  ASSERT_TRUE(wStatus != -1 && WIFEXITED(wStatus)) << wStatus << ": " << wChild.out();
  EXPECT_EQ(WEXITSTATUS(wStatus), 255);
  EXPECT_EQ(wChild.err(), "drovoWii: --record " + wRecord + " is the same file as the remote script " + wScript.path() +
                              "; choose another --record path\n");
  EXPECT_EQ(wRobot.wire(), "") << "the robot was driven";
}

// Its fault: the robot's device judged by its name, then opened by it again.
// Swapped in between for another terminal, the name would have that one set
// raw and written with drive frames.
TEST(NamedFiles, ADeviceSwappedAfterItsCheckIsNeitherSetNorWritten) {
  PtyRobot wRobot;
  PtyRobot wOther;
  TempDir wDir;
  TempFile wScript(kCalibration + "140 150 153 *10\n");
  const std::string wDevice = wDir.path() + "/robot";
  const std::string wSwapped = wDir.path() + "/other";
  ASSERT_EQ(symlink(wRobot.path().c_str(), wDevice.c_str()), 0);
  ASSERT_EQ(symlink(wOther.path().c_str(), wSwapped.c_str()), 0);
  const termios wBefore = wOther.settings();
  Child wChild({"--no-config", "--device", wDevice, "--remote", kAddress, "--remote-script", wScript.path()},
               openShimEnv({"DROVO_SWAP_AFTER=" + wDevice + ":" + wSwapped}));
  int wStatus = wChild.wait(20s);
  if (wStatus == -1) {  // it drove the other terminal
    wChild.signal(SIGTERM);
    wChild.wait(10s);
  }
  struct stat wNow {};
  ASSERT_TRUE(stat(wDevice.c_str(), &wNow) == 0 && wNow.st_rdev == [&] {
    struct stat wOtherStat {};
    stat(wOther.path().c_str(), &wOtherStat);
    return wOtherStat.st_rdev;
  }()) << "the name was never swapped";
  EXPECT_EQ(wOther.wire(), "") << "the swapped-in terminal was written";
  const termios wAfter = wOther.settings();
  EXPECT_EQ(wAfter.c_lflag, wBefore.c_lflag) << "the swapped-in terminal's settings were changed";
  ASSERT_TRUE(wStatus != -1 && WIFEXITED(wStatus)) << wStatus << ": " << wChild.out();
  EXPECT_EQ(WEXITSTATUS(wStatus), 255);
  EXPECT_NE(wChild.err().find("Stale file handle"), std::string::npos) << wChild.err();
}

// Its fault: a feedback file written with blocking writes. The pilot would
// wait in its first rumble for good, and the ending in its last "off".
TEST(NamedFiles, AFeedbackPipeThatStopsReadingHoldsUpNeitherTheDriveNorTheEnd) {
  PtyRobot wRobot;
  TempFile wScript("rate 100\n128 133 153 *60\n140 150 153 *100000\n");
  StalledPipe wPipe;
  wPipe.fill();
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.end(), {"--no-config", "--remote-feedback", wPipe.path()});
  Child wChild(wArgs);
  EXPECT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 10; }, 20s))
      << "the drive stopped at the feedback";
  wChild.signal(SIGTERM);
  const int wStatus = wChild.wait(10s);
  ASSERT_NE(wStatus, -1) << "drovoWii did not end while its feedback stalled";
  EXPECT_TRUE(WIFSIGNALED(wStatus) && WTERMSIG(wStatus) == SIGTERM) << wStatus;
  EXPECT_TRUE(endsWithStop(wRobot.wire()));
  EXPECT_EQ(wChild.err(), "");
}

}  // namespace
