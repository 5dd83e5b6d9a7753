// SPDX-License-Identifier: GPL-2.0-or-later
// The drive settings and the config files, end to end: the built program
// against the pseudo-terminal robot and a scripted remote.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "options.hpp"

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
  EXPECT_TRUE(wChild.waitForOut(kLostStays)) << wChild.out() << wChild.err();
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

// parText with every parKey in it replaced by parValue.
std::string filledIn(std::string parText, const std::string& parKey, const std::string& parValue) {
  for (size_t wAt = parText.find(parKey); wAt != std::string::npos; wAt = parText.find(parKey, wAt + parValue.size())) {
    parText.replace(wAt, parKey.size(), parValue);
  }
  return parText;
}

// --show-config tells each setting in effect and where it came from, and
// ends at once: the robot's device is not opened.
TEST(Settings, ShowConfigTellsWhereEachSettingCameFromAndEnds) {
  ConfigHome wHome("# mine\ngain = 2 # two\nhold-b = YES\n");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // {file}: the user's config file
  };
  const Row kRows[] = {
      {"the user's file, then the command line",
       {"--max-speed", "30", "--gain=3"},
       {"# {file}: read", "gain = 3                          # the command line",
        "hold-b = yes                      # {file}:3", "max-speed = 30                    # the command line",
        "dead-zone = 0                     # default"}},
      {"--no-config",
       {"--no-config"},
       {"# No config file is read: --no-config.", "gain = 1                          # default",
        "hold-b = no                       # default"}},
  };
  for (const auto& wRow : kRows) {
    PtyRobot wRobot;
    std::vector<std::string> wArgs{"--show-config", "--device", wRobot.path()};
    wArgs.insert(wArgs.end(), wRow.args.begin(), wRow.args.end());
    Child wChild(wArgs, wHome.env());
    const int wStatus = wChild.wait();
    ASSERT_TRUE(WIFEXITED(wStatus)) << wRow.name << " " << wStatus;
    EXPECT_EQ(WEXITSTATUS(wStatus), 0) << wRow.name;
    EXPECT_EQ(wChild.err(), "") << wRow.name;
    std::set<std::string> wShown;
    std::stringstream wOut(wChild.out());
    for (std::string wLine; std::getline(wOut, wLine);) wShown.insert(wLine);
    std::string wDevice = std::string("device = ").append(wRobot.path());
    wDevice.resize(std::max<size_t>(34, wDevice.size() + 2), ' ');
    EXPECT_TRUE(wShown.contains(wDevice.append("# the command line"))) << wRow.name << ": " << wChild.out();
    for (const auto& wLine : wRow.lines) {
      EXPECT_TRUE(wShown.contains(filledIn(wLine, "{file}", wHome.file()))) << wRow.name << ": " << wLine << "\n"
                                                                            << wChild.out();
    }
    EXPECT_EQ(wRobot.wire(), "") << wRow.name;
    EXPECT_NE(wRobot.settings().c_lflag, 0U) << wRow.name << ": the device was configured";
  }
}

