// SPDX-License-Identifier: GPL-2.0-or-later
// drovo-robot-sim: a simulated two-wheeled robot behind a pseudo-terminal,
// for driving drovoWii without a robot. Here, its entry: the options, the
// link published to the pseudo-terminal, and the loop that serves it.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pty.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "did_you_mean.hpp"
#include "signal_table.hpp"
#include "sim.hpp"
#include "sim_link.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct SimOptions {
  std::string link;
  double duration = 0;  // seconds; 0 runs until a signal
  std::string trace;
  std::string svg;
};

std::string defaultLink() { return simulatorLink(getenv("XDG_RUNTIME_DIR"), getuid()); }

const char kUsage[] =
    "Usage: drovo-robot-sim [OPTION]...\n"
    "A simulated two-wheeled robot behind a pseudo-terminal, for drovoWii.\n"
    "\n"
    "  -l, --link PATH         publish the robot's device as this symlink\n"
    "                          (default $XDG_RUNTIME_DIR/drovo-robot, or\n"
    "                          /tmp/drovo-robot-UID where that is not set)\n"
    "  -t, --duration SECONDS  end after this long (default: at a signal, such as\n"
    "                          SIGINT)\n"
    "      --trace FILE        write the run as CSV: time, left, right, x, y, heading\n"
    "      --svg FILE          draw the robot's path as an SVG picture\n"
    "  -h, --help              show this help and exit\n"
    "  -V, --version           show the version and exit\n"
    "\n"
    "Drive it with: drovoWii --device PATH\n";

int usageError(const std::string& parWhy) {
  fprintf(stderr, "drovo-robot-sim: %s\nTry 'drovo-robot-sim --help'.\n", parWhy.c_str());
  return 2;
}

