// SPDX-License-Identifier: GPL-2.0-or-later
// The built program against a pseudo-terminal robot and a scripted remote:
// the exact bytes on the wire and the exact console lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "pty_robot.hpp"
#include "robot_text_rows.hpp"

namespace {

const std::string kConsoleStart =
    "SERIAL> String Write successfully : help\r\n"
    "SERIAL> String Write successfully : pilot\r\n"
    "############################################################\n"
    "final ref : x = 128 y = 133 z = 153\n";
const std::string kLost = "SERIAL> Write successfully \ndrovoWii: the link to Wii Remote " + kAddress + " was lost" +
                          kLostStays + "SERIAL> Write successfully ";

// The reader thread's greeting races the pilot's first line; it is checked
// on its own and taken out of the console text.
std::string withoutGreeting(std::string parOut) {
  const std::string kGreeting = "Starting thread : Drovo serial \n";
  auto wAt = parOut.find(kGreeting);
  EXPECT_NE(wAt, std::string::npos) << parOut;
  if (wAt != std::string::npos) parOut.erase(wAt, kGreeting.size());
  return parOut;
}

TEST(EndToEnd, MissingDeviceEndsBeforeAnyThread) {
  TempFile wScript(kCalibration);
  Child wChild({"--device", "/dev/rfcomm97", "--remote-script", wScript.path()});
  int wStatus = wChild.wait();
  ASSERT_TRUE(WIFEXITED(wStatus));
  EXPECT_EQ(WEXITSTATUS(wStatus), 255);
  EXPECT_EQ(wChild.err(),
            "openPort : unable to open /dev/rfcomm97\n"
            "drovoWii: /dev/rfcomm97: No such file or directory; bind the robot's serial port first: "
            "'sudo systemctl enable --now drovowii-rfcomm@97' (see /etc/default/drovowii-rfcomm), "
            "or 'sudo rfcomm bind 97 ROBOT-ADDRESS 1'\n");
  EXPECT_EQ(wChild.out(), "");
}

// A device that does not open is checked where it was set: a config file's
// line, not a --device that was never given.
TEST(EndToEnd, AMissingDeviceNamesWhereItWasSet) {
  TempFile wScript(kCalibration);
  TempFile wConfig("device = /nonexistent/robot\n");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string next;
  };
  const Row kRows[] = {
      {"the command line", {"--no-config", "--device", "/nonexistent/robot"}, "check the path given with --device"},
      {"a config file",
       {"--config", wConfig.path()},
       "check the device set at " + wConfig.path() + ":1, or give another with --device"},
  };
  for (const auto& wRow : kRows) {
    std::vector<std::string> wArgs = wRow.args;
    wArgs.insert(wArgs.end(), {"--remote-script", wScript.path()});
    Child wChild(wArgs);
    const int wStatus = wChild.wait();
    EXPECT_TRUE(WIFEXITED(wStatus) && WEXITSTATUS(wStatus) == 255) << wRow.name << ": " << wStatus;
    EXPECT_EQ(wChild.err(),
              "openPort : unable to open /nonexistent/robot\n"
              "drovoWii: /nonexistent/robot: No such file or directory; " +
                  wRow.next + "\n")
        << wRow.name;
  }
}

// From the keyboard with no robot's device, a first try at a desk: the
// simulated robot is named, with drovoWii's own folder and the link the
// simulator publishes in this environment.
TEST(EndToEnd, MissingDeviceWithTheKeyboardNamesTheSimulatedRobot) {
  Child wChild({"--no-config", "--device", "/dev/rfcomm97", "--remote-keyboard"}, InputKind::terminal,
               ChildEnv{{"XDG_RUNTIME_DIR=/run/user/4242"}});
  const int wStatus = wChild.wait();
  ASSERT_TRUE(WIFEXITED(wStatus));
  EXPECT_EQ(WEXITSTATUS(wStatus), 255);
  const std::string wFolder = std::filesystem::path(DROVO_EXE).parent_path().string() + "/";
  EXPECT_TRUE(
      wChild.err().ends_with("or 'sudo rfcomm bind 97 ROBOT-ADDRESS 1'\n"
                             "drovoWii: no robot at hand? Drive the simulated one: start '" +
                             wFolder + "drovo-robot-sim >robot.log &', then '" + wFolder +
                             "drovoWii --device /run/user/4242/drovo-robot --remote-keyboard'\n"))
      << wChild.err();
}

