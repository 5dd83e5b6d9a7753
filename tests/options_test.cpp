// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.hpp"

#include <gtest/gtest.h>
#include <vector>

#include "pty_robot.hpp"

namespace {

// The refused rows each spoil the form in a different way, and length or counts alone would not
// catch them. "001F:32:3C:8A:71:" has the right 17 characters, twelve hex digits and five colons,
// just in the wrong places, so the check has to go by position. Both cases of hex digit pass.
TEST(Options, RemoteAddressForm) {
  struct Row {
    const char* address;
    bool ok;
  };
  const Row kRows[] = {
      {"00:1F:32:3C:8A:71", true},  {"00:1f:32:3c:8a:71", true},
      {"00:1F:32:3C:8A", false},    {"00:1F:32:3C:8A:711", false},
      {"00-1F-32-3C-8A-71", false}, {"00:1G:32:3C:8A:71", false},
      {"001F:32:3C:8A:71:", false}, {"00:1F:32:3C:8A:71:22", false},
      {"00:1F:32:3C:8A:", false},   {"", false},
  };
  for (const auto& wRow : kRows) EXPECT_EQ(isRemoteAddress(wRow.address), wRow.ok) << wRow.address;
}

// Builds an argv as main would get it: a program name first, because option parsing starts at
// argv[1], and a null pointer last that argc does not count. The strings belong to parArgs, taken
// by value, so argv dies with this call; the tests read parOptions afterwards, and it must not
// keep pointers into argv.
bool parse(std::vector<std::string> parArgs, Options& parOptions, std::string& parError) {
  parArgs.insert(parArgs.begin(), "drovoWii");
  std::vector<char*> wArgv;
  // The pointers are gathered after the program name went in: that insertion moves the strings,
  // and pointers taken earlier would dangle.
  for (auto& wArg : parArgs) wArgv.push_back(wArg.data());
  wArgv.push_back(nullptr);
  return parseOptions(static_cast<int>(parArgs.size()), wArgv.data(), parOptions, parError);
}

TEST(Options, DefaultsThenEachOption) {
  Options wOptions;
  std::string wError;
  ASSERT_TRUE(parse({}, wOptions, wError));
  EXPECT_EQ(wOptions.device, "/dev/rfcomm1");
  EXPECT_EQ(wOptions.remote, DROVO_REMOTE_ADDRESS);
  EXPECT_TRUE(wOptions.remoteScript.empty());

  // One call mixes the three spellings: a short option with its value apart, a long one joined by
  // '=', and a long one with its value apart. "--remote" is also a prefix of "--remote-script",
  // but getopt prefers the exact match. The lone "-" is a value here, not an option.
  ASSERT_TRUE(parse({"-d", "/dev/pts/7", "--remote=00:11:22:AB:CD:EF", "--remote-script", "-"}, wOptions, wError));
  EXPECT_EQ(wOptions.device, "/dev/pts/7");
  EXPECT_EQ(wOptions.remote, "00:11:22:AB:CD:EF");
  EXPECT_EQ(wOptions.remoteScript, "-");
  EXPECT_FALSE(wOptions.listRemotes);
  ASSERT_TRUE(parse({"--list-remotes"}, wOptions, wError));
  EXPECT_TRUE(wOptions.listRemotes);
}

// Messages are compared whole, so rewording one in the parser means changing its row here. An
// option is named as it was typed, even when shortened: "--devic" is reported as such, not as
// "--device".
TEST(Options, UsageErrorsSayWhich) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  const Row kRows[] = {
      {{"-x"}, "unknown option '-x'"},
      {{"--devic"}, "option '--devic' needs a value"},  // getopt takes unambiguous prefixes
      {{"-d"}, "option '-d' needs a value"},
      {{"--device="}, "the device path is empty"},
      {{"-r", "nope"},
       "remote address 'nope' is not six pairs of hex digits separated by colons, like "
       "00:1F:32:3C:8A:71"},
      {{"extra"}, "unexpected argument 'extra'; drovoWii takes options only"},
      {{"--remote-feedback", "leds.txt"},
       "--remote-feedback goes with --remote-script: a real remote shows its feedback itself"},
  };
  for (const auto& wRow : kRows) {
    // Fresh options for each row, so that nothing an earlier refused command line left behind can
    // affect the next.
    Options wOptions;
    std::string wError;
    EXPECT_FALSE(parse(wRow.args, wOptions, wError)) << wRow.args[0];
    EXPECT_EQ(wError, wRow.error);
  }
}

