// SPDX-License-Identifier: GPL-2.0-or-later
// drovo-bench: how fast and how steadily tilt reaches the robot, and what it
// costs. Runs the real drovoWii against a pseudo-terminal, feeding its
// scripted remote through a named pipe at the Wii Remote's 100 reports a
// second, beside a minimal relay that is the floor of this machine.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReportPeriod = 10ms;  // 100 reports a second
constexpr int kSpan = 20;             // tilt of -20..20 on each axis: no speed is limited
constexpr int kIds = (2 * kSpan + 1) * (2 * kSpan + 1);
constexpr int kNeutral = 128;

// Each report's tilt names it: turn and speed are its two base-41 digits.
std::string reportLine(int parId) {
  const int wTourne = parId % (2 * kSpan + 1) - kSpan;
  const int wVitesse = parId / (2 * kSpan + 1) - kSpan;
  return std::to_string(kNeutral + wTourne) + " " + std::to_string(kNeutral + wVitesse) + " 128\n";
}

int frameId(int parGauche, int parDroite) {
  const int wVitesse = (parGauche + parDroite) / 2;
  const int wTourne = (parGauche - parDroite) / 2;
  return (wVitesse + kSpan) * (2 * kSpan + 1) + (wTourne + kSpan);
}

void writeAll(int parFd, const std::string& parText) {
  size_t wDone = 0;
  while (wDone < parText.size()) {
    ssize_t wn = write(parFd, parText.data() + wDone, parText.size() - wDone);
    if (wn < 0 && errno == EINTR) continue;
    if (wn <= 0) return;
    wDone += static_cast<size_t>(wn);
  }
}

struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
  Pty() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      perror("drovo-bench: openpty");
      exit(1);
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    path = ttyname(slave);
  }
};

// The floor: read a report from a pipe, write 3 bytes to a pty, nothing else.
[[noreturn]] void relay(const std::string& parPipe, int parSlave) {
  termios wRaw{};
  tcgetattr(parSlave, &wRaw);
  cfmakeraw(&wRaw);
  tcsetattr(parSlave, TCSANOW, &wRaw);
  int wIn = open(parPipe.c_str(), O_RDONLY);
  std::string wBuffer;
  char wChunk[512];
  for (;;) {
    ssize_t wn = read(wIn, wChunk, sizeof(wChunk));
    if (wn <= 0) _exit(0);
    wBuffer.append(wChunk, static_cast<size_t>(wn));
    for (size_t wEnd; (wEnd = wBuffer.find('\n')) != std::string::npos; wBuffer.erase(0, wEnd + 1)) {
      int x = 0, y = 0;
      if (sscanf(wBuffer.c_str(), "%d %d", &x, &y) != 2) continue;
      const int wTourne = x - kNeutral, wVitesse = y - kNeutral;
      const unsigned char wFrame[3] = {'m', static_cast<unsigned char>(wVitesse + wTourne),
                                       static_cast<unsigned char>(wVitesse - wTourne)};
      if (write(parSlave, wFrame, 3) != 3) _exit(1);
    }
  }
}

// Frames as they arrive on a pty master, after the text commands.
class FrameLog {
 public:
  struct Frame {
    Clock::time_point at;
    int gauche;
    int droite;
  };

  explicit FrameLog(size_t parSkip) : mSkip(parSkip) {}

  void add(const char* parBytes, size_t parCount, Clock::time_point parAt) {
    std::lock_guard wGuard(mLock);
    for (size_t i = 0; i < parCount; ++i) {
      if (mSkip > 0) {
        --mSkip;
        continue;
      }
      mPart.push_back(parBytes[i]);
      if (mPart.size() == 3) {
        if (mPart[0] == 'm') mFrames.push_back({parAt, static_cast<int8_t>(mPart[1]), static_cast<int8_t>(mPart[2])});
        mPart.clear();
      }
    }
  }

  std::vector<Frame> frames() const {
    std::lock_guard wGuard(mLock);
    return mFrames;
  }

 private:
  mutable std::mutex mLock;
  size_t mSkip;
  std::string mPart;
  std::vector<Frame> mFrames;
};

struct Usage {
  double cpuSeconds = 0;
  long voluntary = 0;
  long involuntary = 0;
  long peakKib = 0;
};

// CPU time of the whole process; context switches summed over its threads.
Usage usageOf(pid_t parPid) {
  Usage wUsage;
  std::ifstream wStat("/proc/" + std::to_string(parPid) + "/stat");
  std::string wText((std::istreambuf_iterator<char>(wStat)), std::istreambuf_iterator<char>());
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
  if (wScheduled > 0) wUsage.cpuSeconds = wScheduled / 1000;
  wUsage.peakKib = field("/proc/" + std::to_string(parPid) + "/status", "VmHWM:");
  return wUsage;
}

