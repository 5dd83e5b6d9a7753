// SPDX-License-Identifier: GPL-2.0-or-later
// Test stand-ins for the real world: a pseudo-terminal as the robot's
// device, and the built program run as a child process.
#pragma once

#include <sys/types.h>
#include <termios.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "script_format.hpp"

using namespace std::chrono_literals;
using TestClock = std::chrono::steady_clock;

// The robot: a pty pair whose slave path the program opens as its device.
// The slave stays open here so the master never reads EIO before the
// program has opened it.
class PtyRobot {
 public:
  struct Chunk {
    TestClock::time_point at;
    std::string bytes;
  };

  // How the program is given the device: the pty's own node, or a symbolic
  // link to it, which hangUpKeepingNode can point at a fresh pty where the
  // kernel refuses a hang-up that keeps the node (TIOCVHANGUP needs
  // CAP_SYS_ADMIN).
  enum class Node { pty, link };

  explicit PtyRobot(Node parNode = Node::pty);
  ~PtyRobot();
  PtyRobot(const PtyRobot&) = delete;
  PtyRobot& operator=(const PtyRobot&) = delete;

  const std::string& path() const { return mPath; }
  // Everything the program has sent so far.
  std::string wire() const;
  std::vector<Chunk> chunks() const;
  // Waits until what was sent satisfies parDone, or the deadline passes.
  bool waitFor(const std::function<bool(const std::string&)>& parDone, std::chrono::milliseconds parWait = 10s) const;
  // Sends bytes to the program, as the robot answering.
  void send(std::string_view parBytes);
  // Waits until the program has read everything sent to it.
  bool waitTaken(std::chrono::milliseconds parWait = 10s) const;
  // The device's terminal settings as the program left them.
  termios settings() const;
  // The session whose controlling terminal the device is, as the kernel
  // keeps it; 0 for none.
  pid_t session() const;
  // Stops or resumes reading what the program sends, as a robot that stops
  // draining its serial port.
  void setReading(bool parReading);
  // Holds or lets go the program's output, as a robot holding RTS/CTS.
  void holdFlow(bool parHeld);
  // Fills the device's output until it takes no more, with this byte.
  size_t fill(char parByte);
  // Fills, with this byte, all the room the robot has for what it has not
  // read, and takes nothing more: what the program writes next waits in the
  // kernel's queue behind it, which a flush of the device's output drops, as
  // an rfcomm tty's queue for a robot that takes no data. The filler is
  // what it reads first once it reads again.
  void fillUnread(char parByte);
  // Each time what the program sent so far ends with parAfter, answers with
  // parReply at once, as a robot's firmware acknowledges a command.
  void answer(std::string parAfter, std::string parReply);
  // Hangs the device up, as the kernel does when an rfcomm link drops.
  void hangUp();
  // Hangs up every open descriptor of the device but keeps its node, which
  // opens again at once, as an rfcomm node made by 'rfcomm bind' does.
  // Without CAP_SYS_ADMIN (a robot made with Node::link only): the master is
  // closed, which hangs the slave up just the same, and the path is pointed
  // first at a fresh pty, which what was sent so far goes on from.
  // Errors: throws when neither can be done.
  void hangUpKeepingNode();

 private:
  void collect();

  int mMaster = -1;
  int mSlave = -1;
  std::string mPath;
  std::string mLinkDir;  // holds the link of Node::link, and its next one
  mutable std::mutex mLock;
  std::mutex mReadLock;
  mutable std::condition_variable mChanged;
  std::vector<Chunk> mChunks;
  std::string mWire;
  std::string mAnswerAfter;
  std::string mAnswer;
  bool mStop = false;
  bool mReading = true;
  std::thread mCollector;
};

// What the program's standard output is.
enum class ConsoleKind { pipe, terminal };

// What the program's standard input is: a pipe, or a terminal of its own
// (not its controlling one, so typed keys raise no signals) that input()
// types into and closeInput() hangs up.
enum class InputKind { pipe, terminal };

// Variables the program gets on top of the test's own environment, as
// NAME=VALUE; one of the same name replaces the test's.
struct ChildEnv {
  std::vector<std::string> vars;
  bool ownSession = false;  // started in a session of its own, not only a process group
  // A terminal that becomes the controlling one of a session of the
  // program's own, on none of its descriptors.
  std::string controllingTerminal{};
};

// The program under test, with its console captured.
class Child {
 public:
  // Runs drovoWii with these arguments and this standard input.
  explicit Child(const std::vector<std::string>& parArgs, const std::string& parStdin = {}, bool parKeepStdin = false,
                 ConsoleKind parConsole = ConsoleKind::pipe);
  // Runs drovoWii with these arguments and more environment.
  Child(const std::vector<std::string>& parArgs, const ChildEnv& parEnv);
  // Runs drovoWii with this standard output and more environment.
  Child(const std::vector<std::string>& parArgs, ConsoleKind parConsole, const ChildEnv& parEnv);
  // Runs drovoWii with this standard input, kept open, and more environment.
  Child(const std::vector<std::string>& parArgs, InputKind parInput, const ChildEnv& parEnv);
  // The same, with this standard output.
  Child(const std::vector<std::string>& parArgs, InputKind parInput, ConsoleKind parConsole, const ChildEnv& parEnv);
  // Runs another program with this standard input, kept open.
  Child(const std::string& parExe, const std::vector<std::string>& parArgs, InputKind parInput);
  // Runs another program.
  Child(const std::string& parExe, const std::vector<std::string>& parArgs);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string out() const;
  std::string err() const;
  bool waitForOut(const std::string& parText, std::chrono::milliseconds parWait = 10s) const;
  bool waitForErr(const std::string& parText, std::chrono::milliseconds parWait = 10s) const;
  void signal(int parSignal) const;
  int pid() const { return mPid; }
  // Context switches so far of the program's thread with this name.
  long switchesOf(const std::string& parThread) const;
  // Waits for the end; returns the wait status, or -1 if still running.
  int wait(std::chrono::milliseconds parWait = 10s);
  bool running();
  // Waits until the program is stopped by a stop signal; false if it is not
  // by then.
  bool waitStopped(std::chrono::milliseconds parWait = 5s) const;
  // What the program wrote to its terminal on standard input (InputKind::
  // terminal) since the start: its controls to the terminal itself.
  std::string terminalOutput();
  // Writes to the program's standard input (when kept open), or closes it.
  void input(std::string_view parBytes) const;
  void closeInput();
  // The settings of the terminal on the program's standard input.
  termios inputSettings() const;
  // Sets them, as a shell does that has the terminal.
  void setInputSettings(const termios& parSettings) const;
  // Stops reading the program's standard output, as a console that stalls
  // (a pipe is shrunk to one page first), or reads it again.
  void stallOut(bool parStalled);

