// SPDX-License-Identifier: GPL-2.0-or-later
// The scripted remotes' backend: reports read from a file, a pipe or standard
// input.
#include "wiimote_script.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "console.hpp"
#include "robot_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kGoneWait = 1s;  // a connect to a remote that will not come back

// Reads lines from a file or a pipe as they arrive, waiting no longer than
// asked, and holding no more than a line's bound of them.
class LineReader {
 public:
  enum class Got { line, timeout, end, tooLong, cut };

  explicit LineReader(int parFd) : mFd(parFd) {}

  Got next(std::string& parLine, Clock::time_point parDeadline) {
    for (;;) {
      size_t wEnd = mBuffer.find('\n');
      if (wEnd != std::string::npos) {
        if (wEnd > kScriptMaxLine) return Got::tooLong;
        parLine.assign(mBuffer, 0, wEnd);
        mBuffer.erase(0, wEnd + 1);
        return Got::line;
      }
      if (mBuffer.size() > kScriptMaxLine) return Got::tooLong;
      // A pipe that closes in the middle of a line may have cut a value
      // short: "130 130 13" must not pass for a report.
      if (mEnded) return mBuffer.empty() ? Got::end : Got::cut;
      auto wLeft = std::chrono::ceil<std::chrono::milliseconds>(parDeadline - Clock::now());
      pollfd wPoll{mFd, POLLIN, 0};
      int wReady = poll(&wPoll, 1, static_cast<int>(std::clamp<int64_t>(wLeft.count(), 0, INT_MAX)));
      if (wReady < 0 && errno == EINTR) continue;
      if (wReady == 0) return Got::timeout;
      char wChunk[4096];
      ssize_t wn = read(mFd, wChunk, sizeof(wChunk));
      if (wn < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (wn <= 0) {
        mError = wn < 0 ? errno : 0;
        mEnded = true;
        continue;
      }
      mTaken += static_cast<size_t>(wn);
      mBuffer.append(wChunk, static_cast<size_t>(wn));
    }
  }

  // What is left after the last newline, once the end came: cut.
  std::string rest() { return std::exchange(mBuffer, {}); }
  // Bytes read so far.
  size_t taken() const { return mTaken; }
  // Why reading ended, when it failed; 0 at the file's end.
  int error() const { return mError; }

 private:
  int mFd;
  std::string mBuffer;
  size_t mTaken = 0;
  int mError = 0;
  bool mEnded = false;
};

class ScriptBackend final : public RemoteBackend {
 public:
  ScriptBackend(RemoteScript parScript, Console& parConsole) : mConsole(parConsole), mScript(std::move(parScript)) {
    // A file says its battery level before its first report.
    for (const auto& wItem : mScript.items) {
      if (std::holds_alternative<ScriptReport>(wItem)) break;
      if (const auto* wBattery = std::get_if<ScriptBattery>(&wItem)) mBattery = wBattery->percent;
    }
  }

  void connect(wiimote_t& parWi, const char* /*parAddress*/) override {
    if (!mOpened) {
      mOpened = true;
      if (mScript.stream) {
        const int wFd = mScript.path == "-" ? STDIN_FILENO : mScript.input.get();
        // A named pipe, opened without waiting for its writer, has its
        // remote there once the writer is: it has written, or come and gone.
        // The pilot has nothing to do until then, and main, which waits for
        // the signals, ends the run whenever one comes.
        pollfd wPoll{wFd, POLLIN, 0};
        while (wFd != STDIN_FILENO && poll(&wPoll, 1, -1) < 0 && errno == EINTR) {
        }
        mReader = std::make_unique<LineReader>(wFd);
      }
    }
    if (mEnded) {
      // Gone for good: waited for a while, like a real remote that stays away.
      std::this_thread::sleep_for(kGoneWait);
      return;
    }
    if (mBackAt) {
      std::this_thread::sleep_until(*mBackAt);
      mBackAt.reset();
      mPaced = false;
    }
    parWi.link.status = WIIMOTE_STATUS_CONNECTED;
  }