double percentile(std::vector<double> parValues, double parP) {
  if (parValues.empty()) return NAN;
  std::sort(parValues.begin(), parValues.end());
  size_t wAt = static_cast<size_t>(std::ceil(parP / 100 * static_cast<double>(parValues.size()))) - 1;
  return parValues[std::min(wAt, parValues.size() - 1)];
}

struct Cadence {
  double mean = NAN;
  double stddev = NAN;
  double maxGap = NAN;
};

Cadence cadenceOf(const std::vector<FrameLog::Frame>& parFrames, Clock::time_point parFrom, Clock::time_point parTo) {
  std::vector<double> wGaps;
  for (size_t i = 1; i < parFrames.size(); ++i) {
    if (parFrames[i - 1].at < parFrom || parFrames[i].at > parTo) continue;
    wGaps.push_back(std::chrono::duration<double, std::milli>(parFrames[i].at - parFrames[i - 1].at).count());
  }
  Cadence c;
  if (wGaps.empty()) return c;
  c.mean = std::accumulate(wGaps.begin(), wGaps.end(), 0.0) / static_cast<double>(wGaps.size());
  double wSquares = 0;
  for (double g : wGaps) wSquares += (g - c.mean) * (g - c.mean);
  c.stddev = std::sqrt(wSquares / static_cast<double>(wGaps.size()));
  c.maxGap = *std::max_element(wGaps.begin(), wGaps.end());
  return c;
}

// Latency of each report that a frame carried: from its write into the pipe
// to the first frame naming it.
std::vector<double> latencies(const std::vector<FrameLog::Frame>& parFrames,
                              const std::vector<std::pair<Clock::time_point, int>>& parWrites) {
  std::map<int, std::vector<size_t>> wById;
  for (size_t i = 0; i < parWrites.size(); ++i) wById[parWrites[i].second].push_back(i);
  std::vector<bool> wMatched(parWrites.size(), false);
  std::vector<double> wOut;
  for (const auto& wFrame : parFrames) {
    auto wIt = wById.find(frameId(wFrame.gauche, wFrame.droite));
    if (wIt == wById.end()) continue;
    // The latest write of that id before the frame came.
    size_t wBest = SIZE_MAX;
    for (size_t i : wIt->second) {
      if (parWrites[i].first <= wFrame.at) wBest = i;
    }
    if (wBest == SIZE_MAX || wMatched[wBest]) continue;  // a repeat of a report already counted
    wMatched[wBest] = true;
    wOut.push_back(std::chrono::duration<double, std::micro>(wFrame.at - parWrites[wBest].first).count());
  }
  return wOut;
}

std::string programBeside(const char* parName, const char* parBuilt) {
  char wSelf[4096];
  ssize_t wn = readlink("/proc/self/exe", wSelf, sizeof(wSelf) - 1);
  if (wn > 0) {
    std::string wDir(wSelf, static_cast<size_t>(wn));
    wDir.erase(wDir.rfind('/') + 1);
    if (access((wDir + parName).c_str(), X_OK) == 0) return wDir + parName;
  }
  return parBuilt;
}

}  // namespace

