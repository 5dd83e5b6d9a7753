// SPDX-License-Identifier: GPL-2.0-or-later
#include "thread_hold.hpp"

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

ThreadHold::ThreadHold(int parThread) : mThread(parThread) {
  if (parThread <= 0) {
    mWhy = "no thread to hold";
    return;
  }
  // Seized, not attached: an attach sends a SIGSTOP, which stops every
  // thread of the process.
  if (ptrace(PTRACE_SEIZE, parThread, nullptr, nullptr) != 0) {
    mWhy = "PTRACE_SEIZE of thread " + std::to_string(parThread) + ": " + strerror(errno);
    return;
  }
  mSeized = true;
  // A thread seized in a job-control stop is in its trap already; one
  // seized running is sent there.
  if (ptrace(PTRACE_INTERRUPT, parThread, nullptr, nullptr) != 0) {
    mWhy = "PTRACE_INTERRUPT of thread " + std::to_string(parThread) + ": " + strerror(errno);
    return;
  }
  // The trap is told to the tracer: once heard, the thread is held.
  const auto wUntil = std::chrono::steady_clock::now() + std::chrono::seconds{10};
  for (int wStatus = 0;;) {
    const int wGot = waitpid(parThread, &wStatus, __WALL | WNOHANG);
    if (wGot == parThread) {
      mHeld = WIFSTOPPED(wStatus);
      if (!mHeld) mWhy = "thread " + std::to_string(parThread) + " ended before it was held";
      return;
    }
    if ((wGot < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= wUntil) {
      mWhy = "thread " + std::to_string(parThread) + " did not stop in 10 s";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
}

ThreadHold::~ThreadHold() {
  if (mSeized) ptrace(PTRACE_DETACH, mThread, nullptr, nullptr);
}