  int setLeds(unsigned parMask) override {
    std::string wLine = "leds ";
    for (unsigned wLed = 0; wLed < 4; ++wLed)
      wLine += (parMask & (1U << wLed)) != 0 ? static_cast<char>('1' + wLed) : '-';
    return record(wLine + "\n", mLastLeds);
  }

  int setRumble(bool parOn) override { return record(parOn ? "rumble on\n" : "rumble off\n", mLastRumble); }

  int battery() override { return mBattery.load(); }

  void update(wiimote_t& parWi, RemoteClock::time_point parUntil) override {
    if (mLeft == 0 && !fetch(parWi, parUntil)) return;
    if (!pace(parUntil)) return;
    parWi.axis = {mCurrent.x, mCurrent.y, mCurrent.z};
    parWi.accelFresh = true;
    parWi.keys.a = mCurrent.a ? 1 : 0;
    parWi.keys.b = mCurrent.b ? 1 : 0;
    --mLeft;
  }

 private:
  // Finds the next report; false when none came in time or the link ended.
  bool fetch(wiimote_t& parWi, Clock::time_point parDeadline) {
    for (;;) {
      ScriptItem wItem;
      if (!mScript.stream) {
        if (mNext == mScript.items.size()) return lose(parWi);
        wItem = mScript.items[mNext++];
      } else if (!readItem(parWi, wItem, parDeadline)) {
        return false;
      }
      if (const auto* wRate = std::get_if<ScriptRate>(&wItem)) {
        mHz = wRate->hz;
        mPaced = false;
      } else if (const auto* wLost = std::get_if<ScriptLost>(&wItem)) {
        mBackAt = Clock::now() + std::chrono::milliseconds(wLost->ms);
        parWi.link.status = WIIMOTE_STATUS_DISCONNECTED;
        return false;
      } else if (const auto* wBattery = std::get_if<ScriptBattery>(&wItem)) {
        mBattery = wBattery->percent;
      } else if (const auto* wReport = std::get_if<ScriptReport>(&wItem)) {
        mCurrent = *wReport;
        mLeft = wReport->count;
        return true;
      }
    }
  }

  bool readItem(wiimote_t& parWi, ScriptItem& parItem, Clock::time_point parDeadline) {
    std::string wLine;
    std::string wError;
    switch (mReader->next(wLine, parDeadline)) {
      case LineReader::Got::timeout:
        return false;
      case LineReader::Got::end:
        return lose(parWi);
      case LineReader::Got::tooLong:
        ++mLineNo;
        wError = "line is longer than " + std::to_string(kScriptMaxLine) + " bytes";
        break;
      case LineReader::Got::cut:
        ++mLineNo;
        wError = "the script ended in the middle of this line";
        break;
      case LineReader::Got::line: {
        ++mLineNo;
        Result<ScriptItem> wItem = parseScriptLine(wLine);
        if (wItem) {
          parItem = std::move(*wItem);
          return true;
        }
        wError = wItem.error();
        break;
      }
    }
    mConsole.error("drovoWii: %s:%zu: %s; the remote's link ends here\n", echoedText(mScript.path).c_str(), mLineNo,
                   echoedText(wError).c_str());
    return lose(parWi);
  }

  bool lose(wiimote_t& parWi) {
    parWi.link.status = WIIMOTE_STATUS_DISCONNECTED;
    mEnded = true;
    return false;
  }

  // One line per change, as a real remote's state would change. The file
  // is non-blocking: a reader that stalls costs its lines, and never holds
  // up the pilot or the last "off" of the ending, which waits on this lock.
  int record(const std::string& parLine, std::string& parLast) {
    std::lock_guard wGuard(mFeedbackLock);
    const int wFeedback = mScript.feedback.get();
    if (wFeedback < 0 || parLine == parLast) return 0;
    parLast = parLine;
    const ssize_t wn = write(wFeedback, parLine.data(), parLine.size());
    if (wn == static_cast<ssize_t>(parLine.size())) return 0;
    return wn < 0 ? -errno : -EAGAIN;
  }

