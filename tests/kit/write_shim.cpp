// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into drovoWii by the tests: the writes to one device are cut
// short at a chosen byte and then held, as a Bluetooth serial link holds
// when its far end falls behind, so that half-written frames happen for real.
//
//   DROVO_SHIM_DEVICE   the device, as /proc/self/fd names it, or a link to
//                       it (whichever terminal the link points at now)
//   DROVO_SHIM_HOLD_AT  bytes that reach the device before the hold; the
//                       write that crosses this point is cut there
//   DROVO_SHIM_HOLD_MS  the hold ends this long after it began, or
//   DROVO_SHIM_RELEASE  the hold ends once this file is gone
//   DROVO_SHIM_CRASH_AT bytes that reach the device before the program
//                       faults for real (a write through a null pointer)
//   DROVO_SHIM_CRASH_WHEN once this file exists, the next write to the
//                       device faults for real
//   DROVO_SHIM_CRASH_IN thread: the fault is in a thread of the shim's own
//                       instead, started with the first write to the device,
//                       as soon as the file exists, whatever the writers do
//   DROVO_SHIM_CRASH_FULL 1: the planned fault comes with every descriptor
//                       the process may have taken, as at its limit of open
//                       files (RLIMIT_NOFILE)
//   DROVO_SHIM_GUARDIAN_FULL while this file exists, a guardian takes its
//                       next message with every descriptor it may have
//                       taken: the kernel drops the one that comes with it
//   DROVO_SHIM_SLOW_END raise() waits this many milliseconds first: the
//                       moment between a fault's handler and the process's
//                       end, widened for what other threads do meanwhile
//   DROVO_SHIM_SOCKETPAIRS socketpair succeeds this many times, then fails
//                       with EMFILE (no guardian can be started)
//   DROVO_SHIM_SOCKETPAIR_FAILS after those, this many fail, and the next
//                       ones succeed again (a guardian can be started
//                       again); unset, every later one fails
//   DROVO_SHIM_LOG      what is sent to the system log (/dev/log) is
//                       appended to this file instead, one line each
//   DROVO_SHIM_QUEUE    1: the device holds as an rfcomm tty does
//   DROVO_SHIM_NO_RTSCTS the device reads back without RTS/CTS, as one
//                       whose driver cannot keep flow control
//   DROVO_SHIM_AGAIN    the device's first this many writes answer EAGAIN
//                       though poll said it takes output, as a pipe shared
//                       with another writer does when the other took the room
//   DROVO_SHIM_HANGUPS  the device's first this many settings fail with
//                       EIO, as an rfcomm tty's do once it has hung up
//                       right after its open: nothing answered there
//   DROVO_SHIM_UNTAKEN_AT_END 1: the device's TIOCOUTQ reads the link's MTU
//                       once in the thread that faulted by the shim's hand
//                       (its handler), and once in each process forked from
//                       the program (the guardian): a robot that does not
//                       read has not taken what the program wrote, which the
//                       pty holds as an rfcomm tty holds its queue, and a
//                       flush of the output drops for real
//   DROVO_SHIM_UNTAKEN_WHEN the same, once, for the first TIOCOUTQ of the
//                       device after this file came: the shim removes it, so
//                       that its going says the program found the queue
//   DROVO_SHIM_EOF_WHEN once this file exists, the device's next read finds
//                       its end, as a hung-up terminal's does, and the shim
//                       removes the file; the descriptor itself still works
//
// While the hold lasts, writes to the device fail with EAGAIN and poll does
// not report it writable, as a serial port with RTS/CTS does. An rfcomm tty
// instead takes every write at once and queues it in the kernel: with
// DROVO_SHIM_QUEUE, held writes are taken into a queue of the shim's, which
// goes out first once the hold ends; TIOCOUTQ reads the link's MTU while
// anything is queued and 0 when nothing is, and tcflush(TCOFLUSH) empties
// it. The queue is this process's: one the guardian inherits is not the
// kernel's. Every other descriptor is left alone.
// This file defines read itself: the headers must not wrap it inline.
#undef _FORTIFY_SOURCE