// A config file that another user may change, or that is no file at all, is
// refused at once: nothing is opened, nothing waits on it, nothing grows.
struct RefusedRow {
  const char* name;
  // Spoils the home's config file, or makes another; returns the options
  // that name it.
  std::vector<std::string> (*spoil)(const ConfigHome& parHome);
  std::string error;  // {home}: the home's folder
  bool asRoot;        // only root can give a file to another user
  friend void PrintTo(const RefusedRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

void chmodOrThrow(const std::string& parPath, mode_t parMode) {
  if (chmod(parPath.c_str(), parMode) != 0) throw std::runtime_error("chmod " + parPath + " failed");
}

const RefusedRow kRefusedRows[] = {
    {"UsersFileWritableByEveryUser",
     [](const ConfigHome& parHome) -> std::vector<std::string> {
       chmodOrThrow(parHome.file(), 0666);
       return {};
     },
     "the config file {home}/drovowii/drovowii.conf is writable by others than its owner (mode 0666); chmod go-w "
     "{home}/drovowii/drovowii.conf",
     false},
    {"NamedFileWritableByItsGroup",
     [](const ConfigHome& parHome) -> std::vector<std::string> {
       chmodOrThrow(parHome.file(), 0660);
       return {"--config", parHome.file()};
     },
     "the config file {home}/drovowii/drovowii.conf is writable by others than its owner (mode 0660); chmod go-w "
     "{home}/drovowii/drovowii.conf",
     false},
    {"UsersFileOwnedByNobody",
     [](const ConfigHome& parHome) -> std::vector<std::string> {
       const passwd* wNobody = getpwnam("nobody");
       if (wNobody == nullptr || chown(parHome.file().c_str(), wNobody->pw_uid, wNobody->pw_gid) != 0) {
         throw std::runtime_error("cannot give " + parHome.file() + " to nobody");
       }
       return {};
     },
     "the config file {home}/drovowii/drovowii.conf belongs to user {nobody}, not to root; chown root "
     "{home}/drovowii/drovowii.conf",
     true},
    {"FolderAboveTheUsersFileWritableByItsGroup",
     [](const ConfigHome& parHome) -> std::vector<std::string> {
       chmodOrThrow(parHome.dir() + "/drovowii", 0770);
       return {};
     },
     "the folder {home}/drovowii above the config file {home}/drovowii/drovowii.conf is writable by others than its "
     "owner (mode 0770); chmod go-w {home}/drovowii",
     false},
    {"DirectoryAtTheUsersPlace",
     [](const ConfigHome& parHome) -> std::vector<std::string> {
       std::filesystem::remove(parHome.file());
       std::filesystem::create_directory(parHome.file());
       return {};
     },
     "the config file {home}/drovowii/drovowii.conf is a directory, not a regular file", false},
    {"NamedDirectory",
     [](const ConfigHome& parHome) -> std::vector<std::string> {
       return {"--config", parHome.dir()};
     },
     "the config file {home} is a directory, not a regular file", false},
    {"NamedPipe",
     [](const ConfigHome& parHome) -> std::vector<std::string> {
       const std::string wPipe = parHome.dir() + "/pipe.conf";
       if (mkfifo(wPipe.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + wPipe + " failed");
       return {"--config", wPipe};
     },
     "the config file {home}/pipe.conf is a named pipe, not a regular file", false},
    {"DevZero",
     [](const ConfigHome&) -> std::vector<std::string> {
       return {"--config", "/dev/zero"};
     },
     "the config file /dev/zero is a character device, not a regular file", false},
    {"Oversized",
     [](const ConfigHome& parHome) -> std::vector<std::string> {
       // Short lines: the limit on a line is not what refuses it.
       std::string wText;
       for (off_t i = 0; i < kMaxConfigBytes / 2; ++i) wText += "#\n";
       return {"--config", parHome.put("large.conf", wText + "gain = 2\n")};
     },
     "the config file {home}/large.conf is 65545 bytes, more than the 64 KiB a config file may hold", false},
};

// Most a refusal may take: the program's start and a stat or two.
constexpr auto kRefusedWithin = 1500ms;

class ConfigRefused : public testing::TestWithParam<RefusedRow> {};

TEST_P(ConfigRefused, AtOnceNamingTheFileAndTheFix) {
  const RefusedRow& wRow = GetParam();
  if (wRow.asRoot && geteuid() != 0) GTEST_SKIP() << "only root can give a file to nobody; CI runs the tests as root";
  ConfigHome wHome("gain = 2\n");
  TempFile wScript(feelScript());
  PtyRobot wRobot;
  std::vector<std::string> wArgs{"--device", wRobot.path(), "--remote-script", wScript.path()};
  const std::vector<std::string> wNamed = wRow.spoil(wHome);
  wArgs.insert(wArgs.end(), wNamed.begin(), wNamed.end());
  const passwd* wNobody = getpwnam("nobody");
  const std::string wError = filledIn(filledIn(wRow.error, "{home}", wHome.dir()), "{nobody}",
                                      wNobody != nullptr ? std::to_string(wNobody->pw_uid) : "?");

  Child wChild(wArgs, wHome.env());
  const int wStatus = wChild.wait(kRefusedWithin);
  ASSERT_NE(wStatus, -1) << "still running after " << kRefusedWithin.count() << " ms; " << wChild.err();
  ASSERT_TRUE(WIFEXITED(wStatus)) << wStatus;
  EXPECT_EQ(WEXITSTATUS(wStatus), 2);
  EXPECT_EQ(wChild.err(), "drovoWii: " + wError + "\nTry 'drovoWii --help'.\n");
  EXPECT_EQ(wChild.out(), "");
  EXPECT_EQ(wRobot.wire(), "");
  EXPECT_NE(wRobot.settings().c_lflag, 0U) << "the device was configured";
}

INSTANTIATE_TEST_SUITE_P(Settings, ConfigRefused, testing::ValuesIn(kRefusedRows),
                         [](const testing::TestParamInfo<RefusedRow>& parInfo) { return parInfo.param.name; });

// What a message echoes from outside (an argument, a config setting's name
// and value, a file name, TERM) cannot drive the terminal it is shown on,
// nor reorder its row: control bytes and format characters are escaped as
// the robot's are.
TEST(Settings, EchoedInputIsEscaped) {
  TempFile wName("\x1b[31mred = 1\n");
  TempFile wValue(
      "gain = \xe2\x80\xae"
      "1\n");
  TempFile wScript(feelScript());
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string shown;
  };
  const Row kRows[] = {
      {"an option", {"--\x1b[2Jx"}, {}, "unknown option '--\\x1b[2Jx'"},
      {"an option's value", {"--gain", "\x1b]0;t\a"}, {}, "gain '\\x1b]0;t\\x07' is not a number"},
      {"a setting's name", {"--config", wName.path()}, {}, "unknown setting '\\x1b[31mred'"},
      {"a setting's value", {"--config", wValue.path()}, {}, "gain '\\xe2\\x80\\xae1' is not a number"},
      {"a file name", {"--remote-script", "/nonexistent/\x1b[2J\n"}, {}, "/nonexistent/\\x1b[2J\\x0a"},
      {"the device",
       {"--device", "/nonexistent/\x1b[2J", "--remote-script", wScript.path()},
       {},
       "unable to open /nonexistent/\\x1b[2J"},
      {"--show-config",
       {"--show-config", "--device", "/dev/\x1b]0;x\a\xe2\x81\xa6"},
       {},
       "device = /dev/\\x1b]0;x\\x07\\xe2\\x81\\xa6"},
      {"TERM",
       {"--status", "--device", "/nonexistent/x", "--remote-script", wScript.path()},
       {"TERM=\x1b[2J"},
       "TERM=\\x1b[2J"},
  };
  for (const auto& wRow : kRows) {
    std::vector<std::string> wArgs{"--no-config"};
    if (wRow.args.front() == "--config") wArgs.clear();
    wArgs.insert(wArgs.end(), wRow.args.begin(), wRow.args.end());
    ChildEnv wEnv{wRow.env};
    Child wChild(wArgs, wRow.env.empty() ? ConsoleKind::pipe : ConsoleKind::terminal, wEnv);
    wChild.wait();
    const std::string wSaid = wChild.out() + wChild.err();
    EXPECT_NE(wSaid.find(wRow.shown), std::string::npos) << wRow.name << ": " << wSaid;
    for (const std::string_view wRaw : {"\x1b", "\a", "\xe2\x80\xae", "\xe2\x81\xa6"}) {
      EXPECT_EQ(wSaid.find(wRaw), std::string::npos) << wRow.name << ": " << wSaid;
    }
  }
}

// Config files as the README says they are trusted, run end to end. The
// file --config names is read as named, in /tmp too, as ssh's -F; the
// user's file is judged with every folder from the home down, and all of
// them when it lies outside the home; a symlink is followed only in a folder
// no other user may write in, so that none can swap in which file is read.
TEST(Settings, ConfigTrustEndToEnd) {
  namespace fs = std::filesystem;
  TempFile wInTmp("gain = 3\n");
  TempDir wHome;
  const std::string wReal = wHome.put("real/drovowii.conf", "gain = 2\n");
  // A world-writable folder, as another user would find it, with a symlink
  // to the operator's own file in it.
  TempDir wWorld;
  fs::permissions(wWorld.path(), fs::perms::all);
  const std::string wSwappable = wWorld.path() + "/drovowii.conf";
  fs::create_symlink(wReal, wSwappable);
  fs::create_symlink(wReal, wHome.path() + "/mine.conf");
  fs::create_directories(wHome.path() + "/linked");
  fs::create_symlink(wWorld.path(), wHome.path() + "/linked/drovowii");
  // The same symlink, in a shared folder with the sticky bit, as /tmp.
  TempDir wSticky;
  fs::permissions(wSticky.path(), fs::perms::all | fs::perms::sticky_bit);
  fs::create_symlink(wReal, wSticky.path() + "/drovowii.conf");
  TempDir wOutside;  // a user's config folder in /tmp, outside the home
  wOutside.put("drovowii/drovowii.conf", "gain = 2\n");
  struct Row {
    const char* name;
    std::string xdgConfigHome;
    std::vector<std::string> args;
    int status;
    std::string said;
  };
  const std::string kRefused = "; keep the config file in a folder of your own";
  const Row kRows[] = {
      {"--config in /tmp is read", wHome.path(), {"--config", wInTmp.path()}, 0, "gain = 3"},
      {"--config through a symlink in a folder of one's own",
       wHome.path(),
       {"--config", wHome.path() + "/mine.conf"},
       0,
       "gain = 2"},
      {"--config through a symlink in a world-writable folder",
       wHome.path(),
       {"--config", wSwappable},
       2,
       "the config file " + wSwappable + " is reached through the symlink " + wSwappable +
           ", in a folder others than its owner may write in"},
      {"--config through a symlink in a shared folder",
       wHome.path(),
       {"--config", wSticky.path() + "/drovowii.conf"},
       2,
       "is reached through the symlink " + wSticky.path() + "/drovowii.conf"},
      {"the user's file in /tmp, outside the home",
       wOutside.path(),
       {},
       2,
       "the folder /tmp above the config file " + wOutside.path() + "/drovowii/drovowii.conf is shared"},
      {"the user's file through a symlink swapped in a world-writable folder",
       wHome.path() + "/linked",
       {},
       2,
       "is reached through the symlink " + wSwappable},
  };
  for (const auto& wRow : kRows) {
    std::vector<std::string> wArgs{"HOME=" + wHome.path(), "XDG_CONFIG_HOME=" + wRow.xdgConfigHome, DROVO_EXE,
                                   "--show-config"};
    wArgs.insert(wArgs.end(), wRow.args.begin(), wRow.args.end());
    Child wChild("/usr/bin/env", wArgs);
    const int wStatus = wChild.wait();
    ASSERT_TRUE(WIFEXITED(wStatus)) << wRow.name;
    EXPECT_EQ(WEXITSTATUS(wStatus), wRow.status) << wRow.name << ": " << wChild.err();
    EXPECT_NE((wChild.out() + wChild.err()).find(wRow.said), std::string::npos)
        << wRow.name << ": " << wChild.out() << wChild.err();
  }
}

}  // namespace