TEST(EndToEnd, TerminalSettingsAndRobotEcho) {
  PtyRobot wRobot;
  TempFile wScript("130 130 130 *100000\n");
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wChild.waitForOut("Starting thread : Drovo serial \n"));

  termios wGot = wRobot.settings();
  EXPECT_EQ(cfgetispeed(&wGot), static_cast<speed_t>(B38400));
  EXPECT_EQ(cfgetospeed(&wGot), static_cast<speed_t>(B38400));
  EXPECT_EQ(wGot.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(wGot.c_cflag & CRTSCTS);
  EXPECT_TRUE(wGot.c_cflag & CLOCAL);
  EXPECT_TRUE(wGot.c_cflag & CREAD);
  EXPECT_FALSE(wGot.c_cflag & PARENB);
  EXPECT_EQ(wGot.c_iflag, static_cast<tcflag_t>(IGNPAR | IGNCR));
  EXPECT_EQ(wGot.c_oflag, 0U);
  EXPECT_EQ(wGot.c_lflag, 0U);
  EXPECT_EQ(wGot.c_cc[VMIN], 1);
  EXPECT_EQ(wGot.c_cc[VTIME], 0);

  // CR LF ends a line; a zero byte is shown, as \x00.
  using namespace std::string_literals;
  wRobot.send("ready\r\nzero\0byte\r\n"s);
  EXPECT_TRUE(wChild.waitForOut("ready\nzero\\x00byte\n")) << wChild.out();
  EXPECT_TRUE(wChild.running());
  EXPECT_EQ(wChild.err(), "");
}

// The escaping's table through the program: each row sent as the robot
// sends it, on a line of its own, and shown exactly; with --robot-raw, as
// it came. The rows with a CR cannot reach the program: the device drops
// every CR (IGNCR).
class RobotOutput : public testing::TestWithParam<bool> {};

TEST_P(RobotOutput, ShownExactly) {
  const bool wRaw = GetParam();
  PtyRobot wRobot;
  // A remote that never reports: nothing of the pilot's comes between.
  std::vector<std::string> wArgs{"--no-config", "--device", wRobot.path(), "--remote-script", "-"};
  if (wRaw) wArgs.emplace_back("--robot-raw");
  Child wChild(wArgs, {}, true);
  const std::string kPrepared = "SERIAL> String Write successfully : pilot\r\n";
  ASSERT_TRUE(wChild.waitForOut(kPrepared, 5s)) << wChild.out();
  std::string wSent;
  std::string wShown;
  for (const auto& wRow : kRobotTextRows) {
    if (wRow.bytes.find('\r') != std::string::npos) continue;
    wSent += std::string("[") + wRow.name + "] " + wRow.bytes + "\n";
    wShown += std::string("[") + wRow.name + "] " + (wRaw ? wRow.bytes : wRow.shown) + "\n";
  }
  wRobot.send(wSent + "done\n");
  ASSERT_TRUE(wChild.waitForOut("\ndone\n")) << wChild.out();
  // Said 2 s after the start, it may come between two reads.
  std::string wOut = wChild.out();
  const std::string kSilent =
      "drovoWii: the Wii Remote has not reported its tilt yet; pick it up or move it slightly\n";
  if (const size_t wAt = wOut.find(kSilent); wAt != std::string::npos) wOut.erase(wAt, kSilent.size());
  EXPECT_EQ(wOut.substr(wOut.find(kPrepared) + kPrepared.size()), wShown + "done\n");
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, RobotOutput, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& parInfo) { return parInfo.param ? "Raw" : "Escaped"; });

struct DriveRow {
  const char* name;
  int x;
  int y;
  int gauche;
  int droite;
  const char* console;
};

// Reference x 128, y 133, z 153: tourne = x - 128, vitesse = y - 133; z
// enters only the reference.
const DriveRow kDriveRows[] = {
    {"at rest", 128, 133, 0, 0, "gauche=   0\tdroite=   0"},
    {"left wheel limited", 148, 163, 40, 10, "gauche=  40\tdroite=  10"},
    {"both limited backwards", 128, 33, -40, -40, "gauche= -40\tdroite= -40"},
    {"turning left", 98, 143, -20, 40, "gauche= -20\tdroite=  40"},
    {"both limited forwards", 128, 255, 40, 40, "gauche=  40\tdroite=  40"},
};

