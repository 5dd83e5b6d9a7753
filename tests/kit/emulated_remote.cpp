// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulated_remote.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

// Runs a helper process under umockdev-wrapper and talks to it over two pipes: commands go to its
// standard input, and each line it prints is an event, the testbed's root or a reply. A reader
// thread sorts those lines into members guarded by mLock and wakes waiters through mChanged.
// Commands go out one at a time under mCommandLock, so the next reply belongs to the command just
// sent. The constructor returns only once the helper has named its root; stop() ends the helper
// before it joins the thread and removes the directory.
extern char** environ;

namespace {

// The helper answers each command at once; a loaded machine gets time.
constexpr auto kAnswerWait = 20s;

// A pipe may take only part of the bytes, so the rest is written in further turns. A helper that
// has exited shows as EPIPE and an exception, since pty_robot.cpp has SIGPIPE ignored.
void writeAll(int parFd, std::string_view parBytes) {
  while (!parBytes.empty()) {
    ssize_t wn = write(parFd, parBytes.data(), parBytes.size());
    if (wn < 0 && errno == EINTR) continue;
    if (wn <= 0) throw std::runtime_error("the emulated remote's helper stopped listening");
    parBytes.remove_prefix(static_cast<size_t>(wn));
  }
}

}  // namespace

// The paths were fixed when the build was configured, so each is tried again here: a tool removed
// since then gives a reason, not a failed start in the constructor.
std::string EmulatedRemote::unavailable() {
  const std::string wWrapper = DROVO_UMOCKDEV_WRAPPER;
  const std::string wPython = DROVO_SYSTEM_PYTHON;
  if (wWrapper.empty() || access(wWrapper.c_str(), X_OK) != 0) {
    return "umockdev-wrapper was not found when the tests were configured; install umockdev (./check does)";
  }
  if (wPython.empty() || access(wPython.c_str(), X_OK) != 0) {
    return "the system's python3 was not found when the tests were configured";
  }
  return {};
}

