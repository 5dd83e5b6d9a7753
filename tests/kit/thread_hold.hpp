// SPDX-License-Identifier: GPL-2.0-or-later
// One thread of another process held where it stands, as a debugger holds
// it, while the process's other threads run on: a pass of that thread that
// has not come yet, for as long as a test needs, with no clock in it.
//
// Errors: a hold the system refuses (a test run neither as root nor as the
// process's ancestor where Yama restricts ptrace) is no hold: held() is
// false and why() says what failed.
#pragma once

#include <string>

class ThreadHold {
 public:
  // Holds the thread with this id through ptrace. A thread stopped by job
  // control stays held when its process is continued, until this lets go;
  // a running one is held at its next return from the kernel.
  explicit ThreadHold(int parThread);
  // Lets go, on the thread that took the hold: the held one goes on from
  // where it was.
  ~ThreadHold();
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

  bool held() const { return mHeld; }
  // What failed, when it is not held.
  const std::string& why() const { return mWhy; }

 private:
  int mThread;
  bool mSeized = false;
  bool mHeld = false;
  std::string mWhy;
};
