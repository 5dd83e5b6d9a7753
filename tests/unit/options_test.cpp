// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include "option_table.hpp"
#include "pty_robot.hpp"

namespace {

// The form is judged by where the colons stand as well as by length. The row with "001F" has the
// right 17 characters and five colons, but in the wrong places, and must still be refused.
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

// The options a result holds, or its failure's message: the tests below
// check either in one line.
bool took(Result<Options> parResult, Options& parOptions, std::string& parError) {
  // Only one of the two outputs is written: a failure leaves parOptions as it was, and a success
  // leaves parError as it was. Read parError only after a false result, or it may be an earlier
  // call's message.
  if (!parResult) {
    parError = parResult.error();
    return false;
  }
  // The whole object is replaced, so nothing set by an earlier parse into the same variable
  // survives into the next one.
  parOptions = std::move(*parResult);
  return true;
}

// Runs the command line alone, with no config file. The arguments come by value because argv needs
// writable characters and the program name has to be put in front of them.
bool parse(std::vector<std::string> parArgs, Options& parOptions, std::string& parError) {
  parArgs.insert(parArgs.begin(), "drovoWii");
  std::vector<char*> wArgv;
  // The pointers are taken after the insert above, as inserting moves the strings and would leave
  // earlier pointers dangling. From here on parArgs must not change.
  for (auto& wArg : parArgs) wArgv.push_back(wArg.data());
  // argv ends with a null pointer that argc does not count, which is why parArgs.size() and not
  // wArgv.size() is passed.
  wArgv.push_back(nullptr);
  return took(parseOptions(static_cast<int>(parArgs.size()), wArgv.data()), parOptions, parError);
}

// Applies the text over whatever parOptions already holds, so a test can lay one text over
// another. parName is the file name that messages carry before the line number.
bool applied(std::string_view parText, const std::string& parName, Options& parOptions, std::string& parError) {
  const Result<> wApplied = applyConfigText(parText, parName, parOptions);
  if (!wApplied) parError = wApplied.error();
  return wApplied.ok();
}

TEST(Options, DefaultsThenEachOption) {
  Options wOptions;
  std::string wError;
  ASSERT_TRUE(parse({}, wOptions, wError));
  EXPECT_EQ(wOptions.device, "/dev/rfcomm1");
  // The default address is set when the program is built and may be empty, so the test compares
  // with the macro and not with a fixed address.
  EXPECT_EQ(wOptions.remote, DROVO_REMOTE_ADDRESS);
  EXPECT_TRUE(wOptions.remoteScript.empty());

  // Covers a short option, a value joined by '=' and a value as the next word. The lone "-" must
  // be taken as the value of --remote-script and not as an option.
  ASSERT_TRUE(parse({"-d", "/dev/pts/7", "--remote=00:11:22:AB:CD:EF", "--remote-script", "-"}, wOptions, wError));
  EXPECT_EQ(wOptions.device, "/dev/pts/7");
  EXPECT_EQ(wOptions.remote, "00:11:22:AB:CD:EF");
  EXPECT_EQ(wOptions.remoteScript, "-");
  EXPECT_FALSE(wOptions.listRemotes);
  ASSERT_TRUE(parse({"--list-remotes"}, wOptions, wError));
  EXPECT_TRUE(wOptions.listRemotes);
}

TEST(Options, UsageErrorsSayWhich) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  // Messages quote the option as it was typed: "--devic" is resolved to --device, as the complaint
  // about its missing value shows, yet it is named in its short form. "--device=" differs from
  // "-d" alone: it has a value, which is empty.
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
    Options wOptions;
    std::string wError;
    EXPECT_FALSE(parse(wRow.args, wOptions, wError)) << wRow.args[0];
    EXPECT_EQ(wError, wRow.error);
  }
}

// --help fits an 80-column terminal, and names every option with its value
// and the build's defaults, however its words are wrapped.
TEST(Options, HelpFitsEightyColumnsAndNamesEveryOption) {
  const std::string wHelp = usageText();
  std::stringstream wLines(wHelp);
  for (std::string wLine; std::getline(wLines, wLine);) EXPECT_LE(wLine.size(), 80U) << wLine;
  // Joining all words with single blanks undoes the wrapping, so an option and its value are found
  // even when a line break fell between them.
  std::string wFlowing;
  std::stringstream wWords(wHelp);
  for (std::string wWord; wWords >> wWord;) wFlowing += wWord + " ";
  for (const auto& wEntry : optionTable()) {
    std::string wNames = std::string("--") + wEntry.name;
    // Builds the entry as help prints it, with the short name, a comma, the long name and then the
    // value's name. A shortName of 0 means the option has no short form.
    if (wEntry.shortName != 0) wNames = std::string("-") + wEntry.shortName + ", " + wNames;
    if (wEntry.takesValue()) wNames.append(" ").append(wEntry.metavar);
    // The blanks at both ends make it a match of whole words. Without the last one,
    // "--remote-script" could pass for an option whose name merely begins it.
    EXPECT_NE(wFlowing.find(" " + wNames + " "), std::string::npos) << wNames;
  }
  // A build without a remote address has no value to print, so help must say in words what happens
  // instead.
  const std::string wRemote = std::string(DROVO_REMOTE_ADDRESS).empty() ? "the first connected" : DROVO_REMOTE_ADDRESS;
  // These are taken from the same functions the program uses, so a changed default needs no change
  // here. The system's path does not depend on the environment, hence the two null arguments.
  const std::string kDefaults[] = {std::string("(default ").append(defaultOptions().device).append(")"),
                                   std::string("(default ").append(wRemote).append(")"),
                                   std::string(" ").append(defaultConfigPlaces(nullptr, nullptr).system).append(" ")};
  for (const std::string& wDefault : kDefaults) {
    EXPECT_NE(wFlowing.find(wDefault), std::string::npos) << wDefault << "\n" << wHelp;
  }
}

