// SPDX-License-Identifier: GPL-2.0-or-later
// The robot's serial link in this process, against a pseudo-terminal.
#include "serie.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <future>
#include <span>
#include <string>

#include "console.hpp"
#include "drive.hpp"
#include "pty_robot.hpp"

namespace {

// The console of these tests: what it shows is read from a pipe.
class Captured {
 public:
  Captured() {
    if (pipe(mPipe) != 0) ADD_FAILURE() << "pipe";
  }
  ~Captured() {
    close(mPipe[0]);
    close(mPipe[1]);
  }
  int fd() const { return mPipe[1]; }
  std::string take(Console& parConsole) {
    EXPECT_TRUE(parConsole.flush(2s));
    std::string wText;
    char wBuf[4096];
    pollfd wPoll{mPipe[0], POLLIN, 0};
    while (poll(&wPoll, 1, 0) > 0) {
      ssize_t wn = read(mPipe[0], wBuf, sizeof(wBuf));
      if (wn <= 0) break;
      wText.append(wBuf, static_cast<size_t>(wn));
    }
    return wText;
  }

 private:
  int mPipe[2]{-1, -1};
};

TEST(Serie, NothingFollowsTheLastStop) {
  PtyRobot wRobot;
  Captured wOut;
  Console wConsole(wOut.fd(), wOut.fd());
  RobotLink wLink(wConsole, wRobot.path(), false);
  ASSERT_EQ(drovoOpenPort(wLink), RobotLink::OpenEnd::ok);
  EXPECT_EQ(drovoWriteLastCmd(wLink, kStopCmd), Sent::whole);
  EXPECT_EQ(drovoWriteCmd(wLink, encodeDrive(30, 10), wLink.stamp()), Sent::refused);
  EXPECT_EQ(drovoWriteString(wLink, "pilot\r\n"), Sent::refused);
  // The process is ending: what is refused is not reported.
  EXPECT_EQ(wOut.take(wConsole), "SERIAL> Write successfully ");

  // A byte written past the link marks the end of what the link sent.
  ASSERT_EQ(write(wLink.serialFile(), "!", 1), 1);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return w.ends_with('!'); }))
      << testing::PrintToString(wRobot.wire());
  EXPECT_EQ(wRobot.wire(), frame(0, 0) + "!");
}

TEST(Serie, AFrameComputedBeforeAStopNeverFollowsIt) {
  PtyRobot wRobot;
  Captured wOut;
  Console wConsole(wOut.fd(), wOut.fd());
  RobotLink wLink(wConsole, wRobot.path(), false);
  ASSERT_EQ(drovoOpenPort(wLink), RobotLink::OpenEnd::ok);
  const LinkStamp wBefore = wLink.stamp();
  EXPECT_EQ(drovoWriteStop(wLink, kStopCmd), Sent::whole);
  EXPECT_NE(wLink.stamp(), wBefore);
  EXPECT_EQ(drovoWriteCmd(wLink, encodeDrive(30, 10), wBefore), Sent::refused);
  EXPECT_EQ(drovoWriteCmd(wLink, encodeDrive(0, 0), wLink.stamp()), Sent::whole);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return w.size() >= 6; }));
  EXPECT_EQ(wRobot.wire(), frame(0, 0) + frame(0, 0));
}

// With the robot holding flow control for good, a text command may wait
// 5 s; a stop asked for meanwhile takes the device at once, and its own
// bound starts when it is asked for: the stop of Ctrl-Z or a continue, and
// the last stop.
TEST(Serie, AStopTakesTheDeviceFromAHeldTextCommand) {
  struct Row {
    const char* name;
    Sent (*stop)(RobotLink&, std::span<const unsigned char>);
  };
  const Row kRows[] = {{"the stop that suspends", drovoWriteStop}, {"the last stop", drovoWriteLastCmd}};
  for (const auto& wRow : kRows) {
    PtyRobot wRobot;
    Captured wOut;
    Console wConsole(wOut.fd(), wOut.fd());
    RobotLink wLink(wConsole, wRobot.path(), false);
    ASSERT_EQ(drovoOpenPort(wLink), RobotLink::OpenEnd::ok);
    wRobot.holdFlow(true);
    // Fills what the device takes, so the next write waits.
    std::string wFill(64 * 1024, 'f');
    while (wLink.send({reinterpret_cast<const unsigned char*>(wFill.data()), wFill.size()}, WriteKind::drive,
                      wLink.stamp()) == Sent::whole) {
    }
    auto wText = std::async(std::launch::async, [&] { return drovoWriteString(wLink, "pilot\r\n"); });
    ASSERT_EQ(wText.wait_for(300ms), std::future_status::timeout) << wRow.name << ": the text command did not wait";
    EXPECT_EQ(wRow.stop(wLink, kStopCmd), Sent::held) << wRow.name;
    // Taken from it: the text command was not begun, dropped whole, and said
    // nowhere. A stop that waited for it would have left it to fail.
    EXPECT_EQ(wText.get(), Sent::refused) << wRow.name;
    const std::string wConsoleText = wOut.take(wConsole);
    EXPECT_EQ(wConsoleText.find("pilot"), std::string::npos) << wRow.name << ": " << wConsoleText;
    EXPECT_NE(wConsoleText.find("the robot's link held the stop command for 2 s"), std::string::npos)
        << wRow.name << ": " << wConsoleText;
  }
}

}  // namespace