 private:
  void start(const std::string& parExe, const std::vector<std::string>& parArgs, const std::string& parStdin,
             bool parKeepStdin, ConsoleKind parConsole = ConsoleKind::pipe, const ChildEnv& parEnv = {},
             InputKind parInput = InputKind::pipe);
  void drain(int parFd, std::string& parInto);

  int mPid = -1;
  int mIn = -1;
  std::string mTerminalOut;
  int mStatus = -1;
  bool mEnded = false;
  int mDrained = 0;  // pipes read to their end
  int mOutFd = -1;
  bool mOutStalled = false;
  mutable std::mutex mLock;
  mutable std::condition_variable mChanged;
  std::string mOut;
  std::string mErr;
  std::thread mOutReader;
  std::thread mErrReader;
  std::thread mInWriter;
};

// The thread with this name of that process (its id), or -1.
int threadNamed(int parPid, const std::string& parThread);
// Context switches so far of the thread with this name of that process, or -1.
long threadSwitches(int parPid, const std::string& parThread);

// A file with this text that lives as long as the object.
class TempFile {
 public:
  explicit TempFile(const std::string& parText);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

// A folder of the test's own (mode 0700) that lives, with all put in it, as
// long as the object.
class TempDir {
 public:
  TempDir();
  // Made in parUnder in place of the temporary folder: in one no one else
  // may write in, for what must be trusted all the way from /.
  explicit TempDir(const std::string& parUnder);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return mPath; }
  // Writes a file of this text (mode 0600) at parName inside, making the
  // folders on the way (mode 0700); returns its whole path.
  std::string put(const std::string& parName, const std::string& parText) const;

 private:
  std::string mPath;
};

// A named pipe of one page whose reader does not read: fill() leaves no room
// in it, as a reader that stopped reading leaves it once the writer caught up.
class StalledPipe {
 public:
  StalledPipe();
  ~StalledPipe();
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;
  const std::string& path() const { return mPath; }
  void fill() const;

 private:
  TempDir mDir;
  std::string mPath;
  int mRead = -1;
  int mFill = -1;
};

// A config file of one line, status = no: the keyboard as a remote shows
// the status line on a terminal by default, and this keeps the classic
// console lines, for the tests that read them there. Lives as long as the
// test program.
const std::string& classicLinesConfig();

// The whole text of a file; "" when it cannot be read.
std::string readFile(const std::string& parPath);

// The items a remote script's text stands for, each report on its own
// (`*N` as N reports), blank and comment lines left out.
std::vector<ScriptItem> expandedScript(const std::string& parText);

// The vocabulary of the end-to-end tests.
inline const std::string kTextCommands = "help\r\npilot\r\n";
inline const std::string kAddress = "00:1F:32:3C:8A:71";
// How the line that says the remote was lost ends in a run without
// --reconnect, which stays for the robot's output.
inline const std::string kLostStays = "; stopping the robot; still showing the robot's output; Ctrl-C ends\n";
// A remote at rest reads z near 153, and no two axes alike: a reference taken
// from the wrong axis shows.
inline const std::string kCalibration = "rate 0\n128 133 153 *60\n";

// A drive at 30/10 from a remote that reports twice a second: the pilot
// spends nearly all its time waiting for the clock's next frame, which it
// makes from what it knew when the wait began.
inline const std::string kSlowReports = "rate 100\n130 130 130 *60\nrate 2\n140 150 130 *1000\n";

// Returns in the middle of the pilot's wait for a frame of kSlowReports once
// it drives; false when it does not. No event marks the middle of a wait:
// half a frame period after a frame is aimed at.
bool waitIntoAFrameWait(const PtyRobot& parRobot);

inline std::string frame(int parGauche, int parDroite) {
  return {'m', static_cast<char>(parGauche & 0xFF), static_cast<char>(parDroite & 0xFF)};
}

// What a robot reached again is sent first: the stop, ended as a line, for
// a robot that restarted and reads text, then the text commands.
inline const std::string kBackCommands = frame(0, 0) + "\r\n" + kTextCommands;

inline std::vector<std::string> deviceArgs(const PtyRobot& parRobot, const TempFile& parScript) {
  return {"--device", parRobot.path(), "--remote", kAddress, "--remote-script", parScript.path()};
}

// The drive frames on a wire after the text commands (or as many of them as
// went out, and the stop a robot reached again hears before them); empty
// when anything on it is not a whole, valid frame.
std::vector<std::string> framesOf(const std::string& parWire);

inline bool endsWithStop(const std::string& parWire) {
  const auto wFrames = framesOf(parWire);
  return !wFrames.empty() && wFrames.back() == frame(0, 0);
}
