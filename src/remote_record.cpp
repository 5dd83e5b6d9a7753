// SPDX-License-Identifier: GPL-2.0-or-later
// The record of a drive, written as a remote script.
#include "remote_record.hpp"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "console.hpp"
#include "named_file.hpp"
#include "options.hpp"
#include "robot_text.hpp"

// The record's file and the writer that empties the queue into it. Only
// whole lines are queued, and only whole lines are left in the file.
class RecordStream {
 public:
  using Clock = RemoteRecord::Clock;

  RecordStream(UniqueFd parFd, std::string parPath, Console& parConsole, size_t parBound)
      : mFd(std::move(parFd)),
        mPath(std::move(parPath)),
        mConsole(parConsole),
        mBound(parBound),
        mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    struct stat wStat {};
    mRegular = fstat(mFd.get(), &wStat) == 0 && S_ISREG(wStat.st_mode);
  }

  ~RecordStream() {
    if (mWake >= 0) close(mWake);
  }

  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Whole lines for the file; never waits on it.
  void put(std::string parText) {
    if (parText.empty()) return;
    std::lock_guard wGuard(mLock);
    if (mFailed || mStopping) return;
    if (mQueued.size() + parText.size() > mBound) {
      // What is queued still goes out: the file then holds a whole prefix.
      fail("cannot write the record to " + mPath + " (the file fell more than " + std::to_string(mBound / 1024) +
           " KiB behind); driving goes on without it");
      return;
    }
    mQueued += parText;
    mWork.notify_one();
  }

  // The writer thread.
  void run() {
    pthread_setname_np(pthread_self(), "Record writer");
    std::unique_lock wGuard(mLock);
    for (;;) {
      mWork.wait(wGuard, [this] { return !mQueued.empty() || mStopping; });
      if (mQueued.empty()) break;
      std::string wChunk;
      wChunk.swap(mQueued);
      wGuard.unlock();
      const std::string wFailure = writeAll(wChunk);
      wGuard.lock();
      if (!wFailure.empty()) {
        fail(wFailure);
        break;
      }
      if (mWoken) break;
    }
    mQueued.clear();
    wGuard.unlock();
    mFd.reset(-1);
    wGuard.lock();
    mEnded = true;
    mDone.notify_all();
  }

  // Waits until parDeadline at most for the rest to be written and the file
  // closed; true if it was. Nothing is said after it.
  bool finish(Clock::time_point parDeadline) {
    // A writer waiting in poll lets go at once when woken.
    constexpr auto kLetGo = std::chrono::milliseconds{50};
    std::unique_lock wGuard(mLock);
    mStopping = true;
    mWork.notify_one();
    mDone.wait_until(wGuard, parDeadline - kLetGo, [this] { return mEnded; });
    if (!mEnded) {
      mWoken = true;
      const uint64_t wOne = 1;
      if (mWake >= 0 && write(mWake, &wOne, sizeof(wOne)) < 0) {
        // The writer stops at its next wait all the same.
      }
      mDone.wait_until(wGuard, parDeadline, [this] { return mEnded; });
    }
    mSilent = true;
    return mEnded;
  }

 private:
  // Said once, under the lock, and never after finish: the console need
  // only outlive finish, not a writer still held up by the file.
  void fail(const std::string& parWhy) {
    if (!mFailed && !mSilent) mConsole.error("drovoWii: %s\n", echoedText(parWhy).c_str());
    mFailed = true;
  }

  // Waits in poll, never in write, so that a pipe whose reader stalls is let
  // go of at the end. Each write is whole lines of at most PIPE_BUF, so a
  // pipe takes each whole or not at all; a file that takes part of one (a
  // size limit, a full disk) is cut back to its last whole line.
  // Returns "" or what failed.
  std::string writeAll(std::string_view parText) {
    if (mRegular) {
      // Writes to a file whose every name was removed succeed, and are lost.
      struct stat wStat {};
      if (fstat(mFd.get(), &wStat) == 0 && wStat.st_nlink == 0) {
        return "cannot write the record to " + mPath + " (the file was removed); driving goes on without it";
      }
    }
    while (!parText.empty()) {
      std::array<pollfd, 2> wPoll{{{mFd.get(), POLLOUT, 0}, {mWake, POLLIN, 0}}};
      if (poll(wPoll.data(), wPoll.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return cannotWrite(strerror(errno));
      }
      if (wPoll[1].revents != 0) return {};
      size_t wEnd = parText.substr(0, PIPE_BUF).rfind('\n');
      if (wEnd == std::string_view::npos) wEnd = parText.find('\n');  // one line longer than that
      const std::string_view wPiece = parText.substr(0, wEnd == std::string_view::npos ? wEnd : wEnd + 1);
      const ssize_t wn = write(mFd.get(), wPiece.data(), wPiece.size());
      if (wn > 0) {
        const std::string_view wTaken = wPiece.substr(0, static_cast<size_t>(wn));
        mWritten += wn;
        if (const size_t wLast = wTaken.rfind('\n'); wLast != std::string_view::npos) {
          mWholeEnd = mWritten - static_cast<off_t>(wTaken.size() - wLast - 1);
        }
        parText.remove_prefix(static_cast<size_t>(wn));
        continue;
      }
      if (wn < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      const int wError = wn < 0 ? errno : 0;
      if (mRegular && mWritten > mWholeEnd && ftruncate(mFd.get(), mWholeEnd) != 0) {
        // The file keeps the part of a line it took.
      }
      if (wError == EFBIG) return "the record reached the file-size limit; driving goes on without it";
      return cannotWrite(wError != 0 ? strerror(wError) : "nothing written");
    }
    return {};
  }

  std::string cannotWrite(const char* parWhy) const {
    return "cannot write the record to " + mPath + " (" + parWhy + "); driving goes on without it";
  }

  UniqueFd mFd;
  const std::string mPath;
  Console& mConsole;
  const size_t mBound;
  const int mWake;  // the ending's wait is over: stop waiting on the file
  bool mRegular = false;
  off_t mWritten = 0;   // bytes this writer put in the file, from its start
  off_t mWholeEnd = 0;  // where its last whole line ends
  std::mutex mLock;
  std::condition_variable mWork;
  std::condition_variable mDone;
  std::string mQueued;
  bool mFailed = false;
  bool mStopping = false;
  bool mWoken = false;
  bool mSilent = false;
  bool mEnded = false;
};

RemoteRecord::~RemoteRecord() { finish(); }

Result<> RemoteRecord::open(const std::string& parPath, const std::vector<KeptFile>& parKept) {
  std::lock_guard wGuard(mLock);
  // Non-blocking: a pipe is waited on in poll, never in write.
  Result<UniqueFd> wFd = openToWrite(parPath, "the record", "--record", [&](const struct stat& parOpened) {
    return recordClash(parPath, FileId{parOpened.st_dev, parOpened.st_ino}, parKept);
  });
  if (!wFd) return wFd.failure();
  mStream = std::make_shared<RecordStream>(std::move(*wFd), parPath, mConsole, mBound);
  mWriter = std::thread([wStream = mStream] { wStream->run(); });
  // A real remote reports at 100 Hz; a pass that had no report is recorded
  // as the same report again, so a replay makes the same passes.
  mScript.add(ScriptRate{kScriptDefaultRate});
  writeOut();
  return {};
}

void RemoteRecord::report(const ScriptReport& parReport, Clock::time_point parNow) {
  std::lock_guard wGuard(mLock);
  if (!mStream || parReport.count <= 0) return;
  if (!mUnwrittenSince) mUnwrittenSince = parNow;
  mScript.add(parReport);
  flushIfDue(parNow);
}

void RemoteRecord::lost(Clock::time_point parNow) {
  std::lock_guard wGuard(mLock);
  if (!mStream) return;
  mLostAt = parNow;
  mScript.closeRun();
  writeOut();
}

void RemoteRecord::back(Clock::time_point parNow) {
  std::lock_guard wGuard(mLock);
  if (!mStream || !mLostAt) return;
  const auto wAway = std::chrono::ceil<std::chrono::milliseconds>(parNow - *mLostAt).count();
  mLostAt.reset();
  mScript.add(ScriptLost{static_cast<int32_t>(std::clamp<int64_t>(wAway, 1, kScriptMaxLost))});
  if (!mUnwrittenSince) mUnwrittenSince = parNow;
}

void RemoteRecord::battery(int parPercent, Clock::time_point parNow) {
  std::lock_guard wGuard(mLock);
  if (!mStream || parPercent < 0 || parPercent > 100 || parPercent == mBattery) return;
  mBattery = parPercent;
  mScript.add(ScriptBattery{parPercent});
  if (!mUnwrittenSince) mUnwrittenSince = parNow;
}

void RemoteRecord::finish() {
  std::shared_ptr<RecordStream> wStream;
  {
    std::lock_guard wGuard(mLock);
    if (!mStream) return;
    mScript.closeRun();
    writeOut();
    wStream = std::exchange(mStream, nullptr);
  }
  // A writer still held up by the file (a write that sleeps on a slow disk)
  // keeps its stream, and goes with the process.
  if (wStream->finish(Clock::now() + kFinishWait)) {
    mWriter.join();
  } else {
    mWriter.detach();
  }
}

void RemoteRecord::flushIfDue(Clock::time_point parNow) {
  if (!mUnwrittenSince || parNow - *mUnwrittenSince < kFlushEvery) return;
  // A long still run goes out in parts: `*N` twice replays as one.
  mScript.closeRun();
  writeOut();
}

void RemoteRecord::writeOut() {
  mUnwrittenSince.reset();
  mStream->put(mScript.take());
}

Result<> recordClash(const std::string& parRecord, std::optional<FileId> parRecordId,
                     const std::vector<KeptFile>& parKept) {
  if (!parRecordId) return {};
  for (const KeptFile& wKept : parKept) {
    if (wKept.id == parRecordId) {
      return fail("--record " + parRecord + " is the same file as " + wKept.what + " " + wKept.path +
                  "; choose another --record path");
    }
  }
  return {};
}

namespace {

std::optional<FileId> fileIdOf(const std::string& parPath) {
  struct stat wStat {};
  if (parPath.empty() || stat(parPath.c_str(), &wStat) != 0) return std::nullopt;
  return FileId{wStat.st_dev, wStat.st_ino};
}

}  // namespace

std::vector<KeptFile> keptFiles(const Options& parOptions) {
  std::vector<KeptFile> wKept;
  if (parOptions.remoteScript == "-") {
    struct stat wStat {};
    if (fstat(STDIN_FILENO, &wStat) == 0) {
      wKept.push_back({"the remote script", "'-' (standard input)", FileId{wStat.st_dev, wStat.st_ino}});
    }
  } else if (!parOptions.remoteScript.empty()) {
    wKept.push_back({"the remote script", parOptions.remoteScript, fileIdOf(parOptions.remoteScript)});
  }
  for (const std::string& wConfig : parOptions.configsRead) {
    wKept.push_back({"the config file", wConfig, fileIdOf(wConfig)});
  }
  wKept.push_back({"the robot's device", parOptions.device, fileIdOf(parOptions.device)});
  if (!parOptions.remoteFeedback.empty()) {
    wKept.push_back({"the remote's feedback file", parOptions.remoteFeedback, fileIdOf(parOptions.remoteFeedback)});
  }
  return wKept;
}

Result<> recordClash(const Options& parOptions) {
  return recordClash(parOptions.record, fileIdOf(parOptions.record), keptFiles(parOptions));
}
