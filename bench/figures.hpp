// SPDX-License-Identifier: GPL-2.0-or-later
// drovo-bench's figures: how reports are named by their tilt, the frames as
// they arrive, and what a run's numbers are made of. No processes are run here.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "sim.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline constexpr int kSpan = 20;  // tilt of -20..20 on each axis: no speed is limited
inline constexpr int kIds = (2 * kSpan + 1) * (2 * kSpan + 1);
inline constexpr int kNeutral = 128;

// Each report's tilt names it: turn and speed are its two base-41 digits.
std::string reportLine(int parId);

// The report a drive frame carries.
int frameId(int parGauche, int parDroite);

// Frames as they arrive on a pty master, after the text commands, decoded
// as the simulated robot decodes them.
class FrameLog {
 public:
  struct Frame {
    Clock::time_point at;
    int gauche;
    int droite;
  };

  explicit FrameLog(size_t parSkip) : mSkip(parSkip) {}
  void add(const char* parBytes, size_t parCount, Clock::time_point parAt);
  const std::vector<Frame>& frames() const { return mFrames; }

 private:
  size_t mSkip;
  sim::FrameDecoder mDecoder;
  std::vector<Frame> mFrames;
};

struct Usage {
  double cpuSeconds = 0;
  long voluntary = 0;
  long involuntary = 0;
  long peakKib = 0;
};

// CPU time of the whole process; context switches summed over its threads.
Usage usageOf(pid_t parPid);

// Context switches a second between two looks at a process.
double switchesPerSecond(const Usage& parBefore, const Usage& parAfter, double parSeconds);

double percentile(std::vector<double> parValues, double parP);

struct Cadence {
  double mean;
  double stddev;
  double maxGap;
};

// The gaps between frames within the span.
Cadence cadenceOf(const std::vector<FrameLog::Frame>& parFrames, Clock::time_point parFrom, Clock::time_point parTo);

// Latency of each report that a frame carried: from its write into the pipe
// to the first frame naming it.
std::vector<double> latencies(const std::vector<FrameLog::Frame>& parFrames,
                              const std::vector<std::pair<Clock::time_point, int>>& parWrites);

}  // namespace bench