// Returns -1 to go on, else the exit status.
int parseOptions(int parArgc, char** parArgv, SimOptions& parOptions) {
  enum { kTrace = 256, kSvg };
  static const option kLong[] = {
      {"link", required_argument, nullptr, 'l'},
      {"duration", required_argument, nullptr, 't'},
      {"trace", required_argument, nullptr, kTrace},
      {"svg", required_argument, nullptr, kSvg},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  parOptions.link = defaultLink();
  opterr = 0;
  for (;;) {
    int wOpt = getopt_long(parArgc, parArgv, ":l:t:hV", kLong, nullptr);
    if (wOpt == -1) break;
    const std::string wArg = optarg != nullptr ? optarg : "";
    switch (wOpt) {
      case 'l':
        parOptions.link = wArg;
        break;
      case 't': {
        char* wEnd = nullptr;
        parOptions.duration = strtod(wArg.c_str(), &wEnd);
        if (wArg.empty() || *wEnd != '\0' || !(parOptions.duration > 0) || parOptions.duration > 1e7) {
          return usageError("duration '" + wArg + "' is not a number of seconds above 0");
        }
        break;
      }
      case kTrace:
        parOptions.trace = wArg;
        break;
      case kSvg:
        parOptions.svg = wArg;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case 'V':
        printf("drovo-robot-sim %s\n", DROVO_VERSION);
        return 0;
      case ':':
        return usageError("option '" + std::string(parArgv[optind - 1]) + "' needs a value");
      default: {
        const std::string wGiven =
            optopt != 0 ? std::string("-") + static_cast<char>(optopt) : std::string(parArgv[optind - 1]);
        std::string wMeant;
        if (wGiven.starts_with("--")) {
          std::vector<std::string_view> wNames;
          for (const option* wLong = kLong; wLong->name != nullptr; ++wLong) wNames.emplace_back(wLong->name);
          const std::string_view wNearest = nearestName(wGiven.substr(2, wGiven.find('=') - 2), wNames);
          if (!wNearest.empty()) wMeant = "; did you mean '--" + std::string(wNearest) + "'?";
        }
        return usageError("unknown option '" + wGiven + "'" + wMeant);
      }
    }
  }
  if (optind < parArgc) return usageError("unexpected argument '" + std::string(parArgv[optind]) + "'");
  if (parOptions.link.empty()) return usageError("the link path is empty");
  return -1;
}

// Claims the published path for this process, so that a second simulator
// refuses it instead of taking the symlink over (and removing it when it
// ends, from under the first). The claim is an abstract socket named after
// the path: the kernel drops it however this process ends, so a crash
// leaves no stale claim. Returns -1 to go on, else the exit status.
int claim(const std::string& parLink, int& parClaim) {
  std::error_code wError;
  std::filesystem::path wPath = std::filesystem::absolute(parLink, wError);
  if (auto wDir = std::filesystem::canonical(wPath.parent_path(), wError); !wError) {
    wPath = wDir / wPath.filename();
  }
  sockaddr_un wName{};
  wName.sun_family = AF_UNIX;
  uint64_t wHash = 14695981039346656037ULL;  // FNV-1a: the same in every build of the simulator
  for (unsigned char wByte : wPath.string()) wHash = (wHash ^ wByte) * 1099511628211ULL;
  std::array<char, 64> wKeyText{};
  snprintf(wKeyText.data(), wKeyText.size(), "drovo-robot-sim %016" PRIx64, wHash);
  const std::string wKey = wKeyText.data();
  memcpy(wName.sun_path + 1, wKey.data(), wKey.size());  // a leading 0 makes it abstract
  const auto wLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + wKey.size());
  parClaim = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (parClaim < 0) {
    fprintf(stderr, "drovo-robot-sim: cannot claim %s: %s\n", parLink.c_str(), strerror(errno));
    return 1;
  }
  if (bind(parClaim, reinterpret_cast<sockaddr*>(&wName), wLength) == 0 && listen(parClaim, 1) == 0) return -1;
  if (errno != EADDRINUSE) {
    fprintf(stderr, "drovo-robot-sim: cannot claim %s: %s\n", parLink.c_str(), strerror(errno));
    return 1;
  }
  // Name the holder, so that it can be ended.
  std::string wHolder;
  int wAsk = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ucred wPeer{};
  socklen_t wPeerSize = sizeof(wPeer);
  if (wAsk >= 0 && connect(wAsk, reinterpret_cast<sockaddr*>(&wName), wLength) == 0 &&
      getsockopt(wAsk, SOL_SOCKET, SO_PEERCRED, &wPeer, &wPeerSize) == 0) {
    wHolder = " (process " + std::to_string(wPeer.pid) + ")";
  }
  if (wAsk >= 0) close(wAsk);
  fprintf(stderr,
          "drovo-robot-sim: another drovo-robot-sim%s is running at %s; end it first, or name another path with "
          "--link\n",
          wHolder.c_str(), parLink.c_str());
  return 1;
}

// Puts a symlink to the pty at the published path, replacing a stale one
// from an earlier run but never a real file.
bool publish(const std::string& parLink, const std::string& parTarget) {
  struct stat wStat {};
  if (lstat(parLink.c_str(), &wStat) == 0 && !S_ISLNK(wStat.st_mode)) {
    fprintf(stderr, "drovo-robot-sim: %s exists and is not a symlink; name another with --link\n", parLink.c_str());
    return false;
  }
  const std::string wTemp = parLink + ".new" + std::to_string(getpid());
  unlink(wTemp.c_str());
  if (symlink(parTarget.c_str(), wTemp.c_str()) != 0 || rename(wTemp.c_str(), parLink.c_str()) != 0) {
    fprintf(stderr, "drovo-robot-sim: cannot publish the robot at %s: %s\n", parLink.c_str(), strerror(errno));
    unlink(wTemp.c_str());
    return false;
  }
  return true;
}

// Removes the symlink only while it is still ours.
void unpublish(const std::string& parLink, const std::string& parTarget) {
  char wGot[PATH_MAX];
  ssize_t wn = readlink(parLink.c_str(), wGot, sizeof(wGot) - 1);
  if (wn > 0 && std::string(wGot, static_cast<size_t>(wn)) == parTarget) unlink(parLink.c_str());
}

// Answers go out whole or not at all: nobody may be reading the device, and
// the robot must not stall on it.
void sendToHost(int parMaster, const std::string& parText) {
  ssize_t wn = write(parMaster, parText.data(), parText.size());
  (void)wn;
}

