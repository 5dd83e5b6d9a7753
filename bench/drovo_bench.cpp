// SPDX-License-Identifier: GPL-2.0-or-later
// drovo-bench: how fast and how steadily tilt reaches the robot, and what it
// costs. Runs the real drovoWii against the test kit's pseudo-terminal robot,
// feeding its scripted remote through a named pipe at the Wii Remote's 100
// reports a second, beside a minimal relay that is the floor of this machine.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drive.hpp"
#include "figures.hpp"
#include "pty_robot.hpp"

namespace {

using namespace bench;
using namespace std::chrono_literals;

constexpr auto kReportPeriod = 10ms;  // 100 reports a second

void writeAll(int parFd, const std::string& parText) {
  size_t wDone = 0;
  while (wDone < parText.size()) {
    ssize_t wn = write(parFd, parText.data() + wDone, parText.size() - wDone);
    if (wn < 0 && errno == EINTR) continue;
    if (wn <= 0) return;
    wDone += static_cast<size_t>(wn);
  }
}

// The floor: drovoWii's job and nothing else. It reads each report from a
// pipe and writes every tenth as 3 bytes to a pty, at drovoWii's pace of
// one drive command every ten reports.
int relay(const char* parPipe, const char* parDevice) {
  const int wOut = open(parDevice, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios wRaw{};
  if (wOut < 0 || tcgetattr(wOut, &wRaw) != 0) {
    perror("drovo-bench: the floor relay's terminal");
    return 1;
  }
  cfmakeraw(&wRaw);
  tcsetattr(wOut, TCSANOW, &wRaw);
  const int wIn = open(parPipe, O_RDONLY | O_CLOEXEC);
  if (wIn < 0) {
    perror("drovo-bench: the floor relay's pipe");
    return 1;
  }
  std::string wBuffer;
  char wChunk[512];
  for (long wReports = 0;;) {
    ssize_t wn = read(wIn, wChunk, sizeof(wChunk));
    if (wn <= 0) return 0;
    wBuffer.append(wChunk, static_cast<size_t>(wn));
    for (size_t wEnd; (wEnd = wBuffer.find('\n')) != std::string::npos; wBuffer.erase(0, wEnd + 1)) {
      int x = 0, y = 0;
      if (sscanf(wBuffer.c_str(), "%d %d", &x, &y) != 2 || ++wReports % kCommandEvery != 0) continue;
      const int wTourne = x - kNeutral, wVitesse = y - kNeutral;
      const unsigned char wFrame[3] = {'m', static_cast<unsigned char>(wVitesse + wTourne),
                                       static_cast<unsigned char>(wVitesse - wTourne)};
      if (write(wOut, wFrame, 3) != 3) return 1;
    }
  }
}

std::string selfPath() {
  char wSelf[4096];
  ssize_t wn = readlink("/proc/self/exe", wSelf, sizeof(wSelf) - 1);
  return wn > 0 ? std::string(wSelf, static_cast<size_t>(wn)) : std::string();
}

std::string programBeside(const char* parName, const char* parBuilt) {
  std::string wDir = selfPath();
  if (!wDir.empty()) {
    wDir.erase(wDir.rfind('/') + 1);
    if (access((wDir + parName).c_str(), X_OK) == 0) return wDir + parName;
  }
  return parBuilt;
}

}  // namespace

// Busy programs at the highest ordinary priority on one core, as a loaded
// board runs them; they end with the object.
class BusyCore {
 public:
  BusyCore(int parCore, int parCount) {
    for (int i = 0; i < parCount; ++i) {
      const pid_t wPid = fork();
      if (wPid == 0) {
        cpu_set_t wSet;
        CPU_ZERO(&wSet);
        CPU_SET(parCore, &wSet);
        sched_setaffinity(0, sizeof(wSet), &wSet);
        if (setpriority(PRIO_PROCESS, 0, -20) != 0) {
          // Not allowed here: busy at the ordinary priority, a lighter load.
        }
        for (;;) asm volatile("" ::: "memory");  // spins, and is not optimised away
      }
      if (wPid > 0) mPids.push_back(wPid);
    }
  }
  ~BusyCore() {
    for (pid_t wPid : mPids) kill(wPid, SIGKILL);
    for (pid_t wPid : mPids) waitpid(wPid, nullptr, 0);
  }
  BusyCore(const BusyCore&) = delete;
  BusyCore& operator=(const BusyCore&) = delete;

