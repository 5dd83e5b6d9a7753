// SPDX-License-Identifier: GPL-2.0-or-later
#include "console.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

class Stream {
 public:
  Stream(int parFd, const char* parThreadName) : mFd(parFd), mThreadName(parThreadName) {}

  void put(std::string_view parText) {
    if (parText.empty()) return;
    std::call_once(mStarted, [this] { std::thread([this] { run(); }).detach(); });
    std::lock_guard wGuard(mLock);
    if (mGone) return;
    // Once dropping, keep dropping until the console has caught up, so the
    // gap is one gap and its line says how large it was.
    if (mDropping || mQueued.size() + parText.size() > kConsoleBound) {
      mDropping = true;
      mDropped += parText.size();
      return;
    }
    mQueued += parText;
    mWork.notify_one();
  }

  bool flush(Clock::time_point parDeadline) {
    std::unique_lock wGuard(mLock);
    return mIdle.wait_until(wGuard, parDeadline, [this] {
      return mGone || (mQueued.empty() && !mBusy && !mDropping && !mStatusDirty && mPartial.empty());
    });
  }

  // The status line: drawn by the writer below the ordinary lines, redrawn
  // in place as it changes.
  void startStatus() {
    std::call_once(mStarted, [this] { std::thread([this] { run(); }).detach(); });
    std::lock_guard wGuard(mLock);
    mStatusMode = true;
  }

  void setStatus(std::string_view parLine) {
    std::lock_guard wGuard(mLock);
    if (!mStatusMode || mGone || parLine == mStatus) return;
    mStatus = parLine;
    mStatusDirty = true;
    mWork.notify_one();
  }

  bool statusOn() {
    std::lock_guard wGuard(mLock);
    return mStatusMode;
  }

