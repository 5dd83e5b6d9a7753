// SPDX-License-Identifier: GPL-2.0-or-later
// One console stream's bounded queue and the writer thread that empties it.
#include "console_stream.hpp"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

using Clock = std::chrono::steady_clock;

ConsoleStream::ConsoleStream(int parFd, const char* parThreadName)
    : mFd(parFd), mThreadName(parThreadName), mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  mWriter = std::thread([this] { run(); });
}

ConsoleStream::~ConsoleStream() {
  {
    std::lock_guard wGuard(mLock);
    mStopping = true;
    mWork.notify_one();
  }
  const uint64_t wOne = 1;
  if (mWake >= 0 && write(mWake, &wOne, sizeof(wOne)) < 0) {
    // The writer still sees mStopping at its next wait.
  }
  mWriter.join();
  if (mWake >= 0) close(mWake);
}

void ConsoleStream::endLine() {
  std::lock_guard wGuard(mLock);
  if (mGone || !mLineOpen) return;
  mQueued += '\n';
  mLineOpen = false;
  mWork.notify_one();
}

void ConsoleStream::put(std::string_view parText, bool parOwnLine) {
  if (parText.empty()) return;
  std::lock_guard wGuard(mLock);
  if (mGone) return;
  std::string_view wBreak = parOwnLine && mLineOpen ? "\n" : "";
  // Once dropping, keep dropping until the console has caught up, so the
  // gap is one gap and its line says how large it was.
  if (mDropping || mQueued.size() + wBreak.size() + parText.size() > kConsoleBound) {
    mDropping = true;
    mDropped += parText.size();
    return;
  }
  mQueued += wBreak;
  mQueued += parText;
  mLineOpen = parText.back() != '\n';
  mWork.notify_one();
}

bool ConsoleStream::flush(Clock::time_point parDeadline) {
  std::unique_lock wGuard(mLock);
  return mIdle.wait_until(wGuard, parDeadline, [this] {
    return mGone || (mQueued.empty() && !mBusy && !mDropping && !mStatusDirty && !mStatusEnding && mPartial.empty());
  });
}

void ConsoleStream::startStatus(const TerminalControls& parControls) {
  std::lock_guard wGuard(mLock);
  mControls = parControls;
  mStatusMode = true;
}

void ConsoleStream::setStatus(const StatusView& parView) {
  std::lock_guard wGuard(mLock);
  if (!mStatusMode || mGone || (mStatusShown && parView == mStatus)) return;
  mStatus = parView;
  mStatusShown = true;
  mStatusDirty = true;
  mWork.notify_one();
}

void ConsoleStream::resized() {
  std::lock_guard wGuard(mLock);
  if (!mStatusMode || mGone || !mStatusShown) return;
  mResized = true;
  mStatusDirty = true;
  mWork.notify_one();
}

void ConsoleStream::endStatus() {
  std::lock_guard wGuard(mLock);
  if (!mStatusMode) return;
  mStatusMode = false;
  mStatusEnding = true;
  mWork.notify_one();
}

void ConsoleStream::run() {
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
        mLineOpen = false;
        break;
      }
      mBusy = false;
      mIdle.notify_all();
      if (mStopping) return;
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
      // The console went away (or the console is being closed): nobody
      // reads what would follow.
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

std::string ConsoleStream::aboveStatus(const std::string& parText) {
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
    mStatusShown = false;
    mStatusEnding = false;
  }
  winsize wSize{};
  const int wColumns = ioctl(mFd, TIOCGWINSZ, &wSize) == 0 && wSize.ws_col > 0 ? wSize.ws_col : mControls.entryColumns;
  std::string wDraw;
  // Narrowed, a terminal that rewraps its lines (tmux, VTE, kitty) has
  // put the line drawn last on more rows, the cursor on the last: all of
  // them are cleared, from the first, or half of it stays above.
  const size_t wRows = wColumns > 0 ? (mDrawnLength + wColumns - 1) / static_cast<size_t>(wColumns) : 1;
  if (mResized && wRows > 1 && !mControls.up.empty() && !mControls.clearBelow.empty()) {
    for (size_t i = 1; i < wRows; ++i) wDraw += mControls.up;
    wDraw.append(mControls.carriageReturn).append(mControls.clearBelow);
  } else {
    wDraw.append(mControls.carriageReturn).append(mControls.clearToEnd);
  }
  mResized = false;
  wDraw += wLines;
  const std::string wStatus = mStatusShown ? statusLine(mStatus, wColumns) : std::string();
  mDrawnLength = wStatus.size();
  return wDraw + wStatus;
}

bool ConsoleStream::writeAll(std::string_view parText) const {
  while (!parText.empty()) {
    std::array<pollfd, 2> wPoll{{{mFd, POLLOUT, 0}, {mWake, POLLIN, 0}}};
    if (poll(wPoll.data(), wPoll.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (wPoll[1].revents != 0) return false;
    if ((wPoll[0].revents & (POLLERR | POLLNVAL)) != 0) return false;
    // At most what a pipe that polls writable takes without blocking.
    ssize_t wn = write(mFd, parText.data(), std::min<size_t>(parText.size(), PIPE_BUF));
    if (wn > 0) {
      parText.remove_prefix(static_cast<size_t>(wn));
    } else if (wn < 0 && errno != EINTR && errno != EAGAIN) {
      return false;
    }
  }
  return true;
}