 private:
  std::vector<pid_t> mPids;
};

// The thread of that process with this name, or -1.
pid_t threadOf(pid_t parPid, const std::string& parName) {
  const std::string wTasks = "/proc/" + std::to_string(parPid) + "/task/";
  std::unique_ptr<DIR, int (*)(DIR*)> wDir(opendir(wTasks.c_str()), closedir);
  while (dirent* wEntry = wDir ? readdir(wDir.get()) : nullptr) {
    std::ifstream wComm(wTasks + wEntry->d_name + "/comm");
    std::string wName;
    if (std::getline(wComm, wName) && wName == parName) return static_cast<pid_t>(atoi(wEntry->d_name));
  }
  return -1;
}

// The largest gap between drive frames, in ms, while drovoWii drives with
// four busy programs on its core; with real-time priority or without.
double loadedMaxGap(const std::string& parDrovo, bool parRealtime, double parSeconds) {
  char wDirTemplate[] = "/tmp/drovo-bench-XXXXXX";
  const std::string wDir = mkdtemp(wDirTemplate);
  const std::string wPipe = wDir + "/remote";
  mkfifo(wPipe.c_str(), 0600);
  PtyRobot wRobot;
  Child wChild(parDrovo, {"--no-config", "--device", wRobot.path(), "--remote-script", wPipe, "--realtime",
                          parRealtime ? "yes" : "no"});
  double wGap = NAN;
  const int wRemote = open(wPipe.c_str(), O_WRONLY | O_CLOEXEC);  // waits for drovoWii to open it
  std::string wCalibration = "rate 0\n";
  for (int i = 0; i < 60; ++i) wCalibration += "128 128 128\n";
  writeAll(wRemote, wCalibration);
  const pid_t wPilot = wChild.waitForOut("final ref", 10s) ? threadOf(wChild.pid(), "Wii Handler") : -1;
  if (wPilot > 0) {
    // The pilot alone shares its core with the load: the console and the
    // reader run where the system puts them.
    constexpr int kCore = 0;
    cpu_set_t wOne;
    CPU_ZERO(&wOne);
    CPU_SET(kCore, &wOne);
    sched_setaffinity(wPilot, sizeof(wOne), &wOne);
    BusyCore wLoad(kCore, 4);
    const auto wStart = Clock::now();
    auto wNext = wStart;
    for (long i = 0; i < std::lround(parSeconds * 100); ++i) {
      std::this_thread::sleep_until(wNext);
      writeAll(wRemote, reportLine(static_cast<int>(i % kIds)));
      wNext += kReportPeriod;
    }
    const auto wEnd = Clock::now();
    FrameLog wFrames(std::string("help\r\npilot\r\n").size());
    for (const auto& wChunk : wRobot.chunks()) wFrames.add(wChunk.bytes.data(), wChunk.bytes.size(), wChunk.at);
    wGap = cadenceOf(wFrames.frames(), wStart + 200ms, wEnd).maxGap;
  }
  close(wRemote);
  wChild.signal(SIGTERM);
  wChild.wait();
  unlink(wPipe.c_str());
  rmdir(wDir.c_str());
  return wGap;
}

int main(int argc, char** argv) {
  // The floor runs as a process of its own, started afresh as drovoWii is.
  if (argc == 4 && strcmp(argv[1], "--floor-relay") == 0) return relay(argv[2], argv[3]);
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
  auto wCleanUp = [&] {
    unlink(wRemotePipe.c_str());
    unlink(wRelayPipe.c_str());
    rmdir(wDir.c_str());
  };
  PtyRobot wRobot;
  PtyRobot wFloorPty;
  Child wRelay(selfPath(), {"--floor-relay", wRelayPipe, wFloorPty.path()});
  // drovoWii's console goes to a pipe that is read as a terminal would be. A
  // config file of the user's would change what is measured.
  Child wChild(wDrovo, {"--no-config", "--device", wRobot.path(), "--remote-script", wRemotePipe});

  // drovoWii opens its remote after the text commands and their pauses.
  int wRemote = -1;
  for (auto wUntil = Clock::now() + 15s; wRemote < 0 && Clock::now() < wUntil && wChild.running();) {
    wRemote = open(wRemotePipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (wRemote < 0) std::this_thread::sleep_for(5ms);
  }
  int wRelayIn = wRemote < 0 ? -1 : open(wRelayPipe.c_str(), O_WRONLY | O_CLOEXEC);
  if (wRemote < 0 || wRelayIn < 0) {
    fprintf(stderr, "drovo-bench: drovoWii did not open its remote %s\n%s", wRemotePipe.c_str(), wChild.err().c_str());
    wCleanUp();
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
  const Usage wBefore = usageOf(wChild.pid());
  const Usage wFloorBefore = usageOf(wRelay.pid());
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
  const Usage wAfter = usageOf(wChild.pid());
  const Usage wFloorAfter = usageOf(wRelay.pid());

  // Held still: no reports at all.
  const auto wStillSeconds = std::max(3.0, wSeconds / 4);
  std::this_thread::sleep_for(std::chrono::duration<double>(wStillSeconds));
  const auto wStillEnd = Clock::now();

  close(wRemote);
  close(wRelayIn);
  wChild.signal(SIGTERM);
  wChild.wait();
  wRelay.wait();
  wCleanUp();

  FrameLog wRobotFrames(std::string("help\r\npilot\r\n").size());
  for (const auto& wChunk : wRobot.chunks()) wRobotFrames.add(wChunk.bytes.data(), wChunk.bytes.size(), wChunk.at);
  FrameLog wFloorFrames(0);
  for (const auto& wChunk : wFloorPty.chunks()) wFloorFrames.add(wChunk.bytes.data(), wChunk.bytes.size(), wChunk.at);
  const auto& wRobotSeen = wRobotFrames.frames();
  // The pause after each text command: from help to pilot, and from pilot to
  // what follows it; the shortest of the two.
  double wTextPause = NAN;
  {
    const auto wChunks = wRobot.chunks();
    const auto wHelp = std::ranges::find_if(wChunks, [](const PtyRobot::Chunk& w) { return w.bytes == "help\r\n"; });
    if (wHelp != wChunks.end() && wHelp + 2 < wChunks.end() && wHelp[1].bytes == "pilot\r\n") {
      const auto wShorter = std::min(wHelp[1].at - wHelp[0].at, wHelp[2].at - wHelp[1].at);
      wTextPause = std::chrono::duration<double, std::milli>(wShorter).count();
    }
  }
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
  const double wSwitches = switchesPerSecond(wBefore, wAfter, wDriveSeconds);
  const double wFloorSwitches = switchesPerSecond(wFloorBefore, wFloorAfter, wDriveSeconds);

  // Loaded: busy programs on drovoWii's core, at ordinary and at real-time
  // priority, in the same run.
  const double wLoadSeconds = std::max(3.0, wSeconds / 4);
  const double wLoadedGap = loadedMaxGap(wDrovo, false, wLoadSeconds);
  const double wLoadedRealtimeGap = loadedMaxGap(wDrovo, true, wLoadSeconds);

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
      {"floor_ctx_switches_per_s", wFloorSwitches},
      {"loaded_max_gap_ms", wLoadedGap},
      {"loaded_realtime_max_gap_ms", wLoadedRealtimeGap},
      {"rss_kib", static_cast<double>(wAfter.peakKib)},
      {"text_pause_ms_min", wTextPause},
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
  printf("%-30s %12.1f\n", "loaded, max gap, ms", wLoadedGap);
  printf("%-30s %12.1f\n", "loaded, realtime, max gap, ms", wLoadedRealtimeGap);
  printf("%-30s %12.2f\n", "cpu, % of one core", wCpu);
  printf("%-30s %12.0f\n", "context switches / s", wSwitches);
  printf("%-30s %12.0f\n", "floor context switches / s", wFloorSwitches);
  printf("%-30s %12.2f\n", "context switches / floor", wSwitches / wFloorSwitches);
  printf("%-30s %12ld\n", "peak resident memory, KiB", wAfter.peakKib);
  printf("%-30s %12.0f\n", "pause after a text command, ms", wTextPause);
  printf("%-30s %12zu\n", "console bytes", wChild.out().size());
  if (!wChild.err().empty()) fprintf(stderr, "drovo-bench: drovoWii said on standard error:\n%s", wChild.err().c_str());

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
