// SPDX-License-Identifier: GPL-2.0-or-later
// A recorded drive: every report the remote gave, as a remote script that
// --remote-script replays. The pilot thread feeds it through wiimote_update;
// the stop path finishes it. main owns it.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "script_format.hpp"

class Console;

class RemoteRecord {
 public:
  using Clock = std::chrono::steady_clock;
  // Nothing waits longer than this in memory before it is in the file.
  static constexpr auto kFlushEvery = std::chrono::seconds{1};

  explicit RemoteRecord(Console& parConsole) : mConsole(parConsole) {}
  RemoteRecord(const RemoteRecord&) = delete;
  RemoteRecord& operator=(const RemoteRecord&) = delete;
  ~RemoteRecord();

  // Creates FILE (or empties it) and writes the script's head; false says why.
  bool open(const std::string& parPath, std::string& parError);
  // Readings of a connected remote that has reported, as many reports as
  // the report's count says.
  void report(const ScriptReport& parReport, Clock::time_point parNow);
  // The link was lost now: what came before goes to the file at once.
  void lost(Clock::time_point parNow);
  // The remote is connected again: the time it was away is recorded.
  void back(Clock::time_point parNow);
  // The battery level the remote reported, when it changed.
  void battery(int parPercent, Clock::time_point parNow);
  // Writes the rest and closes the file; nothing is recorded after it.
  void finish();

 private:
  void flushIfDue(Clock::time_point parNow);
  void writeOut();

  Console& mConsole;
  std::mutex mLock;
  int mFd = -1;
  std::string mPath;
  ScriptWriter mWriter;
  std::optional<Clock::time_point> mUnwrittenSince;  // the oldest item not in the file
  std::optional<Clock::time_point> mLostAt;
  int mBattery = -1;
  bool mFailed = false;
};
