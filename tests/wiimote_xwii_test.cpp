// SPDX-License-Identifier: GPL-2.0-or-later
#include "wiimote_xwii.hpp"

#include <gtest/gtest.h>

namespace {

// Checks three steps between the kernel's view of a remote and the wiimote_t record: matching an
// address in uevent text, scaling acceleration to an axis value, and applying xwii events. The
// first two are tables of independent rows. The event test builds on one record, so its steps
// depend on their order.
TEST(Xwii, UniqMatchesTheAddressInAnyCase) {
  const std::string kUevent =
      "DRIVER=wiimote\nHID_ID=0005:0000057E:00000330\nHID_NAME=Nintendo RVL-CNT-01-TR\n"
      "HID_PHYS=00:1a:7d:da:71:13\nHID_UNIQ=00:1f:32:3c:8a:71\nMODALIAS=hid:b0005g0000v0000057Ep00000330\n";
  struct Row {
    const char* uevent;
    const char* address;
    bool match;
  };
  // The rows borrow kUevent's buffer, so it must stay alive and unchanged while they are used.
  const Row kRows[] = {
      {kUevent.c_str(), "00:1F:32:3C:8A:71", true},
      {kUevent.c_str(), "00:1f:32:3c:8a:71", true},
      {kUevent.c_str(), "00:1A:7D:DA:71:13", false},  // the adapter's own address
      {kUevent.c_str(), "00:1F:32:3C:8A:7", false},
      {"HID_UNIQ=00:1f:32:3c:8a:71", "00:1F:32:3C:8A:71", true},
      {"XHID_UNIQ=00:1f:32:3c:8a:71\n", "00:1F:32:3C:8A:71", false},
      {"HID_UNIQ=\n", "00:1F:32:3C:8A:71", false},
      {"", "00:1F:32:3C:8A:71", false},
  };
  for (const auto& wRow : kRows) EXPECT_EQ(uniqMatches(wRow.uevent, wRow.address), wRow.match) << wRow.address;
}

TEST(Xwii, AccelerationMapsToTheRecordRange) {
  // -512..511 maps onto 0..255 in steps of four, so 0 and 1 both give 128; values beyond either
  // end are clamped.
  const std::pair<int32_t, int> kRows[] = {
      {0, 128}, {-512, 0}, {511, 255}, {100, 153}, {-100, 103}, {-3, 127}, {-2000, 0}, {2000, 255}, {1, 128},
  };
  for (auto [wValue, wAxis] : kRows) EXPECT_EQ(accelToAxis(wValue), wAxis) << wValue;
}

xwii_event keyEvent(unsigned int parCode, unsigned int parState) {
  xwii_event wEvent{};
  // Tells applyXwiiEvent which member of the union v to read.
  wEvent.type = XWII_EVENT_KEY;
  wEvent.v.key.code = parCode;
  wEvent.v.key.state = parState;
  return wEvent;
}

TEST(Xwii, EventsFillTheRecord) {
  wiimote_t wi{};
  xwii_event wAccel{};
  wAccel.type = XWII_EVENT_ACCEL;
  wAccel.v.abs[0] = {40, -80, 100};
  applyXwiiEvent(wi, wAccel);
  EXPECT_EQ(wi.axis.x, 138);
  EXPECT_EQ(wi.axis.y, 108);
  EXPECT_EQ(wi.axis.z, 153);

  applyXwiiEvent(wi, keyEvent(XWII_KEY_A, 1));
  EXPECT_EQ(wi.keys.a, 1);
  // State 2 is neither press nor release, so a test for exactly 1 would drop A here.
  applyXwiiEvent(wi, keyEvent(XWII_KEY_A, 2));  // auto-repeat: still down
  EXPECT_EQ(wi.keys.a, 1);
  applyXwiiEvent(wi, keyEvent(XWII_KEY_B, 0));  // other keys leave A alone
  EXPECT_EQ(wi.keys.a, 1);
  applyXwiiEvent(wi, keyEvent(XWII_KEY_A, 0));
  EXPECT_EQ(wi.keys.a, 0);

  xwii_event wIr{};
  wIr.type = XWII_EVENT_IR;
  // Fills the array that acceleration uses too; only the type keeps x at 138.
  wIr.v.abs[0] = {1, 2, 3};
  applyXwiiEvent(wi, wIr);
  EXPECT_EQ(wi.axis.x, 138);
}

}  // namespace