TEST(EndToEnd, DrivesFromTiltThenStopsWhenTheRemoteIsLost) {
  std::string wScriptText = kCalibration;
  std::string wFrames;
  std::string wConsole = kConsoleStart;
  for (const auto& wRow : kDriveRows) {
    // One row per command: a command is due every tenth report.
    wScriptText += std::to_string(wRow.x) + " " + std::to_string(wRow.y) + " 153 *10  # " + wRow.name + "\n";
    wFrames += frame(wRow.gauche, wRow.droite);
    wConsole += (&wRow == kDriveRows ? "" : "SERIAL> Write successfully ") + std::string(wRow.console) + "\n";
  }
  // The pass that finds the script's end still sends, with the last readings.
  const DriveRow& wLast = std::end(kDriveRows)[-1];
  wFrames += frame(wLast.gauche, wLast.droite);
  wConsole += "SERIAL> Write successfully " + std::string(wLast.console) + "\n";

  wFrames += frame(0, 0);
  wConsole += kLost;

  PtyRobot wRobot;
  TempFile wScript(wScriptText);
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wChild.waitForOut(kLostStays + "SERIAL> Write successfully ")) << wChild.out();
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return w.size() >= kTextCommands.size() + wFrames.size(); }));
  EXPECT_EQ(wRobot.wire(), kTextCommands + wFrames);
  EXPECT_EQ(withoutGreeting(wChild.out()), wConsole);

  // Each text command goes out on its own, and the robot gets its second
  // to take it in before the next. A floor a loaded machine only lengthens;
  // drovo-bench measures the pause itself (text_pause_ms_min).
  auto wChunks = wRobot.chunks();
  ASSERT_GE(wChunks.size(), 3U);
  EXPECT_EQ(wChunks[0].bytes, "help\r\n");
  EXPECT_EQ(wChunks[1].bytes, "pilot\r\n");
  EXPECT_GE(wChunks[1].at - wChunks[0].at, 950ms);
  EXPECT_GE(wChunks[2].at - wChunks[1].at, 950ms);

  // With the remote gone, the robot is still shown.
  wRobot.send("still here\r\n");
  EXPECT_TRUE(wChild.waitForOut("still here\n"));
  EXPECT_TRUE(wChild.running());
  EXPECT_EQ(wChild.err(), "");
}

// A frame goes out every tenth of a second whatever the remote does: one
// reporting ten times a second gets about a frame a report, not one every
// tenth report.
TEST(EndToEnd, ARemoteThatReportsSlowlyStillGetsTheClocksFrames) {
  PtyRobot wRobot;
  TempFile wScript(kCalibration + "rate 10\n129 143 153 *20\n");
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wChild.waitForOut(kLostStays, 20s)) << wChild.out();
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return w.ends_with(frame(0, 0)); }));
  const auto wFrames = framesOf(wRobot.wire().substr(kTextCommands.size()));
  const auto wDriving = std::count(wFrames.begin(), wFrames.end(), frame(11, 9));
  // By the reports alone there would be 2 or 3.
  EXPECT_GE(wDriving, 12) << testing::PrintToString(wRobot.wire());
  wChild.signal(SIGTERM);
  wChild.wait();
}

TEST(EndToEnd, OnePressOfASuspendsAndTheNextResumes) {
  // Pass 1 is due; A is held for 25 passes from it, then pressed again for a
  // single pass between two commands.
  TempFile wScript(kCalibration +
                   "140 150 153 A *25\n"
                   "140 150 153 *3\n"
                   "140 150 153 A\n"
                   "140 150 153 *11\n");
  PtyRobot wRobot;
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wChild.waitForOut(kLostStays + "SERIAL> Write successfully ")) << wChild.out();
  const std::string wLine = "gauche=  29\tdroite=   5\n";
  const std::string wZero = "gauche=   0\tdroite=   0\n";
  const std::string wOk = "SERIAL> Write successfully ";
  EXPECT_EQ(withoutGreeting(wChild.out()), kConsoleStart + "suspend\n" + wZero + wOk + wZero + wOk + wZero + wOk +
                                               "activate\n" + wLine + wOk + wLine + kLost);
  const std::string wWant =
      kTextCommands + frame(0, 0) + frame(0, 0) + frame(0, 0) + frame(29, 5) + frame(29, 5) + frame(0, 0);
  // The console may say it before the robot has read it all.
  ASSERT_TRUE(wRobot.waitFor([&](const std::string& w) { return w.size() >= wWant.size(); }));
  EXPECT_EQ(wRobot.wire(), wWant);
  EXPECT_EQ(wChild.err(), "");
}

