// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into drovoWii by the tests, ahead of umockdev's own preload: the
// opens of the paths named fail as they do for a user whom the node's
// permissions leave out, whoever runs the tests (root opens anything).
//
//   DROVO_DENY_OPEN  ERRNO:PATH[,ERRNO:PATH]..., ERRNO EACCES or EPERM
//
// An open refused here never reaches umockdev, whose table of open nodes
// each failed open would take a slot of.

// This file defines open and its kin itself: the headers must neither wrap
// them inline nor rename open to open64.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Denials = std::vector<std::pair<std::string, int>>;  // path, errno

Denials readDenials() {
  Denials wDenials;
  const char* wText = getenv("DROVO_DENY_OPEN");
  std::string_view wRest = wText != nullptr ? wText : "";
  while (!wRest.empty()) {
    const size_t wEnd = wRest.find(',');
    const std::string_view wOne = wRest.substr(0, wEnd);
    wRest.remove_prefix(wEnd == std::string_view::npos ? wRest.size() : wEnd + 1);
    const size_t wColon = wOne.find(':');
    if (wColon == std::string_view::npos) continue;
    wDenials.emplace_back(std::string(wOne.substr(wColon + 1)), wOne.substr(0, wColon) == "EPERM" ? EPERM : EACCES);
  }
  return wDenials;
}

const Denials& denials() {
  static const Denials wDenials = readDenials();
  return wDenials;
}

// The errno an open of this path fails with, or 0.
int deniedWith(const char* parPath) {
  if (parPath == nullptr) return 0;
  for (const auto& [wPath, wErrno] : denials()) {
    if (wPath == parPath) return wErrno;
  }
  return 0;
}

template <typename Fn>
Fn next(const char* parName) {
  static_assert(sizeof(Fn) == sizeof(void*));
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, parName));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using OpenTwoFn = int (*)(const char*, int);
using OpenAtTwoFn = int (*)(int, const char*, int);

struct Next {
  OpenFn open = next<OpenFn>("open");
  OpenFn open64 = next<OpenFn>("open64");
  OpenAtFn openat = next<OpenAtFn>("openat");
  OpenAtFn openat64 = next<OpenAtFn>("openat64");
  // What a fortified build calls for an open whose flags are not constant.
  OpenTwoFn open2 = next<OpenTwoFn>("__open_2");
  OpenTwoFn open64_2 = next<OpenTwoFn>("__open64_2");
};

const Next& real() {
  static const Next wNext;
  return wNext;
}

// Looked up while the program has one thread: this library is not
// instrumented, so a thread sanitizer would not see its lazy set-up guarded.
__attribute__((constructor)) void prepare() {
  denials();
  real();
}

bool takesMode(int parFlags) { return (parFlags & O_CREAT) != 0 || (parFlags & O_TMPFILE) == O_TMPFILE; }

int refuse(int parErrno) {
  errno = parErrno;
  return -1;
}

// Declares parMode: the mode an open's flags say follows them among its own
// variable arguments (only the open itself can read them), or 0.
#define TAKE_MODE(parFlags, parMode) \
  mode_t parMode = 0;                \
  if (takesMode(parFlags)) {         \
    va_list wArgs;                   \
    va_start(wArgs, parFlags);       \
    parMode = va_arg(wArgs, mode_t); \
    va_end(wArgs);                   \
  }

}  // namespace

extern "C" {

int open(const char* parPath, int parFlags, ...) {
  if (const int wErrno = deniedWith(parPath)) return refuse(wErrno);
  TAKE_MODE(parFlags, wMode);
  return real().open(parPath, parFlags, wMode);
}

int open64(const char* parPath, int parFlags, ...) {
  if (const int wErrno = deniedWith(parPath)) return refuse(wErrno);
  TAKE_MODE(parFlags, wMode);
  return real().open64(parPath, parFlags, wMode);
}

int openat(int parDir, const char* parPath, int parFlags, ...) {
  if (const int wErrno = deniedWith(parPath)) return refuse(wErrno);
  TAKE_MODE(parFlags, wMode);
  return real().openat(parDir, parPath, parFlags, wMode);
}

int openat64(int parDir, const char* parPath, int parFlags, ...) {
  if (const int wErrno = deniedWith(parPath)) return refuse(wErrno);
  TAKE_MODE(parFlags, wMode);
  return real().openat64(parDir, parPath, parFlags, wMode);
}

int __open_2(const char* parPath, int parFlags) {
  if (const int wErrno = deniedWith(parPath)) return refuse(wErrno);
  return real().open2(parPath, parFlags);
}

int __open64_2(const char* parPath, int parFlags) {
  if (const int wErrno = deniedWith(parPath)) return refuse(wErrno);
  return real().open64_2(parPath, parFlags);
}

}  // extern "C"
