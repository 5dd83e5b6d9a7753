// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into drovoWii by the tests, ahead of umockdev's own preload: the
// opens of the paths named fail as they do for a user whom the node's
// permissions leave out, whoever runs the tests (root opens anything); and
// a name is swapped for another file right after the program first looked
// at it, as another user who may write in its folder can do.
//
//   DROVO_DENY_OPEN  ERRNO:PATH[,ERRNO:PATH]..., ERRNO EACCES or EPERM
//   DROVO_SWAP_AFTER PATH:OTHER: once the first open, fopen or stat of PATH
//                    has returned, OTHER is renamed onto PATH
//
// An open refused here never reaches umockdev, whose table of open nodes
// each failed open would take a slot of.

// This file defines open and its kin itself: the headers must neither wrap
// them inline nor rename open to open64.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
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

struct Swap {
  std::string path;
  std::string other;
};

Swap readSwap() {
  const char* wText = getenv("DROVO_SWAP_AFTER");
  const std::string_view wPlan = wText != nullptr ? wText : "";
  const size_t wColon = wPlan.find(':');
  if (wColon == std::string_view::npos) return {};
  return {std::string(wPlan.substr(0, wColon)), std::string(wPlan.substr(wColon + 1))};
}

const Swap& swap() {
  static const Swap wSwap = readSwap();
  return wSwap;
}

std::atomic<bool> gSwapped{false};

// After a call that looked at parPath: the first one swaps it. errno is the
// call's own.
void lookedAt(const char* parPath) {
  const Swap& wSwap = swap();
  if (parPath == nullptr || wSwap.path.empty() || wSwap.path != parPath || gSwapped.exchange(true)) return;
  const int wErrno = errno;
  rename(wSwap.other.c_str(), wSwap.path.c_str());
  errno = wErrno;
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

using StatFn = int (*)(const char*, struct stat*);
using Stat64Fn = int (*)(const char*, struct stat64*);
using StatAtFn = int (*)(int, const char*, struct stat*, int);
using StatAt64Fn = int (*)(int, const char*, struct stat64*, int);
using StatxFn = int (*)(int, const char*, int, unsigned, struct statx*);
using FopenFn = FILE* (*)(const char*, const char*);

struct Next {
  OpenFn open = next<OpenFn>("open");
  OpenFn open64 = next<OpenFn>("open64");
  OpenAtFn openat = next<OpenAtFn>("openat");
  OpenAtFn openat64 = next<OpenAtFn>("openat64");
  // What a fortified build calls for an open whose flags are not constant.
  OpenTwoFn open2 = next<OpenTwoFn>("__open_2");
  OpenTwoFn open64_2 = next<OpenTwoFn>("__open64_2");
  StatFn stat = next<StatFn>("stat");
  Stat64Fn stat64 = next<Stat64Fn>("stat64");
  StatFn lstat = next<StatFn>("lstat");
  Stat64Fn lstat64 = next<Stat64Fn>("lstat64");
  StatAtFn fstatat = next<StatAtFn>("fstatat");
  StatAt64Fn fstatat64 = next<StatAt64Fn>("fstatat64");
  StatxFn statx = next<StatxFn>("statx");
  FopenFn fopen = next<FopenFn>("fopen");
  FopenFn fopen64 = next<FopenFn>("fopen64");
};

const Next& real() {
  static const Next wNext;
  return wNext;
}

// Looked up while the program has one thread: this library is not
// instrumented, so a thread sanitizer would not see its lazy set-up guarded.
__attribute__((constructor)) void prepare() {
  denials();
  swap();
  real();
}

bool takesMode(int parFlags) { return (parFlags & O_CREAT) != 0 || (parFlags & O_TMPFILE) == O_TMPFILE; }

// A call's result, once parPath was looked at.
template <typename T>
T looked(const char* parPath, T parResult) {
  lookedAt(parPath);
  return parResult;
}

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
  return looked(parPath, real().open(parPath, parFlags, wMode));
}

int open64(const char* parPath, int parFlags, ...) {
  if (const int wErrno = deniedWith(parPath)) return refuse(wErrno);
  TAKE_MODE(parFlags, wMode);
  return looked(parPath, real().open64(parPath, parFlags, wMode));
}

int openat(int parDir, const char* parPath, int parFlags, ...) {
  if (const int wErrno = deniedWith(parPath)) return refuse(wErrno);
  TAKE_MODE(parFlags, wMode);
  return looked(parPath, real().openat(parDir, parPath, parFlags, wMode));
}

int openat64(int parDir, const char* parPath, int parFlags, ...) {
  if (const int wErrno = deniedWith(parPath)) return refuse(wErrno);
  TAKE_MODE(parFlags, wMode);
  return looked(parPath, real().openat64(parDir, parPath, parFlags, wMode));
}

int __open_2(const char* parPath, int parFlags) {
  if (const int wErrno = deniedWith(parPath)) return refuse(wErrno);
  return looked(parPath, real().open2(parPath, parFlags));
}

int __open64_2(const char* parPath, int parFlags) {
  if (const int wErrno = deniedWith(parPath)) return refuse(wErrno);
  return looked(parPath, real().open64_2(parPath, parFlags));
}

int stat(const char* __restrict parPath, struct stat* __restrict parStat) {
  return looked(parPath, real().stat(parPath, parStat));
}

int stat64(const char* __restrict parPath, struct stat64* __restrict parStat) {
  return looked(parPath, real().stat64(parPath, parStat));
}

int lstat(const char* __restrict parPath, struct stat* __restrict parStat) {
  return looked(parPath, real().lstat(parPath, parStat));
}

int lstat64(const char* __restrict parPath, struct stat64* __restrict parStat) {
  return looked(parPath, real().lstat64(parPath, parStat));
}

int fstatat(int parDir, const char* __restrict parPath, struct stat* __restrict parStat, int parFlags) {
  return looked(parPath, real().fstatat(parDir, parPath, parStat, parFlags));
}

int fstatat64(int parDir, const char* __restrict parPath, struct stat64* __restrict parStat, int parFlags) {
  return looked(parPath, real().fstatat64(parDir, parPath, parStat, parFlags));
}

int statx(int parDir, const char* __restrict parPath, int parFlags, unsigned parMask,
          struct statx* __restrict parStat) {
  return looked(parPath, real().statx(parDir, parPath, parFlags, parMask, parStat));
}

FILE* fopen(const char* __restrict parPath, const char* __restrict parMode) {
  return looked(parPath, real().fopen(parPath, parMode));
}

FILE* fopen64(const char* __restrict parPath, const char* __restrict parMode) {
  return looked(parPath, real().fopen64(parPath, parMode));
}

}  // extern "C"