TEST(Options, WordsWrappedToTheirLines) {
  struct Row {
    const char* text;
    // The room on the first line, which may differ from that of the later lines in width. With 3
    // and 13, "one" fills the first line and "two three", 9 characters, fits the second.
    size_t first;
    size_t width;
    std::vector<std::string> lines;
  };
  // A word longer than the width is not cut but gets a line of its own: "longword" has 8
  // characters in a width of 4. Runs of blanks leave no empty words, and an empty text still gives
  // one empty line.
  const Row kRows[] = {
      {"one two three", 7, 7, {"one two", "three"}},
      {"one two three", 3, 13, {"one", "two three"}},
      {"a  longword b", 4, 4, {"a", "longword", "b"}},
      {"", 10, 10, {""}},
  };
  for (const auto& wRow : kRows) EXPECT_EQ(wrapWords(wRow.text, wRow.first, wRow.width), wRow.lines) << wRow.text;
}

// Goes through the defaults, then values exactly at the limits, then values just past them, so
// that a shifted bound fails on one side or the other.
TEST(Options, DriveSettingsAndTheirRanges) {
  Options wOptions;
  std::string wError;
  ASSERT_TRUE(parse({}, wOptions, wError));
  EXPECT_EQ(wOptions.drive, DriveSettings{}) << "the classic drive by default";
  EXPECT_FALSE(wOptions.status);
  EXPECT_FALSE(wOptions.robotRaw) << "the robot's bytes escaped by default";
  EXPECT_TRUE(wOptions.record.empty());
  EXPECT_EQ(wOptions.staleTiltMs, 1000);

  ASSERT_TRUE(parse({"--stale-tilt", "0"}, wOptions, wError)) << wError;
  EXPECT_EQ(wOptions.staleTiltMs, 0) << "0 turns it off";
  // 20, 0.25 and 1 are themselves limits and must be accepted. The table below refuses their
  // neighbours 21, 0.2 and 0.
  ASSERT_TRUE(parse({"--dead-zone", "20", "--gain=0.25", "--max-speed", "1", "--hold-b", "--grip", "sideways", "-s",
                     "--record", "drive.remote", "--robot-raw"},
                    wOptions, wError))
      << wError;
  EXPECT_EQ(wOptions.drive.deadZone, 20);
  // Exact comparison works here because 0.25 and 1.5 have exact binary forms.
  EXPECT_EQ(wOptions.drive.gain, 0.25);
  EXPECT_EQ(wOptions.drive.maxSpeed, 1);
  EXPECT_TRUE(wOptions.drive.holdB);
  EXPECT_EQ(wOptions.drive.grip, Grip::sideways);
  EXPECT_TRUE(wOptions.status);
  EXPECT_TRUE(wOptions.robotRaw);
  EXPECT_EQ(wOptions.record, "drive.remote");
  ASSERT_TRUE(parse({"--gain", "4", "--gain", "1.5", "--grip", "upright"}, wOptions, wError)) << wError;
  EXPECT_EQ(wOptions.drive.gain, 1.5) << "the last one counts";
  EXPECT_EQ(wOptions.drive.grip, Grip::upright);

  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  // A number too big for a 32-bit int is still called out of range, not malformed. Gain takes
  // plain decimals, so "nan" and "1e0" are no numbers to it. For "--max-sped=30" the suggestion
  // comes from the name before the '=', while the message quotes the whole word. "--rec" begins
  // two options, so both are listed instead of one being chosen.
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
      {{"--grip", "sidways"}, "grip 'sidways' is not upright or sideways; did you mean 'sideways'?"},
      {{"--rec", "x.remote"}, "unknown option '--rec'; it begins --reconnect, --record"},
      {{"--record", ""}, "the record path is empty"},
      {{"--hold-b=yes"}, "option '--hold-b' takes no value"},
      {{"--gripe", "x"}, "unknown option '--gripe'; did you mean '--grip'?"},
      {{"--devcie", "robot"}, "unknown option '--devcie'; did you mean '--device'?"},
      {{"--max-sped=30"}, "unknown option '--max-sped=30'; did you mean '--max-speed'?"},
      {{"--fast"}, "unknown option '--fast'"},
  };
  // wOptions is shared by the rows because took leaves it alone on failure. Only the message of
  // the current row is compared.
  for (const auto& wRow : kRows) {
    EXPECT_FALSE(parse(wRow.args, wOptions, wError)) << wRow.args[0];
    EXPECT_EQ(wError, wRow.error);
  }
}

