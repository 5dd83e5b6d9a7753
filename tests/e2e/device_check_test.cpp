// SPDX-License-Identifier: GPL-2.0-or-later
// A terminal a person uses is never the robot: the program given each such
// terminal as its --device.
#include "device_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pty_robot.hpp"
#include "write_shim_env.hpp"

namespace {

// The program started through sh with the robot's pseudo-terminal as some
// of its own descriptors, the same terminal given as --device.
struct RunRow {
  const char* name;
  std::string redirect;  // sh's redirections of the program, "$1" the terminal
  std::string device;    // "": the terminal
  std::string what;      // what the refusal calls it
};

class DeviceRefused : public testing::TestWithParam<RunRow> {};

TEST_P(DeviceRefused, ExitsTwoAndWritesNothing) {
  const RunRow& wRow = GetParam();
  PtyRobot wRobot;
  TempFile wScript("rate 100\n128 128 153 *1000\n");
  const std::string wDevice = wRow.device.empty() ? wRobot.path() : wRow.device;
  const std::string wLine = "exec " + std::string(wRow.name == std::string("Setsid") ? "setsid -w " : "") +
                            "\"$0\" --no-config --device \"$2\" --remote-script \"$3\" " + wRow.redirect;
  Child wChild("/bin/sh", {"-c", wLine, DROVO_EXE, wRobot.path(), wDevice, wScript.path()});
  const int wStatus = wChild.wait();
  ASSERT_TRUE(WIFEXITED(wStatus)) << wStatus;
  EXPECT_EQ(WEXITSTATUS(wStatus), 2) << wChild.err();
  const std::string wSaid = wChild.err() + wRobot.wire();
  EXPECT_NE(wSaid.find(wDevice + " is " + wRow.what + "; give the robot's serial device"), std::string::npos) << wSaid;
  EXPECT_EQ(wRobot.wire().find("pilot"), std::string::npos) << "the robot was written to: " << wRobot.wire();
}

const RunRow kRuns[] = {
    {"StandardInput", "<\"$1\"", "", "this program's own terminal"},
    {"StandardOutput", ">\"$1\"", "", "this program's own terminal"},
    {"StandardError", "2>\"$1\"", "", "this program's own terminal"},
    // Its own terminal, but not the controlling one of its session.
    {"Setsid", "<\"$1\" >\"$1\"", "", "this program's own terminal"},
    {"PtyMaster", "", "/dev/ptmx", "a pseudo-terminal's master"},
};
INSTANTIATE_TEST_SUITE_P(DeviceCheck, DeviceRefused, testing::ValuesIn(kRuns),
                         [](const testing::TestParamInfo<RunRow>& parInfo) { return parInfo.param.name; });

// The other refusals, each with a terminal the test sets up.
int runOn(const std::string& parDevice, const ChildEnv& parEnv, std::string& parErr) {
  TempFile wScript("rate 100\n128 128 153 *1000\n");
  Child wChild({"--no-config", "--device", parDevice, "--remote-script", wScript.path()}, parEnv);
  const int wStatus = wChild.wait();
  parErr = wChild.err();
  return WIFEXITED(wStatus) ? WEXITSTATUS(wStatus) : -1;
}

TEST(DeviceCheck, AVirtualConsoleIsRefused) {
  // A stand-in node for tty1, in a folder of the test's own.
  TempDir wDir;
  const std::string wNode = wDir.path() + "/tty1";
  if (mknod(wNode.c_str(), S_IFCHR | 0600, makedev(4, 1)) != 0) {
    GTEST_SKIP() << "cannot make a character node here (" << strerror(errno) << "): root outside a container only";
  }
  if (const int wFd = open(wNode.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK); wFd < 0) {
    GTEST_SKIP() << "this machine has no virtual console tty1 (" << strerror(errno) << ")";
  } else {
    close(wFd);
  }
  std::string wErr;
  EXPECT_EQ(runOn(wNode, {}, wErr), 2);
  EXPECT_NE(wErr.find(wNode + " is a virtual console; give the robot's serial device"), std::string::npos) << wErr;
}

TEST(DeviceCheck, AsRootAnotherUsersTerminalIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root opens another user's terminal";
  PtyRobot wRobot;
  ASSERT_EQ(chown(wRobot.path().c_str(), 65534, static_cast<gid_t>(-1)), 0) << strerror(errno);
  std::string wErr;
  EXPECT_EQ(runOn(wRobot.path(), {}, wErr), 2);
  EXPECT_NE(wErr.find(" is a terminal another user's session owns;"), std::string::npos) << wErr;
  EXPECT_EQ(wRobot.wire(), "");
}

TEST(DeviceCheck, ItsControllingTerminalIsItsOwnWithTheStreamsElsewhere) {
  // Only /proc/self/stat tells this one: its standard streams are pipes.
  // Read from the wrong field there, the terminal is missed, or taken as
  // another session's.
  PtyRobot wRobot;
  ChildEnv wEnv;
  wEnv.controllingTerminal = wRobot.path();
  std::string wErr;
  EXPECT_EQ(runOn(wRobot.path(), wEnv, wErr), 2);
  EXPECT_NE(wErr.find(wRobot.path() + " is this program's own terminal; give the robot's serial device"),
            std::string::npos)
      << wErr;
  EXPECT_EQ(wRobot.wire(), "") << "the robot was written to";
}

// Polls until parDone holds, or the deadline passes.
bool within(std::chrono::milliseconds parWait, const std::function<bool()>& parDone) {
  const auto wDeadline = TestClock::now() + parWait;
  while (!parDone()) {
    if (TestClock::now() >= wDeadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(DeviceCheck, AnotherSessionsTerminalIsRefusedNamingTheSession) {
  // A session of its own with the robot's terminal as its controlling one,
  // as a tmux pane's shell has, its leader (cat) reading a pipe the test
  // closes at the end.
  PtyRobot wRobot;
  Child wSession("/bin/sh",
                 {"-c", "exec 3<&0; exec setsid -w -c sh -c 'exec cat <&3 >/dev/null 3<&-' <\"$0\"", wRobot.path()},
                 InputKind::pipe);
  ASSERT_TRUE(within(10s, [&] { return wRobot.session() != 0; })) << "the session did not take the terminal";
  const pid_t wHolder = wRobot.session();
  std::string wErr;
  EXPECT_EQ(runOn(wRobot.path(), {}, wErr), 2);
  EXPECT_NE(wErr.find(wRobot.path() + " is a terminal session " + std::to_string(wHolder) +
                      " (cat) uses; give the robot's serial device"),
            std::string::npos)
      << wErr;
  EXPECT_EQ(wRobot.wire(), "") << "the session's screen was written to";
  wSession.closeInput();
  const int wStatus = wSession.wait();
  EXPECT_TRUE(WIFEXITED(wStatus) && WEXITSTATUS(wStatus) == 0) << wStatus << wSession.err();
}

TEST(DeviceCheck, ASessionWithNoTerminalKeepsTheRobotAcrossAReconnect) {
  // Started as a service is, leading a session with no terminal: an open
  // without O_NOCTTY makes the robot its controlling terminal, refused as
  // its own, and the guardian or the old descriptor held through a hang-up
  // counted as a session on the reopen would end the run.
  PtyRobot wRobot(PtyRobot::Node::link);
  TempFile wScript("rate 100\n128 128 153 *3000\n");
  ChildEnv wEnv;
  wEnv.ownSession = true;
  Child wChild({"--no-config", "--device", wRobot.path(), "--remote-script", wScript.path(), "--reconnect"}, wEnv);
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 2; })) << wChild.err();
  EXPECT_EQ(wRobot.session(), 0) << "the robot became the program's terminal";
  const size_t wBefore = wRobot.wire().size();
  wRobot.hangUpKeepingNode();
  ASSERT_TRUE(wChild.waitForOut(" drive commands could not go out meanwhile); preparing the robot again\n"))
      << wChild.out() << wChild.err();
  EXPECT_TRUE(wRobot.waitFor([&](const std::string& w) { return w.find(kTextCommands, wBefore) != std::string::npos; }))
      << testing::PrintToString(wRobot.wire().substr(wBefore));
  EXPECT_EQ(wRobot.session(), 0) << "the robot became the program's terminal";
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

TEST(DeviceCheck, SettingsThatDoNotHoldAreRefusedUnwritten) {
  PtyRobot wRobot;
  const termios wBefore = wRobot.settings();
  std::string wErr;
  EXPECT_EQ(runOn(wRobot.path(), writeShimEnv(wRobot, {"DROVO_SHIM_NO_RTSCTS=1"}), wErr), 2);
  EXPECT_NE(wErr.find("drovoWii: " + wRobot.path() +
                      " did not keep 38400 baud, 8N1, RTS/CTS, raw mode; check the "
                      "device with 'stty -a -F " +
                      wRobot.path() + "'\n"),
            std::string::npos)
      << wErr;
  EXPECT_EQ(wRobot.wire(), "") << "nothing is written to it";
  const termios wAfter = wRobot.settings();
  EXPECT_EQ(wAfter.c_lflag, wBefore.c_lflag) << "given back as found";
  EXPECT_EQ(wAfter.c_cflag, wBefore.c_cflag) << "given back as found";
}

}  // namespace
