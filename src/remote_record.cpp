// SPDX-License-Identifier: GPL-2.0-or-later
#include "remote_record.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console.hpp"

RemoteRecord::~RemoteRecord() { finish(); }

bool RemoteRecord::open(const std::string& parPath, std::string& parError) {
  std::lock_guard wGuard(mLock);
  mFd = ::open(parPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (mFd < 0) {
    parError = "cannot write the record to " + parPath + ": " + strerror(errno);
    return false;
  }
  mPath = parPath;
  // A real remote reports at 100 Hz; a pass that had no report is recorded
  // as the same report again, so a replay makes the same passes.
  mWriter.add(ScriptRate{kScriptDefaultRate});
  writeOut();
  return true;
}

void RemoteRecord::report(const ScriptReport& parReport, Clock::time_point parNow) {
  std::lock_guard wGuard(mLock);
  if (mFd < 0 || parReport.count <= 0) return;
  if (!mUnwrittenSince) mUnwrittenSince = parNow;
  mWriter.add(parReport);
  flushIfDue(parNow);
}

void RemoteRecord::lost(Clock::time_point parNow) {
  std::lock_guard wGuard(mLock);
  if (mFd < 0) return;
  mLostAt = parNow;
  mWriter.closeRun();
  writeOut();
}

void RemoteRecord::back(Clock::time_point parNow) {
  std::lock_guard wGuard(mLock);
  if (mFd < 0 || !mLostAt) return;
  const auto wAway = std::chrono::ceil<std::chrono::milliseconds>(parNow - *mLostAt).count();
  mLostAt.reset();
  mWriter.add(ScriptLost{static_cast<int32_t>(std::clamp<int64_t>(wAway, 1, kScriptMaxLost))});
  if (!mUnwrittenSince) mUnwrittenSince = parNow;
}

void RemoteRecord::battery(int parPercent, Clock::time_point parNow) {
  std::lock_guard wGuard(mLock);
  if (mFd < 0 || parPercent < 0 || parPercent > 100 || parPercent == mBattery) return;
  mBattery = parPercent;
  mWriter.add(ScriptBattery{parPercent});
  if (!mUnwrittenSince) mUnwrittenSince = parNow;
}

void RemoteRecord::finish() {
  std::lock_guard wGuard(mLock);
  if (mFd < 0) return;
  mWriter.closeRun();
  writeOut();
  close(mFd);
  mFd = -1;
}

void RemoteRecord::flushIfDue(Clock::time_point parNow) {
  if (!mUnwrittenSince || parNow - *mUnwrittenSince < kFlushEvery) return;
  // A long still run goes out in parts: `*N` twice replays as one.
  mWriter.closeRun();
  writeOut();
}

void RemoteRecord::writeOut() {
  const std::string wText = mWriter.take();
  mUnwrittenSince.reset();
  if (mFailed) return;
  std::string_view wLeft = wText;
  while (!wLeft.empty()) {
    ssize_t wn = write(mFd, wLeft.data(), wLeft.size());
    if (wn < 0 && errno == EINTR) continue;
    if (wn <= 0) {
      // Driving matters more than its record: said once, then not tried again.
      mConsole.error("drovoWii: cannot write the record to %s (%s); driving goes on without it\n", mPath.c_str(),
                     wn < 0 ? strerror(errno) : "nothing written");
      mFailed = true;
      return;
    }
    wLeft.remove_prefix(static_cast<size_t>(wn));
  }
}
