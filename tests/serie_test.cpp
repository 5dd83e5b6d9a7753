// SPDX-License-Identifier: GPL-2.0-or-later
// The robot's serial link in this process, against a pseudo-terminal.
#include "serie.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <string>

#include "console.hpp"
#include "drive.hpp"
#include "pty_robot.hpp"

namespace {

// The seal lasts as long as the process: the link is no use to any test that
// would run after this one in it.
TEST(Serie, NothingFollowsTheLastStop) {
  PtyRobot wRobot;
  drovoOpenPort(wRobot.path().c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(drovoWriteLastCmd(kStopCmd), 3);
  EXPECT_EQ(drovoWriteCmd(encodeDrive(30, 10)), -1);
  EXPECT_EQ(drovoWriteString("pilot\r\n"), -1);
  // The process is ending: what is refused is not reported.
  EXPECT_TRUE(consoleFlush(1s));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SERIAL> Write successfully ");

  // A byte written past the link marks the end of what the link sent.
  ASSERT_EQ(write(mdrovoSerialFile, "!", 1), 1);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return w.ends_with('!'); }))
      << testing::PrintToString(wRobot.wire());
  EXPECT_EQ(wRobot.wire(), frame(0, 0) + "!");
  close(mdrovoSerialFile);
  mdrovoSerialFile = -1;
}

}  // namespace
