// SPDX-License-Identifier: GPL-2.0-or-later
// The presenter: each event as the classic lines or the status line show it.
#include "console.hpp"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// Formats in one pass when the text fits: 511 characters and the terminator fill the array, while
// 512 or more need a second pass into a string of the exact size. A format error gives an empty
// text, which the stream's put() ignores.
std::string format(const char* parFormat, va_list parArgs) {
  va_list wAgain;
  // The first vsnprintf uses up parArgs, so a second pass needs a copy taken before it.
  va_copy(wAgain, parArgs);
  std::array<char, 512> wSmall;
  int wn = vsnprintf(wSmall.data(), wSmall.size(), parFormat, parArgs);
  std::string wText;
  if (wn >= 0 && static_cast<size_t>(wn) < wSmall.size()) {
    wText.assign(wSmall.data(), static_cast<size_t>(wn));
  } else if (wn >= 0) {
    wText.resize(static_cast<size_t>(wn));
    // The extra byte is for the terminator, which lands on the string's own closing null.
    vsnprintf(wText.data(), wText.size() + 1, parFormat, wAgain);
  }
  va_end(wAgain);
  return wText;
}

}  // namespace

// Each stream starts its writer thread as it is made; the names stay under the 15 characters Linux
// allows a thread.
Console::Console(int parOutFd, int parErrFd, RobotBytes parRobotBytes)
    : mOut(std::make_unique<ConsoleStream>(parOutFd, "Console out")),
      mErr(std::make_unique<ConsoleStream>(parErrFd, "Console err")),
      mRobotBytes(parRobotBytes) {}

// Each stream's destructor wakes and joins its writer, which gives up a write in progress; text
// that must be seen needs flush() first.
Console::~Console() = default;

Result<> Console::showStatusLine(const char* parTerm) {
  if (isatty(mOut->fd()) == 0) return fail("standard output is not a terminal");
  const Result<TerminalControls> wControls = terminalControls(parTerm, mOut->fd());
  if (!wControls) return wControls.failure();
  // Written there straight, an error would run on from the status line
  // the cursor stands at the end of.
  struct stat wOut {};
  struct stat wErr {};
  // Two descriptors are the same terminal when their device numbers match; the character device
  // test keeps out pipes and files, whose number says nothing here.
  mErrOnStatusTerminal = fstat(mOut->fd(), &wOut) == 0 && fstat(mErr->fd(), &wErr) == 0 && S_ISCHR(wErr.st_mode) &&
                         wOut.st_rdev == wErr.st_rdev;
  // The stream ignores setStatus() until startStatus(), and status() does nothing until
  // mStatusLine is set, so the first draw comes last.
  mOut->startStatus(*wControls);
  mStatusLine = true;
  status();
  return {};
}

void Console::resized() {
  if (mStatusLine) mOut->resized();
}

void Console::endStatusLine() {
  // The exchange lets only the first call end the line; later events then take the classic
  // branches.
  if (mStatusLine.exchange(false)) mOut->endStatus();
}

void Console::print(const char* parFormat, ...) {
  // Held until the return, so that beginEnding() waits for this line to be queued.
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
  if (mStatusLine && mErrOnStatusTerminal) {
    mOut->put(format(parFormat, wArgs), true);
  } else {
    mErr->put(format(parFormat, wArgs));
  }
  va_end(wArgs);
}

void Console::robot(std::span<const char> parBytes) {
  auto wHeard = heard();
  // heard() gave its lock up for this thread, so it is taken afresh, and the end still cannot cut
  // into the text.
  if (!wHeard && mRobotHeardWhileEnding) wHeard = std::shared_lock(mSpeaking);
  if (!wHeard) return;
  if (mRobotBytes == RobotBytes::raw) {
    mOut->put({parBytes.data(), parBytes.size()});
    return;
  }
  // mRobotText carries the escaping state from one call to the next, so it must stay with one
  // thread.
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
void Console::frame(int parGauche, int parDroite, Sent parSent) {
  const auto wHeard = heard();
  if (!wHeard) return;
  if (parSent == Sent::refused) return;
  std::lock_guard wGuard(mViewLock);
  if (!mStatusLine) {
    std::array<char, 64> wLine;
    snprintf(wLine.data(), wLine.size(), "gauche=%4d\tdroite=%4d\n", parGauche, parDroite);
    std::string wOut = wLine.data();
    // For 5 and -12 written whole, the text is "gauche=   5", a tab, "droite= -12", a newline and
    // the report, which leaves the line open. With notTried no report follows.
    if (parSent == Sent::whole) wOut += "SERIAL> Write successfully ";
    if (parSent == Sent::failed || parSent == Sent::held) wOut += "SERIAL> write error \n";
    mOut->put(wOut);
    return;
  }
  // Speeds computed before an outside stop would show the wheels turning again.
  if (mHeldSuspended) return;
  mView.gauche = parGauche;
  mView.droite = parDroite;
  status();
}

void Console::stopSent(Sent parSent) {
  const auto wHeard = heard();
  if (!wHeard) return;
  if (mStatusLine || parSent == Sent::refused || parSent == Sent::notTried) return;
  mOut->put(parSent == Sent::whole ? "SERIAL> Write successfully " : "SERIAL> write error \n");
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
  // Until the pilot has taken the outside stop in, its driving and releasedB reports are stale;
  // any other state, suspended included, lifts the hold.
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
  // In other states, such as calibrating, there is no driving to suspend, and the state shown
  // stays.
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
    // The lock ends before note(), which takes mSpeaking: the other events take mSpeaking first
    // and mViewLock second, and the reverse order could deadlock with beginEnding() waiting.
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
  // The override goes into a copy, so that the pilot's own state shows again once the link is
  // back.
  StatusView wView = mView;
  // The robot's link outranks the rest, but for the calibration's progress.
  if (!wView.robotLinked && wView.state != DriveState::calibrating) wView.state = DriveState::robotLost;
  mOut->setStatus(wView);
}

void Console::beginEnding() {
  // A line another thread is putting out goes before the end's, not into it.
  std::unique_lock wGuard(mSpeaking);
  // Set under the exclusive lock, so it cannot change while a thread that passed heard() is still
  // speaking. The caller must not hold a lock from heard() itself.
  mEnding = std::this_thread::get_id();
}

void Console::hearRobotWhileEnding(bool parHeard) { mRobotHeardWhileEnding = parHeard; }

// The lock comes before the look at mEnding, so the answer holds as long as the lock does. A
// default id means that no ending has begun; a thread not heard gets a lock that tests false.
std::shared_lock<std::shared_mutex> Console::heard() {
  std::shared_lock wSpeaking(mSpeaking);
  const std::thread::id wEnding = mEnding;
  if (wEnding != std::thread::id() && wEnding != std::this_thread::get_id()) wSpeaking.unlock();
  return wSpeaking;
}

bool Console::flush(std::chrono::milliseconds parBound) {
  // One deadline serves both streams: of 200 ms, if output takes 150, error has 50 left.
  const auto wDeadline = Clock::now() + parBound;
  const bool wOut = mOut->flush(wDeadline);
  // Error is flushed first in this expression, so that a failure on output does not skip it.
  return mErr->flush(wDeadline) && wOut;
}
