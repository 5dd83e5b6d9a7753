// SPDX-License-Identifier: GPL-2.0-or-later
// The record in this process: a file that takes nothing, or is removed,
// holds up neither the caller nor the finish and is said once; and which
// paths are the same file as one drovoWii keeps.
#include "remote_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "console.hpp"
#include "pty_robot.hpp"
#include "script_format.hpp"

namespace {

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

}  // namespace
