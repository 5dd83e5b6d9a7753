// SPDX-License-Identifier: GPL-2.0-or-later
// Files a person names (an option, a config line), opened once and judged by
// the descriptor opened, never by the name again: whoever may write in the
// folder can put another file, a named pipe or a device in its place
// between one look at the name and the next.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

// A descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int parFd = -1) : mFd(parFd) {}
  UniqueFd(UniqueFd&& parOther) noexcept : mFd(std::exchange(parOther.mFd, -1)) {}
  UniqueFd& operator=(UniqueFd&& parOther) noexcept {
    if (this != &parOther) reset(std::exchange(parOther.mFd, -1));
    return *this;
  }
  ~UniqueFd() { reset(-1); }
  int get() const { return mFd; }
  void reset(int parFd) {
    if (mFd >= 0) close(mFd);
    mFd = parFd;
  }

 private:
  int mFd;
};

// What a file that is not a regular one is, as a message names it: "a named
// pipe", "a directory".
std::string fileKind(mode_t parMode);
