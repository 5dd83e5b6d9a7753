// Test stand-ins for the real world: a pseudo-terminal as the robot's
// device, and the built program run as a child process.
#pragma once

#include <termios.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

  PtyRobot();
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
  // The device's terminal settings as the program left them.
  termios settings() const;

 private:
  void collect();

  int mMaster = -1;
  int mSlave = -1;
  std::string mPath;
  mutable std::mutex mLock;
  mutable std::condition_variable mChanged;
  std::vector<Chunk> mChunks;
  std::string mWire;
  bool mStop = false;
  std::thread mCollector;
};

// The program under test, with its console captured.
class Child {
 public:
  // Runs drovoWii with these arguments and this standard input.
  explicit Child(const std::vector<std::string>& parArgs, const std::string& parStdin = {}, bool parKeepStdin = false);
  // Runs another program.
  Child(const std::string& parExe, const std::vector<std::string>& parArgs);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string out() const;
  std::string err() const;
  bool waitForOut(const std::string& parText, std::chrono::milliseconds parWait = 10s) const;
  void signal(int parSignal) const;
  // Waits for the end; returns the wait status, or -1 if still running.
  int wait(std::chrono::milliseconds parWait = 10s);
  bool running();
  // Writes to the program's standard input (when kept open), or closes it.
  void input(std::string_view parBytes) const;
  void closeInput();

 private:
  void start(const std::string& parExe, const std::vector<std::string>& parArgs, const std::string& parStdin,
             bool parKeepStdin);
  void drain(int parFd, std::string& parInto);

  int mPid = -1;
  int mIn = -1;
  int mStatus = -1;
  bool mEnded = false;
  int mDrained = 0;  // pipes read to their end
  mutable std::mutex mLock;
  mutable std::condition_variable mChanged;
  std::string mOut;
  std::string mErr;
  std::thread mOutReader;
  std::thread mErrReader;
};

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
