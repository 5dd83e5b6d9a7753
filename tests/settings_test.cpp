// SPDX-License-Identifier: GPL-2.0-or-later
// The drive settings and the config files, end to end: the built program
// against the pseudo-terminal robot and a scripted remote.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <filesystem>
#include <string>
#include <vector>

#include "pty_robot.hpp"

namespace {

// Neutral 128 133 153; each row is one command, ten reports.
const std::string kNeutral = "rate 0\n128 133 153 *60\n";

struct FeelRow {
  const char* report;  // x y z and the buttons, as in the script
  int gauche;
  int droite;
};

// --dead-zone 3 --gain 2 --max-speed 30 --hold-b: a tilt has 3 taken off,
// is doubled, then mixed and limited to 30; nothing moves without B.
const FeelRow kFeelRows[] = {
    {"133 151 153 B", 30, 26},    // turn 5-3=2 -> 4, speed 18-3=15 -> 30: 34 and 26, 34 limited
    {"133 151 153", 0, 0},        // B let go: zero speeds at once
    {"131 130 153 B", 0, 0},      // within the dead zone on both axes
    {"118 141 153 B", -4, 24},    // turn -10+3=-7 -> -14, speed 8-3=5 -> 10
    {"128 33 153 B", -30, -30},   // full back: -97 -> -194, limited
    {"133 151 153 A B", 0, 0},    // A suspends, B held or not
    {"133 151 153 B", 0, 0},      // still suspended
    {"133 151 153 A B", 30, 26},  // A resumes
};

std::string feelScript() {
  std::string wText = kNeutral;
  for (const auto& wRow : kFeelRows) wText += std::string(wRow.report) + " *10\n";
  return wText;
}

// The frames the rows predict: the pass that finds the script's end sends
// the last row's again, then the loss sends the stop.
std::string feelFrames() {
  std::string wFrames;
  for (const auto& wRow : kFeelRows) wFrames += frame(wRow.gauche, wRow.droite);
  return wFrames + frame(std::end(kFeelRows)[-1].gauche, std::end(kFeelRows)[-1].droite) + frame(0, 0);
}

// The frames the same script gives with the classic settings.
std::string classicFrames() {
  return frame(23, 13) + frame(23, 13) + frame(0, -6) + frame(-2, 18) + frame(-40, -40) + frame(0, 0) + frame(0, 0) +
         frame(23, 13) + frame(23, 13) + frame(0, 0);
}

std::string runToTheLoss(const std::string& parExe, const std::vector<std::string>& parArgs, PtyRobot& parRobot,
                         size_t parFrames) {
  Child wChild(parExe, parArgs);
  EXPECT_TRUE(wChild.waitForOut("stopping the robot\n")) << wChild.out() << wChild.err();
  EXPECT_TRUE(parRobot.waitFor([&](const std::string& w) { return w.size() >= kTextCommands.size() + 3 * parFrames; }));
  EXPECT_EQ(wChild.err(), "");
  return parRobot.wire();
}

TEST(Settings, ScriptedDriveGivesTheFramesTheSettingsPredict) {
  PtyRobot wRobot;
  TempFile wScript(feelScript());
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.begin(), {"--no-config", "--dead-zone", "3", "--gain", "2", "--max-speed", "30", "--hold-b"});
  EXPECT_EQ(runToTheLoss(DROVO_EXE, wArgs, wRobot, 10), kTextCommands + feelFrames());
}

TEST(Settings, SidewaysGripDrivesFromTheOtherAxes) {
  // Far edge down (x up) is forward; steering right lifts the pointing end (y down).
  PtyRobot wRobot;
  TempFile wScript(kNeutral + "148 133 153 *10\n128 123 153 *10\n113 138 153 *10\n");
  auto wArgs = deviceArgs(wRobot, wScript);
  wArgs.insert(wArgs.begin(), {"--no-config", "--grip", "sideways"});
  EXPECT_EQ(runToTheLoss(DROVO_EXE, wArgs, wRobot, 5),
            kTextCommands + frame(20, 20) + frame(10, -10) + frame(-20, -10) + frame(-20, -10) + frame(0, 0));
}