EmulatedRemote::EmulatedRemote() {
  std::string wTemplate =
      (getenv("TMPDIR") != nullptr ? std::string(getenv("TMPDIR")) : "/tmp") + "/drovo-remote-XXXXXX";
  if (mkdtemp(wTemplate.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  mDir = wTemplate;

  // Close-on-exec on all four ends leaves the helper only the copies made by dup2 below. If it
  // inherited wIn[1], it would hold its own input open and never read end of file.
  int wIn[2];
  int wOut[2];
  if (pipe2(wIn, O_CLOEXEC) != 0 || pipe2(wOut, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t wActions;
  posix_spawn_file_actions_init(&wActions);
  posix_spawn_file_actions_adddup2(&wActions, wIn[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&wActions, wOut[1], STDOUT_FILENO);
  std::vector<std::string> wArgs{DROVO_UMOCKDEV_WRAPPER, DROVO_SYSTEM_PYTHON,
                                 std::string(DROVO_SOURCE_DIR) + "/tests/kit/emulated_remote.py"};
  std::vector<char*> wArgv;
  for (auto& wArg : wArgs) wArgv.push_back(wArg.data());
  wArgv.push_back(nullptr);
  // The testbed goes in this test's own directory.
  std::vector<std::string> wEnvironment{"TMPDIR=" + mDir};
  // The inherited TMPDIR is left out, because with two entries of one name it is up to the reader
  // which one counts.
  for (char** wVar = environ; *wVar != nullptr; ++wVar) {
    if (!std::string_view(*wVar).starts_with("TMPDIR=")) wEnvironment.emplace_back(*wVar);
  }
  std::vector<char*> wEnvp;
  for (auto& wVar : wEnvironment) wEnvp.push_back(wVar.data());
  wEnvp.push_back(nullptr);
  const int wSpawned = posix_spawn(&mPid, wArgv[0], &wActions, nullptr, wArgv.data(), wEnvp.data());
  posix_spawn_file_actions_destroy(&wActions);
  // The helper's ends are closed here: while this process held wOut[1], collect() would never read
  // end of file.
  close(wIn[0]);
  close(wOut[1]);
  mIn = wIn[1];
  mOut = wOut[0];
  // A destructor does not run for an object whose constructor throws, so stop() cleans up here.
  // With mPid at -1 it waits for no process, and its failing "quit" is swallowed.
  if (wSpawned != 0) {
    mPid = -1;
    stop();
    throw std::runtime_error("cannot start " + wArgs[0]);
  }
  mReader = std::thread([this] { collect(); });

  std::unique_lock wGuard(mLock);
  // mEnded ends the wait too, so a helper that dies early fails the test at once and not after 20
  // s; mRoot then tells the two cases apart.
  if (!mChanged.wait_for(wGuard, kAnswerWait, [&] { return !mRoot.empty() || mEnded; }) || mRoot.empty()) {
    // stop() joins the reader, which needs mLock to finish: keeping the lock here would deadlock.
    wGuard.unlock();
    stop();
    throw std::runtime_error("the emulated remote's helper did not start; see its messages above");
  }
}

EmulatedRemote::~EmulatedRemote() { stop(); }

// The steps depend on their order: ask the helper to quit, reap it, join the reader, and only then
// close the descriptor it reads. Handles are reset as they are released, so a second call does not
// release them again.
void EmulatedRemote::stop() {
  if (mIn >= 0) {
    try {
      writeAll(mIn, "quit\n");
    } catch (const std::exception&) {
    }
    close(mIn);
    mIn = -1;
  }
  if (mPid > 0) {
    // A helper that does not end in time is killed, and the blocking waitpid then reaps it so that
    // no zombie stays behind.
    const auto wDeadline = TestClock::now() + kAnswerWait;
    while (waitpid(mPid, nullptr, WNOHANG) == 0) {
      if (TestClock::now() >= wDeadline) {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    mPid = -1;
  }
  if (mReader.joinable()) mReader.join();
  if (mOut >= 0) close(mOut);
  mOut = -1;
  std::error_code wIgnored;
  std::filesystem::remove_all(mDir, wIgnored);
}

// A read can end inside a line or bring several. From "ok\nevent open ac" the reply "ok" is
// stored, and "event open ac" waits in wPending for its rest.
void EmulatedRemote::collect() {
  std::string wPending;
  char wBuf[4096];
  for (;;) {
    ssize_t wn = read(mOut, wBuf, sizeof(wBuf));
    if (wn < 0 && errno == EINTR) continue;
    if (wn <= 0) break;
    wPending.append(wBuf, static_cast<size_t>(wn));
    std::lock_guard wGuard(mLock);
    for (size_t wEnd; (wEnd = wPending.find('\n')) != std::string::npos; wPending.erase(0, wEnd + 1)) {
      const std::string wLine = wPending.substr(0, wEnd);
      // Both prefixes are 6 characters long: "event open accel" is stored as "open accel". A line
      // with neither prefix counts as the answer to a command.
      if (wLine.starts_with("event ")) {
        mEvents.push_back(wLine.substr(6));
      } else if (wLine.starts_with("ready ")) {
        mRoot = wLine.substr(6);
      } else {
        mReplies.push_back(wLine);
      }
    }
    mChanged.notify_all();
  }
  std::lock_guard wGuard(mLock);
  // Set under the lock and announced, so that whoever waits for an answer gives up at once.
  mEnded = true;
  mChanged.notify_all();
}

// mCommandLock is held until the answer is taken, so two threads cannot get each other's replies.
// mLock is taken only after the write, which leaves collect() free to store lines meanwhile.
std::string EmulatedRemote::command(const std::string& parLine) {
  std::lock_guard wCommandGuard(mCommandLock);
  writeAll(mIn, parLine + "\n");
  std::unique_lock wGuard(mLock);
  if (!mChanged.wait_for(wGuard, kAnswerWait, [&] { return !mReplies.empty() || mEnded; }) || mReplies.empty()) {
    throw std::runtime_error("the emulated remote's helper did not answer '" + parLine + "'");
  }
  std::string wReply = mReplies.front();
  mReplies.erase(mReplies.begin());
  // "ok 3" returns "3" and a bare "ok" returns an empty string; any other answer throws.
  if (!wReply.starts_with("ok")) throw std::runtime_error("emulated remote: '" + parLine + "': " + wReply);
  return wReply.size() > 3 ? wReply.substr(3) : "";
}

ChildEnv EmulatedRemote::environment() const {
  ChildEnv wEnvironment{{"LD_PRELOAD=libumockdev-preload.so.0", "UMOCKDEV_DIR=" + mRoot}};
#if defined(__SANITIZE_ADDRESS__)
  // umockdev's preload comes before the sanitizer's runtime; both intercept
  // the same calls and chain to the next one, which works.
  const char* wOptions = getenv("ASAN_OPTIONS");
  // Put last, so that it overrides the same option in the inherited text while the others stay in
  // force.
  wEnvironment.vars.push_back(std::string("ASAN_OPTIONS=") + (wOptions != nullptr ? wOptions : "") +
                              ":verify_asan_link_order=0");
#endif
  return wEnvironment;
}

namespace {

// A last word that names the device a command is for.
std::string on(const std::string& parAddress) {
  std::string wWord;
  if (!parAddress.empty()) wWord.append(" @").append(parAddress);
  return wWord;
}

}  // namespace

// With the defaults the line reads "connect", the address, "300" and "gen10".
void EmulatedRemote::connect(std::chrono::milliseconds parInputsAfter, const std::string& parAddress,
                             EmulatedKind parKind, int parHandle) {
  // Indexed by the enum's value, so the order must stay that of EmulatedKind: balanceBoard is 2
  // and gives "balanceboard".
  static const char* const kDevtypes[] = {"gen10", "gen20", "balanceboard", "procontroller"};
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // " " + std::string.
  std::string wLine = "connect " + parAddress + " " + std::to_string(parInputsAfter.count()) + " ";
  wLine += kDevtypes[static_cast<int>(parKind)];
  if (parHandle > 0) {
    wLine += ' ';
    wLine += std::to_string(parHandle);
  }
  command(wLine);
}

// rawAxis() undoes the record's scaling: 128 is sent as 0, 0 as -512 and 255 as 508, which reads
// back as (508 + 512) >> 2 = 255.
void EmulatedRemote::tilt(int parX, int parY, int parZ, const std::string& parAddress) {
  command("tilt " + std::to_string(rawAxis(parX)) + " " + std::to_string(rawAxis(parY)) + " " +
          std::to_string(rawAxis(parZ)) + on(parAddress));
}

void EmulatedRemote::tiltRaw(int parX, int parY, int parZ) {
  command("tilt " + std::to_string(parX) + " " + std::to_string(parY) + " " + std::to_string(parZ));
}

void EmulatedRemote::holdInHand(bool parHeld) { command(std::string("hand ") + (parHeld ? "1" : "0")); }

void EmulatedRemote::firstReportAfter(std::chrono::milliseconds parDelay) {
  command("first-report " + std::to_string(parDelay.count()));
}

void EmulatedRemote::press(char parButton) { command(std::string("key ") + parButton + " 1"); }

void EmulatedRemote::release(char parButton) { command(std::string("key ") + parButton + " 0"); }

void EmulatedRemote::tap(char parButton) { command(std::string("key ") + parButton + " tap"); }

void EmulatedRemote::battery(int parPercent) { command("battery " + std::to_string(parPercent)); }

// Sent in hex, so that spaces and newlines in the text cannot break the one-line command: "7\n"
// becomes "370a". An empty text is sent as "-" to keep its place in the line. The bytes are
// unsigned, as a negative one would index before kDigits.
void EmulatedRemote::batteryText(const std::string& parText, const std::string& parAddress) {
  std::string wHex;
  for (unsigned char c : parText) {
    constexpr char kDigits[] = "0123456789abcdef";
    wHex += kDigits[c >> 4];
    wHex += kDigits[c & 0xF];
  }
  command("battery-text " + (wHex.empty() ? std::string("-") : wHex) + on(parAddress));
}

std::string EmulatedRemote::node(const std::string& parKind, const std::string& parAddress) {
  return command("node " + parKind + on(parAddress));
}

std::string EmulatedRemote::leds() { return command("leds"); }

int EmulatedRemote::looks(const std::string& parAddress) { return std::stoi(command("looks" + on(parAddress))); }

void EmulatedRemote::hangUp() { command("hangup"); }

void EmulatedRemote::hangUpNode(const std::string& parKind) { command("hangup " + parKind); }

void EmulatedRemote::unplug(bool parKeepNodes, std::chrono::milliseconds parLinger, const std::string& parAddress) {
  command(std::string("unplug ") + (parKeepNodes ? "keep-nodes " : "") + std::to_string(parLinger.count()) +
          on(parAddress));
}

std::vector<std::string> EmulatedRemote::events() const {
  std::lock_guard wGuard(mLock);
  return mEvents;
}

size_t EmulatedRemote::count(const std::string& parEvent) const {
  std::lock_guard wGuard(mLock);
  return static_cast<size_t>(std::ranges::count(mEvents, parEvent));
}

// Counts from the helper's start, not from this call: to wait for a second "open accel", pass 2.
bool EmulatedRemote::waitForEvent(const std::string& parEvent, size_t parCount,
                                  std::chrono::milliseconds parWait) const {
  std::unique_lock wGuard(mLock);
  return mChanged.wait_for(wGuard, parWait,
                           [&] { return static_cast<size_t>(std::ranges::count(mEvents, parEvent)) >= parCount; });
}

// Changes of the LEDs are asked for, not announced, so this polls. It looks at least once, even
// with no time given, and throws if the helper fails to answer.
bool EmulatedRemote::waitForLeds(const std::string& parLeds, std::chrono::milliseconds parWait) {
  const auto wDeadline = TestClock::now() + parWait;
  for (;;) {
    if (leds() == parLeds) return true;
    if (TestClock::now() >= wDeadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}