TEST(ConfigText, SettingsAndErrorsWithTheirLine) {
  Options wOptions = defaultOptions();
  std::string wError;
  // The text mixes both comment signs, an empty line, blanks and no blanks around '=', and several
  // words for true. Its last line has no newline and must be read all the same.
  ASSERT_TRUE(
      applied("# my robot\n; an inih comment\n\ndevice = /dev/rfcomm0\nremote=00:11:22:AB:CD:EF\n"
              "dead-zone = 3\ngain = 2\nmax-speed = 30\nhold-b = yes\ngrip = sideways\n"
              "reconnect = on\nstatus = true\nrecord = /tmp/last.remote\nstale-tilt = 500\n"
              "robot-raw = yes",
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
  EXPECT_TRUE(wOptions.robotRaw);
  EXPECT_EQ(wOptions.record, "/tmp/last.remote");
  // Laid over the options of the first text, so the switches are seen going from on to off. The
  // carriage return of a CRLF line must be dropped, or the value would be "no" with an extra
  // character and be refused.
  ASSERT_TRUE(applied("hold-b = no\r\nstatus = off\nrobot-raw = no\n", "my.conf", wOptions, wError)) << wError;
  EXPECT_FALSE(wOptions.drive.holdB);
  EXPECT_FALSE(wOptions.status);
  EXPECT_FALSE(wOptions.robotRaw);

  struct Row {
    std::string text;
    std::string error;
  };
  const Row kRows[] = {
      {"gain = 2\ndead-zone = 30\n", "my.conf:2: dead zone '30' is out of range; it must be 0..20"},
      {"\n\nspeed = 3\n", "my.conf:3: unknown setting 'speed'; the settings are the long options of --help"},
      {"max-sped = 30\n", "my.conf:1: unknown setting 'max-sped'; did you mean 'max-speed'?"},
      // Not the command line's --config: a config file cannot set it.
      {"confg = a.conf\n", "my.conf:1: unknown setting 'confg'; the settings are the long options of --help"},
      {"hold-b\n", "my.conf:1: not a 'name = value' line"},
      {"# a\nhold-b = maybe\n", "my.conf:2: hold-b 'maybe' is not yes or no"},
      {"config = other.conf\n", "my.conf:1: 'config' goes on the command line only"},
      {"help = yes\n", "my.conf:1: 'help' goes on the command line only"},
      {"list-remotes = yes\n", "my.conf:1: 'list-remotes' goes on the command line only"},
      {"show-config = yes\n", "my.conf:1: 'show-config' goes on the command line only"},
      {"[drive]\ngain = 2\n", "my.conf:2: sections are not used; put 'gain' above '[drive]'"},
      {"gain = 2\n  3\n", "my.conf:2: a setting starts at the beginning of its line"},
      {"device =\n", "my.conf:1: the device path is empty"},
      {"remote = 00:11\n",
       "my.conf:1: remote address '00:11' is not six pairs of hex digits separated by colons, like "
       "00:1F:32:3C:8A:71"},
      {"gain = 2#double\n", "my.conf:1: gain '2#double' is not a number; it must be 0.25..4"},
      {"gain = # two\n", "my.conf:1: gain '' is not a number; it must be 0.25..4"},
      {"hold-b = yess\n", "my.conf:1: hold-b 'yess' is not yes or no; did you mean 'yes'?"},
      {"hold-b = Fasle\n", "my.conf:1: hold-b 'Fasle' is not yes or no; did you mean 'false'?"},
      {"grip = UP\n", "my.conf:1: grip 'UP' is not upright or sideways"},
      {"grip = sideways\n[x\n", "my.conf:2: not a 'name = value' line"},
      {"gain = 3\ndevice = " + std::string(300, 'd') + "\n", "my.conf:2: line is longer than 198 bytes"},
      {"gain = 9\nspeed = 3\n", "my.conf:1: gain '9' is out of range; it must be 0.25..4"},
      {"speed\ngain = 9\n", "my.conf:1: not a 'name = value' line"},
  };
  for (const auto& wRow : kRows) {
    // Each row starts from the defaults again, so nothing a former row set can reach this one.
    Options wInto = defaultOptions();
    EXPECT_FALSE(applied(wRow.text, "my.conf", wInto, wError)) << wRow.text;
    EXPECT_EQ(wError, wRow.error) << wRow.text;
  }
}

// Words in any case; a comment may follow a value, but a '#' or ';' inside
// a word is the value's.
TEST(ConfigText, ValuesInAnyCaseAndCommentsAfterThem) {
  struct Row {
    const char* text;
    // Reads one setting back as text, so settings of different types share a table. A plain
    // function pointer is enough because the lambdas below capture nothing.
    std::string (*get)(const Options&);
    const char* value;  // nullptr: refused
  };
  // The return type is spelt out because the two literals would otherwise make it const char*, and
  // the lambda would no longer convert to the pointer type in Row.
  auto holdB = [](const Options& o) -> std::string { return o.drive.holdB ? "yes" : "no"; };
  // std::to_string prints six decimals, so a gain of 2 is expected as "2.000000".
  auto gain = [](const Options& o) { return std::to_string(o.drive.gain); };
  auto grip = [](const Options& o) -> std::string { return o.drive.grip == Grip::sideways ? "sideways" : "upright"; };
  auto device = [](const Options& o) { return o.device; };
  // realtime has more than two states, and the ones other than yes are put together here, since
  // the row that uses this only asks for yes.
  auto realtime = [](const Options& o) -> std::string { return o.realtime == Realtime::yes ? "yes" : "not yes"; };
  // What decides is the blank before the sign: "2 # two" and a tab before '#' start a comment,
  // "serial#1" does not. "yes;no" is therefore one word and is refused as a value. With "#;" the
  // comment starts at the first sign.
  const Row kRows[] = {
      {"hold-b = YES", holdB, "yes"},
      {"hold-b = True", holdB, "yes"},
      {"hold-b = ON", holdB, "yes"},
      {"hold-b = Off", holdB, "no"},
      {"grip = Sideways", grip, "sideways"},
      {"realtime = YES", realtime, "yes"},
      {"gain = 2 # two", gain, "2.000000"},
      {"gain = 2 ; two", gain, "2.000000"},
      {"gain = 2\t# two", gain, "2.000000"},
      {"gain = 2   ", gain, "2.000000"},
      {"hold-b = yes # while B is held", holdB, "yes"},
      {"hold-b = yes;no", holdB, nullptr},
      {"device = /dev/serial#1", device, "/dev/serial#1"},
      {"device = /dev/rfcomm0;1 # the second", device, "/dev/rfcomm0;1"},
      {"device = /dev/rfcomm0 #; two comments", device, "/dev/rfcomm0"},
  };
  for (const auto& wRow : kRows) {
    Options wOptions = defaultOptions();
    std::string wError;
    const bool wTaken = applied(std::string(wRow.text) + "\n", "my.conf", wOptions, wError);
    EXPECT_EQ(wTaken, wRow.value != nullptr) << wRow.text << ": " << wError;
    // EXPECT_EQ above does not end the test when it fails, so the null check is needed here too:
    // comparing a std::string with a null pointer is undefined.
    if (wTaken && wRow.value != nullptr) {
      EXPECT_EQ(wRow.get(wOptions), wRow.value) << wRow.text;
    }
  }
  // The command line takes words in any case too.
  Options wOptions;
  std::string wError;
  ASSERT_TRUE(parse({"--grip", "SIDEWAYS", "--realtime", "No"}, wOptions, wError)) << wError;
  EXPECT_EQ(wOptions.drive.grip, Grip::sideways);
  EXPECT_EQ(wOptions.realtime, Realtime::no);
}

TEST(ConfigFiles, TheUsualPlaces) {
  EXPECT_EQ(defaultConfigPlaces("/x/cfg", "/home/u").user, "/x/cfg/drovowii/drovowii.conf");
  EXPECT_EQ(defaultConfigPlaces(nullptr, "/home/u").user, "/home/u/.config/drovowii/drovowii.conf");
  EXPECT_EQ(defaultConfigPlaces("", "/home/u").user, "/home/u/.config/drovowii/drovowii.conf");
  // The first argument counts only when it is an absolute path. Null, empty and relative values
  // all fall back to .config in the home.
  EXPECT_EQ(defaultConfigPlaces("relative", "/home/u").user, "/home/u/.config/drovowii/drovowii.conf");
  // With neither argument there is no place for a user's file, and the empty path says so. The
  // system's path stays the same.
  EXPECT_EQ(defaultConfigPlaces(nullptr, nullptr).user, "");
  EXPECT_EQ(defaultConfigPlaces(nullptr, nullptr).system, "/etc/drovowii.conf");
}

// Like parse, but through loadOptions, which also reads the config files found at parPlaces. The
// same rules hold for the argv pointers: strings first, then pointers, then the closing null.
bool load(std::vector<std::string> parArgs, const ConfigPlaces& parPlaces, Options& parOptions, std::string& parError) {
  parArgs.insert(parArgs.begin(), "drovoWii");
  std::vector<char*> wArgv;
  for (auto& wArg : parArgs) wArgv.push_back(wArg.data());
  wArgv.push_back(nullptr);
  return took(loadOptions(static_cast<int>(parArgs.size()), wArgv.data(), parPlaces), parOptions, parError);
}

// The places of a test: the system's file may be the test's user's, and the
// user's file lies in a private home.
// A folder in which every folder from / down is writable by its owner
// alone, as the system's file must lie in: the build's own, the user's
// home, or for root /run, whichever is first. A build in a clone under
// /tmp is not one.
std::string privateFolder() {
  const auto wPrivate = [](std::filesystem::path parFolder) {
    // The path is its own loop variable, so it is taken by value. Each folder is tested before the
    // check for the root, so "/" is judged as well.
    for (;; parFolder = parFolder.parent_path()) {
      struct stat wStat {};
      // A folder that cannot be looked up counts as not private. Write permission for group or
      // others is enough to fail, even with the sticky bit, which is how a folder under /tmp is
      // ruled out.
      if (stat(parFolder.c_str(), &wStat) != 0 || (wStat.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
      // This also ends the loop: the parent of "/" is "/" again, so without it the walk would
      // never stop.
      if (parFolder == parFolder.root_path()) return true;
    }
  };
  const char* wHome = getenv("HOME");
  for (const std::string& wFolder : {std::string(DROVO_BINARY_DIR), std::string(wHome != nullptr ? wHome : ""),
                                     std::string(getuid() == 0 ? "/run" : "")}) {
    // The path is made absolute first, because the parents of a relative one run out in an empty
    // path and not at "/". Empty candidates stand for a missing HOME or a user who is not root.
    if (!wFolder.empty() && wPrivate(std::filesystem::absolute(wFolder))) return wFolder;
  }
  // Reached when no candidate passed. The build's folder is returned even so, and a test that
  // loads the system's file from it may then fail on the folder check.
  return DROVO_BINARY_DIR;
}

// The system's file, in a folder no one else may write in, since every
// folder above it is judged from /.
class SystemFile {
 public:
  // The folder is picked first, in the initializer, and the file is written into it. The path that
  // put returns is what the tests hand to loadOptions.
  explicit SystemFile(const std::string& parText) : mDir(privateFolder()) {
    mPath = mDir.put("drovowii.conf", parText);
  }
  const std::string& path() const { return mPath; }

 private:
  TempDir mDir;
  std::string mPath;
};

// The last field is the owner the system's file must have. Giving the test's own user lets the
// tests run without root, as the files they write belong to that user.
ConfigPlaces testPlaces(const std::string& parSystem, const std::string& parUser, const std::string& parHome) {
  return {parSystem, parUser, parHome, getuid()};
}

// The values are spread so that every layer shows: device and max-speed stand only in the system's
// file, dead-zone and gain in both files with different values, and the command line changes gain
// alone in one row.
TEST(ConfigFiles, SystemThenUserThenCommandLine) {
  TempDir wHome;
  SystemFile wSystem("device = /dev/rfcomm0\ndead-zone = 2\ngain = 2\nmax-speed = 20\n");
  const std::string wUser = wHome.put("drovowii.conf", "dead-zone = 5\ngain = 3\n");
  TempFile wOther("max-speed = 10\n");
  const ConfigPlaces kPlaces = testPlaces(wSystem.path(), wUser, wHome.path());
  struct Row {
    const char* name;
    std::vector<std::string> args;
    ConfigPlaces places;
    std::string device;
    int deadZone;
    double gain;
    int maxSpeed;
  };
  // In the first row gain goes from the default 1 to the system's 2 and then the user's 3, while
  // device keeps the system's value as no later layer names it. With --config the files at the
  // usual places do not count at all, so device is back at its default and just max-speed 10 is
  // taken. A missing file at a usual place is no error.
  const Row kRows[] = {
      {"both files, the user's last", {}, kPlaces, "/dev/rfcomm0", 5, 3, 20},
      {"the command line last", {"--gain", "0.5"}, kPlaces, "/dev/rfcomm0", 5, 0.5, 20},
      {"no user file",
       {},
       testPlaces(wSystem.path(), "/nonexistent/drovowii.conf", wHome.path()),
       "/dev/rfcomm0",
       2,
       2,
       20},
      {"neither file", {}, {"/nonexistent/a.conf", "/nonexistent/b.conf"}, "/dev/rfcomm1", 0, 1, 40},
      {"--config in place of both", {"--config", wOther.path()}, kPlaces, "/dev/rfcomm1", 0, 1, 10},
      {"--no-config", {"--no-config", "--max-speed", "7"}, kPlaces, "/dev/rfcomm1", 0, 1, 7},
  };
  for (const auto& wRow : kRows) {
    Options wOptions;
    std::string wError;
    // Asserted and not just expected, since after a failed load the options say nothing about this
    // row.
    ASSERT_TRUE(load(wRow.args, wRow.places, wOptions, wError)) << wRow.name << ": " << wError;
    EXPECT_EQ(wOptions.device, wRow.device) << wRow.name;
    EXPECT_EQ(wOptions.drive.deadZone, wRow.deadZone) << wRow.name;
    EXPECT_EQ(wOptions.drive.gain, wRow.gain) << wRow.name;
    EXPECT_EQ(wOptions.drive.maxSpeed, wRow.maxSpeed) << wRow.name;
  }

  const std::string wBad = wHome.put("bad.conf", "gain = 2\nhold-b = sometimes\n");
  Options wOptions;
  std::string wError;
  EXPECT_FALSE(load({}, testPlaces(wSystem.path(), wBad, wHome.path()), wOptions, wError));
  EXPECT_EQ(wError, wBad + ":2: hold-b 'sometimes' is not yes or no");
  // A file named by --config has to exist, unlike the files at the usual places, which may be
  // absent.
  EXPECT_FALSE(load({"--config", "/nonexistent/my.conf"}, kPlaces, wOptions, wError));
  EXPECT_EQ(wError, "cannot read the config file /nonexistent/my.conf: No such file or directory");
  // A bad command line is said before any file is read.
  EXPECT_FALSE(load({"--gain", "9"}, testPlaces(wBad, "", ""), wOptions, wError));
  // wBad stands at the system's place with an error of its own, so getting the message about gain
  // shows that the command line was judged first.
  EXPECT_EQ(wError, "gain '9' is out of range; it must be 0.25..4");
  // Help is there even when a config file is broken.
  EXPECT_TRUE(load({"--help"}, testPlaces(wBad, "", ""), wOptions, wError)) << wError;
  EXPECT_TRUE(wOptions.help);
  // As much as a config file may hold is read, comments and all.
  const size_t kMost = kMaxConfigBytes;
  // The setting comes first and takes 9 bytes. The loop then adds comment lines of 64 bytes, one
  // '#', 62 dashes and a newline, while a whole one still fits, each well below the longest line
  // allowed.
  std::string wText = "gain = 3\n";
  while (wText.size() + 64 <= kMost) wText.append(1, '#').append(62, '-').append(1, '\n');
  // What is left, less the '#' and the newline of the last line. For 64 KiB: 65536 less 9 is 1023
  // lines of 64 and 55 over, so 53 dashes fill the file to the byte. The sizes are unsigned, so
  // fewer than 2 bytes left would wrap; the assertion below checks the sum.
  const size_t wLast = kMost - wText.size() - 2;
  wText.append(1, '#').append(wLast, '-').append(1, '\n');
  ASSERT_EQ(wText.size(), kMost);
  const std::string wFull = wHome.put("full.conf", wText);
  ASSERT_TRUE(load({"--config", wFull}, kPlaces, wOptions, wError)) << wError;
  EXPECT_EQ(wOptions.drive.gain, 3);
}

// The line of --show-config's text that sets or names parName, its runs of
// blanks made one.
std::string shownLine(const std::string& parText, const std::string& parName) {
  // Lets the tests compare a setting without knowing how the columns are aligned. The first line
  // that matches is the one returned.
  std::stringstream wIn(parText);
  for (std::string wLine; std::getline(wIn, wLine);) {
    // The " =" after the name keeps "remote" from matching "remote-script". The form with "# " in
    // front is that of a setting with no value, printed as a comment.
    if (!wLine.starts_with(parName + " =") && !wLine.starts_with("# " + parName + " =")) continue;
    std::string wOne;
    for (char c : wLine) {
      // A blank is dropped only when the last character kept was a blank too, so each run shrinks
      // to one.
      if (c != ' ' || wOne.empty() || wOne.back() != ' ') wOne += c;
    }
    return wOne;
  }
  // A text and not an empty string, so that the failed comparison says which setting was not
  // printed.
  return "(no line for " + parName + ")";
}

TEST(ShowConfig, EachSettingWithWhereItCameFrom) {
  TempDir wHome;
  SystemFile wSystem("device = /dev/rfcomm0\ngain = 2\nmax-speed = 20\n");
  const std::string wUser = wHome.put("drovowii.conf", "# mine\ngain = 3 # more\nhold-b = YES\n");
  const ConfigPlaces kPlaces = testPlaces(wSystem.path(), wUser, wHome.path());
  const std::string kSystem = wSystem.path();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    ConfigPlaces places;
    std::vector<std::string> files;     // whole lines of the header
    std::vector<std::string> settings;  // lines as shownLine gives them
  };
  const Row kRows[] = {
      {"both files",
       {"--show-config"},
       kPlaces,
       {"# " + kSystem + ": read", "# " + wUser + ": read"},
       {"device = /dev/rfcomm0 # " + kSystem + ":1", "gain = 3 # " + wUser + ":2", "max-speed = 20 # " + kSystem + ":3",
        "hold-b = yes # " + wUser + ":3", "dead-zone = 0 # default", "grip = upright # default",
        "# remote-script = # default: none", "# realtime = # default: when the system allows it, quietly"}},
      {"the command line over both",
       {"--gain", "0.5", "--show-config", "--realtime", "no", "--reconnect"},
       kPlaces,
       {},
       {"gain = 0.5 # the command line", "realtime = no # the command line", "reconnect = yes # the command line",
        "max-speed = 20 # " + kSystem + ":3"}},
      {"a file not there",
       {"--show-config"},
       testPlaces("/nonexistent/drovowii.conf", wUser, wHome.path()),
       {"# /nonexistent/drovowii.conf: not there", "# " + wUser + ": read"},
       {"device = /dev/rfcomm1 # default", "gain = 3 # " + wUser + ":2"}},
      {"--config",
       {"--show-config", "--config", kSystem},
       kPlaces,
       {"# " + kSystem + ": read"},
       {"gain = 2 # " + kSystem + ":2", "hold-b = no # default"}},
      {"--no-config",
       {"--show-config", "--no-config", "-d", "/dev/ttyUSB0"},
       kPlaces,
       {"# No config file is read: --no-config."},
       {"device = /dev/ttyUSB0 # the command line", "gain = 1 # default"}},
  };
  for (const auto& wRow : kRows) {
    Options wOptions;
    std::string wError;
    ASSERT_TRUE(load(wRow.args, wRow.places, wOptions, wError)) << wRow.name << ": " << wError;
    EXPECT_TRUE(wOptions.showConfig) << wRow.name;
    const std::string wText = showConfigText(wOptions);
    for (const std::string& wLine : wRow.files) {
      // The newlines on both sides demand a whole line, so a path that merely begins with the
      // expected one does not pass.
      EXPECT_NE(wText.find("\n" + wLine + "\n"), std::string::npos) << wRow.name << ": " << wLine << "\n" << wText;
    }
    for (const std::string& wLine : wRow.settings) {
      // Cuts the name out of the expected line, past a leading "# " if there is one. For "#
      // realtime = ..." the " =" is at 10, so 10 - 2 = 8 characters from 2 give "realtime".
      // shownLine accepts both forms, so the full comparison tells whether the setting was
      // commented out.
      const size_t wFrom = wLine.starts_with("# ") ? 2 : 0;
      EXPECT_EQ(shownLine(wText, wLine.substr(wFrom, wLine.find(" =") - wFrom)), wLine) << wRow.name;
    }
  }
}

// What --show-config prints reads back, as a config file, as the same settings.
TEST(ShowConfig, ReadsBackAsTheSameSettings) {
  // The long list holds values that are hard to write back: a '#' inside a path, a blank inside a
  // path, and numbers at their limits. The remote's sources are spread over several lists, the
  // empty one covering settings that were not given.
  const std::vector<std::vector<std::string>> kArgs = {
      {},
      {"-d",
       "/dev/serial#1",
       "-r",
       "00:11:22:AB:CD:EF",
       "--remote-script",
       "/tmp/a drive.remote",
       "--gain",
       "0.3",
       "--dead-zone",
       "20",
       "--max-speed",
       "1",
       "--hold-b",
       "--grip",
       "sideways",
       "--reconnect",
       "--stale-tilt",
       "0",
       "-s",
       "--realtime",
       "yes",
       "--robot-raw",
       "--record",
       "/tmp/last.remote"},
      {"--remote-script", "-", "--remote-feedback", "/tmp/feedback", "--realtime", "no"},
      {"--remote-keyboard"},
  };
  for (const auto& wArgs : kArgs) {
    Options wOptions;
    std::string wError;
    ASSERT_TRUE(parse(wArgs, wOptions, wError)) << wError;
    // The origins are dropped on both sides because they must differ: first the command line, then
    // lines of "shown". Left in, they would make the two texts unequal although the settings
    // agree.
    wOptions.origins.clear();
    const std::string wShown = showConfigText(wOptions);
    // Reading starts from the defaults, so a setting that the text failed to carry over shows up
    // as a difference in the second text.
    Options wRead = defaultOptions();
    ASSERT_TRUE(applied(wShown, "shown", wRead, wError)) << wError << "\n" << wShown;
    wRead.origins.clear();
    EXPECT_EQ(showConfigText(wRead), wShown);
  }
}

// A stat result of this kind and mode, owner and size.
struct stat statOf(mode_t parMode, uid_t parOwner, off_t parSize = 100) {
  // The braces zero the fields not set here. The word struct is needed because a function called
  // stat exists as well and hides the type's name.
  struct stat wStat {};
  wStat.st_mode = parMode;
  wStat.st_uid = parOwner;
  wStat.st_size = parSize;
  return wStat;
}

// The check takes a stat result and not a file, so files of root, of other users and devices can
// be tried without creating them. An empty fault means the file may be read.
TEST(ConfigTrust, WhichFilesAreRead) {
  const std::string kFile = "/home/u/.config/drovowii/drovowii.conf";
  const std::string kRefused = "the config file " + kFile;
  struct Row {
    const char* name;
    struct stat stat;
    uid_t owner;  // the caller; root for the system's file
    std::string fault;
  };
  // The rows that break two rules fix the order: the kind before the mode, and the owner before
  // the mode. A file of root's is good for any caller, but with owner 0 a file of user 1000 is
  // refused. Execute and setuid bits do not matter, so 04755 passes. The limit itself, 65536
  // bytes, is allowed, and 65537 is not.
  const Row kRows[] = {
      {"the caller's, private", statOf(S_IFREG | 0600, 1000), 1000, ""},
      {"root's, read by anyone", statOf(S_IFREG | 0644, 0), 1000, ""},
      {"executable: only writing counts", statOf(S_IFREG | 04755, 1000), 1000, ""},
      {"as large as may be", statOf(S_IFREG | 0600, 1000, 64 * 1024), 1000, ""},
      {"one byte larger", statOf(S_IFREG | 0600, 1000, 64 * 1024 + 1), 1000,
       kRefused + " is 65537 bytes, more than the 64 KiB a config file may hold"},
      {"writable by its group", statOf(S_IFREG | 0664, 1000), 1000,
       kRefused + " is writable by others than its owner (mode 0664); chmod go-w " + kFile},
      {"writable by every user", statOf(S_IFREG | 0606, 1000), 1000,
       kRefused + " is writable by others than its owner (mode 0606); chmod go-w " + kFile},
      {"root's, writable by every user", statOf(S_IFREG | 0666, 0), 0,
       kRefused + " is writable by others than its owner (mode 0666); chmod go-w " + kFile},
      {"another user's", statOf(S_IFREG | 0644, 65534), 1000,
       kRefused + " belongs to user 65534, neither to you nor to root; chown 1000 " + kFile +
           ", or copy it to a file of your own"},
      {"another user's, and writable: the owner first", statOf(S_IFREG | 0666, 65534), 1000,
       kRefused + " belongs to user 65534, neither to you nor to root; chown 1000 " + kFile +
           ", or copy it to a file of your own"},
      {"the system's, a user's", statOf(S_IFREG | 0644, 1000), 0,
       kRefused + " belongs to user 1000, not to root; chown root " + kFile},
      {"a directory", statOf(S_IFDIR | 0755, 1000), 1000, kRefused + " is a directory, not a regular file"},
      {"a named pipe", statOf(S_IFIFO | 0600, 1000), 1000, kRefused + " is a named pipe, not a regular file"},
      {"a device that anyone may write, as /dev/zero: its kind first", statOf(S_IFCHR | 0666, 0), 1000,
       kRefused + " is a character device, not a regular file"},
      {"a block device", statOf(S_IFBLK | 0660, 0), 1000, kRefused + " is a block device, not a regular file"},
      {"a socket", statOf(S_IFSOCK | 0755, 1000), 1000, kRefused + " is a socket, not a regular file"},
  };
  for (const auto& wRow : kRows) EXPECT_EQ(configFileFault(wRow.stat, wRow.owner, kFile), wRow.fault) << wRow.name;
}

TEST(ConfigTrust, WhichFoldersAboveTheUsersFileAreTrusted) {
  const std::string kFile = "/home/u/.config/drovowii/drovowii.conf";
  const std::string kFolder = "/home/u/.config";
  const std::string kRefused = "the folder " + kFolder + " above the config file " + kFile;
  struct Row {
    const char* name;
    struct stat stat;
    std::string fault;
  };
  // Folders follow the owner and write rules of files. The sticky bit changes the advice: for mode
  // 1777 the message says to move the file, not to chmod the folder, since others are meant to
  // write there. Setgid does not count as shared, so 2770 gets the chmod advice, and the mode is
  // printed with its special bits.
  const Row kRows[] = {
      {"the caller's, private", statOf(S_IFDIR | 0700, 1000), ""},
      {"root's, open to read", statOf(S_IFDIR | 0755, 0), ""},
      {"writable by its group", statOf(S_IFDIR | 0775, 1000),
       kRefused + " is writable by others than its owner (mode 0775); chmod go-w " + kFolder},
      {"a group's setgid folder", statOf(S_IFDIR | 02770, 0),
       kRefused + " is writable by others than its owner (mode 2770); chmod go-w " + kFolder},
      {"shared, as /tmp", statOf(S_IFDIR | 01777, 0),
       kRefused + " is shared, writable by others than its owner (mode 1777); keep the config file in a folder of "
                  "your own"},
      {"another user's", statOf(S_IFDIR | 0755, 65534),
       kRefused + " belongs to user 65534, neither to you nor to root; chown 1000 " + kFolder +
           ", or keep the config file in a folder of your own"},
  };
  for (const auto& wRow : kRows) {
    EXPECT_EQ(configFolderFault(wRow.stat, 1000, kFolder, kFile), wRow.fault) << wRow.name;
  }
}

TEST(ConfigFiles, TheFoldersFromTheUsersFileUpToTheHome) {
  // The home's own folder is private: the shared one it lies in (the temporary
  // folder) is past the walk.
  TempDir wHome;
  const std::string wUser = wHome.put(".config/drovowii/drovowii.conf", "gain = 3\n");
  const std::string wConfig = wHome.path() + "/.config";
  // Loads with no system file, so success or failure rests on the user's file and the folders
  // above it. Fresh options are used for each call, and just the message is handed back.
  auto loadUser = [&](const std::string& parUser, std::string& parError) {
    Options wOptions;
    return load({}, testPlaces("", parUser, wHome.path()), wOptions, parError);
  };
  std::string wError;
  EXPECT_TRUE(loadUser(wUser, wError)) << wError;

  // Adds one bit to a folder of mode 0700, which gives the 0720 in the message.
  std::filesystem::permissions(wConfig, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
  EXPECT_FALSE(loadUser(wUser, wError));
  EXPECT_EQ(wError, "the folder " + wConfig + " above the config file " + wUser +
                        " is writable by others than its owner (mode 0720); chmod go-w " + wConfig);
  // Restored so that just one folder is at fault at a time, and the next message can only be about
  // the home.
  std::filesystem::permissions(wConfig, std::filesystem::perms::owner_all);

  std::filesystem::permissions(wHome.path(), std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  EXPECT_FALSE(loadUser(wUser, wError)) << "the home itself is checked";
  EXPECT_EQ(wError, "the folder " + wHome.path() + " above the config file " + wUser +
                        " is writable by others than its owner (mode 0702); chmod go-w " + wHome.path());
  std::filesystem::permissions(wHome.path(), std::filesystem::perms::owner_all);

  // A config kept elsewhere through a link is judged where it really lies.
  const std::string wShared = wHome.path() + "/shared";
  wHome.put("shared/dotfiles/drovowii.conf", "gain = 2\n");
  // All permissions with the sticky bit make mode 1777, as /tmp has. The folder lies inside the
  // home, so the walk from the real file upward passes it.
  std::filesystem::permissions(wShared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const std::string wLinked = wHome.path() + "/linked.conf";
  // The link itself lies directly in the home, which is private again, so a walk from the link
  // would find no fault. The message names the config file by its link and the folder by its real
  // path.
  std::filesystem::create_symlink(wShared + "/dotfiles/drovowii.conf", wLinked);
  EXPECT_FALSE(loadUser(wLinked, wError));
  EXPECT_EQ(wError, "the folder " + wShared + " above the config file " + wLinked +
                        " is shared, writable by others than its owner (mode 1777); keep the config file in a folder "
                        "of your own");
}

// The system's file is judged with every folder above it, root's alone:
// root's own file in a folder anyone may write in is not read.
TEST(ConfigFiles, TheFoldersAboveTheSystemsFile) {
  SystemFile wSystem("gain = 3\n");
  // Cuts the path at its last slash, which leaves the folder that holds the file.
  const std::string wFolder = wSystem.path().substr(0, wSystem.path().rfind('/'));
  Options wOptions;
  std::string wError;
  // The user's file and the home are left empty, so the result depends on the system's file alone.
  // This load must succeed first, or the refusal below could have another cause.
  EXPECT_TRUE(load({}, testPlaces(wSystem.path(), "", ""), wOptions, wError)) << wError;
  EXPECT_EQ(wOptions.drive.gain, 3.0);
  // Mode 0777 has no sticky bit, so the message gives the chmod advice and not the one for shared
  // folders.
  std::filesystem::permissions(wFolder, std::filesystem::perms::all);
  EXPECT_FALSE(load({}, testPlaces(wSystem.path(), "", ""), wOptions, wError));
  EXPECT_EQ(wError, "the folder " + wFolder + " above the config file " + wSystem.path() +
                        " is writable by others than its owner (mode 0777); chmod go-w " + wFolder);
  std::filesystem::permissions(wFolder, std::filesystem::perms::owner_all);
}

}  // namespace
