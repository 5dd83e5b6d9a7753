// SPDX-License-Identifier: GPL-2.0-or-later
// A terminal a person uses is never the robot: the rule, by table, and the
// readers of /proc and /sys it is given its facts by.
#include "device_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pty_robot.hpp"

namespace {

const dev_t kPts = makedev(136, 3);
const dev_t kRfcomm = makedev(216, 1);
const dev_t kTtyS0 = makedev(4, 64);
const TerminalSession kShell{1234, "bash"};

// A device's facts, each row saying only what differs from a plain user's
// serial port.
class Facts {
 public:
  explicit Facts(dev_t parDevice = 0) { mFacts.device = parDevice; }
  Facts& own(std::vector<dev_t> parTerminals) {
    mFacts.ownTerminals = std::move(parTerminals);
    return *this;
  }
  Facts& master() {
    mFacts.ptyMaster = true;
    return *this;
  }
  Facts& ownedBy(uid_t parOwner) {
    mFacts.owner = parOwner;
    return *this;
  }
  Facts& asRoot() {
    mFacts.root = true;
    return *this;
  }
  Facts& consoles(std::vector<dev_t> parConsoles) {
    mFacts.consoles = std::move(parConsoles);
    return *this;
  }
  Facts& session(TerminalSession parSession) {
    mFacts.session = std::move(parSession);
    return *this;
  }
  operator DeviceFacts() const { return mFacts; }

