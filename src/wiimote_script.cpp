#include "wiimote_script.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReportWait = 10ms;  // longest a remote is waited on per update

std::vector<std::string_view> splitWords(std::string_view parLine) {
  std::vector<std::string_view> wWords;
  size_t wAt = 0;
  while (wAt < parLine.size()) {
    size_t wStart = parLine.find_first_not_of(" \t", wAt);
    if (wStart == std::string_view::npos) break;
    size_t wEnd = parLine.find_first_of(" \t", wStart);
    if (wEnd == std::string_view::npos) wEnd = parLine.size();
    wWords.push_back(parLine.substr(wStart, wEnd - wStart));
    wAt = wEnd;
  }
  return wWords;
}

enum class Number { ok, notNumber, outOfRange };

Number parseNumber(std::string_view parWord, int64_t parMin, int64_t parMax, int64_t& parValue) {
  const char* wEnd = parWord.data() + parWord.size();
  auto [wPtr, wEc] = std::from_chars(parWord.data(), wEnd, parValue);
  if (wPtr != wEnd || parWord.empty()) return Number::notNumber;
  if (wEc == std::errc::result_out_of_range) return Number::outOfRange;
  if (wEc != std::errc{}) return Number::notNumber;
  return parValue < parMin || parValue > parMax ? Number::outOfRange : Number::ok;
}

std::string rangeText(int64_t parMin, int64_t parMax) { return std::to_string(parMin) + ".." + std::to_string(parMax); }

bool numberError(Number parResult, std::string_view parWhat, std::string_view parWord, int64_t parMin, int64_t parMax,
                 std::string& parError) {
  if (parResult == Number::ok) return false;
  parError = std::string(parWhat) + " '" + std::string(parWord) + "' " +
             (parResult == Number::notNumber ? "is not a whole number" : "is out of range") + "; it must be " +
             rangeText(parMin, parMax);
  return true;
}

bool parseRate(const std::vector<std::string_view>& parWords, ScriptItem& parItem, std::string& parError) {
  if (parWords.size() != 2) {
    parError = "'rate' takes one value, reports per second " + rangeText(0, kScriptMaxRate);
    return false;
  }
  int64_t wHz = 0;
  if (numberError(parseNumber(parWords[1], 0, kScriptMaxRate, wHz), "rate", parWords[1], 0, kScriptMaxRate, parError)) {
    return false;
  }
  parItem = ScriptRate{static_cast<int32_t>(wHz)};
  return true;
}

bool parseReport(const std::vector<std::string_view>& parWords, ScriptItem& parItem, std::string& parError) {
  constexpr std::string_view kForm = "a report is 'X Y Z [A] [*N]'";
  if (parWords.size() < 3) {
    parError = "a report needs three values, X Y Z; " + std::string(kForm);
    return false;
  }
  ScriptReport wReport;
  uint8_t* wAxes[] = {&wReport.x, &wReport.y, &wReport.z};
  for (size_t i = 0; i < 3; ++i) {
    int64_t wValue = 0;
    if (numberError(parseNumber(parWords[i], 0, 255, wValue), "value", parWords[i], 0, 255, parError)) {
      return false;
    }
    *wAxes[i] = static_cast<uint8_t>(wValue);
  }
  size_t wAt = 3;
  if (wAt < parWords.size() && parWords[wAt] == "A") {
    wReport.a = true;
    ++wAt;
  }
  if (wAt < parWords.size() && parWords[wAt].starts_with('*')) {
    std::string_view wCount = parWords[wAt].substr(1);
    int64_t wValue = 0;
    if (numberError(parseNumber(wCount, 1, kScriptMaxRepeat, wValue), "repeat count", wCount, 1, kScriptMaxRepeat,
                    parError)) {
      return false;
    }
    wReport.count = static_cast<int32_t>(wValue);
    ++wAt;
  }
  if (wAt < parWords.size()) {
    parError = "unexpected '" + std::string(parWords[wAt]) + "'; " + std::string(kForm);
    return false;
  }
  parItem = wReport;
  return true;
}

// Reads lines from a pipe as they arrive, waiting no longer than asked.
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
      int wReady = poll(&wPoll, 1, static_cast<int>(std::max<int64_t>(wLeft.count(), 0)));
      if (wReady < 0 && errno == EINTR) continue;
      if (wReady == 0) return Got::timeout;
      char wChunk[4096];
      ssize_t wn = read(mFd, wChunk, sizeof(wChunk));
      if (wn < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (wn <= 0) {
        mEnded = true;
        continue;
      }
      mBuffer.append(wChunk, static_cast<size_t>(wn));
    }
  }

 private:
  int mFd;
  std::string mBuffer;
  bool mEnded = false;
};

class ScriptBackend final : public RemoteBackend {
 public:
  explicit ScriptBackend(RemoteScript parScript) : mScript(std::move(parScript)) {}

  ~ScriptBackend() override {
    if (mFd > STDIN_FILENO) close(mFd);
  }