TEST(Options, DriveSettingsAndTheirRanges) {
  Options wOptions;
  std::string wError;
  ASSERT_TRUE(parse({}, wOptions, wError));
  EXPECT_EQ(wOptions.drive, DriveSettings{}) << "the classic drive by default";
  EXPECT_FALSE(wOptions.status);
  EXPECT_TRUE(wOptions.record.empty());
  EXPECT_EQ(wOptions.staleTiltMs, 1000);

  ASSERT_TRUE(parse({"--stale-tilt", "0"}, wOptions, wError)) << wError;
  EXPECT_EQ(wOptions.staleTiltMs, 0) << "0 turns it off";
  // Mostly edge values that must still pass: 20 is the top of the dead zone, 0.25 the bottom of
  // gain and 1 the bottom of max speed. The rows further down refuse their neighbours, such as 21,
  // 0.2 and 0.
  ASSERT_TRUE(parse({"--dead-zone", "20", "--gain=0.25", "--max-speed", "1", "--hold-b", "--grip", "sideways", "-s",
                     "--record", "drive.remote"},
                    wOptions, wError))
      << wError;
  EXPECT_EQ(wOptions.drive.deadZone, 20);
  // Exact comparison of doubles works because 0.25 has an exact binary form, as do the other gains
  // expected in these tests.
  EXPECT_EQ(wOptions.drive.gain, 0.25);
  EXPECT_EQ(wOptions.drive.maxSpeed, 1);
  EXPECT_TRUE(wOptions.drive.holdB);
  EXPECT_EQ(wOptions.drive.grip, Grip::sideways);
  EXPECT_TRUE(wOptions.status);
  EXPECT_EQ(wOptions.record, "drive.remote");
  // The first gain does its own work: 4 is the top of the range, and refusing it would fail the
  // parse even though 1.5 replaces it.
  ASSERT_TRUE(parse({"--gain", "4", "--gain", "1.5", "--grip", "upright"}, wOptions, wError)) << wError;
  EXPECT_EQ(wOptions.drive.gain, 1.5) << "the last one counts";
  EXPECT_EQ(wOptions.drive.grip, Grip::upright);

  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  // The kind of error matters as well as the refusal. 99999999999 does not fit a 32-bit int, yet
  // must be called out of range, not malformed. "1e0" equals 1, well inside the range, but
  // exponent form is not accepted as a number. "--gripe" is longer than "--grip", so it is no
  // prefix of it and stays unknown.
  const Row kRows[] = {
      {{"--dead-zone", "21"}, "dead zone '21' is out of range; it must be 0..20"},
      {{"--dead-zone", "-1"}, "dead zone '-1' is out of range; it must be 0..20"},
      {{"--dead-zone", "3.5"}, "dead zone '3.5' is not a whole number; it must be 0..20"},
      {{"--dead-zone", "99999999999"}, "dead zone '99999999999' is out of range; it must be 0..20"},
      {{"--max-speed", "0"}, "max speed '0' is out of range; it must be 1..40"},
      {{"--stale-tilt", "60001"}, "stale tilt '60001' is out of range; it must be 0..60000"},
      {{"--max-speed", "41"}, "max speed '41' is out of range; it must be 1..40"},
      {{"--gain", "0.2"}, "gain '0.2' is out of range; it must be 0.25..4"},
      {{"--gain", "4.01"}, "gain '4.01' is out of range; it must be 0.25..4"},
      {{"--gain", "nan"}, "gain 'nan' is not a number; it must be 0.25..4"},
      {{"--gain", "1e0"}, "gain '1e0' is not a number; it must be 0.25..4"},
      {{"--gain", ""}, "gain '' is not a number; it must be 0.25..4"},
      {{"--grip", "left"}, "grip 'left' is not upright or sideways"},
      {{"--record", ""}, "the record path is empty"},
      {{"--hold-b=yes"}, "option '--hold-b' takes no value"},
      {{"--gripe", "x"}, "unknown option '--gripe'"},
  };
  // wOptions still holds the settings accepted above, and only the result and message are checked.
  // wError is reused too, so a failure has to replace the old text, not add to it.
  for (const auto& wRow : kRows) {
    EXPECT_FALSE(parse(wRow.args, wOptions, wError)) << wRow.args[0];
    EXPECT_EQ(wError, wRow.error);
  }
}