 private:
  DeviceFacts mFacts;
};

TEST(DeviceCheck, RefusesTheTerminalsAPersonUses) {
  struct Row {
    const char* name;
    DeviceFacts facts;
    DeviceRefusal refusal;
  };
  const Row kRows[] = {
      {"an rfcomm node", Facts(kRfcomm).own({kPts}), DeviceRefusal::none},
      {"another pseudo-terminal", Facts(makedev(136, 4)).own({kPts}), DeviceRefusal::none},
      {"a serial port, ttyS0", Facts(kTtyS0).asRoot(), DeviceRefusal::none},
      {"on an own descriptor or the controlling terminal", Facts(kPts).own({kRfcomm, kPts}),
       DeviceRefusal::ownTerminal},
      {"/dev/tty", Facts(makedev(5, 0)), DeviceRefusal::ownTerminal},
      {"a virtual console, tty1", Facts(makedev(4, 1)), DeviceRefusal::virtualConsole},
      {"the current console, tty0", Facts(makedev(4, 0)), DeviceRefusal::virtualConsole},
      {"/dev/console", Facts(makedev(5, 1)), DeviceRefusal::virtualConsole},
      {"/dev/ptmx", Facts(makedev(5, 2)), DeviceRefusal::ptyMaster},
      {"a master opened otherwise", Facts(makedev(5, 2)).master(), DeviceRefusal::ptyMaster},
      {"as root, a user's terminal", Facts(kPts).ownedBy(1000).asRoot(), DeviceRefusal::othersTerminal},
      {"as a user, a terminal of one's own", Facts(kPts).ownedBy(1000), DeviceRefusal::none},
      // The console's list not looked at: the kernel's messages and a
      // getty's login prompt on the robot's port.
      {"ttyS0 while the kernel's console writes there", Facts(kTtyS0).asRoot().consoles({makedev(4, 0), kTtyS0}),
       DeviceRefusal::kernelConsole},
      // Any console at all taken to refuse every serial port.
      {"ttyS1 beside a console on ttyS0", Facts(makedev(4, 65)).asRoot().consoles({kTtyS0}), DeviceRefusal::none},
      // The session not looked at: a tmux pane's shell, same user.
      {"a terminal a shell of the same user runs on", Facts(kPts).ownedBy(1000).session(kShell),
       DeviceRefusal::sessionTerminal},
      // Ranked after the owner, the line would not name the session.
      {"as root, a user's terminal a login runs on", Facts(kPts).ownedBy(1000).asRoot().session(kShell),
       DeviceRefusal::sessionTerminal},
      // A session counted only by its number, which is 0 beyond /proc's view.
      {"a session of another process namespace", Facts(kPts).session(TerminalSession{0, ""}),
       DeviceRefusal::sessionTerminal},
      // Ranked before its own terminal, the line would call drovoWii's own
      // session someone else's.
      {"the controlling terminal, its own session's", Facts(kPts).own({kPts}).session(kShell),
       DeviceRefusal::ownTerminal},
  };
  for (const auto& wRow : kRows) EXPECT_EQ(refusalOf(wRow.facts), wRow.refusal) << wRow.name;
}

TEST(DeviceCheck, TheLineSaysWhichSessionHoldsIt) {
  struct Row {
    const char* name;
    DeviceRefusal refusal;
    DeviceFacts facts;
    std::string text;
  };
  const Row kRows[] = {
      {"the session and its leader", DeviceRefusal::sessionTerminal, Facts().session(kShell),
       "a terminal session 1234 (bash) uses"},
      // A leader's name is the process's own choice (prctl), raw on the screen.
      {"a leader named with a control", DeviceRefusal::sessionTerminal,
       Facts().session(TerminalSession{7, "x\x1b]0;t\a"}), "a terminal session 7 (x\\x1b]0;t\\x07) uses"},
      // "()" printed for a leader /proc no longer shows.
      {"a leader gone unnamed", DeviceRefusal::sessionTerminal, Facts().session(TerminalSession{7, ""}),
       "a terminal session 7 uses"},
      // "session 0" read as a real one.
      {"a session beyond /proc's view", DeviceRefusal::sessionTerminal, Facts().session(TerminalSession{0, ""}),
       "a terminal a session of another process namespace uses"},
      {"the kernel's console", DeviceRefusal::kernelConsole, Facts(), "the kernel's console"},
  };
  for (const auto& wRow : kRows) EXPECT_EQ(refusalText(wRow.refusal, wRow.facts), wRow.text) << wRow.name;
}

TEST(DeviceCheck, StatLinesGiveTheSessionAndTheTerminal) {
  struct Row {
    const char* name;
    std::string line;
    std::optional<StatTerminal> got;
  };
  // pid (comm) state ppid pgrp session tty_nr tpgid flags ...
  const Row kRows[] = {
      // A field to either side read: pgrp, or the foreground group.
      {"a shell on pts/0", "1234 (bash) S 1 1230 1200 34816 1299 4194560 0\n", StatTerminal{1200, makedev(136, 0)}},
      {"no controlling terminal", "77 (sleep) S 1 77 77 0 -1 4194560 0\n", StatTerminal{77, 0}},
      // The first ')' taken as the name's end.
      {"a name holding ') ' and numbers", "77 (x) R 9 9 9 1025) S 1 77 70 34817 77 0\n",
       StatTerminal{70, makedev(136, 1)}},
      // The minor's high bits dropped: pts/300 taken as pts/44.
      {"pts/300", "5 (sh) S 1 5 5 1083436 5 0\n", StatTerminal{5, makedev(136, 300)}},
      // Printed signed; widened as signed, no device matches.
      {"pts/524288, printed negative", "5 (sh) S 1 5 5 -2147448832 5 0\n", StatTerminal{5, makedev(136, 524288)}},
      {"cut short before the terminal", "5 (sh) S 1 5 5", std::nullopt},
      {"no name", "", std::nullopt},
  };
  for (const auto& wRow : kRows) {
    const auto wGot = statTerminal(wRow.line);
    ASSERT_EQ(wGot.has_value(), wRow.got.has_value()) << wRow.name;
    if (!wGot) continue;
    EXPECT_EQ(wGot->session, wRow.got->session) << wRow.name;
    EXPECT_EQ(wGot->terminal, wRow.got->terminal) << wRow.name;
  }
}

std::string statLine(int parPid, const char* parName, int parSession, dev_t parTerminal) {
  const unsigned wMajor = major(parTerminal);
  const unsigned wMinor = minor(parTerminal);
  const unsigned wCode = (wMinor & 0xffU) | (wMajor << 8) | ((wMinor & ~0xffU) << 12);
  return std::to_string(parPid) + " (" + parName + ") S 1 " + std::to_string(parSession) + " " +
         std::to_string(parSession) + " " + std::to_string(static_cast<int>(wCode)) + " -1 0\n";
}

TEST(DeviceCheck, TheSessionIsFoundAmongProcessesThatComeAndGo) {
  // A /proc of the test's own: processes with no terminal, a session on
  // the device, and many that ended between the listing and the read.
  TempDir wProc;
  wProc.put("1/stat", statLine(1, "init", 1, 0));
  wProc.put("70/stat", statLine(70, "bash", 70, kPts));
  wProc.put("70/comm", "bash\n");
  wProc.put("71/stat", statLine(71, "less", 70, kPts));
  wProc.put("71/comm", "less\n");
  wProc.put("80/stat", statLine(80, "ssh", 80, makedev(136, 4)));
  // Not a process; /proc/self is the reader itself.
  wProc.put("self/stat", statLine(9, "drovoWii", 9, kRfcomm));
  // An ended process ending the scan leaves the session unseen.
  for (int wPid = 100; wPid < 140; ++wPid) wProc.put(std::to_string(wPid) + "/status", "");
  const int wFd = open(wProc.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(wFd, 0);
  const auto wHeld = sessionOf(kPts, wFd);
  ASSERT_TRUE(wHeld.has_value()) << "the session on the device is not seen";
  EXPECT_EQ(wHeld->id, 70);
  EXPECT_EQ(wHeld->leader, "bash") << "named after its leader, without the newline";
  EXPECT_FALSE(sessionOf(kRfcomm, wFd).has_value()) << "a folder that is no process counted";
  // Every process without a terminal shows 0: a device number not known
  // is no session's terminal.
  EXPECT_FALSE(sessionOf(0, wFd).has_value());
  close(wFd);
}

TEST(DeviceCheck, TheKernelsConsolesAreEveryActiveName) {
  // A /sys/class/tty of the test's own: the console on ttyS0 and the
  // current virtual console, a name without a tty first.
  TempDir wClass;
  wClass.put("console/active", "netcon0 ttyS0 tty0\n");
  wClass.put("ttyS0/dev", "4:64\n");
  wClass.put("tty0/dev", "4:0\n");
  wClass.put("ttyS1/dev", "4:65\n");
  const int wFd = open(wClass.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(wFd, 0);
  // Read to the first name only, or stopped at a name with no tty.
  EXPECT_EQ(kernelConsoles(wFd), (std::vector<dev_t>{kTtyS0, makedev(4, 0)}));
  close(wFd);
}

}  // namespace
