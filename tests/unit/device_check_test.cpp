// SPDX-License-Identifier: GPL-2.0-or-later
// A terminal a person uses is never the robot: the rule, by table.
#include "device_check.hpp"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace {

// The rule works on plain facts, so no device is opened and the test needs neither root nor a real
// console.
TEST(DeviceCheck, RefusesTheTerminalsAPersonUses) {
  // These are Linux device numbers. The major number alone does not decide: under major 4, minor 1
  // is a virtual console and refused, while minor 64 is a serial port and accepted.
  const dev_t kPts = makedev(136, 3);
  const dev_t kRfcomm = makedev(216, 1);
  struct Row {
    const char* name;
    DeviceFacts facts;
    DeviceRefusal refusal;
  };
  // The last two rows differ in the root flag alone. Another user's terminal is refused to root,
  // while the same terminal is fine for a user who owns it. The ttyS0 row shows that root may use
  // a device whose owner is 0.
  const Row kRows[] = {
      {"an rfcomm node", {kRfcomm, {kPts}, false, 0, false}, DeviceRefusal::none},
      {"another pseudo-terminal", {makedev(136, 4), {kPts}, false, 0, false}, DeviceRefusal::none},
      {"a serial port, ttyS0", {makedev(4, 64), {}, false, 0, true}, DeviceRefusal::none},
      {"on an own descriptor or the controlling terminal",
       {kPts, {kRfcomm, kPts}, false, 0, false},
       DeviceRefusal::ownTerminal},
      {"/dev/tty", {makedev(5, 0), {}, false, 0, false}, DeviceRefusal::ownTerminal},
      {"a virtual console, tty1", {makedev(4, 1), {}, false, 0, false}, DeviceRefusal::virtualConsole},
      {"the current console, tty0", {makedev(4, 0), {}, false, 0, false}, DeviceRefusal::virtualConsole},
      {"/dev/console", {makedev(5, 1), {}, false, 0, false}, DeviceRefusal::virtualConsole},
      {"/dev/ptmx", {makedev(5, 2), {}, false, 0, false}, DeviceRefusal::ptyMaster},
      {"a master opened otherwise", {makedev(5, 2), {}, true, 0, false}, DeviceRefusal::ptyMaster},
      {"as root, a user's terminal", {kPts, {}, false, 1000, true}, DeviceRefusal::othersTerminal},
      {"as a user, a terminal of one's own", {kPts, {}, false, 1000, false}, DeviceRefusal::none},
  };
  for (const auto& wRow : kRows) EXPECT_EQ(refusalOf(wRow.facts), wRow.refusal) << wRow.name;
}

}  // namespace
