// SPDX-License-Identifier: GPL-2.0-or-later
#include "wiimote_script.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "console.hpp"

#include "pty_robot.hpp"

namespace {

TEST(ScriptFile, CheckedWholeWithTheLineOfAnError) {
  TempFile wGood("# still\n130 130 130 *2\n\nrate 50\n1 2 3 A");
  const Result<RemoteScript> wScript = loadRemoteScript(wGood.path());
  ASSERT_TRUE(wScript.ok()) << wScript.error();
  EXPECT_FALSE(wScript->stream);
  ASSERT_EQ(wScript->items.size(), 3U);
  EXPECT_EQ(wScript->items[2], (ScriptItem{ScriptReport{1, 2, 3, true, 1}}));

  TempFile wBad("130 130 130\n\n130 130\n");
  const Result<RemoteScript> wBadScript = loadRemoteScript(wBad.path());
  ASSERT_FALSE(wBadScript.ok());
  EXPECT_EQ(wBadScript.error(),
            wBad.path() + ":3: a report needs three values, X Y Z; a report is 'X Y Z [A] [B] [*N]'");

  TempFile wLong(std::string(kScriptMaxLine + 1, ' ') + "\n");
  const Result<RemoteScript> wLongScript = loadRemoteScript(wLong.path());
  ASSERT_FALSE(wLongScript.ok());
  EXPECT_EQ(wLongScript.error(), wLong.path() + ":1: line is longer than 4096 bytes");
}

// Its fault: a regular file taken whole whatever its size. This one, all
// holes, would be refused only at its first line's bound, once read.
TEST(ScriptFile, LargerThanTheBoundIsRefusedUnread) {
  TempFile wHuge("");
  ASSERT_EQ(truncate(wHuge.path().c_str(), kScriptMaxFile + 1), 0);
  const Result<RemoteScript> wScript = loadRemoteScript(wHuge.path());
  ASSERT_FALSE(wScript.ok());
  EXPECT_EQ(wScript.error(), "remote script " + wHuge.path() + " is larger than 64 MiB");
}

TEST(ScriptRemote, OneReportPerUpdateThenTheLinkEnds) {
  TempFile wFile("rate 0\n10 20 30 *2\n40 50 60 A\n");
  Result<RemoteScript> wScript = loadRemoteScript(wFile.path());
  ASSERT_TRUE(wScript.ok()) << wScript.error();
  Console wConsole(STDOUT_FILENO, STDERR_FILENO);
  auto wBackend = makeScriptBackend(std::move(*wScript), wConsole);
  wiimote_t wi{};
  wi.backend = wBackend.get();
  wiimote_connect(&wi, "00:11:22:33:44:55");
  ASSERT_EQ(wi.link.status, WIIMOTE_STATUS_CONNECTED);
  struct Seen {
    int x, y, z, a, status;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> wSeen;
  for (int i = 0; i < 4; ++i) {
    wiimote_update(&wi, RemoteClock::now() + 10ms);
    wSeen.push_back({wi.axis.x, wi.axis.y, wi.axis.z, wi.keys.a, wi.link.status});
  }
  // The end of the script keeps the last readings and drops the link.
  const std::vector<Seen> kWant{{10, 20, 30, 0, 1}, {10, 20, 30, 0, 1}, {40, 50, 60, 1, 1}, {40, 50, 60, 1, 0}};
  EXPECT_EQ(wSeen, kWant);
}

// A remote that only counts what it is told, with the time it was told.
class FeedbackRemote : public RemoteBackend {
 public:
  void connect(wiimote_t& parWi, const char*) override { parWi.link.status = WIIMOTE_STATUS_CONNECTED; }
  void update(wiimote_t&, RemoteClock::time_point) override { std::this_thread::sleep_for(2ms); }
  int setRumble(bool parOn) override {
    rumbles.push_back({parOn, RemoteClock::now()});
    return 0;
  }
  struct Rumble {
    bool on;
    RemoteClock::time_point at;
  };
  std::vector<Rumble> rumbles;
};

// However the reports come, a rumble is never cut short, and one asked for
// while it runs makes it last from then on: times taken as the remote is
// told, which no observer's lateness can shorten.
TEST(RemoteFeedback, ARumbleLastsItsTimeAndIsProlongedNotRepeated) {
  FeedbackRemote wRemote;
  wiimote_t wi{};
  wi.backend = &wRemote;
  wiimote_connect(&wi, "00:11:22:33:44:55");
  const auto wAsked = RemoteClock::now();
  ASSERT_EQ(wiimote_rumble(&wi, 150ms), 0);
  RemoteClock::time_point wAgain{};
  while (wRemote.rumbles.size() < 2 && RemoteClock::now() - wAsked < 10s) {
    wiimote_update(&wi, RemoteClock::now() + 10ms);
    if (wAgain == RemoteClock::time_point{} && RemoteClock::now() - wAsked >= 100ms) {
      wAgain = RemoteClock::now();
      ASSERT_EQ(wiimote_rumble(&wi, 150ms), 0);
    }
  }
  ASSERT_EQ(wRemote.rumbles.size(), 2U) << "one on, one off";
  EXPECT_TRUE(wRemote.rumbles[0].on);
  EXPECT_FALSE(wRemote.rumbles[1].on);
  EXPECT_GE(wRemote.rumbles[1].at - wAgain, 150ms);
}

}  // namespace
