// SPDX-License-Identifier: GPL-2.0-or-later
// drovoWii's side of its guardian, the small process that stops the robot
// when drovoWii is ended by what nothing can catch (SIGKILL, the OOM
// killer): it is forked, handed the descriptors, and heard of.
//
// Errors: a start that failed is the guardian's state (running(),
// whyNone(), the errno in words): main says it and asks again every second.
#pragma once

#include <sys/types.h>
#include <termios.h>
#include <mutex>
#include <string>

struct WireShare;
enum class Handing : char;

// What became of the guardian, as its parent hears it. notTaken: it was
// ended for a descriptor handed to it that it did not get (whyNone() says
// which): it held nothing.
enum class GuardianEvent { none, stopped, ended, notTaken };

// A small process, in a session of its own, that holds the robot's
// descriptor (and the keyboard's terminal) and, when drovoWii ends without
// having sealed the link, stops the robot and puts the device and the
// terminal back as a clean end leaves them.
class Guardian {
 public:
  // Forks it, before any thread starts: it holds nothing of theirs. Then
  // drovoWii makes itself likelier than its guardians to be the OOM
  // killer's victim; they keep the likelihood it had.
  // parRealtime: it runs at a low real-time priority when the system allows
  // it, as the pilot does.
  Guardian(WireShare& parShare, bool parRealtime);
  ~Guardian();
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;

  // Whether one runs (or ran until its end was heard), and holds what it
  // was handed.
  bool running() const;
  pid_t pid() const;
  // Why the last one could not be started, when none runs.
  std::string whyNone() const;

  // Hands it the robot's descriptor and the settings found on it (again
  // after a reopen). One that does not get it whole is ended, and heard()
  // tells of it as notTaken; so for each handing.
  void hold(int parFd, const termios& parFound, const std::string& parDevice);
  // It lets go of the descriptor: a hung-up node can then be opened and
  // locked again.
  void release();
  // Hands it the keyboard's terminal and its settings as found.
  void holdTerminal(int parFd, const termios& parFound);

  // After SIGCHLD: reaps an ended guardian, or tells of a stopped one.
  // parStatus is its wait status.
  GuardianEvent heard(int& parStatus);
  // Forks a new one and hands it what the last one held; false when it
  // cannot, or it did not get it whole (see whyNone()). The child makes only
  // async-signal-safe calls, so the other threads may run meanwhile. On
  // main's thread only: the kernel continues a stopped guardian when the
  // thread that forked it ends.
  bool start();
  // A stopped one, continued: at a clean end, which leaves main no time to
  // hear that it was stopped, and before anything waits for it.
  void continueStopped();

 private:
  // False when the guardian did not get what it was handed, and is ended.
  bool send(Handing parWhat, int parFd, const termios* parSettings, const std::string& parDevice);
  // Reads the guardian's answers, waiting up to parWaitMs for the first:
  // false when one says a message did not come whole.
  bool takeAnswers(int parWaitMs);
  void reap();

  WireShare& mShare;
  const bool mRealtime;
  mutable std::mutex mLock;
  int mSocket = -1;
  pid_t mPid = -1;
  int mError = 0;        // errno of the last start that failed
  std::string mWhyNone;  // the last one ended for what it did not get
  const int mOomFound;   // drovoWii's oom_score_adj as it was started
  bool mOomRaised = false;
  int mDevice = -1;
  termios mFound{};
  std::string mDevicePath;
  int mTerminal = -1;
  termios mTerminalFound{};
};