#include <asm-generic/ioctls.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHeldPollStep = 5ms;  // how often a held poll looks for the release

struct Plan {
  std::string device;
  size_t holdAt = 0;
  std::chrono::milliseconds holdFor{0};
  std::string release;
  size_t crashAt = 0;  // 0: never
  std::string crashWhen;
  bool crashInThread = false;
  bool crashFull = false;
  std::string guardianFull;
  long socketPairs = -1;      // -1: every one succeeds
  long socketPairFails = -1;  // -1: every one after socketPairs fails
  int slowEndMs = 0;
  std::string log;
  bool queue = false;  // held writes are queued, as rfcomm queues them
  bool noRtsCts = false;
  int hangups = 0;  // opens that find nothing answering
  int again = 0;    // writes refused with EAGAIN all the same
  bool untakenAtEnd = false;
  std::string untakenWhen;
  std::string eofWhen;
};

constexpr int kRfcommMtu = 1016;  // what an rfcomm tty's TIOCOUTQ reads while anything is queued

std::optional<Plan> readPlan() {
  const char* wDevice = getenv("DROVO_SHIM_DEVICE");
  const char* wAt = getenv("DROVO_SHIM_HOLD_AT");
  if (wDevice == nullptr) return std::nullopt;
  Plan wPlan;
  wPlan.device = wDevice;
  wPlan.holdAt = wAt != nullptr ? strtoul(wAt, nullptr, 10) : SIZE_MAX;
  if (const char* wMs = getenv("DROVO_SHIM_HOLD_MS")) wPlan.holdFor = std::chrono::milliseconds(atoi(wMs));
  if (const char* wRelease = getenv("DROVO_SHIM_RELEASE")) wPlan.release = wRelease;
  if (const char* wCrash = getenv("DROVO_SHIM_CRASH_AT")) wPlan.crashAt = strtoul(wCrash, nullptr, 10);
  if (const char* wWhen = getenv("DROVO_SHIM_CRASH_WHEN")) wPlan.crashWhen = wWhen;
  if (const char* wIn = getenv("DROVO_SHIM_CRASH_IN")) wPlan.crashInThread = std::string_view(wIn) == "thread";
  wPlan.crashFull = getenv("DROVO_SHIM_CRASH_FULL") != nullptr;
  if (const char* wFull = getenv("DROVO_SHIM_GUARDIAN_FULL")) wPlan.guardianFull = wFull;
  if (const char* wPairs = getenv("DROVO_SHIM_SOCKETPAIRS")) wPlan.socketPairs = atol(wPairs);
  if (const char* wFails = getenv("DROVO_SHIM_SOCKETPAIR_FAILS")) wPlan.socketPairFails = atol(wFails);
  if (const char* wLog = getenv("DROVO_SHIM_LOG")) wPlan.log = wLog;
  if (const char* wSlow = getenv("DROVO_SHIM_SLOW_END")) wPlan.slowEndMs = atoi(wSlow);
  if (const char* wQueue = getenv("DROVO_SHIM_QUEUE")) wPlan.queue = std::string_view(wQueue) == "1";
  wPlan.noRtsCts = getenv("DROVO_SHIM_NO_RTSCTS") != nullptr;
  if (const char* wHangups = getenv("DROVO_SHIM_HANGUPS")) wPlan.hangups = atoi(wHangups);
  if (const char* wAgain = getenv("DROVO_SHIM_AGAIN")) wPlan.again = atoi(wAgain);
  if (const char* wEnd = getenv("DROVO_SHIM_UNTAKEN_AT_END")) wPlan.untakenAtEnd = std::string_view(wEnd) == "1";
  if (const char* wWhen = getenv("DROVO_SHIM_UNTAKEN_WHEN")) wPlan.untakenWhen = wWhen;
  if (const char* wEof = getenv("DROVO_SHIM_EOF_WHEN")) wPlan.eofWhen = wEof;
  return wPlan;
}

