// SPDX-License-Identifier: GPL-2.0-or-later
// The robot's serial link's rules, each a table: what may be written when,
// what a device's state and settings are, what is no terminal.
#include "serie.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "pty_robot.hpp"

namespace {

TEST(WriteRule, WhatMayBeWrittenWhenAndHow) {
  using enum WriteAction;
  using namespace std::chrono_literals;
  struct Row {
    const char* name;
    WriteKind kind;
    LinkState state;
    StampAge age;
    WriteDecision decision;
  };
  // {action, seals, countsStop, countsUnsent, bound, priority, dropsQueue}
  const WriteDecision kRefused{};
  const Row kRows[] = {
      {"text, up", WriteKind::text, LinkState::up, StampAge::current, {write, false, false, false, 5000ms, 0, false}},
      {"text, lost: reported as failed",
       WriteKind::text,
       LinkState::lost,
       StampAge::current,
       {count, false, false, false, 5000ms, 0, false}},
      {"text after the last stop", WriteKind::text, LinkState::sealed, StampAge::current, kRefused},
      {"drive, up", WriteKind::drive, LinkState::up, StampAge::current, {write, false, false, false, 200ms, 0, true}},
      {"drive, lost: counted",
       WriteKind::drive,
       LinkState::lost,
       StampAge::current,
       {count, false, false, true, 200ms, 0, true}},
      {"drive after the last stop", WriteKind::drive, LinkState::sealed, StampAge::current, kRefused},
      // Computed before a stop or before the robot was prepared again.
      {"stale drive, up", WriteKind::drive, LinkState::up, StampAge::stale, kRefused},
      {"stale drive, lost: not even counted", WriteKind::drive, LinkState::lost, StampAge::stale, kRefused},
      {"stop, up", WriteKind::stop, LinkState::up, StampAge::current, {write, false, true, false, 2000ms, 1, true}},
      {"stop, lost: still suspends driving",
       WriteKind::stop,
       LinkState::lost,
       StampAge::current,
       {count, false, true, false, 2000ms, 1, true}},
      {"stop after the last stop", WriteKind::stop, LinkState::sealed, StampAge::current, kRefused},
      {"last stop, up",
       WriteKind::last,
       LinkState::up,
       StampAge::current,
       {write, true, false, false, 2000ms, 2, true}},
      {"last stop, lost: seals all the same",
       WriteKind::last,
       LinkState::lost,
       StampAge::current,
       {count, true, false, false, 2000ms, 2, true}},
      {"last stop twice", WriteKind::last, LinkState::sealed, StampAge::current, kRefused},
      // No guardian would stop the robot after a SIGKILL: it is not driven.
      {"drive, unguarded", WriteKind::drive, LinkState::unguarded, StampAge::current, kRefused},
      {"text, unguarded",
       WriteKind::text,
       LinkState::unguarded,
       StampAge::current,
       {write, false, false, false, 5000ms, 0, false}},
      {"stop, unguarded",
       WriteKind::stop,
       LinkState::unguarded,
       StampAge::current,
       {write, false, true, false, 2000ms, 1, true}},
      {"a stamp's age is a drive frame's alone",
       WriteKind::stop,
       LinkState::up,
       StampAge::stale,
       {write, false, true, false, 2000ms, 1, true}},
  };
  for (const auto& wRow : kRows) EXPECT_EQ(writeRule(wRow.kind, wRow.state, wRow.age), wRow.decision) << wRow.name;
}

// Frames are latest-wins; a text command and an empty queue are left as
// they are.
TEST(WriteRule, WhatTheKernelStillHoldsIsDroppedBeforeAFrameOrAStop) {
  struct Row {
    WriteKind kind;
    int queued;
    bool textQueued;
    bool drops;
  };
  const Row kRows[] = {
      {WriteKind::drive, 1016, false, true}, {WriteKind::stop, 3, false, true},
      {WriteKind::last, 1, false, true},     {WriteKind::drive, 0, false, false},
      {WriteKind::last, 0, false, false},    {WriteKind::drive, 1016, true, false},
      {WriteKind::last, 1016, true, false},  {WriteKind::text, 1016, false, false},
  };
  for (const auto& wRow : kRows) {
    EXPECT_EQ(dropsQueued(wRow.kind, wRow.queued, wRow.textQueued), wRow.drops)
        << "kind " << static_cast<int>(wRow.kind) << ", " << wRow.queued << " bytes queued, text queued "
        << wRow.textQueued;
  }
}

// An rfcomm open connects: the kernel says when it is up, a hang-up that
// it is not, whichever of poll and the ioctls tells first. The carrier a
// reopen shows is the last connection's.
TEST(Serie, ABluetoothLinkIsUpWhenTheKernelSaysSo) {
  constexpr int kCarrier = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_CD | TIOCM_DSR;
  const RfcommInfo kConnecting{0, false};
  const RfcommInfo kConnected{0, true};
  const RfcommInfo kReleased{ENODEV, false};
  const RfcommInfo kNoBluetooth{EAFNOSUPPORT, false};
  struct Row {
    const char* name;
    RfcommInfo info;
    int bits;
    int error;
    short events;
    Connect state;
  };
  const Row kRows[] = {
      {"before the link is up", kConnecting, 0, 0, 0, Connect::connecting},
      {"a reopen: the last connection's carrier, the kernel still connecting", kConnecting, kCarrier, 0, 0,
       Connect::connecting},
      {"connected", kConnected, kCarrier, 0, 0, Connect::up},
      {"connected, flow control held", kConnected, TIOCM_DTR | TIOCM_CD | TIOCM_DSR, 0, 0, Connect::up},
      {"hung up, seen by the ioctl", kConnecting, 0, EIO, 0, Connect::hungUp},
      {"hung up, seen by poll", kConnected, 0, 0, POLLIN | POLLOUT | POLLERR | POLLHUP, Connect::hungUp},
      {"released while it connected", kReleased, kCarrier, 0, 0, Connect::hungUp},
      {"no Bluetooth socket to ask: the carrier", kNoBluetooth, kCarrier, 0, 0, Connect::up},
      {"no Bluetooth socket to ask, no carrier", kNoBluetooth, 0, 0, 0, Connect::connecting},
  };
  for (const auto& wRow : kRows) {
    EXPECT_EQ(connectState(wRow.info, wRow.bits, wRow.error, wRow.events), wRow.state) << wRow.name;
  }
}

// The settings left on the device never echo the robot's words back to it
// nor translate what goes to it; the rest is as it was found.
TEST(Serie, TheSettingsLeftNeverEchoNorTranslate) {
  termios wFound{};
  wFound.c_iflag = ICRNL | IXON;
  wFound.c_oflag = OPOST | ONLCR;
  wFound.c_cflag = CS8 | CREAD | HUPCL;
  wFound.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE | IEXTEN;
  cfsetospeed(&wFound, B9600);
  const termios wLeft = settingsToLeave(wFound);
  EXPECT_EQ(wLeft.c_lflag, static_cast<tcflag_t>(ISIG | ICANON | IEXTEN));
  EXPECT_EQ(wLeft.c_oflag & OPOST, 0U);
  EXPECT_EQ(wLeft.c_iflag, wFound.c_iflag);
  EXPECT_EQ(wLeft.c_cflag, wFound.c_cflag);
  EXPECT_EQ(cfgetospeed(&wLeft), static_cast<speed_t>(B9600));
}

// Each kind of file is named once, with what it is not.
TEST(Serie, WhatIsNoTerminalIsNamed) {
  TempDir wDir;
  const std::string wFile = wDir.put("notes", "a user's notes\n");
  const std::string wFifo = wDir.path() + "/fifo";
  ASSERT_EQ(mkfifo(wFifo.c_str(), 0600), 0);
  int wPair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wPair), 0);
  struct Row {
    const char* name;
    int fd;
    std::string said;
  };
  const Row kRows[] = {
      {"regular file", open(wFile.c_str(), O_RDWR | O_CLOEXEC), "a regular file, not a terminal"},
      {"directory", open(wDir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "a directory, not a terminal"},
      {"character device, no terminal", open("/dev/null", O_RDWR | O_CLOEXEC), "a character device, not a terminal"},
      {"named pipe", open(wFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC), "a named pipe, not a terminal"},
      {"socket", wPair[0], "a socket, not a terminal"},
      {"nothing open", -1, "not a terminal"},
  };
  for (const auto& wRow : kRows) {
    EXPECT_EQ(describeNotTerminal(wRow.fd), wRow.said) << wRow.name;
    if (wRow.fd != -1) close(wRow.fd);
  }
  close(wPair[1]);
}

}  // namespace