int main(int argc, char** argv) {
  double wSeconds = 20;
  std::string wJson;
  static const option kLong[] = {{"seconds", required_argument, nullptr, 's'},
                                 {"json", required_argument, nullptr, 'j'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  for (int wOpt; (wOpt = getopt_long(argc, argv, "s:j:h", kLong, nullptr)) != -1;) {
    if (wOpt == 's') {
      char* wEnd = nullptr;
      wSeconds = strtod(optarg, &wEnd);
      if (*wEnd != '\0' || !(wSeconds >= 1) || wSeconds > 3600) {
        fprintf(stderr, "drovo-bench: --seconds takes 1..3600, not '%s'\n", optarg);
        return 2;
      }
    } else if (wOpt == 'j') {
      wJson = optarg;
    } else {
      fprintf(wOpt == 'h' ? stdout : stderr,
              "Usage: drovo-bench [--seconds N] [--json FILE]\n"
              "Measures drovoWii's latency from a remote report to the drive frame, the cadence\n"
              "of frames, and its CPU and memory, against a minimal relay as the floor.\n");
      return wOpt == 'h' ? 0 : 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string wDrovo = programBeside("drovoWii", DROVO_EXE);

  char wDirTemplate[] = "/tmp/drovo-bench-XXXXXX";
  const std::string wDir = mkdtemp(wDirTemplate);
  const std::string wRemotePipe = wDir + "/remote";
  const std::string wRelayPipe = wDir + "/relay";
  mkfifo(wRemotePipe.c_str(), 0600);
  mkfifo(wRelayPipe.c_str(), 0600);
  Pty wRobot;
  Pty wFloorPty;

  pid_t wRelay = fork();
  if (wRelay == 0) relay(wRelayPipe, wFloorPty.slave);

  // drovoWii's console goes to a pipe that is read as a terminal would be.
  int wConsole[2];
  if (pipe2(wConsole, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t wActions;
  posix_spawn_file_actions_init(&wActions);
  posix_spawn_file_actions_adddup2(&wActions, wConsole[1], STDOUT_FILENO);
  std::vector<std::string> wArgs{wDrovo, "--device", wRobot.path, "--remote-script", wRemotePipe};
  std::vector<char*> wArgv;
  for (auto& a : wArgs) wArgv.push_back(a.data());
  wArgv.push_back(nullptr);
  pid_t wPid = -1;
  if (posix_spawn(&wPid, wDrovo.c_str(), &wActions, nullptr, wArgv.data(), environ) != 0) {
    fprintf(stderr, "drovo-bench: cannot start %s\n", wDrovo.c_str());
    return 1;
  }
  close(wConsole[1]);
  std::atomic<size_t> wConsoleBytes{0};
  std::thread wConsoleReader([&] {
    char wBuf[4096];
    for (ssize_t wn; (wn = read(wConsole[0], wBuf, sizeof(wBuf))) > 0;) wConsoleBytes += static_cast<size_t>(wn);
  });

  FrameLog wRobotFrames(std::string("help\r\npilot\r\n").size());
  FrameLog wFloorFrames(0);
  std::atomic<bool> wStop{false};
  std::thread wCollector([&] {
    pollfd wPoll[2] = {{wRobot.master, POLLIN, 0}, {wFloorPty.master, POLLIN, 0}};
    char wBuf[4096];
    while (!wStop) {
      if (poll(wPoll, 2, 50) <= 0) continue;
      const auto wAt = Clock::now();
      for (int i = 0; i < 2; ++i) {
        if ((wPoll[i].revents & POLLIN) == 0) continue;
        ssize_t wn = read(wPoll[i].fd, wBuf, sizeof(wBuf));
        if (wn > 0) (i == 0 ? wRobotFrames : wFloorFrames).add(wBuf, static_cast<size_t>(wn), wAt);
      }
    }
  });

  // drovoWii opens its remote after the text commands and their pauses.
  int wRemote = -1;
  for (auto wUntil = Clock::now() + 15s; wRemote < 0 && Clock::now() < wUntil;) {
    wRemote = open(wRemotePipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (wRemote < 0) std::this_thread::sleep_for(5ms);
  }
  int wRelayIn = open(wRelayPipe.c_str(), O_WRONLY | O_CLOEXEC);
  if (wRemote < 0 || wRelayIn < 0) {
    fprintf(stderr, "drovo-bench: drovoWii did not open its remote %s\n", wRemotePipe.c_str());
    kill(wPid, SIGKILL);
    return 1;
  }
  fcntl(wRemote, F_SETFL, 0);

  std::string wCalibration = "rate 0\n";
  for (int i = 0; i < 60; ++i) wCalibration += "128 128 128\n";
  writeAll(wRemote, wCalibration);
  std::this_thread::sleep_for(300ms);

  // Driving: a report every 10 ms, each naming itself.
  std::vector<std::pair<Clock::time_point, int>> wRobotWrites;
  std::vector<std::pair<Clock::time_point, int>> wFloorWrites;
  const auto wDriveStart = Clock::now();
  const Usage wBefore = usageOf(wPid);
  const long wReports = std::lround(wSeconds * 100);
  auto wNext = wDriveStart;
  for (long i = 0; i < wReports; ++i) {
    std::this_thread::sleep_until(wNext);
    const int wId = static_cast<int>(i % kIds);
    const std::string wLine = reportLine(wId);
    wRobotWrites.emplace_back(Clock::now(), wId);
    writeAll(wRemote, wLine);
    wFloorWrites.emplace_back(Clock::now(), wId);
    writeAll(wRelayIn, wLine);
    wNext += kReportPeriod;
  }
  const auto wDriveEnd = Clock::now();
  const Usage wAfter = usageOf(wPid);

  // Held still: no reports at all.
  const auto wStillSeconds = std::max(3.0, wSeconds / 4);
  std::this_thread::sleep_for(std::chrono::duration<double>(wStillSeconds));
  const auto wStillEnd = Clock::now();

  close(wRemote);
  close(wRelayIn);
  kill(wPid, SIGTERM);
  waitpid(wPid, nullptr, 0);
  waitpid(wRelay, nullptr, 0);
  wStop = true;
  wCollector.join();
  wConsoleReader.join();
  unlink(wRemotePipe.c_str());
  unlink(wRelayPipe.c_str());
  rmdir(wDir.c_str());

  const auto wRobotSeen = wRobotFrames.frames();
  // Only frames of the drive count: later ones repeat the last report, and
  // the stop frame at the end would pass for the report of neutral tilt.
  auto driveFrames = [&](std::vector<FrameLog::Frame> parFrames) {
    std::erase_if(parFrames, [&](const FrameLog::Frame& f) { return f.at < wDriveStart || f.at > wDriveEnd + 20ms; });
    return parFrames;
  };
  const auto wLatency = latencies(driveFrames(wRobotSeen), wRobotWrites);
  const auto wFloor = latencies(driveFrames(wFloorFrames.frames()), wFloorWrites);
  const Cadence wDriving = cadenceOf(wRobotSeen, wDriveStart + 200ms, wDriveEnd);
  const Cadence wStill = cadenceOf(wRobotSeen, wDriveEnd + 200ms, wStillEnd);
  const double wDriveSeconds = std::chrono::duration<double>(wDriveEnd - wDriveStart).count();
  const double wCpu = 100 * (wAfter.cpuSeconds - wBefore.cpuSeconds) / wDriveSeconds;
  const double wSwitches =
      static_cast<double>(wAfter.voluntary + wAfter.involuntary - wBefore.voluntary - wBefore.involuntary) /
      wDriveSeconds;

  const std::vector<std::pair<const char*, double>> kFigures = {
      {"latency_us_p50", percentile(wLatency, 50)},
      {"latency_us_p99", percentile(wLatency, 99)},
      {"latency_us_max", percentile(wLatency, 100)},
      {"floor_us_p50", percentile(wFloor, 50)},
      {"floor_us_p99", percentile(wFloor, 99)},
      {"cadence_ms_mean", wDriving.mean},
      {"cadence_ms_stddev", wDriving.stddev},
      {"cadence_ms_max_gap", wDriving.maxGap},
      {"still_cadence_ms_mean", wStill.mean},
      {"still_cadence_ms_max_gap", wStill.maxGap},
      {"cpu_percent", wCpu},
      {"ctx_switches_per_s", wSwitches},
      {"rss_kib", static_cast<double>(wAfter.peakKib)},
  };

  printf("drovo-bench: %.0f s driving (%zu reports carried by frames), %.0f s held still\n", wDriveSeconds,
         wLatency.size(), wStillSeconds);
  printf("%-30s %12s %12s %12s\n", "", "p50", "p99", "max");
  printf("%-30s %12.0f %12.0f %12.0f\n", "latency, us", percentile(wLatency, 50), percentile(wLatency, 99),
         percentile(wLatency, 100));
  printf("%-30s %12.0f %12.0f %12.0f\n", "floor (pipe to pty relay), us", percentile(wFloor, 50),
         percentile(wFloor, 99), percentile(wFloor, 100));
  printf("%-30s %12.1f %12.1f\n", "latency / floor", percentile(wLatency, 50) / percentile(wFloor, 50),
         percentile(wLatency, 99) / percentile(wFloor, 99));
  printf("%-30s %12s %12s %12s\n", "", "mean", "stddev", "max gap");
  printf("%-30s %12.1f %12.1f %12.1f\n", "cadence driving, ms", wDriving.mean, wDriving.stddev, wDriving.maxGap);
  printf("%-30s %12.1f %12s %12.1f\n", "cadence held still, ms", wStill.mean, "", wStill.maxGap);
  printf("%-30s %12.2f\n", "cpu, % of one core", wCpu);
  printf("%-30s %12.0f\n", "context switches / s", wSwitches);
  printf("%-30s %12ld\n", "peak resident memory, KiB", wAfter.peakKib);
  printf("%-30s %12zu\n", "console bytes", wConsoleBytes.load());

  if (!wJson.empty()) {
    std::ofstream wOut(wJson);
    wOut << "{\n";
    for (size_t i = 0; i < kFigures.size(); ++i) {
      char wValue[64];
      snprintf(wValue, sizeof(wValue), std::isfinite(kFigures[i].second) ? "%.3f" : "null", kFigures[i].second);
      wOut << "  \"" << kFigures[i].first << "\": " << wValue << (i + 1 < kFigures.size() ? ",\n" : "\n");
    }
    wOut << "}\n";
    if (!wOut) {
      fprintf(stderr, "drovo-bench: cannot write %s\n", wJson.c_str());
      return 1;
    }
  }
  return 0;
}
