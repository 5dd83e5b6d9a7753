// SPDX-License-Identifier: GPL-2.0-or-later
// A recorded drive: every report the remote gave, as a remote script that
// --remote-script replays. The pilot thread feeds it through wiimote_update;
// the stop path finishes it. main owns it.
//
// The file is written by a writer thread of its own through a bounded
// buffer, as the console is: a pipe whose reader stalls, a slow or full disk,
// or a file-size limit must never hold up a drive frame or the ending.
// Driving matters more than its record: a record that cannot be written is
// said once, and driving goes on without it.
//
// Errors: what is refused before driving starts is a Result with the
// message; what fails once driving has started is said on the console by
// the record itself, never handed back.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "result.hpp"
#include "script_format.hpp"

class Console;
class RecordStream;
struct Options;

// Most the record holds for a file that does not take it (about eight
// minutes of a remote that never lies still).
inline constexpr size_t kRecordBound = 1024 * 1024;

// A file's identity, whatever name or link reaches it.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

// A file a record must not overwrite: what it is to drovoWii, and its name.
struct KeptFile {
  std::string what;  // as a message names it: "the remote script"
  std::string path;
  std::optional<FileId> id;  // none: it does not exist
};

class RemoteRecord {
 public:
  using Clock = std::chrono::steady_clock;
  // Nothing waits longer than this in memory before it is in the file.
  static constexpr auto kFlushEvery = std::chrono::seconds{1};
  // Most the ending waits for the file to take the rest.
  static constexpr auto kFinishWait = std::chrono::milliseconds{500};

  // parBound: most held for a file that does not take it.
  explicit RemoteRecord(Console& parConsole, size_t parBound = kRecordBound) : mConsole(parConsole), mBound(parBound) {}
  RemoteRecord(const RemoteRecord&) = delete;
  RemoteRecord& operator=(const RemoteRecord&) = delete;
  ~RemoteRecord();

  // Creates FILE (or empties it), never waiting for a named pipe's reader, and
  // writes the script's head; a failure says why and what to do. The file
  // opened is refused, untouched, when it is one of parKept.
  Result<> open(const std::string& parPath, const std::vector<KeptFile>& parKept = {});
  // Readings of a connected remote that has reported, as many reports as
  // the report's count says.
  void report(const ScriptReport& parReport, Clock::time_point parNow);
  // The link was lost now: what came before goes to the file at once.
  void lost(Clock::time_point parNow);
  // The remote is connected again: the time it was away is recorded.
  void back(Clock::time_point parNow);
  // The battery level the remote reported, when it changed.
  void battery(int parPercent, Clock::time_point parNow);
  // Writes the rest and closes the file, waiting at most kFinishWait for it;
  // nothing is recorded after it.
  void finish();

 private:
  void flushIfDue(Clock::time_point parNow);
  void writeOut();

  Console& mConsole;
  const size_t mBound;
  std::mutex mLock;
  std::shared_ptr<RecordStream> mStream;  // shared with its writer, which may outlive a finish
  std::thread mWriter;
  ScriptWriter mScript;
  std::optional<Clock::time_point> mUnwrittenSince;  // the oldest item not in the file
  std::optional<Clock::time_point> mLostAt;
  int mBattery = -1;
};

// Why a record at parRecord, which is the file parRecordId (none: it does not
// exist yet), is refused: it is one of parKept. Ok when it is none of them.
Result<> recordClash(const std::string& parRecord, std::optional<FileId> parRecordId,
                     const std::vector<KeptFile>& parKept);

// The files these options read or drive, as they are now on disk.
std::vector<KeptFile> keptFiles(const Options& parOptions);

// The same for the record these options name, against those files.
Result<> recordClash(const Options& parOptions);
