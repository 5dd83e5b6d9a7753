// SPDX-License-Identifier: GPL-2.0-or-later
// The robot's link as one object: the descriptor of the robot's device, the
// one writer at a time on it, its settings, and its state. The only code
// that knows the terminal device.
//
// Errors: outcomes are enums (Sent for a write, OpenEnd for an open); the
// errno of a failed open rides in Opened for serie to say.
#pragma once

#include <sys/types.h>
#include <termios.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "link_rules.hpp"

class Console;
class Guardian;
struct WireShare;

// The robot's link: the descriptor, the rest of a frame begun on it, the
// drive frames that could not go out, and its state. Text commands, drive
// frames and the stops come from several threads; one writer at a time has
// the device, the lock is never held while waiting on it, and a stop takes
// the device from a text or drive frame that waits for it.
class RobotLink {
 public:
  // parShare and parGuardian, when given, are told of every descriptor and
  // of the rest of a begun frame, so that an ending no thread sees still
  // stops the robot.
  RobotLink(Console& parConsole, std::string parDevice, bool parReconnect, WireShare* parShare = nullptr,
            Guardian* parGuardian = nullptr);
  ~RobotLink();
  RobotLink(const RobotLink&) = delete;
  RobotLink& operator=(const RobotLink&) = delete;

  const std::string& device() const { return mDevice; }
  bool reconnect() const { return mReconnect; }
  Console& console() const { return mConsole; }
  // The descriptor of the robot's device, or -1 while there is none.
  int serialFile() const;

  // What a drive frame computed now is for.
  LinkStamp stamp() const;
  // False from the moment the robot's device was hung up until it is back.
  bool linked() const { return !mLost; }
  // Drive frames that could not go out since the link was lost (or since
  // the last call); the count starts again from 0.
  long takeUnsent();
  // Readable once the link has failed for good: the process must end.
  int failedFd() const { return mFailed; }

  // Writes the bytes whole, within the kind's bound; parFor is what a drive
  // frame was computed for.
  Sent send(std::span<const unsigned char> parBytes, WriteKind parKind, LinkStamp parFor = {});

  // Waits until what was written has left the kernel's queue for the robot,
  // within parBound; false when it did not, or the link was lost meanwhile.
  // A write returns as soon as the kernel has the bytes: only their leaving
  // says the robot can have them.
  bool awaitTaken(std::chrono::milliseconds parBound) const;
  // After a hang-up and detach(): whether the device was released (rfcomm
  // release) rather than hung up, as the kernel shows within parBound.
  bool releasedWithin(std::chrono::milliseconds parBound) const;

  // The reader found the device hung up.
  void lose();
  // Takes this descriptor for the device (-1: none, while the robot is
  // away); the robot needs its text commands again. Returns the drive
  // frames that could not go out meanwhile.
  long attach(int parFd, const termios& parFound);
  // Closes the descriptor of a device that was hung up.
  void detach();
  // The link cannot go on: the reader has ended.
  void fail();
  // Whether drive frames may go out: false while no guardian would stop the
  // robot after a SIGKILL, and driving on unguarded was not chosen.
  void setGuarded(bool parGuarded);
  // A fault's handler has taken the wire: the process is ending.
  bool fenced() const;
  // After the last stop: whether it reached the robot's device whole and
  // left its queue; if not, the guardian sends it after the end.
  bool stopOut() const;
  // Whether the guardian can send the stop after the end: the link is up,
  // or it is an rfcomm node, which it opens again once the robot is back.
  bool guardianCanStop() const;

  // ownTerminal: a terminal a person uses; unsettable: its settings did not hold.
  enum class OpenEnd { ok, cannotOpen, inUse, notTerminal, ownTerminal, hungUp, unsettable };
  struct Opened {
    OpenEnd end = OpenEnd::cannotOpen;
    int fd = -1;
    int error = 0;  // why it cannot be opened
    // What a path that is no terminal, or a person's terminal, is; for a
    // hang-up, where nothing answers.
    std::string what;
    termios found{};  // the device's settings as they were, to be put back
  };
  // Opens, locks and configures the device; a Bluetooth serial link is
  // tried a few times, within a bound, until it is up.
  Opened openConfigured(bool parQuiet) const;
  // Puts the device's settings back as they were found, once what was
  // written has gone out (within a bound): after the last stop.
  void restore();

 private:
  enum class End { done, timedOut, failed, preempted };
  // What of the write in progress is begun and not yet out, for the share.
  void noteRest(std::span<const unsigned char> parRest, bool parBegun);
  // No more writes; parOut: the last stop went out whole, and the guardian
  // has nothing to send.
  void seal(bool parOut);
  // Whether the robot takes data, when that changed, and how many frames
  // were dropped while it did not.
  struct Taking {
    bool changed = false;
    bool taking = true;
    long dropped = 0;
  };
  // Drops the frames the robot has not taken before this write, when
  // parDrops: the write rule says it goes before them.
  Taking dropBacklog(WriteKind parKind, bool parDrops);
  void setTextQueued(bool parQueued);
  // One open, lock and configuration; a Bluetooth link is waited for
  // until parDeadline.
  Opened openOnce(bool parQuiet, std::chrono::steady_clock::time_point parDeadline) const;
  End writeWithin(int parFd, std::span<const unsigned char>& parRest, std::chrono::steady_clock::time_point parDeadline,
                  int parPriority);

  Console& mConsole;
  WireShare* const mShare;
  Guardian* const mGuardian;
  const std::string mDevice;
  const bool mReconnect;
  const int mWake;    // wakes a writer waiting on the device: a stop wants it
  const int mFailed;  // an eventfd: set when the link failed for good

  mutable std::mutex mLock;
  std::condition_variable mFree;
  int mdrovoSerialFile = -1;
  termios mFound{};       // the settings of the device as it was opened
  int mRfcommId = -1;     // the rfcomm number of the device last attached, or -1
  bool mWriting = false;  // a writer has the device, outside the lock
  bool mSealed = false;
  bool mGuarded = true;
  bool mTextQueued = false;  // a text command may still be in the kernel's queue: it is never dropped
  bool mDropping = false;    // the robot is not taking data: its queued frames are being dropped
  long mDroppedFrames = 0;   // since it stopped taking data
  std::atomic<bool> mLost{false};
  std::atomic<int> mWaitingPriority{0};  // the highest priority of a writer waiting for the device
  LinkStamp mStamp;
  long mUnsent = 0;
  // What a write ran out of time on: the rest of a frame already begun,
  // which goes out before anything else so the robot's framing holds.
  std::vector<unsigned char> mPending;
};

// Says that the stop did not get out within its bound: the robot may still
// be driving.
void sayStopHeld(Console& parConsole);