const std::optional<Plan>& plan() {
  static const std::optional<Plan> wPlan = readPlan();
  return wPlan;
}

template <typename Fn>
Fn next(const char* parName) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, parName));
}

using WriteFn = ssize_t (*)(int, const void*, size_t);
using ReadFn = ssize_t (*)(int, void*, size_t);
using PollFn = int (*)(pollfd*, nfds_t, int);
using SocketPairFn = int (*)(int, int, int, int*);
using RaiseFn = int (*)(int);
using SendToFn = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
using RecvMsgFn = ssize_t (*)(int, msghdr*, int);

RecvMsgFn realRecvMsg() {
  static const RecvMsgFn wFn = next<RecvMsgFn>("recvmsg");
  return wFn;
}

// Every descriptor the process may have is taken: the limit is set just
// above the highest open one, and the ones below it are filled.
void takeEveryDescriptor() {
  int wHighest = 0;
  for (int wFd = 0; wFd < 4096; ++wFd) {
    if (fcntl(wFd, F_GETFD) != -1) wHighest = wFd;
  }
  const rlimit wLimit{static_cast<rlim_t>(wHighest + 1), static_cast<rlim_t>(wHighest + 1)};
  setrlimit(RLIMIT_NOFILE, &wLimit);
  while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
  }
}

SocketPairFn realSocketPair() {
  static const SocketPairFn wFn = next<SocketPairFn>("socketpair");
  return wFn;
}

RaiseFn realRaise() {
  static const RaiseFn wFn = next<RaiseFn>("raise");
  return wFn;
}

SendToFn realSendTo() {
  static const SendToFn wFn = next<SendToFn>("sendto");
  return wFn;
}

using IoctlFn = int (*)(int, unsigned long, void*);
using FlushFn = int (*)(int, int);
using SetFn = int (*)(int, int, const termios*);

SetFn realSet() {
  static const SetFn wFn = next<SetFn>("tcsetattr");
  return wFn;
}

IoctlFn realIoctl() {
  static const IoctlFn wFn = next<IoctlFn>("ioctl");
  return wFn;
}

FlushFn realFlush() {
  static const FlushFn wFn = next<FlushFn>("tcflush");
  return wFn;
}

ReadFn realRead() {
  static const ReadFn wFn = next<ReadFn>("read");
  return wFn;
}

WriteFn realWrite() {
  static const WriteFn wFn = next<WriteFn>("write");
  return wFn;
}

PollFn realPoll() {
  static const PollFn wFn = next<PollFn>("poll");
  return wFn;
}

bool isDevice(int parFd) {
  char wLink[64];
  snprintf(wLink, sizeof wLink, "/proc/self/fd/%d", parFd);
  char wTarget[PATH_MAX];
  ssize_t wn = readlink(wLink, wTarget, sizeof wTarget);
  if (wn > 0 && plan()->device == std::string_view(wTarget, static_cast<size_t>(wn))) return true;
  // A link is asked again each time: the robot's test may point it at a
  // fresh terminal, which is then the device.
  struct stat wOpen {};
  struct stat wNamed {};
  return fstat(parFd, &wOpen) == 0 && S_ISCHR(wOpen.st_mode) && stat(plan()->device.c_str(), &wNamed) == 0 &&
         S_ISCHR(wNamed.st_mode) && wOpen.st_rdev == wNamed.st_rdev;
}

enum class Stage { before, holding, after };

std::mutex mLock;
Stage mStage = Stage::before;
size_t mWritten = 0;
std::atomic<bool> mCrashDue{false};
bool mCrashed = false;  // once: the handler's own writes go through
Clock::time_point mHoldStart;
std::vector<unsigned char> mQueue;  // what a queueing device took while held