  // Holds each report to its time at the script's rate; a late one is not
  // made up for with a burst. False, after waiting until parUntil, when the
  // next report is due after it.
  bool pace(Clock::time_point parUntil) {
    if (mHz == 0) return true;
    const auto wPeriod = std::chrono::nanoseconds(1s) / mHz;
    auto wNow = Clock::now();
    if (!mPaced) {
      mDue = wNow;
      mPaced = true;
    }
    if (mDue > parUntil) {
      std::this_thread::sleep_until(parUntil);
      return false;
    }
    if (mDue > wNow) std::this_thread::sleep_until(mDue);
    mDue = std::max(mDue + wPeriod, wNow);
    return true;
  }

  Console& mConsole;
  RemoteScript mScript;
  size_t mNext = 0;
  bool mOpened = false;
  bool mEnded = false;
  std::optional<Clock::time_point> mBackAt;  // after `lost`: when the remote returns
  std::atomic<int> mBattery{-ENODATA};       // until the script says
  std::mutex mFeedbackLock;
  std::string mLastLeds = "leds ----\n";  // a remote starts dark and still
  std::string mLastRumble = "rumble off\n";
  std::unique_ptr<LineReader> mReader;
  size_t mLineNo = 0;
  ScriptReport mCurrent;
  int32_t mLeft = 0;
  int32_t mHz = kScriptDefaultRate;
  bool mPaced = false;
  Clock::time_point mDue;
};

}  // namespace

Result<RemoteScript> loadRemoteScript(const std::string& parPath) {
  RemoteScript wScript;
  wScript.path = parPath;
  if (parPath == "-") {
    wScript.stream = true;
    return wScript;
  }
  const std::string wCannot = "cannot open remote script " + parPath + ": ";
  const std::string wLarger =
      "remote script " + parPath + " is larger than " + std::to_string(kScriptMaxFile >> 20) + " MiB";
  // A named pipe with no writer yet, or a device that waits for its carrier,
  // must not hold the start up: it runs with the signals blocked. O_NOCTTY:
  // nor may a terminal named here become the controlling one.
  UniqueFd wFd(open(parPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat wStat {};
  if (wFd.get() < 0 || fstat(wFd.get(), &wStat) != 0) return fail(wCannot + strerror(errno));
  if (S_ISDIR(wStat.st_mode)) {
    return fail("remote script " + parPath + " is a directory; give a file, a named pipe or '-'");
  }
  if (!S_ISREG(wStat.st_mode)) {
    wScript.stream = true;
    wScript.input = std::move(wFd);
    return wScript;
  }
  if (wStat.st_size > kScriptMaxFile) return fail(wLarger);
  // Bounded again as it is read: the file may grow after fstat.
  LineReader wReader(wFd.get());
  std::string wLine;
  for (size_t wLineNo = 1;; ++wLineNo) {
    const LineReader::Got wGot = wReader.next(wLine, Clock::time_point::max());
    if (wReader.taken() > static_cast<size_t>(kScriptMaxFile)) return fail(wLarger);
    if (wReader.error() != 0) return fail(wCannot + strerror(wReader.error()));
    if (wGot == LineReader::Got::end) break;
    const std::string wAt = parPath + ":" + std::to_string(wLineNo) + ": ";
    if (wGot == LineReader::Got::tooLong) {
      return fail(wAt + "line is longer than " + std::to_string(kScriptMaxLine) + " bytes");
    }
    // A regular file is whole, so a last line without its newline is complete.
    if (wGot == LineReader::Got::cut) wLine = wReader.rest();
    Result<ScriptItem> wItem = parseScriptLine(wLine);
    if (!wItem) return fail(wAt + wItem.error());
    if (!std::holds_alternative<std::monostate>(*wItem)) wScript.items.push_back(std::move(*wItem));
  }
  return wScript;
}

std::unique_ptr<RemoteBackend> makeScriptBackend(RemoteScript parScript, Console& parConsole) {
  return std::make_unique<ScriptBackend>(std::move(parScript), parConsole);
}
