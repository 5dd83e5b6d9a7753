// SPDX-License-Identifier: GPL-2.0-or-later
// Files a person names (an option, a config line), opened once and judged by
// the descriptor opened, never by the name again: whoever may write in the
// folder can put another file, a named pipe or a device in its place
// between one look at the name and the next. No open here waits: until
// main waits for them, the signals that end the run are blocked.
//
// Errors: an open that fails is a Result whose message names the file, why,
// and the next step.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

#include "result.hpp"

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

// Opens parPath to be written, created (0644 less the umask) when it is not
// there. A named pipe that no program reads is refused at once, never
// waited for, and the descriptor stays non-blocking, so that no write waits
// on a reader that stalls either. parJudge, if given, judges the file
// opened before anything in it is lost; then a regular file is emptied.
// parWhat names the file in the message ("the record"), parOption the
// option that names it ("--record").
Result<UniqueFd> openToWrite(const std::string& parPath, const std::string& parWhat, const std::string& parOption,
                             const std::function<Result<>(const struct stat&)>& parJudge = {});