// Under mLock: true while the hold lasts; ends it once its time or its file came.
bool holding() {
  if (mStage != Stage::holding) return false;
  const Plan& wPlan = *plan();
  const bool wOver =
      wPlan.release.empty() ? Clock::now() - mHoldStart >= wPlan.holdFor : access(wPlan.release.c_str(), F_OK) != 0;
  if (wOver) mStage = Stage::after;
  return !wOver;
}

// Under mLock: what the device queued goes out once the hold is over.
void sendQueued(int parFd) {
  if (mQueue.empty() || holding()) return;
  realWrite()(parFd, mQueue.data(), mQueue.size());
  mQueue.clear();
}

pid_t mProgram = -1;  // the program's own process: its guardian is forked with the plan, and never faults
// The thread faulted by the shim's hand, where its handler runs, and whether
// the handler asked what the robot took. Static TLS: a handler reads it.
__attribute__((tls_model("initial-exec"))) thread_local bool tFaulted = false;
__attribute__((tls_model("initial-exec"))) thread_local bool tAskedAfterFault = false;
bool mAskedInFork = false;  // copied into each forked process as it was: false

// A fault of the program's own, as a bad pointer makes it.
[[noreturn]] void fault() {
  tFaulted = true;
  *static_cast<volatile int*>(nullptr) = 0;
  __builtin_unreachable();
}

// Whether this TIOCOUTQ of the device finds what was written untaken, as
// planned.
bool untakenNow() {
  const Plan& wPlan = *plan();
  if (wPlan.untakenAtEnd) {
    if (tFaulted && !std::exchange(tAskedAfterFault, true)) return true;
    if (getpid() != mProgram && !std::exchange(mAskedInFork, true)) return true;
  }
  return !wPlan.untakenWhen.empty() && unlink(wPlan.untakenWhen.c_str()) == 0;
}

// Looked up while the program has one thread: this library is not
// instrumented, so a thread sanitizer would not see its lazy set-up guarded.

__attribute__((constructor)) void prepare() {
  mProgram = getpid();
  plan();
  realWrite();
  realRead();
  realPoll();
  realSocketPair();
  realSendTo();
  realRecvMsg();
  realRaise();
  realIoctl();
  realFlush();
  realSet();
}

// The thread that faults once the file exists: it looks every millisecond.
void* crashWhenAsked(void*) {
  while (access(plan()->crashWhen.c_str(), F_OK) != 0) usleep(1000);
  if (plan()->crashFull) takeEveryDescriptor();
  fault();
}

// On the device's writes: the fault planned by a file that came, in the
// writer or in the shim's own thread.
void crashWhenPlanned() {
  const Plan& wPlan = *plan();
  if (wPlan.crashWhen.empty() || getpid() != mProgram) return;
  static std::once_flag wStarted;
  if (wPlan.crashInThread) {
    std::call_once(wStarted, [] {
      pthread_t wThread;
      pthread_create(&wThread, nullptr, crashWhenAsked, nullptr);
    });
    return;
  }
  // Once: the handler's own writes go through.
  static std::atomic<bool> wDone{false};
  if (!wDone && access(wPlan.crashWhen.c_str(), F_OK) == 0 && !wDone.exchange(true)) {
    if (wPlan.crashFull) takeEveryDescriptor();
    fault();
  }
}

}  // namespace

extern "C" int tcgetattr(int parFd, termios* parSettings) {
  using GetFn = int (*)(int, termios*);
  static const GetFn wReal = next<GetFn>("tcgetattr");
  const int wGot = wReal(parFd, parSettings);
  if (wGot == 0 && plan() && plan()->noRtsCts && isDevice(parFd)) parSettings->c_cflag &= ~CRTSCTS;
  return wGot;
}

