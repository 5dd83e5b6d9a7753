// SPDX-License-Identifier: GPL-2.0-or-later
// Job control: a process stopped while the pilot is making a frame, and the
// keyboard remote's terminal through Ctrl-Z, the shell and 'fg', and Ctrl-C.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <csignal>
#include <string>
#include <vector>

#include "pty_robot.hpp"

namespace {

// The stop comes while the pilot waits to make a frame from what it knew:
// once the process goes on, that frame must not follow the stop.
TEST(JobControl, AFrameAwaitedAsTheProcessStopsDoesNotFollowTheStop) {
  PtyRobot wRobot;
  TempFile wScript(kSlowReports);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(waitIntoAFrameWait(wRobot)) << testing::PrintToString(wRobot.wire());
  wChild.signal(SIGTSTP);
  ASSERT_TRUE(wChild.waitForOut("drovoWii: caught SIGTSTP; the robot is stopped and driving suspended\n"))
      << wChild.out();
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));
  ASSERT_TRUE(wChild.waitStopped());
  const size_t wStop = framesOf(wRobot.wire()).size() - 1;
  wChild.signal(SIGCONT);
  ASSERT_TRUE(wChild.waitForOut("suspend\n")) << wChild.out();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return framesOf(w).size() >= wStop + 4; }));

  const auto wFrames = framesOf(wRobot.wire());
  EXPECT_EQ(wFrames.front(), frame(30, 10));
  for (size_t i = wStop; i < wFrames.size(); ++i) EXPECT_EQ(wFrames[i], frame(0, 0)) << "frame " << i;
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

}  // namespace
