// SPDX-License-Identifier: GPL-2.0-or-later
// One stream of the console: a bounded queue and the writer thread that
// empties it, below which the status line is drawn. Nothing that puts text
// in it ever waits on the reader of the stream.
//
// Errors: none to the threads that hand text in; a stream that cannot be
// written drops its text and counts it, and flush says whether it drained.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "status_line.hpp"
#include "terminal.hpp"

// Most a stream holds for a console that does not read.
inline constexpr size_t kConsoleBound = 256 * 1024;

class ConsoleStream {
 public:
  // Starts the writer thread of parFd, named parThreadName.
  ConsoleStream(int parFd, const char* parThreadName);
  // Stops the writer, whatever it was waiting on.
  ~ConsoleStream();

  ConsoleStream(const ConsoleStream&) = delete;
  ConsoleStream& operator=(const ConsoleStream&) = delete;

  int fd() const { return mFd; }

  // Ends a line left open.
  void endLine();

  // parOwnLine: the text starts on a line of its own.
  void put(std::string_view parText, bool parOwnLine = false);

  // Waits until everything put was written, or the console went away;
  // false at the deadline.
  bool flush(std::chrono::steady_clock::time_point parDeadline);

  // The status line: drawn by the writer below the ordinary lines, redrawn
  // in place as it changes.
  void startStatus(const TerminalControls& parControls);

  // The line's text is made as it is drawn, for the terminal's width then.
  void setStatus(const StatusView& parView);

  // The terminal's size changed: the line is drawn again for it.
  void resized();

  // The status line is left as an ordinary line, for the lines of the end.
  void endStatus();

 private:
  // The writer thread: takes what was put and writes it out, with the
  // status line below it.
  void run();

  bool partialDue() const {
    return !mPartial.empty() && std::chrono::steady_clock::now() - mPartialSince >= kPartialWait;
  }

  // With the status line shown, ordinary text goes above it whole lines at
  // a time: the line is cleared, the lines are printed, the status drawn
  // again. A line still open (a prompt) waits a little for its end, then is
  // shown ended. Called with the lock held.
  std::string aboveStatus(const std::string& parText);

  // Waits in poll, never in write, so that closing the console never waits
  // on a reader that went away; a stream left non-blocking by another
  // program sharing it answers EAGAIN, and is waited for the same way.
  bool writeAll(std::string_view parText) const;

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
  std::chrono::steady_clock::time_point mPartialSince;
  static constexpr auto kPartialWait = std::chrono::milliseconds{300};
  std::thread mWriter;  // last: it starts once everything above is in place
};