extern "C" ssize_t write(int parFd, const void* parBuf, size_t parCount) {
  if (!plan() || !isDevice(parFd)) return realWrite()(parFd, parBuf, parCount);
  crashWhenPlanned();
  if (mCrashDue.exchange(false)) {
    // On the write after the one that crossed the point: what that one
    // began is known.
    fault();
  }
  std::lock_guard wGuard(mLock);
  if (static int wRefused = 0; wRefused < plan()->again) {
    ++wRefused;
    errno = EAGAIN;
    return -1;
  }
  const bool wQueueing = plan()->queue;
  if (mStage == Stage::before && mWritten >= plan()->holdAt) {
    mStage = Stage::holding;
    mHoldStart = Clock::now();
  }
  if (holding()) {
    if (wQueueing) {
      const auto* wBytes = static_cast<const unsigned char*>(parBuf);
      mQueue.insert(mQueue.end(), wBytes, wBytes + parCount);
      return static_cast<ssize_t>(parCount);
    }
    errno = EAGAIN;
    return -1;
  }
  sendQueued(parFd);
  // A queueing device takes each write whole: its hold begins after it.
  if (mStage == Stage::before && !wQueueing) parCount = std::min(parCount, plan()->holdAt - mWritten);
  ssize_t wn = realWrite()(parFd, parBuf, parCount);
  if (wn > 0) mWritten += static_cast<size_t>(wn);
  if (plan()->crashAt > 0 && mWritten >= plan()->crashAt && !mCrashed) mCrashDue = mCrashed = true;
  return wn;
}

// The device among these descriptors, asked whether it takes output, or -1.
int heldDevice(pollfd* parFds, nfds_t parCount) {
  for (nfds_t i = 0; i < parCount; ++i) {
    if ((parFds[i].events & POLLOUT) != 0 && isDevice(parFds[i].fd)) return static_cast<int>(i);
  }
  return -1;
}

extern "C" int ioctl(int parFd, unsigned long parRequest, ...) {
  va_list wArgs;
  va_start(wArgs, parRequest);
  void* wArg = va_arg(wArgs, void*);
  va_end(wArgs);
  if (parRequest != TIOCOUTQ || !plan() || !isDevice(parFd)) return realIoctl()(parFd, parRequest, wArg);
  if (untakenNow()) {
    *static_cast<int*>(wArg) = kRfcommMtu;
    return 0;
  }
  if (!plan()->queue) return realIoctl()(parFd, parRequest, wArg);
  std::lock_guard wGuard(mLock);
  sendQueued(parFd);
  *static_cast<int*>(wArg) = mQueue.empty() ? 0 : kRfcommMtu;
  return 0;
}

extern "C" int tcflush(int parFd, int parQueue) {
  if (plan() && plan()->queue && (parQueue == TCOFLUSH || parQueue == TCIOFLUSH) && isDevice(parFd)) {
    // The queue stands for the kernel's: what it already handed on has
    // left, and is not the pseudo-terminal's to drop.
    std::lock_guard wGuard(mLock);
    mQueue.clear();
    return parQueue == TCOFLUSH ? 0 : realFlush()(parFd, TCIFLUSH);
  }
  return realFlush()(parFd, parQueue);
}

extern "C" ssize_t read(int parFd, void* parBuf, size_t parCount) {
  if (plan() && !plan()->eofWhen.empty() && isDevice(parFd) && unlink(plan()->eofWhen.c_str()) == 0) return 0;
  return realRead()(parFd, parBuf, parCount);
}

// The same, as a program built with _FORTIFY_SOURCE may call it.
extern "C" ssize_t __read_chk(int parFd, void* parBuf, size_t parCount, size_t /*parRoom*/) {
  return read(parFd, parBuf, parCount);
}

extern "C" int tcsetattr(int parFd, int parWhen, const termios* parSettings) {
  static std::atomic<int> wHungUp{0};
  if (plan() && wHungUp < plan()->hangups && isDevice(parFd)) {
    ++wHungUp;
    errno = EIO;
    return -1;
  }
  return realSet()(parFd, parWhen, parSettings);
}

