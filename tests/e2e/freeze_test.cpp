// SPDX-License-Identifier: GPL-2.0-or-later
// drovoWii held where it stands with no signal to say so: a cgroup's
// freezer, a debugger. The robot drove on all the while with the last
// command; when drovoWii runs again, the robot is stopped first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "pty_robot.hpp"
#include "thread_hold.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kDriveLong = "rate 100\n130 130 130 *60\n140 150 130 *100000\n";
// Longer than the late-pass bound (1000 ms by default), as a person would
// take to notice the robot is no longer theirs.
constexpr auto kHeld = 1500ms;

// The whole process in a cgroup (v2) of its own, frozen and thawed through
// cgroup.freeze, as systemd's freeze and a container's pause do.
class CgroupFreeze {
 public:
  explicit CgroupFreeze(pid_t parPid) : mPath("/sys/fs/cgroup/unified/drovo-test-" + std::to_string(getpid())) {
    if (access("/sys/fs/cgroup/unified/cgroup.procs", W_OK) != 0 || mkdir(mPath.c_str(), 0755) != 0) {
      mWhy = "no writable cgroup v2 hierarchy at /sys/fs/cgroup/unified";
      return;
    }
    std::ofstream(mPath + "/cgroup.procs") << parPid << "\n";
    std::ofstream(mPath + "/cgroup.freeze") << "1\n";
    mFrozen = waitEvent("frozen 1");
    if (!mFrozen) mWhy = "cgroup.events never said frozen";
  }
  ~CgroupFreeze() {
    if (mPath.empty()) return;
    std::ofstream(mPath + "/cgroup.freeze") << "0\n";
    waitEvent("frozen 0");
    // Back where the test runs, so that the cgroup can go.
    std::ifstream wProcs(mPath + "/cgroup.procs");
    for (std::string wPid; std::getline(wProcs, wPid);) std::ofstream("/sys/fs/cgroup/unified/cgroup.procs") << wPid;
    rmdir(mPath.c_str());
  }
  CgroupFreeze(const CgroupFreeze&) = delete;
  CgroupFreeze& operator=(const CgroupFreeze&) = delete;
  bool frozen() const { return mFrozen; }
  const std::string& why() const { return mWhy; }

 private:
  bool waitEvent(const std::string& parLine) const {
    for (const auto wEnd = TestClock::now() + 5s; TestClock::now() < wEnd; std::this_thread::sleep_for(5ms)) {
      std::ifstream wEvents(mPath + "/cgroup.events");
      for (std::string wLine; std::getline(wEvents, wLine);) {
        if (wLine == parLine) return true;
      }
    }
    return false;
  }

  std::string mPath;
  bool mFrozen = false;
  std::string mWhy;
};

enum class Hold { cgroupFreeze, pilotTraced };

class Held : public testing::TestWithParam<Hold> {};

// Its fault: a pilot that takes its late pass as any other and drives on
// with the tilt, never having told the robot to stop.
TEST_P(Held, ThePilotComingBackLateStopsTheRobotFirst) {
  PtyRobot wRobot;
  TempFile wScript(kDriveLong);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 3; }));
  size_t wBefore = 0;
  {
    std::unique_ptr<CgroupFreeze> wFreeze;
    std::unique_ptr<ThreadHold> wTrace;
    if (GetParam() == Hold::cgroupFreeze) {
      wFreeze = std::make_unique<CgroupFreeze>(wChild.pid());
      if (!wFreeze->frozen()) GTEST_SKIP() << wFreeze->why();
    } else {
      wTrace = std::make_unique<ThreadHold>(threadNamed(wChild.pid(), "Wii Handler"));
      if (!wTrace->held()) GTEST_SKIP() << wTrace->why();
    }
    wBefore = framesOf(wRobot.wire()).size();
    std::this_thread::sleep_for(kHeld);
  }
  ASSERT_TRUE(
      wChild.waitForOut(" s late (drovoWii was frozen, traced or starved, or the machine slept); the robot "
                        "is stopped; level the Wii Remote and press A\n"))
      << wChild.out();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wBefore + 3; }));
  const auto wFrames = framesOf(wRobot.wire());
  // A frame decided just before the hold may still go out first; after the
  // stop, the robot stands still.
  const auto wStop = std::find(wFrames.begin() + static_cast<long>(wBefore), wFrames.end(), frame(0, 0));
  ASSERT_NE(wStop, wFrames.end()) << "no stop after the hold";
  EXPECT_LE(wStop - wFrames.begin() - static_cast<long>(wBefore), 1) << "drove on after the hold";
  EXPECT_TRUE(std::all_of(wStop, wFrames.end(), [](const std::string& f) { return f == frame(0, 0); }))
      << "drove again without A";
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

INSTANTIATE_TEST_SUITE_P(Freeze, Held, testing::Values(Hold::cgroupFreeze, Hold::pilotTraced),
                         [](const testing::TestParamInfo<Hold>& parInfo) {
                           return parInfo.param == Hold::cgroupFreeze ? "CgroupFreeze" : "PilotTraced";
                         });

}  // namespace