TEST(EndToEnd, ScriptFromAPipeEndsTheLinkAtABadLine) {
  PtyRobot wRobot;
  Child wChild({"--device", wRobot.path(), "--remote-script", "-"}, kCalibration + "140 150 153 *10\n300 1 1\n");
  ASSERT_TRUE(wChild.waitForOut(kLostStays + "SERIAL> Write successfully ")) << wChild.out();
  EXPECT_TRUE(wChild.waitForErr("\n"));
  EXPECT_EQ(wChild.err(),
            "drovoWii: -:4: value '300' is out of range; it must be 0..255; the remote's link ends here\n");
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));
  EXPECT_EQ(wRobot.wire(), kTextCommands + frame(29, 5) + frame(29, 5) + frame(0, 0));
}

// A named pipe whose writer is done: the end of the script is the end of the
// remote's link, said once, with one stop.
TEST(EndToEnd, ScriptFromANamedPipeEndsTheLinkWhenItsWriterCloses) {
  PtyRobot wRobot;
  TempFile wName("");
  const std::string wFifo = wName.path() + ".fifo";
  ASSERT_EQ(mkfifo(wFifo.c_str(), 0600), 0);
  // Opened for reading too, so the whole script waits in the pipe before the
  // program opens it; paced, so the writer closes long before it is read out.
  const int wWriter = open(wFifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(wWriter, 0);
  const std::string wText = "rate 100\n128 133 153 *60\n140 150 153 *10\n";
  ASSERT_EQ(write(wWriter, wText.data(), wText.size()), static_cast<ssize_t>(wText.size()));
  Child wChild({"--device", wRobot.path(), "--remote", kAddress, "--remote-script", wFifo});
  const bool wReading = wChild.waitForOut("#");
  close(wWriter);
  unlink(wFifo.c_str());
  ASSERT_TRUE(wReading) << wChild.out();
  ASSERT_TRUE(wChild.waitForOut(kLostStays + "SERIAL> Write successfully ")) << wChild.out();
  ASSERT_TRUE(wRobot.waitFor(endsWithStop));
  const std::string wLine = "gauche=  29\tdroite=   5\n";
  EXPECT_EQ(withoutGreeting(wChild.out()), kConsoleStart + wLine + "SERIAL> Write successfully " + wLine + kLost);
  EXPECT_EQ(wRobot.wire(), kTextCommands + frame(29, 5) + frame(29, 5) + frame(0, 0));
  EXPECT_EQ(wChild.err(), "");
  EXPECT_TRUE(wChild.running());
}

// Stopped for a second (SIGSTOP, as a debugger or a starved machine does), a
// scripted remote goes on at its pace: the reports it missed are not made up
// for in a burst, which would drive the robot through them at once. Its two
// seconds of driving then end a second later than they would have.
TEST(EndToEnd, AScriptStoppedForASecondGoesOnAtItsPace) {
  PtyRobot wRobot;
  TempFile wScript("rate 100\n130 130 130 *60\n140 150 130 *200\n");
  // Two seconds of text commands, 0.6 s of calibration, 2 s of driving.
  const auto wStart = TestClock::now();
  Child wChild(deviceArgs(wRobot, wScript));
  ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 3; }));
  wChild.signal(SIGSTOP);
  ASSERT_TRUE(wChild.waitStopped());
  std::this_thread::sleep_for(1s);  // the stop itself
  wChild.signal(SIGCONT);
  ASSERT_TRUE(wChild.waitForOut(kLostStays)) << wChild.out();
  const auto wTook = std::chrono::duration_cast<std::chrono::milliseconds>(TestClock::now() - wStart);
  EXPECT_GE(wTook, 5100ms) << "the drive ended " << wTook.count()
                           << " ms after the start, not 5600: the missed reports came in a burst";
  EXPECT_EQ(wChild.err(), "");
}