// Whole or not at all: a viewer that reloads the drawing never shows half
// of it.
void writeDrawing(const std::string& parPath, const std::string& parSvg) {
  const std::string wTemp = parPath + ".new" + std::to_string(getpid());
  {
    std::ofstream wSvg(wTemp);
    wSvg << parSvg;
    wSvg.close();
    if (wSvg && rename(wTemp.c_str(), parPath.c_str()) == 0) return;
  }
  fprintf(stderr, "drovo-robot-sim: cannot write the drawing %s: %s\n", parPath.c_str(), strerror(errno));
  unlink(wTemp.c_str());
}

class Simulation {
 public:
  Simulation(int parMaster, bool parKeepRows) : mMaster(parMaster), mKeepRows(parKeepRows) {}

  void received(const unsigned char* parBytes, size_t parCount) {
    size_t wAt = 0;
    while (wAt < parCount && !mPilot) {
      // Text commands come one byte at a time here so that bytes after
      // "pilot" reach the frame decoder.
      for (const auto& wLine : mLines.feed({reinterpret_cast<const char*>(parBytes + wAt), 1})) {
        printf("drovo-robot-sim: command '%s'\n", wLine.c_str());
        sim::Answer wAnswer = sim::answerCommand(wLine);
        sendToHost(mMaster, wAnswer.text);
        mPilot = wAnswer.pilot;
      }
      ++wAt;
    }
    if (wAt == parCount) return;
    std::string wSkipped;
    mDecoder.feed(
        {parBytes + wAt, parCount - wAt}, [this](sim::Frame parFrame) { mRobot.command(parFrame); }, &wSkipped);
    // A drovoWii started again sends its text commands to a robot still in
    // pilot mode; like the firmware, it answers them between frames.
    for (const auto& wLine : mLines.feed(wSkipped)) {
      if (wLine != "help" && wLine != "pilot") continue;
      printf("drovo-robot-sim: command '%s'\n", wLine.c_str());
      sendToHost(mMaster, sim::answerCommand(wLine).text);
    }
  }

  void tick(std::ofstream* parTrace) {
    mRobot.step();
    ++mTicks;
    const sim::TraceRow wRow{mTicks * sim::kTickSeconds, mRobot.left(), mRobot.right(), mRobot.pose(), mRobot.wheels()};
    if (parTrace != nullptr) *parTrace << sim::traceLine(wRow);
    if (mKeepRows) mRows.push_back(wRow);
    if (mTicks % sim::kTelemetryTicks == 0) sendToHost(mMaster, sim::telemetryLine(mRobot.pose()));
  }

  const sim::FrameDecoder& decoder() const { return mDecoder; }
  const sim::Robot& robot() const { return mRobot; }
  const std::vector<sim::TraceRow>& rows() const { return mRows; }