extern "C" int poll(pollfd* parFds, nfds_t parCount, int parTimeout) {
  // A queueing device is never held for output: it takes every write.
  const int wDevice = plan() && !plan()->queue ? heldDevice(parFds, parCount) : -1;
  if (wDevice < 0) return realPoll()(parFds, parCount, parTimeout);
  const auto wDeadline = Clock::now() + std::chrono::milliseconds(parTimeout);
  for (;;) {
    {
      std::lock_guard wGuard(mLock);
      if (!holding()) break;
    }
    const auto wLeft = std::chrono::ceil<std::chrono::milliseconds>(wDeadline - Clock::now());
    if (parTimeout >= 0 && wLeft <= 0ms) return 0;
    const auto wStep = parTimeout < 0 ? kHeldPollStep : std::min<std::chrono::milliseconds>(wLeft, kHeldPollStep);
    // The other descriptors are watched meanwhile; the device never looks
    // ready while it is held.
    const short wEvents = parFds[wDevice].events;
    parFds[wDevice].events = 0;
    const int wReady = realPoll()(parFds, parCount, static_cast<int>(wStep.count()));
    parFds[wDevice].events = wEvents;
    parFds[wDevice].revents = 0;
    if (wReady != 0) return wReady;
  }
  const auto wLeft = std::chrono::ceil<std::chrono::milliseconds>(wDeadline - Clock::now());
  return realPoll()(parFds, parCount, parTimeout < 0 ? -1 : static_cast<int>(std::max(wLeft, 0ms).count()));
}

extern "C" int socketpair(int parDomain, int parType, int parProtocol, int parPair[2]) {
  static std::atomic<long> wMade{0};
  const long wThis = wMade++;
  if (plan() && plan()->socketPairs >= 0 && wThis >= plan()->socketPairs &&
      (plan()->socketPairFails < 0 || wThis < plan()->socketPairs + plan()->socketPairFails)) {
    errno = EMFILE;
    return -1;
  }
  return realSocketPair()(parDomain, parType, parProtocol, parPair);
}

// Only a guardian calls it, for the descriptors drovoWii hands it.
extern "C" ssize_t recvmsg(int parFd, msghdr* parMessage, int parFlags) {
  if (plan() && !plan()->guardianFull.empty() && getpid() != mProgram &&
      access(plan()->guardianFull.c_str(), F_OK) == 0) {
    takeEveryDescriptor();
  }
  return realRecvMsg()(parFd, parMessage, parFlags);
}

// Async-signal-safe, as the guardian that calls it.
extern "C" ssize_t sendto(int parFd, const void* parBuf, size_t parCount, int parFlags, const sockaddr* parTo,
                          socklen_t parToLength) {
  const auto* wTo = reinterpret_cast<const sockaddr_un*>(parTo);
  if (!plan() || plan()->log.empty() || wTo == nullptr || parTo->sa_family != AF_UNIX ||
      strcmp(wTo->sun_path, "/dev/log") != 0) {
    return realSendTo()(parFd, parBuf, parCount, parFlags, parTo, parToLength);
  }
  const int wLog = open(plan()->log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (wLog < 0) return -1;
  ssize_t wn = realWrite()(wLog, parBuf, parCount);
  if (realWrite()(wLog, "\n", 1) < 0) wn = -1;
  close(wLog);
  return wn < 0 ? -1 : static_cast<ssize_t>(parCount);
}

// Async-signal-safe: a fault's handler calls it.
extern "C" int raise(int parSignal) {
  if (plan() && plan()->slowEndMs > 0) {
    const timespec wPause{plan()->slowEndMs / 1000, (plan()->slowEndMs % 1000) * 1000000L};
    nanosleep(&wPause, nullptr);
  }
  return realRaise()(parSignal);
}
