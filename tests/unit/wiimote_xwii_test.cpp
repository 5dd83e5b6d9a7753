// SPDX-License-Identifier: GPL-2.0-or-later
#include "wiimote_xwii.hpp"

#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Checks the functions that turn what the kernel tells of remotes into a choice of device and into
// readings: sysfs text, device lists and xwii events go in, plain values come out, so no remote is
// needed. Table rows drive the checks on text, choice and scaling, with the input or a name in the
// failure message. The kinds that kindOf yields and the counts from arrivalOf are what
// chooseRemote weighs, so a change to one table may call for a change to another. The event test
// alone carries state from step to step, in a single wiimote_t.
TEST(Xwii, UniqMatchesTheAddressInAnyCase) {
  // Must outlive kRows, whose rows point into it through c_str(). It holds two addresses under
  // different keys, so a search of the whole text would not do.
  const std::string kUevent =
      "DRIVER=wiimote\nHID_ID=0005:0000057E:00000330\nHID_NAME=Nintendo RVL-CNT-01-TR\n"
      "HID_PHYS=00:1a:7d:da:71:13\nHID_UNIQ=00:1f:32:3c:8a:71\nMODALIAS=hid:b0005g0000v0000057Ep00000330\n";
  struct Row {
    const char* uevent;
    const char* address;
    bool match;
  };
  // The key has to start its line and the whole value has to match: XHID_UNIQ fails, and so does
  // an address one digit short. A last line without its newline still counts.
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

// Puts other lines before HID_UNIQ and a newline after it, so uniqOf has to find the line and
// leave the newline out of the value.
std::string uevent(const char* parUniq) {
  return std::string("DRIVER=wiimote\nHID_NAME=Nintendo RVL-CNT-01\nHID_UNIQ=") + parUniq + "\n";
}

// Takes the arrival before the kind, the reverse of WiimoteDevice's own order, so that rows about
// ordinary remotes can leave the kind out.
WiimoteDevice remote(const char* parAddress, uint64_t parArrival, WiimoteKind parKind = WiimoteKind::wiiRemote) {
  return {parAddress, parKind, parArrival};
}

TEST(Xwii, ChoosesTheRemoteAskedForOrTheFirstConnected) {
  struct Row {
    const char* name;
    std::vector<WiimoteDevice> connected;  // in the order the driver lists them: by sysfs path
    // Empty asks for any remote. Otherwise letter case is ignored: the rows ask in capitals for
    // addresses listed in small letters.
    const char* address;
    // An index into connected, not an arrival count; kNoRemote when nothing fits.
    size_t chosen;
  };
  const char* kA = "00:1f:32:3c:8a:71";
  const char* kB = "00:11:22:ab:cd:ef";
  const char* kBoard = "00:22:4c:6e:12:34";
  const char* kPro = "00:22:4c:6e:56:78";
  // With no address given, the lowest arrival wins, wherever it is listed: 0x0A then 0x09 gives
  // index 1. A kind that cannot drive drops out however early it came, so a wiiRemotePlus at 3
  // beats a proController at 1, but settingUp stays in the running. An address given overrides the
  // kind.
  const Row kRows[] = {
      {"none connected, any", {}, "", kNoRemote},
      {"none connected, one asked for", {}, "00:1F:32:3C:8A:71", kNoRemote},
      {"one connected, any", {remote(kA, 1)}, "", 0},
      {"one connected, that one", {remote(kA, 1)}, "00:1F:32:3C:8A:71", 0},
      {"one connected, another asked for", {remote(kA, 1)}, "00:11:22:AB:CD:EF", kNoRemote},
      {"two connected, any: the first", {remote(kB, 1), remote(kA, 2)}, "", 0},
      {"two connected, the second asked for", {remote(kB, 1), remote(kA, 2)}, "00:1F:32:3C:8A:71", 1},
      {"a device without its address is skipped", {remote("", 1), remote(kA, 2)}, "", 1},
      // hci0:100 lists before hci0:99, which connected first.
      {"the first to connect, not the first listed", {remote(kB, 0x0A), remote(kA, 0x09)}, "", 1},
      {"a Balance Board connected first is passed over",
       {remote(kBoard, 1, WiimoteKind::balanceBoard), remote(kA, 2)},
       "",
       1},
      {"so is a Pro Controller",
       {remote(kA, 3, WiimoteKind::wiiRemotePlus), remote(kPro, 1, WiimoteKind::proController)},
       "",
       0},
      {"only boards and controllers: none",
       {remote(kBoard, 1, WiimoteKind::balanceBoard), remote(kPro, 2, WiimoteKind::proController)},
       "",
       kNoRemote},
      {"one set up too long is passed over", {remote(kB, 1, WiimoteKind::unidentified), remote(kA, 2)}, "", 1},
      {"one still being set up that came first is waited for",
       {remote(kA, 2), remote(kB, 1, WiimoteKind::settingUp)},
       "",
       1},
      {"a compatible remote drives", {remote(kB, 4, WiimoteKind::compatible)}, "", 0},
      {"asked for by address, it is chosen whatever it is",
       {remote(kA, 1), remote(kBoard, 2, WiimoteKind::balanceBoard)},
       "00:22:4C:6E:12:34",
       1},
  };
  for (const auto& wRow : kRows) {
    EXPECT_EQ(chooseRemote(wRow.connected, wRow.address), wRow.chosen) << wRow.name;
  }
  EXPECT_EQ(uniqOf(uevent("00:1f:32:3c:8a:71")), "00:1f:32:3c:8a:71");
  // No key gives an empty string, the same address that makes chooseRemote skip a device when any
  // remote will do.
  EXPECT_EQ(uniqOf("HID_NAME=x\n"), "");
}

TEST(Xwii, TheKernelsDevtypeTellsWhatCanDrive) {
  struct Row {
    const char* devtype;
    // Tips the result when devtype is empty or not a known value: drumkit is compatible with an
    // accelerometer and unidentified without one. For unknown it changes nothing.
    bool hasAccel;
    WiimoteKind kind;
    // False for settingUp as well, although chooseRemote can return such a device: being chosen
    // does not yet mean being able to drive.
    bool drives;
  };
  // The attribute's own values, as hid-wiimote writes them.
  const Row kRows[] = {
      {"gen10\n", true, WiimoteKind::wiiRemote, true},
      {"gen15\n", true, WiimoteKind::wiiRemote, true},
      {"gen20\n", true, WiimoteKind::wiiRemotePlus, true},
      {"generic\n", true, WiimoteKind::compatible, true},
      {"balanceboard\n", false, WiimoteKind::balanceBoard, false},
      {"procontroller\n", false, WiimoteKind::proController, false},
      {"pending\n", false, WiimoteKind::settingUp, false},
      // Set while the driver probes, before its accelerometer is registered
      // and after.
      {"unknown\n", false, WiimoteKind::settingUp, false},
      {"unknown\n", true, WiimoteKind::settingUp, false},
      {"gen10", true, WiimoteKind::wiiRemote, true},
      {"", true, WiimoteKind::compatible, true},   // no attribute: what it has decides
      {"", false, WiimoteKind::settingUp, false},  // ...and it may have nothing yet
      {"drumkit\n", false, WiimoteKind::unidentified, false},
      {"drumkit\n", true, WiimoteKind::compatible, true},
      {"gen\n", false, WiimoteKind::unidentified, false},
      {"gen1x\n", false, WiimoteKind::unidentified, false},
      {"GEN10\n", false, WiimoteKind::unidentified, false},
  };
  for (const auto& wRow : kRows) {
    const WiimoteKind wKind = kindOf(wRow.devtype, wRow.hasAccel);
    // PrintToString shows a newline as an escape, which tells the two gen10 rows apart in a
    // failure.
    EXPECT_EQ(wKind, wRow.kind) << testing::PrintToString(wRow.devtype) << " accel " << wRow.hasAccel;
    EXPECT_EQ(drives(wKind), wRow.drives) << testing::PrintToString(wRow.devtype) << " accel " << wRow.hasAccel;
  }
}

TEST(Xwii, TheHidDevicesNameCountsItsArrival) {
  // The digits after the dot are hexadecimal: 000A is 10 and 0010 is 16. With no dot, no digits or
  // a bad digit the result is UINT64_MAX, which loses to a real count where the lowest arrival is
  // chosen.
  const std::pair<const char*, uint64_t> kRows[] = {
      {"0005:057E:0306.0001", 1},          {"0005:057E:0330.000A", 10},
      {"0005:057E:0306.0010", 16},         {"0005:057E:0306.1A2B3", 0x1A2B3},  // past four digits the count goes on
      {"0005:057E:0306", UINT64_MAX},      {"0005:057E:0306.", UINT64_MAX},
      {"0005:057E:0306.00G1", UINT64_MAX}, {"", UINT64_MAX},
  };
  for (auto [wName, wArrival] : kRows) EXPECT_EQ(arrivalOf(wName), wArrival) << wName;
}

TEST(Xwii, BatteryIsAWholePercentOrNothing) {
  struct Row {
    const char* capacity;
    // -1 stands for no reading, since 0 is a valid charge.
    int percent;
  };
  // Digits alone, with at most one newline at the end, and a value of 0..100. Leading zeros pass,
  // but signs, spaces and a carriage return do not.
  const Row kRows[] = {
      {"42\n", 42},  {"42", 42},   {"0\n", 0},     {"100\n", 100}, {"", -1},      {"\n", -1},     {"abc\n", -1},
      {"150\n", -1}, {"101", -1},  {"-5\n", -1},   {"+5\n", -1},   {" 42\n", -1}, {"42 \n", -1},  {"42\n\n", -1},
      {"4 2\n", -1}, {"1000", -1}, {"0x10\n", -1}, {"42%\n", -1},  {"007\n", 7},  {"99\r\n", -1}, {"4\n2\n", -1},
  };
  for (const auto& wRow : kRows) {
    EXPECT_EQ(batteryPercent(wRow.capacity), wRow.percent) << testing::PrintToString(wRow.capacity);
  }
}

TEST(Xwii, AccelerationMapsToTheRecordRange) {
  // The rows fit (value + 512) / 4, rounded down and held to 0..255: 100 gives 612 / 4 = 153, and
  // -3 gives 509 / 4 = 127. Dividing -3 by 4 first, towards zero, would give 128 instead.
  const std::pair<int32_t, int> kRows[] = {
      {0, 128}, {-512, 0}, {511, 255}, {100, 153}, {-100, 103}, {-3, 127}, {-2000, 0}, {2000, 255}, {1, 128},
  };
  for (auto [wValue, wAxis] : kRows) EXPECT_EQ(accelToAxis(wValue), wAxis) << wValue;
}

// The payload is a union, so type has to agree with the member filled in, here v.key.
xwii_event keyEvent(unsigned int parCode, unsigned int parState) {
  xwii_event wEvent{};
  wEvent.type = XWII_EVENT_KEY;
  wEvent.v.key.code = parCode;
  wEvent.v.key.state = parState;
  return wEvent;
}

TEST(Xwii, EventsFillTheRecord) {
  // One record goes through the whole test, so each check also relies on what earlier events left
  // in it.
  wiimote_t wi{};
  xwii_event wAccel{};
  wAccel.type = XWII_EVENT_ACCEL;
  // By the scale above, 40 gives 138, -80 gives 108 and 100 gives 153; three different results
  // would show up swapped axes.
  wAccel.v.abs[0] = {40, -80, 100};
  applyXwiiEvent(wi, wAccel);
  EXPECT_EQ(wi.axis.x, 138);
  EXPECT_EQ(wi.axis.y, 108);
  EXPECT_EQ(wi.axis.z, 153);

  applyXwiiEvent(wi, keyEvent(XWII_KEY_A, 1));
  EXPECT_EQ(wi.keys.a, 1);
  applyXwiiEvent(wi, keyEvent(XWII_KEY_A, 2));  // auto-repeat: still down
  EXPECT_EQ(wi.keys.a, 1);
  applyXwiiEvent(wi, keyEvent(XWII_KEY_B, 0));  // other keys leave A alone
  EXPECT_EQ(wi.keys.a, 1);
  applyXwiiEvent(wi, keyEvent(XWII_KEY_A, 0));
  EXPECT_EQ(wi.keys.a, 0);
  EXPECT_EQ(wi.keys.b, 0);
  // B goes down while A is up, so a press written to the wrong key, or to both, fails here.
  applyXwiiEvent(wi, keyEvent(XWII_KEY_B, 1));
  EXPECT_EQ(wi.keys.b, 1);
  EXPECT_EQ(wi.keys.a, 0);

  xwii_event wIr{};
  wIr.type = XWII_EVENT_IR;
  // IR events use the same v.abs array as acceleration. If type were ignored, x would become (1 +
  // 512) / 4 = 128 instead of staying 138.
  wIr.v.abs[0] = {1, 2, 3};
  applyXwiiEvent(wi, wIr);
  EXPECT_EQ(wi.axis.x, 138);
}

}  // namespace