 private:
  int mMaster;
  bool mKeepRows;
  bool mPilot = false;
  sim::LineSplitter mLines;
  sim::FrameDecoder mDecoder;
  sim::Robot mRobot;
  long mTicks = 0;
  std::vector<sim::TraceRow> mRows;
};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  SimOptions wOptions;
  if (int wExit = parseOptions(argc, argv, wOptions); wExit >= 0) return wExit;
  int wClaim = -1;
  if (int wExit = claim(wOptions.link, wClaim); wExit >= 0) return wExit;

  int wMaster = -1;
  int wSlave = -1;
  if (openpty(&wMaster, &wSlave, nullptr, nullptr, nullptr) != 0) {
    fprintf(stderr, "drovo-robot-sim: cannot open a pseudo-terminal: %s\n", strerror(errno));
    return 1;
  }
  fcntl(wMaster, F_SETFD, FD_CLOEXEC);
  fcntl(wSlave, F_SETFD, FD_CLOEXEC);
  fcntl(wMaster, F_SETFL, O_NONBLOCK);
  // Raw until drovoWii sets its own: an echo would feed the robot's
  // telemetry back to it as commands. The slave stays open here so that
  // drovoWii can close and reopen the device without hanging the robot up.
  termios wRaw{};
  tcgetattr(wSlave, &wRaw);
  cfmakeraw(&wRaw);
  tcsetattr(wSlave, TCSANOW, &wRaw);
  const std::string wTarget = ttyname(wSlave);

  // The drawing of an earlier run would show the wrong path until this one
  // ends, or for good if it cannot end in order (SIGKILL).
  if (!wOptions.svg.empty() && unlink(wOptions.svg.c_str()) != 0 && errno != ENOENT) {
    fprintf(stderr, "drovo-robot-sim: cannot remove the earlier drawing %s: %s\n", wOptions.svg.c_str(),
            strerror(errno));
    return 1;
  }

  std::ofstream wTrace;
  if (!wOptions.trace.empty()) {
    wTrace.open(wOptions.trace);
    if (!wTrace) {
      fprintf(stderr, "drovo-robot-sim: cannot write the trace %s: %s\n", wOptions.trace.c_str(), strerror(errno));
      return 1;
    }
    wTrace << "time,left,right,x,y,heading\n";
  }

  // Every signal that would end the robot ends its run instead: a closed
  // terminal window (SIGHUP) too gets the summary, the drawing and the link
  // removed. A fault of its own still ends it at once, as the kernel ends a
  // process that faults with the signal blocked.
  const sigset_t wSignals = endingSignals();
  sigprocmask(SIG_BLOCK, &wSignals, nullptr);
  int wSignalFd = signalfd(-1, &wSignals, SFD_CLOEXEC);

  if (!publish(wOptions.link, wTarget)) return 1;
  printf("drovo-robot-sim: robot ready at %s (%s); drive it with: drovoWii --device %s\n", wOptions.link.c_str(),
         wTarget.c_str(), wOptions.link.c_str());

  Simulation wSim(wMaster, !wOptions.svg.empty());
  const auto wTick = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sim::kTickSeconds));
  const auto wStart = Clock::now();
  const auto wEnd =
      wStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wOptions.duration));
  auto wNextTick = wStart + wTick;
  int wSignal = 0;
  while (wSignal == 0) {
    auto wNow = Clock::now();
    while (wNow >= wNextTick) {
      wSim.tick(wTrace.is_open() ? &wTrace : nullptr);
      wNextTick += wTick;
    }
    if (wOptions.duration > 0 && wNow >= wEnd) break;
    pollfd wPoll[2] = {{wMaster, POLLIN, 0}, {wSignalFd, POLLIN, 0}};
    auto wWait = std::chrono::ceil<std::chrono::milliseconds>(wNextTick - wNow).count();
    if (poll(wPoll, 2, static_cast<int>(wWait)) <= 0) continue;
    if (signalfd_siginfo wInfo{};
        (wPoll[1].revents & POLLIN) && read(wSignalFd, &wInfo, sizeof(wInfo)) == sizeof(wInfo)) {
      wSignal = static_cast<int>(wInfo.ssi_signo);
    }
    if (wPoll[0].revents & POLLIN) {
      unsigned char wBytes[4096];
      ssize_t wn = read(wMaster, wBytes, sizeof(wBytes));
      if (wn > 0) wSim.received(wBytes, static_cast<size_t>(wn));
    }
  }

  unpublish(wOptions.link, wTarget);
  // Whole before a signal ends the process, which leaves no destructor to
  // write the rest.
  if (wTrace.is_open()) {
    wTrace.close();
    if (!wTrace) fprintf(stderr, "drovo-robot-sim: cannot write the trace %s\n", wOptions.trace.c_str());
  }
  if (wSim.decoder().skipped() > 0) {
    printf("drovo-robot-sim: %llu bytes outside drive frames skipped\n",
           static_cast<unsigned long long>(wSim.decoder().skipped()));
  }
  if (!wOptions.svg.empty()) {
    writeDrawing(
        wOptions.svg,
        sim::pathSvg(wSim.rows(), "drovo-robot-sim: " + std::to_string(wSim.decoder().frames()) + " frames, path " +
                                      std::to_string(std::lround(wSim.robot().distance())) + " cm"));
  }
  printf("%s\n", sim::summaryLine(wSim.decoder(), wSim.robot()).c_str());
  if (wSignal == 0) return 0;
  // Ended by the signal, as its sender expects: a shell says which.
  fflush(stdout);
  signal(wSignal, SIG_DFL);
  sigprocmask(SIG_UNBLOCK, &wSignals, nullptr);
  raise(wSignal);
  return 128 + wSignal;
}
