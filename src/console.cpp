// SPDX-License-Identifier: GPL-2.0-or-later
#include "console.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <array>
#include <condition_variable>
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
    return mIdle.wait_until(wGuard, parDeadline, [this] { return mGone || (mQueued.empty() && !mBusy && !mDropping); });
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), mThreadName);
    std::string wChunk;
    bool wLineOpen = false;
    std::unique_lock wGuard(mLock);
    for (;;) {
      while (mQueued.empty()) {
        if (mDropping) {
          mQueued = std::string(wLineOpen ? "\n" : "") + "drovoWii: the console fell behind; " +
                    std::to_string(mDropped) + " bytes of output were dropped\n";
          mDropping = false;
          mDropped = 0;
          break;
        }
        mBusy = false;
        mIdle.notify_all();
        mWork.wait(wGuard);
      }
      mBusy = true;
      wChunk.swap(mQueued);
      mQueued.clear();
      wGuard.unlock();
      const bool wWritten = writeAll(wChunk);
      wGuard.lock();
      if (!wWritten) {
        // The console went away: nobody reads what would follow.
        mGone = true;
        mQueued.clear();
        mBusy = false;
        mIdle.notify_all();
        return;
      }
      wLineOpen = wChunk.back() != '\n';
    }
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

bool consoleFlush(std::chrono::milliseconds parBound) {
  const auto wDeadline = Clock::now() + parBound;
  const bool wOut = outStream().flush(wDeadline);
  return errStream().flush(wDeadline) && wOut;
}