TEST(ConfigText, SettingsAndErrorsWithTheirLine) {
  Options wOptions = defaultOptions();
  std::string wError;
  // The text also covers the layout allowed: both comment signs, an empty line, '=' with and
  // without spaces, and a last line without a newline. The switches are turned on by three
  // different words: yes, on and true.
  ASSERT_TRUE(
      applyConfigText("# my robot\n; an inih comment\n\ndevice = /dev/rfcomm0\nremote=00:11:22:AB:CD:EF\n"
                      "dead-zone = 3\ngain = 2\nmax-speed = 30\nhold-b = yes\ngrip = sideways\n"
                      "reconnect = on\nstatus = true\nrecord = /tmp/last.remote\nstale-tilt = 500",
                      "my.conf", wOptions, wError))
      << wError;
  EXPECT_EQ(wOptions.device, "/dev/rfcomm0");
  EXPECT_EQ(wOptions.remote, "00:11:22:AB:CD:EF");
  EXPECT_EQ(wOptions.drive.deadZone, 3);
  EXPECT_EQ(wOptions.drive.gain, 2);
  EXPECT_EQ(wOptions.drive.maxSpeed, 30);
  EXPECT_TRUE(wOptions.drive.holdB);
  EXPECT_EQ(wOptions.drive.grip, Grip::sideways);
  EXPECT_TRUE(wOptions.reconnect);
  EXPECT_EQ(wOptions.staleTiltMs, 500);
  EXPECT_TRUE(wOptions.status);
  EXPECT_EQ(wOptions.record, "/tmp/last.remote");
  // Applied over the settings just read, so a later text can turn a switch off again. The first
  // line ends in \r\n: were the \r kept in the value, "no" would not be recognised.
  ASSERT_TRUE(applyConfigText("hold-b = no\r\nstatus = off\n", "my.conf", wOptions, wError)) << wError;
  EXPECT_FALSE(wOptions.drive.holdB);
  EXPECT_FALSE(wOptions.status);

  struct Row {
    std::string text;
    std::string error;
  };
  const Row kRows[] = {
      {"gain = 2\ndead-zone = 30\n", "my.conf:2: dead zone '30' is out of range; it must be 0..20"},
      {"\n\nspeed = 3\n", "my.conf:3: unknown setting 'speed'; the settings are the long options of --help"},
      {"hold-b\n", "my.conf:1: not a 'name = value' line"},
      {"# a\nhold-b = maybe\n", "my.conf:2: hold-b 'maybe' is not yes or no"},
      {"config = other.conf\n", "my.conf:1: 'config' goes on the command line only"},
      {"help = yes\n", "my.conf:1: 'help' goes on the command line only"},
      {"list-remotes = yes\n", "my.conf:1: 'list-remotes' goes on the command line only"},
      {"[drive]\ngain = 2\n", "my.conf:2: sections are not used; put 'gain' above '[drive]'"},
      {"gain = 2\n  3\n", "my.conf:2: a setting starts at the beginning of its line"},
      {"device =\n", "my.conf:1: the device path is empty"},
      {"remote = 00:11\n",
       "my.conf:1: remote address '00:11' is not six pairs of hex digits separated by colons, like "
       "00:1F:32:3C:8A:71"},
      {"gain = 2 # double\n", "my.conf:1: gain '2 # double' is not a number; it must be 0.25..4"},
      {"grip = sideways\n[x\n", "my.conf:2: not a 'name = value' line"},
      {"gain = 3\ndevice = " + std::string(300, 'd') + "\n", "my.conf:2: line is longer than 198 bytes"},
      {"gain = 9\nspeed = 3\n", "my.conf:1: gain '9' is out of range; it must be 0.25..4"},
      {"speed\ngain = 9\n", "my.conf:1: not a 'name = value' line"},
  };
  for (const auto& wRow : kRows) {
    Options wInto = defaultOptions();
    EXPECT_FALSE(applyConfigText(wRow.text, "my.conf", wInto, wError)) << wRow.text;
    EXPECT_EQ(wError, wRow.error) << wRow.text;
  }
}

// The first argument counts only when it is an absolute path; null, empty and relative ones fall
// back to .config under the second. With neither there is no user file, shown by an empty path,
// while the system path does not depend on them.
TEST(ConfigFiles, TheUsualPlaces) {
  EXPECT_EQ(defaultConfigPlaces("/x/cfg", "/home/u").user, "/x/cfg/drovowii/drovowii.conf");
  EXPECT_EQ(defaultConfigPlaces(nullptr, "/home/u").user, "/home/u/.config/drovowii/drovowii.conf");
  EXPECT_EQ(defaultConfigPlaces("", "/home/u").user, "/home/u/.config/drovowii/drovowii.conf");
  EXPECT_EQ(defaultConfigPlaces("relative", "/home/u").user, "/home/u/.config/drovowii/drovowii.conf");
  EXPECT_EQ(defaultConfigPlaces(nullptr, nullptr).user, "");
  EXPECT_EQ(defaultConfigPlaces(nullptr, nullptr).system, "/etc/drovowii.conf");
}

