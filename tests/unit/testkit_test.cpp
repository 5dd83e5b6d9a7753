// SPDX-License-Identifier: GPL-2.0-or-later
// The test kit's frame decoder, which every end-to-end test trusts to
// notice a frame that went out broken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pty_robot.hpp"

namespace {

// One fault empties the whole result, even for good frames before it: the row cut short begins
// with a complete drive frame and still gives none. A test that compares frames therefore fails on
// any stray byte.
TEST(TestKit, FramesOfAWireAreEmptyWhenAnythingOnItIsNotAWholeFrame) {
  struct Row {
    const char* name;
    std::string wire;
    std::vector<std::string> frames;
  };
  const std::string wDrive = frame(30, 10);
  // The text commands are accepted once, at the start; after a frame they are a fault.
  const Row kRows[] = {
      {"text commands then frames", kTextCommands + wDrive + frame(-40, 40), {wDrive, frame(-40, 40)}},
      {"frames alone", wDrive + frame(0, 0), {wDrive, frame(0, 0)}},
      {"help alone", "help\r\n", {}},
      {"a frame cut short", kTextCommands + wDrive + "m\x1E", {}},
      {"a byte outside frames", kTextCommands + "J" + wDrive, {}},
      {"a speed out of range", kTextCommands + frame(41, 0) + wDrive, {}},
      {"text commands again", kTextCommands + wDrive + kTextCommands + wDrive, {}},
  };
  for (const auto& wRow : kRows) EXPECT_EQ(framesOf(wRow.wire), wRow.frames) << wRow.name;
  EXPECT_TRUE(endsWithStop(kTextCommands + wDrive + frame(0, 0)));
  // The stop frame is there, but the lone 'm' after it spoils the wire.
  EXPECT_FALSE(endsWithStop(kTextCommands + frame(0, 0) + "m"));
}

}  // namespace