struct UsageRow {
  const char* name;
  std::vector<std::string> args;
  std::string script;  // written to a file whose path follows --remote-script
  std::string error;   // the first line on standard error, after its path
  friend void PrintTo(const UsageRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class UsageError : public testing::TestWithParam<UsageRow> {};

TEST_P(UsageError, SaysWhyAndOpensNothing) {
  const UsageRow& wRow = GetParam();
  PtyRobot wRobot;
  TempFile wScript(wRow.script);
  std::vector<std::string> wArgs{"--device", wRobot.path()};
  wArgs.insert(wArgs.end(), wRow.args.begin(), wRow.args.end());
  if (!wRow.script.empty()) wArgs.insert(wArgs.end(), {"--remote-script", wScript.path()});
  Child wChild(wArgs);
  int wStatus = wChild.wait();
  ASSERT_TRUE(WIFEXITED(wStatus));
  EXPECT_EQ(WEXITSTATUS(wStatus), 2);
  std::string wError = wRow.error;
  auto wAt = wError.find("SCRIPT");
  if (wAt != std::string::npos) wError.replace(wAt, 6, wScript.path());
  EXPECT_EQ(wChild.err(), "drovoWii: " + wError + "\nTry 'drovoWii --help'.\n");
  EXPECT_EQ(wChild.out(), "");
  EXPECT_EQ(wRobot.wire(), "");
  EXPECT_NE(wRobot.settings().c_lflag, 0U) << "the device was configured";
}

const UsageRow kUsageRows[] = {
    {"UnknownOption", {"--fast"}, "", "unknown option '--fast'"},
    {"MissingValue", {"--remote"}, "", "option '--remote' needs a value"},
    {"ShortAddress",
     {"-r", "00:1F:32:3C:8A"},
     "",
     "remote address '00:1F:32:3C:8A' is not six pairs of hex digits separated by colons, like 00:1F:32:3C:8A:71"},
    {"LongAddress",
     {"--remote", "00:1F:32:3C:8A:71:22"},
     "",
     "remote address '00:1F:32:3C:8A:71:22' is not six pairs of hex digits separated by colons, like "
     "00:1F:32:3C:8A:71"},
    {"AddressEndingInAColon",
     {"--remote", "00:1F:32:3C:8A:"},
     "",
     "remote address '00:1F:32:3C:8A:' is not six pairs of hex digits separated by colons, like 00:1F:32:3C:8A:71"},
    {"StrayArgument", {"now"}, "", "unexpected argument 'now'; drovoWii takes options only"},
    {"ValueForAFlag", {"--reconnect=yes"}, "", "option '--reconnect' takes no value"},
    {"KeyboardWithHoldB",
     {"--remote-keyboard", "--hold-b"},
     "",
     "--hold-b needs a trigger that can be held, and the keyboard remote has none; drop --hold-b"},
    {"KeyboardWithoutTerminal",
     {"--remote-keyboard"},
     "",
     "--remote-keyboard needs a terminal on standard input: run drovoWii in a terminal, without a pipe or "
     "redirection into it"},
    {"ScriptIsADirectory",
     {"--remote-script", "/tmp"},
     "",
     "remote script /tmp is a directory; give a file, a named pipe or '-'"},
    {"ScriptValueOutOfRange",
     {},
     "130 130 130\n130 256 130\n",
     "SCRIPT:2: value '256' is out of range; it must be 0..255"},
    {"ScriptRateNotANumber",
     {},
     "# pace\nrate fast\n",
     "SCRIPT:2: rate 'fast' is not a whole number; it must be 0..1000"},
    {"ScriptMegabyteLine",
     {},
     "130 130 130\n" + std::string(1 << 20, '7') + "\n",
     "SCRIPT:2: line is longer than 4096 bytes"},
    {"ScriptBinary",
     {},
     std::string("130 130 130\n\x7f\x00\xfe\n", 16),
     "SCRIPT:2: line holds bytes that are not text"},
    {"ScriptHugeRepeat",
     {},
     "1 2 3 *4294967297\n",
     "SCRIPT:1: repeat count '4294967297' is out of range; it must be 1..1000000"},
    {"ScriptNegativeRate", {}, "rate -100\n", "SCRIPT:1: rate '-100' is out of range; it must be 0..1000"},
    {"ScriptMissing",
     {"--remote-script", "/nonexistent/drive.remote"},
     "",
     "cannot open remote script /nonexistent/drive.remote: No such file or directory"},
};

INSTANTIATE_TEST_SUITE_P(EndToEnd, UsageError, testing::ValuesIn(kUsageRows),
                         [](const testing::TestParamInfo<UsageRow>& parInfo) { return parInfo.param.name; });

TEST(EndToEnd, HelpAndVersion) {
  Child wHelp({"--help"});
  EXPECT_EQ(WEXITSTATUS(wHelp.wait()), 0);
  EXPECT_TRUE(wHelp.out().starts_with("Usage: drovoWii [OPTION]...\n"));
  Child wSimHelp(DROVO_SIM_EXE, {"--help"});
  EXPECT_EQ(WEXITSTATUS(wSimHelp.wait()), 0);
  // A terminal of 80 columns shows every line whole.
  for (const std::string& wText : {wHelp.out(), wSimHelp.out()}) {
    std::istringstream wLines(wText);
    for (std::string wLine; std::getline(wLines, wLine);) EXPECT_LE(wLine.size(), 80U) << wLine;
  }
  Child wVersion({"-V"});
  EXPECT_EQ(WEXITSTATUS(wVersion.wait()), 0);
  EXPECT_TRUE(wVersion.out().starts_with("drovoWii ")) << wVersion.out();
}

// No Wii Remote exists on a test machine: the real backend's failure path.
TEST(EndToEnd, NoRemoteConnectedSaysSoAndKeepsShowingTheRobot) {
  PtyRobot wRobot;
  Child wChild({"--device", wRobot.path(), "--remote", "00:11:22:AB:CD:EF"});
  ASSERT_TRUE(wChild.waitForOut("drovoWii: waiting up to 10 s for Wii Remote 00:11:22:AB:CD:EF to connect\n"));
  ASSERT_TRUE(
      wChild.waitForOut("drovoWii: no Wii Remote 00:11:22:AB:CD:EF is connected; pair it and connect it "
                        "with bluetoothctl, then start again\n",
                        20s))
      << wChild.out();
  EXPECT_EQ(wRobot.wire(), kTextCommands);
  wRobot.send("robot alive\r\n");
  EXPECT_TRUE(wChild.waitForOut("robot alive\n"));
  EXPECT_TRUE(wChild.running());
  EXPECT_EQ(wChild.err(), "");
}

// Any remote that falls silent while tilted stops the robot: a script from
// a pipe whose writer stops writing is one.
struct StaleRow {
  const char* name;
  std::vector<std::string> more;
  bool stopped;
  friend void PrintTo(const StaleRow& parRow, std::ostream* parOut) { *parOut << parRow.name; }
};

class StaleTilt : public testing::TestWithParam<StaleRow> {};

TEST_P(StaleTilt, ASilentTiltedRemoteStopsTheRobotUnlessTurnedOff) {
  PtyRobot wRobot;
  std::vector<std::string> wArgs{"--no-config", "--device", wRobot.path(), "--remote-script", "-"};
  wArgs.insert(wArgs.end(), GetParam().more.begin(), GetParam().more.end());
  Child wChild(wArgs, kCalibration + "140 150 153 *10\n", true);
  const std::string kStale =
      "drovoWii: the Wii Remote stopped reporting its tilt; the robot is stopped; move the remote and press A\n";
  if (GetParam().stopped) {
    ASSERT_TRUE(wChild.waitForOut(kStale)) << wChild.out();
    ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return endsWithStop(w); }));
    const auto wFrames = framesOf(wRobot.wire());
    // Driving frames until the bound, then the stop.
    ASSERT_GE(wFrames.size(), 3U);
    EXPECT_EQ(wFrames[wFrames.size() - 2], frame(29, 5));
  } else {
    ASSERT_TRUE(wRobot.waitFor([](const std::string& w) { return framesOf(w).size() >= 25; }));
    const auto wFrames = framesOf(wRobot.wire());
    EXPECT_TRUE(std::all_of(wFrames.begin(), wFrames.end(), [](const std::string& w) { return w == frame(29, 5); }));
    EXPECT_EQ(wChild.out().find(kStale), std::string::npos) << wChild.out();
  }
  wChild.signal(SIGTERM);
  EXPECT_NE(wChild.wait(), -1);
}

const StaleRow kStaleRows[] = {
    {"Default", {}, true},
    {"Shorter", {"--stale-tilt", "300"}, true},
    {"TurnedOff", {"--stale-tilt", "0"}, false},
};

INSTANTIATE_TEST_SUITE_P(EndToEnd, StaleTilt, testing::ValuesIn(kStaleRows),
                         [](const testing::TestParamInfo<StaleRow>& parInfo) { return parInfo.param.name; });

}  // namespace