// A home of its own, as HOME and XDG_CONFIG_HOME, holding the user's config
// file: the folders above the file are checked up to the home.
class ConfigHome {
 public:
  explicit ConfigHome(const std::string& parText) : mFile(mDir.put("drovowii/drovowii.conf", parText)) {}
  const std::string& dir() const { return mDir.path(); }
  const std::string& file() const { return mFile; }
  ChildEnv env() const { return {{"HOME=" + dir(), "XDG_CONFIG_HOME=" + dir()}}; }
  // Writes another file in the home; returns its path.
  std::string put(const std::string& parName, const std::string& parText) const { return mDir.put(parName, parText); }
  // Runs drovoWii with this home.
  std::vector<std::string> envArgs(const std::vector<std::string>& parArgs) const {
    std::vector<std::string> wArgs = env().vars;
    wArgs.push_back(DROVO_EXE);
    wArgs.insert(wArgs.end(), parArgs.begin(), parArgs.end());
    return wArgs;
  }

 private:
  TempDir mDir;
  std::string mFile;
};

TEST(Settings, TheUsersConfigFileThenTheCommandLine) {
  ConfigHome wHome("# as I like it\ndead-zone = 3\ngain = 2\nmax-speed = 30\nhold-b = yes\ngrip = sideways\n");
  TempFile wScript(feelScript());
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string frames;
  };
  const Row kRows[] = {
      {"the file, the command line's grip last", {"--grip", "upright"}, feelFrames()},
      {"--no-config", {"--no-config"}, classicFrames()},
  };
  for (const auto& wRow : kRows) {
    PtyRobot wRobot;
    auto wArgs = deviceArgs(wRobot, wScript);
    wArgs.insert(wArgs.end(), wRow.args.begin(), wRow.args.end());
    EXPECT_EQ(runToTheLoss("/usr/bin/env", wHome.envArgs(wArgs), wRobot, 10), kTextCommands + wRow.frames) << wRow.name;
  }
}

TEST(Settings, ABadConfigLineNamesItsFileAndLineAndOpensNothing) {
  ConfigHome wHome("gain = 2\n\nhold-b = sometimes\n");
  TempFile wOther("max-speed = 50\n");
  TempFile wScript(feelScript());
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const Row kRows[] = {
      {"the user's file", {}, wHome.file() + ":3: hold-b 'sometimes' is not yes or no"},
      {"--config", {"--config", wOther.path()}, wOther.path() + ":1: max speed '50' is out of range; it must be 1..40"},
      {"a missing --config",
       {"--config", "/nonexistent/drovowii.conf"},
       "cannot read the config file /nonexistent/drovowii.conf: No such file or directory"},
  };
  for (const auto& wRow : kRows) {
    PtyRobot wRobot;
    std::vector<std::string> wArgs{"--device", wRobot.path(), "--remote-script", wScript.path()};
    wArgs.insert(wArgs.end(), wRow.args.begin(), wRow.args.end());
    Child wChild("/usr/bin/env", wHome.envArgs(wArgs));
    const int wStatus = wChild.wait();
    ASSERT_TRUE(WIFEXITED(wStatus)) << wRow.name;
    EXPECT_EQ(WEXITSTATUS(wStatus), 2) << wRow.name;
    EXPECT_EQ(wChild.err(), "drovoWii: " + wRow.error + "\nTry 'drovoWii --help'.\n") << wRow.name;
    EXPECT_EQ(wChild.out(), "") << wRow.name;
    EXPECT_EQ(wRobot.wire(), "") << wRow.name;
    EXPECT_NE(wRobot.settings().c_lflag, 0U) << wRow.name << ": the device was configured";
  }
}

}  // namespace
