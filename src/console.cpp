// SPDX-License-Identifier: GPL-2.0-or-later
#include "console.hpp"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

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

// One stream of the console: a bounded queue and the writer that empties it.
class ConsoleStream {
 public:
  ConsoleStream(int parFd, const char* parThreadName)
      : mFd(parFd), mThreadName(parThreadName), mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    mWriter = std::thread([this] { run(); });
  }

  ~ConsoleStream() {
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

  ConsoleStream(const ConsoleStream&) = delete;
  ConsoleStream& operator=(const ConsoleStream&) = delete;

  int fd() const { return mFd; }

  // Ends a line left open.
  void endLine() {
    std::lock_guard wGuard(mLock);
    if (mGone || !mLineOpen) return;
    mQueued += '\n';
    mLineOpen = false;
    mWork.notify_one();
  }

  // parOwnLine: the text starts on a line of its own.
  void put(std::string_view parText, bool parOwnLine = false) {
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

  bool flush(Clock::time_point parDeadline) {
    std::unique_lock wGuard(mLock);
    return mIdle.wait_until(wGuard, parDeadline, [this] {
      return mGone || (mQueued.empty() && !mBusy && !mDropping && !mStatusDirty && !mStatusEnding && mPartial.empty());
    });
  }

  // The status line: drawn by the writer below the ordinary lines, redrawn
  // in place as it changes.
  void startStatus(const TerminalControls& parControls) {
    std::lock_guard wGuard(mLock);
    mControls = parControls;
    mStatusMode = true;
  }

  // The line's text is made as it is drawn, for the terminal's width then.
  void setStatus(const StatusView& parView) {
    std::lock_guard wGuard(mLock);
    if (!mStatusMode || mGone || (mStatusShown && parView == mStatus)) return;
    mStatus = parView;
    mStatusShown = true;
    mStatusDirty = true;
    mWork.notify_one();
  }

  // The terminal's size changed: the line is drawn again for it.
  void resized() {
    std::lock_guard wGuard(mLock);
    if (!mStatusMode || mGone || !mStatusShown) return;
    mResized = true;
    mStatusDirty = true;
    mWork.notify_one();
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
      mStatusShown = false;
      mStatusEnding = false;
    }
    winsize wSize{};
    const int wColumns =
        ioctl(mFd, TIOCGWINSZ, &wSize) == 0 && wSize.ws_col > 0 ? wSize.ws_col : mControls.entryColumns;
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

  // Waits in poll, never in write, so that closing the console never waits
  // on a reader that went away; a stream left non-blocking by another
  // program sharing it answers EAGAIN, and is waited for the same way.
  bool writeAll(std::string_view parText) const {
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

  const int mFd;
  const char* const mThreadName;
  const int mWake;  // the console is closing: stop waiting on the descriptor
  std::mutex mLock;
  std::condition_variable mWork;
  std::condition_variable mIdle;
  std::string mQueued;
  bool mLineOpen = false;  // the last text taken did not end its line
  bool mBusy = false;      // the writer holds text not yet written
  bool mDropping = false;
  size_t mDropped = 0;
  bool mGone = false;
  bool mStopping = false;
  bool mStatusMode = false;
  bool mStatusEnding = false;  // the status line is to be left as an ordinary line
  bool mStatusDirty = false;   // the status line changed since it was drawn
  bool mStatusShown = false;   // mStatus is drawn below the ordinary lines
  StatusView mStatus;
  TerminalControls mControls;  // what the status line is drawn with
  size_t mDrawnLength = 0;     // of the status line as last drawn
  bool mResized = false;       // the terminal's size changed since then
  std::string mPartial;        // the start of an ordinary line, held below the status line
  Clock::time_point mPartialSince;
  static constexpr auto kPartialWait = std::chrono::milliseconds{300};
  std::thread mWriter;  // last: it starts once everything above is in place
};

Console::Console(int parOutFd, int parErrFd, RobotBytes parRobotBytes)
    : mOut(std::make_unique<ConsoleStream>(parOutFd, "Console out")),
      mErr(std::make_unique<ConsoleStream>(parErrFd, "Console err")),
      mRobotBytes(parRobotBytes) {}

Console::~Console() = default;

std::string Console::showStatusLine(const char* parTerm) {
  if (isatty(mOut->fd()) == 0) return "standard output is not a terminal";
  TerminalControls wControls;
  if (std::string wWhy; !terminalControls(parTerm, mOut->fd(), wControls, wWhy)) return wWhy;
  mOut->startStatus(wControls);
  mStatusLine = true;
  status();
  return {};
}

void Console::resized() {
  if (mStatusLine) mOut->resized();
}

void Console::endStatusLine() {
  if (mStatusLine.exchange(false)) mOut->endStatus();
}

void Console::print(const char* parFormat, ...) {
  const auto wHeard = heard();
  if (!wHeard) return;
  va_list wArgs;
  va_start(wArgs, parFormat);
  mOut->put(format(parFormat, wArgs));
  va_end(wArgs);
}

void Console::note(const char* parFormat, ...) {
  const auto wHeard = heard();
  if (!wHeard) return;
  va_list wArgs;
  va_start(wArgs, parFormat);
  mOut->put(format(parFormat, wArgs), true);
  va_end(wArgs);
}

void Console::error(const char* parFormat, ...) {
  const auto wHeard = heard();
  if (!wHeard) return;
  va_list wArgs;
  va_start(wArgs, parFormat);
  mErr->put(format(parFormat, wArgs));
  va_end(wArgs);
}

void Console::robot(std::span<const char> parBytes) {
  const auto wHeard = heard();
  if (!wHeard) return;
  if (mRobotBytes == RobotBytes::raw) {
    mOut->put({parBytes.data(), parBytes.size()});
    return;
  }
  mOut->put(robotText(parBytes, mRobotText));
}

// With the status line, the robot's link and the wheels show on it in place
// of these lines.
void Console::textSent(std::string_view parText, bool parOk) {
  const auto wHeard = heard();
  if (!wHeard) return;
  if (mStatusLine) return;
  std::string wLine = parOk ? "SERIAL> String Write successfully : " : "SERIAL> String write error : ";
  wLine.append(parText);
  if (!parOk) wLine.append(" \n");
  mOut->put(wLine);
}

// The frame's line and the write's report go to the writer together: one
// wake-up a frame.
void Console::frameSent(bool parOk) {
  const auto wHeard = heard();
  if (!wHeard) return;
  if (mStatusLine) return;
  std::lock_guard wGuard(mViewLock);
  mOut->put(std::exchange(mFrameLine, {}) + (parOk ? "SERIAL> Write successfully " : "SERIAL> write error \n"));
}

void Console::frameNotSent(bool parShown) {
  const auto wHeard = heard();
  if (!wHeard) return;
  std::lock_guard wGuard(mViewLock);
  std::string wLine = std::exchange(mFrameLine, {});
  if (parShown && !wLine.empty()) mOut->put(wLine);
}

void Console::frame(int parGauche, int parDroite) {
  const auto wHeard = heard();
  if (!wHeard) return;
  std::lock_guard wGuard(mViewLock);
  if (!mStatusLine) {
    std::array<char, 64> wLine;
    snprintf(wLine.data(), wLine.size(), "gauche=%4d\tdroite=%4d\n", parGauche, parDroite);
    mFrameLine = wLine.data();
    return;
  }
  if (mHeldSuspended) return;
  mView.gauche = parGauche;
  mView.droite = parDroite;
  status();
}

void Console::sample(int parTaken, int parSamples) {
  const auto wHeard = heard();
  if (!wHeard) return;
  if (!mStatusLine) {
    mOut->put("#");
    return;
  }
  std::lock_guard wGuard(mViewLock);
  mView.state = DriveState::calibrating;
  mView.calibrated = parTaken;
  mView.calibrationSamples = parSamples;
  status();
}

void Console::endLine() {
  const auto wHeard = heard();
  if (!wHeard) return;
  if (!mStatusLine) mOut->endLine();
}

void Console::pilot(DriveState parState) {
  std::lock_guard wGuard(mViewLock);
  if (mHeldSuspended) {
    if (parState == DriveState::driving || parState == DriveState::releasedB) return;
    mHeldSuspended = false;
  }
  mView.state = parState;
  if (parState != DriveState::driving && parState != DriveState::releasedB && parState != DriveState::suspended) {
    mView.gauche = 0;
    mView.droite = 0;
  }
  status();
}

void Console::drivingSuspended() {
  std::lock_guard wGuard(mViewLock);
  if (mView.state != DriveState::driving && mView.state != DriveState::releasedB &&
      mView.state != DriveState::suspended) {
    return;
  }
  mView.state = DriveState::suspended;
  mView.gauche = 0;
  mView.droite = 0;
  mHeldSuspended = true;
  status();
}

void Console::battery(int parPercent) {
  std::lock_guard wGuard(mViewLock);
  mView.battery = parPercent;
  status();
}

void Console::robotLinked(bool parLinked) {
  std::lock_guard wGuard(mViewLock);
  mView.robotLinked = parLinked;
  status();
}

void Console::guarded(bool parGuarded) {
  std::lock_guard wGuard(mViewLock);
  mView.guarded = parGuarded;
  status();
}

void Console::robotTaking(bool parTaking, const std::string& parDevice, long parDropped) {
  {
    std::lock_guard wGuard(mViewLock);
    mView.robotTaking = parTaking;
    status();
  }
  if (parTaking) {
    note("drovoWii: the robot on %s takes data again; %ld drive commands it had not taken were dropped\n",
         parDevice.c_str(), parDropped);
  } else {
    note(
        "drovoWii: the robot on %s is not taking data; the drive commands it has not taken are dropped, so "
        "that the newest goes first\n",
        parDevice.c_str());
  }
}

void Console::realtime(bool parOn) {
  std::lock_guard wGuard(mViewLock);
  mView.realtime = parOn;
  status();
}

void Console::noBattery() {
  std::lock_guard wGuard(mViewLock);
  mView.hasBattery = false;
  status();
}

void Console::remote(std::string_view parStatusText, std::string_view parShortText, std::string_view parLine) {
  const auto wHeard = heard();
  if (!wHeard) return;
  if (!mStatusLine) {
    if (!parLine.empty()) mOut->put(parLine);
    return;
  }
  std::lock_guard wGuard(mViewLock);
  mView.remote = parStatusText;
  mView.remoteShort = parShortText;
  status();
}

// Called with mViewLock held, or before any other thread prints.
void Console::status() {
  if (!mStatusLine) return;
  StatusView wView = mView;
  // The robot's link outranks the rest, but for the calibration's progress.
  if (!wView.robotLinked && wView.state != DriveState::calibrating) wView.state = DriveState::robotLost;
  mOut->setStatus(wView);
}

void Console::beginEnding() {
  // A line another thread is putting out goes before the end's, not into it.
  std::unique_lock wGuard(mSpeaking);
  mEnding = std::this_thread::get_id();
}

std::shared_lock<std::shared_mutex> Console::heard() {
  std::shared_lock wSpeaking(mSpeaking);
  const std::thread::id wEnding = mEnding;
  if (wEnding != std::thread::id() && wEnding != std::this_thread::get_id()) wSpeaking.unlock();
  return wSpeaking;
}

bool Console::flush(std::chrono::milliseconds parBound) {
  const auto wDeadline = Clock::now() + parBound;
  const bool wOut = mOut->flush(wDeadline);
  return mErr->flush(wDeadline) && wOut;
}
