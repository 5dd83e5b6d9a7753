// SPDX-License-Identifier: GPL-2.0-or-later
#include "pty_robot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "sim.hpp"

// Plays both sides of a test: PtyRobot is the device on a pseudo-terminal, and Child is the
// program under test, spawned with its standard streams in the test's hands. Background threads
// read the pty master and the program's two outputs into buffers, and tests wait on conditions
// over those buffers instead of sleeping. In each class mLock guards what the threads share and
// mChanged signals a change; PtyRobot also has mReadLock, taken before mLock, to keep its master
// open during a read. The rest supplies temporary files and folders, a pipe that fills up, and
// helpers that turn raw bytes and script text into comparable values.
extern char** environ;

namespace {

// A test that closes the program's standard input early must not die of it,
// and a program ended by SIGQUIT leaves no core file behind.
const bool kIgnoreSigpipe = [] {
  // With the signal ignored, a write to a pipe nobody reads fails with EPIPE instead, which
  // Child::input takes as its end.
  signal(SIGPIPE, SIG_IGN);
  rlimit wNoCore{0, 0};
  setrlimit(RLIMIT_CORE, &wNoCore);
  return true;
}();

}  // namespace

namespace {

// A pty pair, both ends closed on exec; returns the slave's path.
std::string openPair(int& parMaster, int& parSlave) {
  if (openpty(&parMaster, &parSlave, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error(std::string("openpty failed: ") + strerror(errno));
  // openpty has no flag for this. A child that inherited the master would keep the pty alive after
  // hangUp closed it here, and the hang-up would not be seen.
  fcntl(parMaster, F_SETFD, FD_CLOEXEC);
  fcntl(parSlave, F_SETFD, FD_CLOEXEC);
  // ttyname returns a buffer that its next call may overwrite; the returned string is a copy.
  return ttyname(parSlave);
}

// Points the link at parTarget in one step: the program never finds the
// path missing, nor pointing at the old pty once the new one is there.
void pointLink(const std::string& parDir, const std::string& parTarget) {
  const std::string wNext = parDir + "/robot.next";
  // symlink fails if the name exists, so a leftover from an interrupted call goes first. The
  // rename then replaces the old link atomically.
  unlink(wNext.c_str());
  if (symlink(parTarget.c_str(), wNext.c_str()) != 0 || rename(wNext.c_str(), (parDir + "/robot").c_str()) != 0)
    throw std::runtime_error("could not point " + parDir + "/robot at " + parTarget + ": " + strerror(errno));
}

}  // namespace

// With Node::link, mPath is a symbolic link in a directory of its own, so that hangUpKeepingNode
// can put another pty behind the same path.
PtyRobot::PtyRobot(Node parNode) {
  mPath = openPair(mMaster, mSlave);
  if (parNode == Node::link) {
    const char* wTmp = getenv("TMPDIR");
    std::string wTemplate = std::string(wTmp != nullptr ? wTmp : "/tmp") + "/drovo-robot-XXXXXX";
    if (mkdtemp(wTemplate.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    mLinkDir = wTemplate;
    pointLink(mLinkDir, mPath);
    mPath = mLinkDir + "/robot";
  }
  // Started last: the collector uses mMaster and the locks from its first turn.
  mCollector = std::thread([this] { collect(); });
}

// The collector is joined before the descriptors close, as it may be polling or reading the
// master. It sees mStop within about 20 ms, the longest it waits at a time.
PtyRobot::~PtyRobot() {
  {
    std::lock_guard wGuard(mLock);
    mStop = true;
  }
  mCollector.join();
  if (mMaster >= 0) close(mMaster);
  close(mSlave);
  if (!mLinkDir.empty()) {
    unlink((mLinkDir + "/robot").c_str());
    rmdir(mLinkDir.c_str());
  }
}

// Taking mReadLock waits out a read in progress, so once setReading(false) returns, the wire grows
// no more until reading is turned on again.
void PtyRobot::setReading(bool parReading) {
  std::lock_guard wReadGuard(mReadLock);
  std::lock_guard wGuard(mLock);
  mReading = parReading;
  mChanged.notify_all();
}

// Writes as a program would, through the device path, until the pty takes no more, and returns the
// number of bytes taken. While the collector is reading, room keeps coming back and the loop goes
// on, so reading is stopped or the flow held first.
size_t PtyRobot::fill(char parByte) {
  // A separate open, so that O_NONBLOCK applies to this descriptor alone and mSlave stays
  // blocking. O_NOCTTY keeps the pty from becoming the test's own controlling terminal.
  int wFd = open(mPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const std::string wChunk(256, parByte);
  size_t wFilled = 0;
  // The kernel moves bytes on between its buffers a moment later, making
  // room again: full is when a while passes with no room.
  for (int wIdle = 0; wIdle < 5;) {
    ssize_t wn = write(wFd, wChunk.data(), wChunk.size());
    if (wn > 0) {
      wFilled += static_cast<size_t>(wn);
      wIdle = 0;
    } else {
      // Five turns in a row without room, 20 ms each, count as full; one successful write starts
      // the count again.
      ++wIdle;
      std::this_thread::sleep_for(20ms);
    }
  }
  close(wFd);
  return wFilled;
}

void PtyRobot::fillUnread(char parByte) {
  // Comes before this function's own guard, because setReading takes mLock itself.
  setReading(false);
  // More than the room of the master's line discipline: the rest waits in
  // the pty's own buffers, ahead of the program's bytes.
  constexpr size_t kMoreThanTheRoom = 2 * 4096;
  const std::string wFiller(kMoreThanTheRoom, parByte);
  std::string_view wLeft = wFiller;
  std::lock_guard wGuard(mLock);
  while (!wLeft.empty()) {
    const ssize_t wn = write(mSlave, wLeft.data(), wLeft.size());
    if (wn < 0 && errno == EINTR) continue;
    if (wn <= 0) throw std::runtime_error("write to pty slave failed");
    wLeft.remove_prefix(static_cast<size_t>(wn));
  }
}

// Closing the master hangs up the slave for whoever has it open. Both locks are held so that the
// collector is not inside a read on the descriptor; the -1 tells it, session() and the destructor
// that there is no master left.
void PtyRobot::hangUp() {
  std::lock_guard wReadGuard(mReadLock);
  std::lock_guard wGuard(mLock);
  mReading = false;
  close(mMaster);
  mMaster = -1;
}

// Gives the session whose controlling terminal the pty is, or 0 when it has none or the master is
// closed.
pid_t PtyRobot::session() const {
  std::lock_guard wGuard(mLock);
  // Asked of the master, the kernel answers for the slave whoever's
  // terminal it is.
  pid_t wSession = 0;
  if (mMaster < 0 || ioctl(mMaster, TIOCGSID, &wSession) != 0) return 0;
  return wSession;
}

// From now on parReply is sent each time a read leaves the wire ending in parAfter; an empty
// parAfter turns this off.
void PtyRobot::answer(std::string parAfter, std::string parReply) {
  std::lock_guard wGuard(mLock);
  mAnswerAfter = std::move(parAfter);
  mAnswer = std::move(parReply);
}

// TCOOFF suspends output on the terminal itself, so it also holds back what the program writes
// through its own descriptor.
void PtyRobot::holdFlow(bool parHeld) {
  std::lock_guard wGuard(mLock);
  tcflow(mSlave, parHeld ? TCOOFF : TCOON);
}

// Hangs up whoever has the device open while its path can be opened again at once. With the
// privilege, the kernel hangs up the same pty; without it, the link is moved to a fresh one.
void PtyRobot::hangUpKeepingNode() {
  std::lock_guard wReadGuard(mReadLock);
  std::lock_guard wGuard(mLock);
  if (ioctl(mSlave, TIOCVHANGUP) == 0) {
    // The hang-up has cut off this descriptor too, so the slave is opened anew by its path.
    close(mSlave);
    mSlave = open(mPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (mSlave < 0) throw std::runtime_error("the device did not open again after its hang-up");
    return;
  }
  // Kept at once, as the calls that follow may change errno before the message is built.
  const int wWhy = errno;
  if (mLinkDir.empty())
    throw std::runtime_error(std::string("TIOCVHANGUP failed (") + strerror(wWhy) +
                             "; it needs CAP_SYS_ADMIN): make the robot with PtyRobot::Node::link to run without it");
  int wMaster = -1;
  int wSlave = -1;
  // The link moves before the old master closes: a program that notices the hang-up and reopens
  // the path at once already gets the new pty.
  pointLink(mLinkDir, openPair(wMaster, wSlave));
  close(mMaster);
  close(mSlave);
  mMaster = wMaster;
  mSlave = wSlave;
}

void PtyRobot::collect() {
  // When each chunk came is read off as it is read: on a loaded machine a
  // reader at normal priority can be late by more than the gaps measured.
  // Allowed where the tests run as root (CI); elsewhere it stays normal.
  const sched_param wParam{2};
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &wParam);
  for (;;) {
    int wMaster = -1;
    {
      std::unique_lock wGuard(mLock);
      if (mStop) return;
      if (!mReading || mMaster < 0) {
        // The destructor sets mStop without a notify, so this time limit is what brings the loop
        // back to see it.
        mChanged.wait_for(wGuard, 20ms);
        continue;
      }
      wMaster = mMaster;
    }
    // Polled on a copy and without a lock, so that waiting for bytes does not hold up the tests'
    // calls.
    pollfd wPoll{wMaster, POLLIN, 0};
    if (poll(&wPoll, 1, 20) <= 0) continue;
    char wBuf[4096];
    std::lock_guard wReadGuard(mReadLock);  // hangUp closes the master under the same lock
    // Asked again under mReadLock: setReading(false) or hangUp may have come between the poll and
    // here.
    if (!mReading) continue;
    ssize_t wn = read(wMaster, wBuf, sizeof(wBuf));
    if (wn <= 0) continue;
    std::lock_guard wGuard(mLock);
    mChunks.push_back({TestClock::now(), std::string(wBuf, static_cast<size_t>(wn))});
    mWire.append(wBuf, static_cast<size_t>(wn));
    // Compared with the end of the whole wire, not of this chunk, so a text split over two reads,
    // "pi" and "lot\r\n", still matches. Bytes that follow it in the same read prevent the match.
    if (!mAnswerAfter.empty() && mWire.ends_with(mAnswerAfter) && write(wMaster, mAnswer.data(), mAnswer.size()) < 0) {
      // The program is gone: nobody to answer.
    }
    mChanged.notify_all();
  }
}

std::string PtyRobot::wire() const {
  std::lock_guard wGuard(mLock);
  return mWire;
}

std::vector<PtyRobot::Chunk> PtyRobot::chunks() const {
  std::lock_guard wGuard(mLock);
  return mChunks;
}

// parDone runs with mLock held, so it gets the wire as its argument and must not call wire() or
// chunks(), which take that lock too. It sees everything received since the start, not only what
// is new.
bool PtyRobot::waitFor(const std::function<bool(const std::string&)>& parDone,
                       std::chrono::milliseconds parWait) const {
  std::unique_lock wGuard(mLock);
  return mChanged.wait_for(wGuard, parWait, [&] { return parDone(mWire); });
}

void PtyRobot::send(std::string_view parBytes) {
  while (!parBytes.empty()) {
    ssize_t wn = write(mMaster, parBytes.data(), parBytes.size());
    if (wn < 0 && errno == EINTR) continue;
    if (wn <= 0) throw std::runtime_error("write to pty master failed");
    parBytes.remove_prefix(static_cast<size_t>(wn));
  }
}

// Waits until the program has read all that send() wrote. The count is looked at before the
// deadline, so a wait of 0 ms still checks once.
bool PtyRobot::waitTaken(std::chrono::milliseconds parWait) const {
  const auto wDeadline = TestClock::now() + parWait;
  for (;;) {
    int wUnread = 0;
    {
      // One input queue: what this end has not read, the program has not either.
      std::lock_guard wGuard(mLock);
      if (ioctl(mSlave, FIONREAD, &wUnread) != 0) return false;
    }
    if (wUnread == 0) return true;
    if (TestClock::now() >= wDeadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// Terminal settings belong to the device and not to a descriptor, so reading them through mSlave
// shows what the program set through its own.
termios PtyRobot::settings() const {
  termios wGot{};
  tcgetattr(mSlave, &wGot);
  return wGot;
}

Child::Child(const std::vector<std::string>& parArgs, const std::string& parStdin, bool parKeepStdin,
             ConsoleKind parConsole) {
  start(DROVO_EXE, parArgs, parStdin, parKeepStdin, parConsole);
}

// Empty text that is not kept open: the program finds its standard input at its end straight away.
Child::Child(const std::vector<std::string>& parArgs, const ChildEnv& parEnv) {
  start(DROVO_EXE, parArgs, {}, false, ConsoleKind::pipe, parEnv);
}

Child::Child(const std::vector<std::string>& parArgs, ConsoleKind parConsole, const ChildEnv& parEnv) {
  start(DROVO_EXE, parArgs, {}, false, parConsole, parEnv);
}

// Standard input stays open here, for the test to write to later with input() and to end with
// closeInput().
Child::Child(const std::vector<std::string>& parArgs, InputKind parInput, const ChildEnv& parEnv) {
  start(DROVO_EXE, parArgs, {}, true, ConsoleKind::pipe, parEnv, parInput);
}

Child::Child(const std::vector<std::string>& parArgs, InputKind parInput, ConsoleKind parConsole,
             const ChildEnv& parEnv) {
  start(DROVO_EXE, parArgs, {}, true, parConsole, parEnv, parInput);
}

Child::Child(const std::string& parExe, const std::vector<std::string>& parArgs) { start(parExe, parArgs, {}, false); }

Child::Child(const std::string& parExe, const std::vector<std::string>& parArgs, InputKind parInput) {
  start(parExe, parArgs, {}, true, ConsoleKind::pipe, {}, parInput);
}

// Makes the three streams, describes the child's descriptors, signals, group and environment to
// posix_spawn, and then starts the threads that serve the streams. Index 0 of wIn and index 1 of
// wOut and wErr are the child's ends.
void Child::start(const std::string& parExe, const std::vector<std::string>& parArgs, const std::string& parStdin,
                  bool parKeepStdin, ConsoleKind parConsole, const ChildEnv& parEnv, InputKind parInput) {
  int wIn[2];
  int wOut[2];
  int wErr[2];
  if (pipe2(wErr, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (parInput == InputKind::pipe && pipe2(wIn, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (parInput == InputKind::terminal) {
    // The terminal's end the test types into is wIn[1], as a pipe's would be.
    if (openpty(&wIn[1], &wIn[0], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    fcntl(wIn[0], F_SETFD, FD_CLOEXEC);
    fcntl(wIn[1], F_SETFD, FD_CLOEXEC);
  }
  if (parConsole == ConsoleKind::pipe && pipe2(wOut, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (parConsole == ConsoleKind::terminal) {
    // Raw settings leave the output unprocessed: a newline arrives as "\n" and not as "\r\n", so
    // both kinds of console give the same text to compare.
    termios wRaw{};
    cfmakeraw(&wRaw);
    if (openpty(&wOut[0], &wOut[1], nullptr, &wRaw, nullptr) != 0) throw std::runtime_error("openpty failed");
    fcntl(wOut[0], F_SETFD, FD_CLOEXEC);
    fcntl(wOut[1], F_SETFD, FD_CLOEXEC);
  }
  mOutFd = wOut[0];
  posix_spawn_file_actions_t wActions;
  posix_spawn_file_actions_init(&wActions);
  // The pipe and pty ends are closed on exec, but the copies dup2 makes are not: the program keeps
  // just descriptors 0, 1 and 2.
  posix_spawn_file_actions_adddup2(&wActions, wIn[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&wActions, wOut[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&wActions, wErr[1], STDERR_FILENO);
  // A terminal can become the controlling one only for a session leader without one, so asking for
  // it implies a session of its own.
  const bool wOwnSession = parEnv.ownSession || !parEnv.controllingTerminal.empty();
  if (!parEnv.controllingTerminal.empty()) {
    // Opened after the new session is made, and without O_NOCTTY: its first
    // terminal is the session's; closed again, it stays so.
    constexpr int kTerminalFd = STDERR_FILENO + 1;
    // Comes after the three dup2 actions: if descriptor 3 was one of the pipe ends, it has been
    // copied by now and may be overwritten.
    posix_spawn_file_actions_addopen(&wActions, kTerminalFd, parEnv.controllingTerminal.c_str(), O_RDWR | O_NONBLOCK,
                                     0);
    posix_spawn_file_actions_addclose(&wActions, kTerminalFd);
  }
  std::vector<std::string> wArgs{parExe};
  wArgs.insert(wArgs.end(), parArgs.begin(), parArgs.end());
  // These pointers lead into the strings of wArgs, which must not change or go away before the
  // spawn; wEnvp depends on wEnv in the same way.
  std::vector<char*> wArgv;
  for (auto& wArg : wArgs) wArgv.push_back(wArg.data());
  wArgv.push_back(nullptr);
  // The program starts as from a shell: the signals this test ignores are
  // its own.
  posix_spawnattr_t wAttributes;
  posix_spawnattr_init(&wAttributes);
  sigset_t wDefault;
  sigemptyset(&wDefault);
  sigaddset(&wDefault, SIGPIPE);
  posix_spawnattr_setsigdefault(&wAttributes, &wDefault);
  // A group of its own, and so one that job control may stop: a stop signal
  // to a group without a parent in the session is discarded by the kernel.
  posix_spawnattr_setpgroup(&wAttributes, 0);
  // One or the other: a session leader already leads a group of its own, and setpgid on it fails.
  posix_spawnattr_setflags(&wAttributes,
                           POSIX_SPAWN_SETSIGDEF | (wOwnSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP));
  std::vector<std::string> wEnv = parEnv.vars;
  for (char** wVar = environ; *wVar != nullptr; ++wVar) {
    // The name is taken with its "=": "HOME=/root" gives "HOME=", so a given "HOME=/x" replaces
    // it, while a given "HOMEPAGE=x" leaves it in.
    const std::string_view wName(*wVar, strcspn(*wVar, "=") + 1);
    if (std::ranges::none_of(parEnv.vars, [&](const std::string& w) { return w.starts_with(wName); })) {
      wEnv.emplace_back(*wVar);
    }
  }
  std::vector<char*> wEnvp;
  for (auto& wVar : wEnv) wEnvp.push_back(wVar.data());
  wEnvp.push_back(nullptr);
  const int wSpawned = posix_spawn(&mPid, parExe.c_str(), &wActions, &wAttributes, wArgv.data(), wEnvp.data());
  posix_spawnattr_destroy(&wAttributes);
  if (wSpawned != 0) {
    throw std::runtime_error("cannot start " + parExe);
  }
  posix_spawn_file_actions_destroy(&wActions);
  // The child's ends must go here: while this process held a write end, drain would not see the
  // end of the output after the program exits.
  close(wIn[0]);
  close(wOut[1]);
  close(wErr[1]);
  mIn = wIn[1];
  if (parKeepStdin) {
    // Written on the calling thread, so text larger than the pipe's room waits until the program
    // reads.
    input(parStdin);
  } else {
    // The program may stop reading half way; the test must not wait on it.
    mInWriter = std::thread([this, wText = parStdin] {
      input(wText);
      closeInput();
    });
  }
  mOutReader = std::thread([this, wFd = wOut[0]] { drain(wFd, mOut); });
  mErrReader = std::thread([this, wFd = wErr[0]] { drain(wFd, mErr); });
}

// The program is ended first: with its reader gone, a writer stuck on a full pipe fails and can be
// joined. Only then is the input closed, as the writer uses mIn, and a stalled console released so
// that its reader can finish.
Child::~Child() {
  if (wait(0ms) == -1) {
    kill(mPid, SIGKILL);
    wait(10s);
  }
  if (mInWriter.joinable()) mInWriter.join();
  closeInput();
  stallOut(false);
  mOutReader.join();
  mErrReader.join();
}

long Child::switchesOf(const std::string& parThread) const { return threadSwitches(mPid, parThread); }

// Compares each thread's comm entry and returns the first match's thread id, or -1. The kernel
// cuts these names to 15 characters, so a longer parThread finds nothing.
int threadNamed(int parPid, const std::string& parThread) {
  const std::string wTasks = "/proc/" + std::to_string(parPid) + "/task/";
  std::unique_ptr<DIR, int (*)(DIR*)> wDir(opendir(wTasks.c_str()), closedir);
  while (wDir) {
    dirent* wEntry = readdir(wDir.get());
    if (wEntry == nullptr) break;
    if (wEntry->d_name[0] == '.') continue;
    std::ifstream wComm(wTasks + wEntry->d_name + "/comm");
    std::string wName;
    if (std::getline(wComm, wName) && wName == parThread) return std::atoi(wEntry->d_name);
  }
  return -1;
}

long threadSwitches(int parPid, const std::string& parThread) {
  const int wThread = threadNamed(parPid, parThread);
  if (wThread < 0) return -1;
  long wSwitches = 0;
  std::ifstream wStatus("/proc/" + std::to_string(parPid) + "/task/" + std::to_string(wThread) + "/status");
  for (std::string wLine; std::getline(wStatus, wLine);) {
    // Matches both the voluntary and the nonvoluntary line: counts of 12 and 3 give 15. atol skips
    // the tab after the colon.
    if (wLine.find("ctxt_switches:") != std::string::npos) wSwitches += std::atol(wLine.c_str() + wLine.find(':') + 1);
  }
  return wSwitches;
}

void Child::stallOut(bool parStalled) {
  if (parStalled) {
    // One page: the console is full after a few lines.
    while (fcntl(mOutFd, F_SETPIPE_SZ, 4096) < 0 && errno == EBUSY) std::this_thread::sleep_for(1ms);
  }
  std::lock_guard wGuard(mLock);
  // Seen by drain before its next read; a read it has already begun still delivers its chunk.
  mOutStalled = parStalled;
  mChanged.notify_all();
}

void Child::drain(int parFd, std::string& parInto) {
  char wBuf[4096];
  for (;;) {
    // The same function serves both streams, and the target's address tells which one this is:
    // only standard output can be stalled.
    if (&parInto == &mOut) {
      std::unique_lock wGuard(mLock);
      mChanged.wait(wGuard, [&] { return !mOutStalled; });
    }
    ssize_t wn = read(parFd, wBuf, sizeof(wBuf));
    if (wn < 0 && errno == EINTR) continue;
    // A pipe ends with 0, and a pty master with an error once its slave is closed; both mean that
    // no more comes.
    if (wn <= 0) break;
    std::lock_guard wGuard(mLock);
    parInto.append(wBuf, static_cast<size_t>(wn));
    mChanged.notify_all();
  }
  close(parFd);
  std::lock_guard wGuard(mLock);
  // wait() counts on this: 2 means that both outputs were read to their end.
  ++mDrained;
  mChanged.notify_all();
}

std::string Child::out() const {
  std::lock_guard wGuard(mLock);
  return mOut;
}

std::string Child::err() const {
  std::lock_guard wGuard(mLock);
  return mErr;
}

// Searches all output since the start, so a text printed before the call counts at once.
bool Child::waitForOut(const std::string& parText, std::chrono::milliseconds parWait) const {
  std::unique_lock wGuard(mLock);
  return mChanged.wait_for(wGuard, parWait, [&] { return mOut.find(parText) != std::string::npos; });
}

bool Child::waitForErr(const std::string& parText, std::chrono::milliseconds parWait) const {
  std::unique_lock wGuard(mLock);
  return mChanged.wait_for(wGuard, parWait, [&] { return mErr.find(parText) != std::string::npos; });
}

void Child::signal(int parSignal) const { kill(mPid, parSignal); }

// Returns the raw waitpid status, to be taken apart with WIFEXITED and its kin, or -1 if the
// program has not ended in time. A process can be reaped only once, so the status is kept for
// later calls. A stopped program counts as running.
int Child::wait(std::chrono::milliseconds parWait) {
  const auto wDeadline = TestClock::now() + parWait;
  while (!mEnded) {
    int wStatus = 0;
    pid_t wGot = waitpid(mPid, &wStatus, WNOHANG);
    if (wGot == mPid) {
      // What it printed last is read before its end is reported.
      std::unique_lock wGuard(mLock);
      // A stalled console is not read to its end.
      mChanged.wait(wGuard, [&] { return mDrained == 2 || mOutStalled; });
      mEnded = true;
      mStatus = wStatus;
      break;
    }
    if (TestClock::now() >= wDeadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return mStatus;
}

bool Child::running() { return wait(0ms) == -1; }

bool Child::waitStopped(std::chrono::milliseconds parWait) const {
  const auto wDeadline = TestClock::now() + parWait;
  for (;;) {
    std::ifstream wStat("/proc/" + std::to_string(mPid) + "/stat");
    std::string wLine;
    std::getline(wStat, wLine);
    // The line reads like "123 (name) T 1 ...". The name may itself hold spaces and parentheses,
    // so the state is found from the last ")": two characters on, "T" for stopped by a signal.
    const auto wAt = wLine.rfind(')');
    if (wAt != std::string::npos && wAt + 2 < wLine.size() && wLine[wAt + 2] == 'T') return true;
    if (TestClock::now() >= wDeadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

void Child::input(std::string_view parBytes) const {
  while (!parBytes.empty() && mIn >= 0) {
    ssize_t wn = write(mIn, parBytes.data(), parBytes.size());
    if (wn < 0 && errno == EINTR) continue;
    // The program may have closed its input or ended, which is no error here: the rest of the text
    // is dropped.
    if (wn <= 0) return;
    parBytes.remove_prefix(static_cast<size_t>(wn));
  }
}

// Collects what appeared on the terminal serving as standard input, such as its echo. The zero
// poll timeout means that only what is already there is read; the result holds the output of
// earlier calls too.
std::string Child::terminalOutput() {
  for (pollfd wPoll{mIn, POLLIN, 0}; mIn >= 0 && poll(&wPoll, 1, 0) == 1 && (wPoll.revents & POLLIN) != 0;) {
    std::array<char, 512> wBuf;
    const ssize_t wn = read(mIn, wBuf.data(), wBuf.size());
    if (wn <= 0) break;
    mTerminalOut.append(wBuf.data(), static_cast<size_t>(wn));
  }
  return mTerminalOut;
}

void Child::closeInput() {
  if (mIn >= 0) close(mIn);
  // Makes a second call harmless and turns later input() calls into no-ops.
  mIn = -1;
}

termios Child::inputSettings() const {
  termios wGot{};
  tcgetattr(mIn, &wGot);
  return wGot;
}

void Child::setInputSettings(const termios& parSettings) const { tcsetattr(mIn, TCSANOW, &parSettings); }

// The path is built from mDir, so the class must declare mDir ahead of mPath.
StalledPipe::StalledPipe() : mPath(mDir.path() + "/record.fifo") {
  if (mkfifo(mPath.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  // The read end comes first: opening a FIFO for writing with O_NONBLOCK fails while nobody has it
  // open for reading.
  mRead = open(mPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  mFill = open(mPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (mRead < 0 || mFill < 0 || fcntl(mRead, F_SETPIPE_SZ, 4096) < 0) throw std::runtime_error("fifo failed");
}

StalledPipe::~StalledPipe() {
  close(mRead);
  close(mFill);
}

void StalledPipe::fill() const {
  const char wByte = '#';
  // One byte at a time fills the pipe to the last byte. A small write is taken whole or not at
  // all, so larger chunks could leave a gap that still has room.
  while (write(mFill, &wByte, 1) == 1) {
  }
}

const std::string& classicLinesConfig() {
  // Made at the first call and shared by later ones; the file is removed when the test program
  // exits.
  static const TempFile kConfig("status = no\n");
  return kConfig.path();
}

TempFile::TempFile(const std::string& parText) {
  std::string wTemplate = (getenv("TMPDIR") != nullptr ? std::string(getenv("TMPDIR")) : "/tmp") + "/drovo-XXXXXX";
  int wFd = mkstemp(wTemplate.data());
  if (wFd < 0) throw std::runtime_error("mkstemp failed");
  mPath = wTemplate;
  std::string_view wLeft = parText;
  while (!wLeft.empty()) {
    ssize_t wn = write(wFd, wLeft.data(), wLeft.size());
    if (wn <= 0) break;
    wLeft.remove_prefix(static_cast<size_t>(wn));
  }
  close(wFd);
}

TempFile::~TempFile() { unlink(mPath.c_str()); }

TempDir::TempDir() : TempDir(getenv("TMPDIR") != nullptr ? std::string(getenv("TMPDIR")) : "/tmp") {}

TempDir::TempDir(const std::string& parUnder) {
  std::string wTemplate = parUnder + "/drovo-XXXXXX";
  if (mkdtemp(wTemplate.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  mPath = wTemplate;
}

TempDir::~TempDir() {
  std::error_code wIgnored;
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  std::filesystem::remove_all(mPath, wIgnored);
}

std::string TempDir::put(const std::string& parName, const std::string& parText) const {
  // Modes set, not left to the umask: the config files' checks judge them.
  namespace fs = std::filesystem;
  const fs::path wFile = fs::path(mPath) / parName;
  fs::create_directories(wFile.parent_path());
  // Goes up from the file's folder to mPath, which is left as it is: "a/b/c" sets a/b and then a.
  for (fs::path wFolder = wFile.parent_path(); wFolder != mPath; wFolder = wFolder.parent_path()) {
    fs::permissions(wFolder, fs::perms::owner_all);
  }
  // The stream is a temporary, closed at the end of this statement, so the text is written out
  // before the mode is set.
  std::ofstream(wFile, std::ios::binary) << parText;
  fs::permissions(wFile, fs::perms::owner_read | fs::perms::owner_write);
  return wFile;
}

// Takes off the optional opening lines and decodes the rest as frames. A stop line, "help",
// "pilot" and a frame of 30 and 10 give two entries: frame(0, 0) and frame(30, 10).
std::vector<std::string> framesOf(const std::string& parWire) {
  std::string_view wRest = parWire;
  std::vector<std::string> wFrames;
  // A robot reached again hears the stop first, ended as a line.
  if (const std::string wStopLine = frame(0, 0) + "\r\n"; wRest.starts_with(wStopLine)) {
    wFrames.push_back(frame(0, 0));
    wRest.remove_prefix(wStopLine.size());
  }
  for (std::string_view wText : {"help\r\n", "pilot\r\n"}) {
    if (wRest.starts_with(wText)) wRest.remove_prefix(wText.size());
  }
  sim::FrameDecoder wDecoder;
  wDecoder.feed({reinterpret_cast<const unsigned char*>(wRest.data()), wRest.size()},
                [&](sim::Frame parFrame) { wFrames.push_back(frame(parFrame.left, parFrame.right)); });
  // Stray, damaged or half-received bytes make the whole result empty. A test that waits on a
  // frame count is therefore not satisfied in the middle of a frame and looks again when more
  // bytes come.
  if (wDecoder.skipped() > 0 || wDecoder.bad() > 0 || wDecoder.pending() > 0) return {};
  return wFrames;
}

// A file that cannot be opened gives "", the same as an empty one.
std::string readFile(const std::string& parPath) {
  std::ifstream wIn(parPath);
  return {std::istreambuf_iterator<char>(wIn), std::istreambuf_iterator<char>()};
}

// Parses the script as the program's own parser does and unrolls repeats: a report with a count of
// 3 becomes three items with a count of 1. Lines that parse to nothing are left out, and a bad
// line throws with its text.
std::vector<ScriptItem> expandedScript(const std::string& parText) {
  std::vector<ScriptItem> wItems;
  std::istringstream wIn(parText);
  for (std::string wLine; std::getline(wIn, wLine);) {
    Result<ScriptItem> wParsed = parseScriptLine(wLine);
    if (!wParsed) throw std::runtime_error(wLine + ": " + wParsed.error());
    ScriptItem& wItem = *wParsed;
    if (auto* wReport = std::get_if<ScriptReport>(&wItem)) {
      const int32_t wCount = wReport->count;
      wReport->count = 1;
      wItems.insert(wItems.end(), static_cast<size_t>(wCount), *wReport);
    } else if (!std::holds_alternative<std::monostate>(wItem)) {
      wItems.push_back(wItem);
    }
  }
  return wItems;
}

// Brings the test to a moment between two frames: once two have come, it waits for fresh bytes and
// returns 50 ms after them. This relies on the pause before the next frame being longer than that.
bool waitIntoAFrameWait(const PtyRobot& parRobot) {
  if (!parRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; }, 20s)) return false;
  const size_t wSize = parRobot.wire().size();
  if (!parRobot.waitFor([&](const std::string& w) { return w.size() > wSize; })) return false;
  std::this_thread::sleep_for(50ms);
  return true;
}
