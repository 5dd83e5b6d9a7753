// SPDX-License-Identifier: GPL-2.0-or-later
#include "figures.hpp"

#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>

namespace bench {

// Turns reports, robot bytes and /proc counters into the benchmark's figures. A report's id goes
// out as tilt, FrameLog decodes and times the frames that come back, and their two speeds give the
// id again, which is how latencies pairs a frame with a write. cadenceOf uses the same timed
// frames without their ids; both need them in order of arrival. A Usage is one snapshot, so rates
// take two. With nothing to measure, percentile and cadenceOf give NAN, not zero.
std::string reportLine(int parId) {
  const int wTourne = parId % (2 * kSpan + 1) - kSpan;
  const int wVitesse = parId / (2 * kSpan + 1) - kSpan;
  return std::to_string(kNeutral + wTourne) + " " + std::to_string(kNeutral + wVitesse) + " 128\n";
}

// Left is speed plus turn and right is speed minus turn, so sum and difference are even and halve
// exactly. Left 2 and right -8 give speed -3 and turn 5, so id 17 * 41 + 25 = 722, which
// reportLine sends as "133 125 128".
int frameId(int parGauche, int parDroite) {
  const int wVitesse = (parGauche + parDroite) / 2;
  const int wTourne = (parGauche - parDroite) / 2;
  return (wVitesse + kSpan) * (2 * kSpan + 1) + (wTourne + kSpan);
}

void FrameLog::add(const char* parBytes, size_t parCount, Clock::time_point parAt) {
  // The skip may span several reads: with 13 bytes to drop, a first read of 6 leaves 7 for the
  // next.
  const size_t wSkipped = std::min(mSkip, parCount);
  mSkip -= wSkipped;
  mDecoder.feed({reinterpret_cast<const unsigned char*>(parBytes) + wSkipped, parCount - wSkipped},
                [&](sim::Frame parFrame) {
                  // A frame takes the time of the read that completed it, so frames completed by
                  // one read have a gap of 0.
                  mFrames.push_back({parAt, parFrame.left, parFrame.right});
                });
}

// CPU time of the whole process; context switches summed over its threads.
Usage usageOf(pid_t parPid) {
  Usage wUsage;
  std::ifstream wStat("/proc/" + std::to_string(parPid) + "/stat");
  std::string wText((std::istreambuf_iterator<char>(wStat)), std::istreambuf_iterator<char>());
  // The program's name is in parentheses and may itself hold spaces or ')', so fields are counted
  // from the last one: 0 is the state, 11 and 12 are user and system time in clock ticks.
  auto wAfter = wText.rfind(')');
  if (wAfter != std::string::npos) {
    std::vector<std::string> wFields;
    size_t wAt = wAfter + 2;
    while (wAt < wText.size()) {
      size_t wEnd = wText.find(' ', wAt);
      if (wEnd == std::string::npos) wEnd = wText.size();
      wFields.push_back(wText.substr(wAt, wEnd - wAt));
      wAt = wEnd + 1;
    }
    if (wFields.size() > 13) {
      wUsage.cpuSeconds = (std::stod(wFields[11]) + std::stod(wFields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  auto field = [](const std::string& parPath, const std::string& parKey) {
    std::ifstream wIn(parPath);
    for (std::string wLine; std::getline(wIn, wLine);) {
      // Matching only at the line's start keeps the voluntary key from also finding the
      // nonvoluntary line.
      if (wLine.starts_with(parKey)) return std::atol(wLine.c_str() + parKey.size());
    }
    return 0L;
  };
  // The scheduler's own count, in ns, where the kernel has it: clock ticks
  // are too coarse for a program that runs a fraction of a percent.
  auto runtimeMs = [](const std::string& parPath) {
    std::ifstream wIn(parPath);
    for (std::string wLine; std::getline(wIn, wLine);) {
      if (wLine.starts_with("se.sum_exec_runtime")) return std::atof(wLine.c_str() + wLine.find(':') + 1);
    }
    return 0.0;
  };
  double wScheduled = 0;
  const std::string wTaskDir = "/proc/" + std::to_string(parPid) + "/task/";
  if (auto* wDir = opendir(wTaskDir.c_str())) {
    while (auto* wEntry = readdir(wDir)) {
      if (wEntry->d_name[0] == '.') continue;
      const std::string wStatus = wTaskDir + wEntry->d_name + "/status";
      wUsage.voluntary += field(wStatus, "voluntary_ctxt_switches:");
      wUsage.involuntary += field(wStatus, "nonvoluntary_ctxt_switches:");
      wScheduled += runtimeMs(wTaskDir + wEntry->d_name + "/sched");
    }
    closedir(wDir);
  }
  // Milliseconds to seconds; the tick count stands when no thread gave a scheduler figure.
  if (wScheduled > 0) wUsage.cpuSeconds = wScheduled / 1000;
  wUsage.peakKib = field("/proc/" + std::to_string(parPid) + "/status", "VmHWM:");
  return wUsage;
}

double switchesPerSecond(const Usage& parBefore, const Usage& parAfter, double parSeconds) {
  const long wSwitches = parAfter.voluntary + parAfter.involuntary - parBefore.voluntary - parBefore.involuntary;
  return static_cast<double>(wSwitches) / parSeconds;
}

double percentile(std::vector<double> parValues, double parP) {
  if (parValues.empty()) return NAN;
  std::sort(parValues.begin(), parValues.end());
  // Nearest rank, without interpolation: for 10 values, the 50th percentile is rank 5, index 4.
  size_t wAt = static_cast<size_t>(std::ceil(parP / 100 * static_cast<double>(parValues.size()))) - 1;
  return parValues[std::min(wAt, parValues.size() - 1)];
}

Cadence cadenceOf(const std::vector<FrameLog::Frame>& parFrames, Clock::time_point parFrom, Clock::time_point parTo) {
  std::vector<double> wGaps;
  for (size_t i = 1; i < parFrames.size(); ++i) {
    // Both ends must lie in the span, so a gap that straddles either edge is left out.
    if (parFrames[i - 1].at < parFrom || parFrames[i].at > parTo) continue;
    wGaps.push_back(std::chrono::duration<double, std::milli>(parFrames[i].at - parFrames[i - 1].at).count());
  }
  Cadence c{NAN, NAN, NAN};
  if (wGaps.empty()) return c;
  c.mean = std::accumulate(wGaps.begin(), wGaps.end(), 0.0) / static_cast<double>(wGaps.size());
  double wSquares = 0;
  for (double g : wGaps) wSquares += (g - c.mean) * (g - c.mean);
  // Divides by the number of gaps, not one less: 100, 100 and 130 ms have mean 110 and deviation
  // sqrt(600 / 3), about 14.1.
  c.stddev = std::sqrt(wSquares / static_cast<double>(wGaps.size()));
  c.maxGap = *std::max_element(wGaps.begin(), wGaps.end());
  return c;
}

// Latency of each report that a frame carried: from its write into the pipe
// to the first frame naming it.
std::vector<double> latencies(const std::vector<FrameLog::Frame>& parFrames,
                              const std::vector<std::pair<Clock::time_point, int>>& parWrites) {
  // Ids come round again after 1681 reports, about 17 s at 100 a second, so one id can have
  // several writes.
  std::map<int, std::vector<size_t>> wById;
  for (size_t i = 0; i < parWrites.size(); ++i) wById[parWrites[i].second].push_back(i);
  std::vector<bool> wMatched(parWrites.size(), false);
  std::vector<double> wOut;
  for (const auto& wFrame : parFrames) {
    auto wIt = wById.find(frameId(wFrame.gauche, wFrame.droite));
    if (wIt == wById.end()) continue;
    // The latest write of that id before the frame came.
    size_t wBest = SIZE_MAX;
    // Indices were added in write order, so the last one that passes is the latest.
    for (size_t i : wIt->second) {
      if (parWrites[i].first <= wFrame.at) wBest = i;
    }
    if (wBest == SIZE_MAX || wMatched[wBest]) continue;  // a repeat of a report already counted
    wMatched[wBest] = true;
    wOut.push_back(std::chrono::duration<double, std::micro>(wFrame.at - parWrites[wBest].first).count());
  }
  return wOut;
}

}  // namespace bench