  void connect(wiimote_t& parWi, const char* /*parAddress*/) override {
    if (mScript.stream) {
      // Opening a pipe waits for its writer: the remote is there once it is.
      mFd = mScript.path == "-" ? STDIN_FILENO : open(mScript.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (mFd < 0) {
        fprintf(stderr, "drovoWii: cannot open remote script %s: %s\n", mScript.path.c_str(), strerror(errno));
        return;
      }
      mReader = std::make_unique<LineReader>(mFd);
    }
    parWi.link.status = WIIMOTE_STATUS_CONNECTED;
  }

  void update(wiimote_t& parWi) override {
    if (mLeft == 0 && !fetch(parWi)) return;
    pace();
    parWi.axis = {mCurrent.x, mCurrent.y, mCurrent.z};
    parWi.keys.a = mCurrent.a ? 1 : 0;
    --mLeft;
  }

 private:
  // Finds the next report; false when none came in time or the link ended.
  bool fetch(wiimote_t& parWi) {
    const auto wDeadline = Clock::now() + kReportWait;
    for (;;) {
      ScriptItem wItem;
      if (!mScript.stream) {
        if (mNext == mScript.items.size()) return lose(parWi);
        wItem = mScript.items[mNext++];
      } else if (!readItem(parWi, wItem, wDeadline)) {
        return false;
      }
      if (const auto* wRate = std::get_if<ScriptRate>(&wItem)) {
        mHz = wRate->hz;
        mPaced = false;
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
      case LineReader::Got::line:
        ++mLineNo;
        if (parseScriptLine(wLine, parItem, wError)) return true;
        break;
    }
    fprintf(stderr, "drovoWii: %s:%zu: %s; the remote's link ends here\n", mScript.path.c_str(), mLineNo,
            wError.c_str());
    return lose(parWi);
  }

  static bool lose(wiimote_t& parWi) {
    parWi.link.status = WIIMOTE_STATUS_DISCONNECTED;
    return false;
  }

  // Holds each report to its time at the script's rate; a late one is not
  // made up for with a burst.
  void pace() {
    if (mHz == 0) return;
    const auto wPeriod = std::chrono::nanoseconds(1s) / mHz;
    auto wNow = Clock::now();
    if (!mPaced) {
      mDue = wNow;
      mPaced = true;
    }
    if (mDue > wNow) std::this_thread::sleep_until(mDue);
    mDue = std::max(mDue + wPeriod, wNow);
  }

  RemoteScript mScript;
  size_t mNext = 0;
  int mFd = -1;
  std::unique_ptr<LineReader> mReader;
  size_t mLineNo = 0;
  ScriptReport mCurrent;
  int32_t mLeft = 0;
  int32_t mHz = kScriptDefaultRate;
  bool mPaced = false;
  Clock::time_point mDue;
};

}  // namespace

bool parseScriptLine(std::string_view parLine, ScriptItem& parItem, std::string& parError) {
  if (parLine.ends_with('\r')) parLine.remove_suffix(1);
  parLine = parLine.substr(0, parLine.find('#'));
  if (std::ranges::any_of(parLine, [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u >= 0x7F;
      })) {
    parError = "line holds bytes that are not text";
    return false;
  }
  auto wWords = splitWords(parLine);
  if (wWords.empty()) {
    parItem = std::monostate{};
    return true;
  }
  if (wWords[0] == "rate") return parseRate(wWords, parItem, parError);
  return parseReport(wWords, parItem, parError);
}

bool loadRemoteScript(const std::string& parPath, RemoteScript& parScript, std::string& parError) {
  parScript = RemoteScript{parPath, false, {}};
  struct stat wStat {};
  if (parPath == "-") {
    parScript.stream = true;
    return true;
  }
  if (stat(parPath.c_str(), &wStat) != 0) {
    parError = "cannot open remote script " + parPath + ": " + strerror(errno);
    return false;
  }
  if (!S_ISREG(wStat.st_mode)) {
    parScript.stream = true;
    return true;
  }
  if (wStat.st_size > kScriptMaxFile) {
    parError = "remote script " + parPath + " is larger than " + std::to_string(kScriptMaxFile >> 20) + " MiB";
    return false;
  }
  std::ifstream wIn(parPath, std::ios::binary);
  if (!wIn) {
    parError = "cannot open remote script " + parPath + ": " + strerror(errno);
    return false;
  }
  // A regular file is whole, so a last line without its newline is complete.
  std::string wLine;
  for (size_t wLineNo = 1; std::getline(wIn, wLine); ++wLineNo) {
    ScriptItem wItem;
    std::string wWhy;
    if (wLine.size() > kScriptMaxLine) {
      wWhy = "line is longer than " + std::to_string(kScriptMaxLine) + " bytes";
    } else if (parseScriptLine(wLine, wItem, wWhy)) {
      if (!std::holds_alternative<std::monostate>(wItem)) parScript.items.push_back(wItem);
      continue;
    }
    parError = parPath + ":" + std::to_string(wLineNo) + ": " + wWhy;
    return false;
  }
  return true;
}

std::unique_ptr<RemoteBackend> makeScriptBackend(RemoteScript parScript) {
  return std::make_unique<ScriptBackend>(std::move(parScript));
}