  void endStatus() {
    std::lock_guard wGuard(mLock);
    if (!mStatusMode) return;
    mStatusMode = false;
    mStatusEnding = true;
    mWork.notify_one();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), mThreadName);
    std::string wChunk;
    bool wLineOpen = false;
    std::unique_lock wGuard(mLock);
    for (;;) {
      while (mQueued.empty() && !mStatusDirty && !mStatusEnding && !partialDue()) {
        if (mDropping) {
          mQueued = std::string(wLineOpen ? "\n" : "") + "drovoWii: the console fell behind; " +
                    std::to_string(mDropped) + " bytes of output were dropped\n";
          mDropping = false;
          mDropped = 0;
          break;
        }
        mBusy = false;
        mIdle.notify_all();
        if (mPartial.empty()) {
          mWork.wait(wGuard);
        } else {
          mWork.wait_until(wGuard, mPartialSince + kPartialWait);
        }
      }
      mBusy = true;
      wChunk.swap(mQueued);
      mQueued.clear();
      if (mStatusMode || mStatusEnding || !mPartial.empty()) wChunk = aboveStatus(wChunk);
      wGuard.unlock();
      const bool wWritten = wChunk.empty() || writeAll(wChunk);
      wGuard.lock();
      if (!wWritten) {
        // The console went away: nobody reads what would follow.
        mGone = true;
        mQueued.clear();
        mPartial.clear();
        mStatusDirty = false;
        mBusy = false;
        mIdle.notify_all();
        return;
      }
      if (!wChunk.empty()) wLineOpen = wChunk.back() != '\n';
    }
  }

  bool partialDue() const { return !mPartial.empty() && Clock::now() - mPartialSince >= kPartialWait; }

  // With the status line shown, ordinary text goes above it whole lines at
  // a time: the line is cleared, the lines are printed, the status drawn
  // again. A line still open (a prompt) waits a little for its end, then is
  // shown ended. Called with the lock held.
  std::string aboveStatus(const std::string& parText) {
    std::string wText = mPartial + parText;
    if (mPartial.empty() && !parText.empty()) mPartialSince = Clock::now();
    const size_t wEnd = wText.rfind('\n');
    std::string wLines = wEnd == std::string::npos ? std::string() : wText.substr(0, wEnd + 1);
    mPartial = wEnd == std::string::npos ? wText : wText.substr(wEnd + 1);
    if (!mPartial.empty() && wEnd != std::string::npos) mPartialSince = Clock::now();
    if (!mPartial.empty() && (partialDue() || mStatusEnding || !mStatusMode)) {
      wLines += mPartial + "\n";
      mPartial.clear();
    }
    const bool wRedraw = !wLines.empty() || mStatusDirty || mStatusEnding;
    mStatusDirty = false;
    if (!wRedraw) return {};
    if (mStatusEnding) {
      // The lines above say how it ended; the shell's prompt takes the line.
      mStatus.clear();
      mStatusEnding = false;
    }
    // A line wider than the terminal would wrap, and "\r" would redraw only
    // its last part.
    std::string wStatus = mStatus;
    winsize wSize{};
    if (ioctl(mFd, TIOCGWINSZ, &wSize) == 0 && wSize.ws_col > 1 && wStatus.size() >= wSize.ws_col) {
      wStatus.resize(wSize.ws_col - 1U);
    }
    return "\r\x1B[K" + wLines + wStatus;
  }

  bool writeAll(std::string_view parText) const {
    while (!parText.empty()) {
      ssize_t wn = write(mFd, parText.data(), parText.size());
      if (wn > 0) {
        parText.remove_prefix(static_cast<size_t>(wn));
      } else if (wn < 0 && errno == EAGAIN) {
        // A console left non-blocking by another program sharing it.
        pollfd wPoll{mFd, POLLOUT, 0};
        poll(&wPoll, 1, -1);
      } else if (wn < 0 && errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  const int mFd;
  const char* const mThreadName;
  std::once_flag mStarted;
  std::mutex mLock;
  std::condition_variable mWork;
  std::condition_variable mIdle;
  std::string mQueued;
  bool mBusy = false;  // the writer holds text not yet written
  bool mDropping = false;
  size_t mDropped = 0;
  bool mGone = false;
  bool mStatusMode = false;
  bool mStatusEnding = false;  // the status line is to be left as an ordinary line
  bool mStatusDirty = false;   // the status line changed since it was drawn
  std::string mStatus;
  std::string mPartial;  // the start of an ordinary line, held below the status line
  Clock::time_point mPartialSince;
  static constexpr auto kPartialWait = std::chrono::milliseconds{300};
};

// The streams outlive every thread that prints, the end of the process
// included: they are never destroyed.
Stream& outStream() {
  static Stream& wStream = *std::make_unique<Stream>(STDOUT_FILENO, "Console out").release();
  return wStream;
}

Stream& errStream() {
  static Stream& wStream = *std::make_unique<Stream>(STDERR_FILENO, "Console err").release();
  return wStream;
}

std::string format(const char* parFormat, va_list parArgs) {
  va_list wAgain;
  va_copy(wAgain, parArgs);
  std::array<char, 512> wSmall;
  int wn = vsnprintf(wSmall.data(), wSmall.size(), parFormat, parArgs);
  std::string wText;
  if (wn >= 0 && static_cast<size_t>(wn) < wSmall.size()) {
    wText.assign(wSmall.data(), static_cast<size_t>(wn));
  } else if (wn >= 0) {
    wText.resize(static_cast<size_t>(wn));
    vsnprintf(wText.data(), wText.size() + 1, parFormat, wAgain);
  }
  va_end(wAgain);
  return wText;
}

}  // namespace

void consolePrint(const char* parFormat, ...) {
  va_list wArgs;
  va_start(wArgs, parFormat);
  outStream().put(format(parFormat, wArgs));
  va_end(wArgs);
}

void consoleWrite(std::span<const char> parBytes) { outStream().put({parBytes.data(), parBytes.size()}); }

void consoleError(const char* parFormat, ...) {
  va_list wArgs;
  va_start(wArgs, parFormat);
  errStream().put(format(parFormat, wArgs));
  va_end(wArgs);
}

bool consoleStartStatus() {
  if (isatty(STDOUT_FILENO) == 0) return false;
  outStream().startStatus();
  return true;
}

bool consoleStatusOn() { return outStream().statusOn(); }

void consoleStatus(std::string_view parLine) { outStream().setStatus(parLine); }

void consoleEndStatus() { outStream().endStatus(); }

bool consoleFlush(std::chrono::milliseconds parBound) {
  const auto wDeadline = Clock::now() + parBound;
  const bool wOut = outStream().flush(wDeadline);
  return errStream().flush(wDeadline) && wOut;
}