// Like parse(), with the same lifetime of argv, but through loadOptions, which also reads config
// files from the places given, so no test depends on the files of the machine it runs on.
bool load(std::vector<std::string> parArgs, const ConfigPlaces& parPlaces, Options& parOptions, std::string& parError) {
  parArgs.insert(parArgs.begin(), "drovoWii");
  std::vector<char*> wArgv;
  for (auto& wArg : parArgs) wArgv.push_back(wArg.data());
  wArgv.push_back(nullptr);
  return loadOptions(static_cast<int>(parArgs.size()), wArgv.data(), parPlaces, parOptions, parError);
}

TEST(ConfigFiles, SystemThenUserThenCommandLine) {
  TempFile wSystem("device = /dev/rfcomm0\ndead-zone = 2\ngain = 2\nmax-speed = 20\n");
  TempFile wUser("dead-zone = 5\ngain = 3\n");
  TempFile wOther("max-speed = 10\n");
  // Each file sets a different subset, so the result shows where a value came from: dead zone 5
  // and gain 3 from the user's file over the system's 2 and 2, device and max speed 20 from the
  // system's alone.
  const ConfigPlaces kPlaces{wSystem.path(), wUser.path()};
  struct Row {
    const char* name;
    std::vector<std::string> args;
    ConfigPlaces places;
    std::string device;
    int deadZone;
    double gain;
    int maxSpeed;
  };
  // A missing file in the usual places is no error and leaves the defaults: dead zone 0, gain 1,
  // max speed 40. With --config the two usual files are not read at all, so just max speed
  // changes, to 10, and the dead zone goes back to 0, not 5 or 2.
  const Row kRows[] = {
      {"both files, the user's last", {}, kPlaces, "/dev/rfcomm0", 5, 3, 20},
      {"the command line last", {"--gain", "0.5"}, kPlaces, "/dev/rfcomm0", 5, 0.5, 20},
      {"no user file", {}, {wSystem.path(), "/nonexistent/drovowii.conf"}, "/dev/rfcomm0", 2, 2, 20},
      {"neither file", {}, {"/nonexistent/a.conf", "/nonexistent/b.conf"}, "/dev/rfcomm1", 0, 1, 40},
      {"--config in place of both", {"--config", wOther.path()}, kPlaces, "/dev/rfcomm1", 0, 1, 10},
      {"--no-config", {"--no-config", "--max-speed", "7"}, kPlaces, "/dev/rfcomm1", 0, 1, 7},
  };
  for (const auto& wRow : kRows) {
    Options wOptions;
    std::string wError;
    ASSERT_TRUE(load(wRow.args, wRow.places, wOptions, wError)) << wRow.name << ": " << wError;
    EXPECT_EQ(wOptions.device, wRow.device) << wRow.name;
    EXPECT_EQ(wOptions.drive.deadZone, wRow.deadZone) << wRow.name;
    EXPECT_EQ(wOptions.drive.gain, wRow.gain) << wRow.name;
    EXPECT_EQ(wOptions.drive.maxSpeed, wRow.maxSpeed) << wRow.name;
  }

  TempFile wBad("gain = 2\nhold-b = sometimes\n");
  Options wOptions;
  std::string wError;
  // The system file is good, so the message has to name the user's file and count lines within it.
  EXPECT_FALSE(load({}, {wSystem.path(), wBad.path()}, wOptions, wError));
  EXPECT_EQ(wError, wBad.path() + ":2: hold-b 'sometimes' is not yes or no");
  // Unlike the usual places, a file named with --config must exist.
  EXPECT_FALSE(load({"--config", "/nonexistent/my.conf"}, kPlaces, wOptions, wError));
  EXPECT_EQ(wError, "cannot read the config file /nonexistent/my.conf: No such file or directory");
  // A bad command line is said before any file is read.
  EXPECT_FALSE(load({"--gain", "9"}, {wBad.path(), ""}, wOptions, wError));
  // The config file given is broken as well; had it been read first, the message would be about
  // its hold-b line.
  EXPECT_EQ(wError, "gain '9' is out of range; it must be 0.25..4");
  // Help is there even when a config file is broken.
  EXPECT_TRUE(load({"--help"}, {wBad.path(), ""}, wOptions, wError)) << wError;
  EXPECT_TRUE(wOptions.help);
}

}  // namespace
