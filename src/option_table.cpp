// SPDX-License-Identifier: GPL-2.0-or-later
// The rows of the option table, and the filling in and wrapping of their words.
#include "option_table.hpp"

#include <algorithm>

#include "drive.hpp"
#include "option_values.hpp"

namespace {

// Describes the command-line options as constant rows and prepares the wording those rows carry. A
// row's apply turns the value's text into a field of Options or returns a failure with a message,
// and its show, where it has one, turns that field back into text. The lambdas capture nothing, as
// Apply and Show are plain function pointers, so whatever is learnt goes into the Options passed
// in. Row texts may hold placeholders: buildDefaults pairs names with values and fillIn puts them
// in. Fill a text before wrapping it, because wrapWords measures the characters it is handed.
const OptionEntry kOptionTable[] = {
    {.name = "device",
     .shortName = 'd',
     .metavar = "PATH",
     .inConfig = true,
     .apply = [](const std::string& v, Options& o) { return takePath(v, "device", o.device); },
     .show = [](const Options& o) { return o.device; },
     .help = "the robot's serial device (default {device})",
     .summary = "the robot's serial device",
     .manual = R"roff(The robot's serial device (default
.IR {device} ).)roff",
     .complete = Complete::device,
     .valueName = "device",
     .example = "The robot's serial device."},
    {.name = "remote",
     .shortName = 'r',
     .metavar = "ADDRESS",
     .inConfig = true,
     .apply = [](const std::string& v, Options& o) -> Result<> {
       // The check stands before the assignment, so a refused address leaves o.remote as it was.
       if (!isRemoteAddress(v)) {
         // The refused text is quoted back with a sample of the right form, so that the person can
         // see which pair or colon is off.
         return fail("remote address '" + v +
                     "' is not six pairs of hex digits separated by colons, like 00:1F:32:3C:8A:71");
       }
       // Stored exactly as given, with no change of case, so show hands back what the user wrote.
       // While the field is empty, show gives empty text, which stands for no value, and the row's
       // unset words say what that means.
       o.remote = v;
       return {};
     },
     .show = [](const Options& o) { return o.remote; },
     .unset = "the first connected",
     .help = "the Wii Remote's Bluetooth address (default {remote})",
     .summary = "the Wii Remote's Bluetooth address",
     .manual = R"roff(The Wii Remote's Bluetooth address: six pairs of hexadecimal digits
separated by colons (default
.IR "{remote}" ).
Without an address (the default, unless the build set one)
the Wii Remote that connected first is driven, and its address is
printed; that remote, and no other, for the whole run (see
.BR "THE REMOTE" ).)roff",
     .complete = Complete::remote,
     .valueName = "address",
     .example = "The Wii Remote to drive, by its Bluetooth address (drovoWii --list-remotes shows them). Default: "
                "{remote}.",
     .exampleValue = "00:1F:32:12:34:56"},
    {.name = "remote-script",
     .metavar = "FILE",
     .inConfig = true,
     .apply = [](const std::string& v, Options& o) { return takePath(v, "remote script", o.remoteScript); },
     .show = [](const Options& o) { return o.remoteScript; },
     .unset = "none",
     .help = "drive from a script of remote reports instead of a real remote; FILE may be '-' or a named pipe",
     .summary = "drive from a script of remote reports",
     .manual = R"roff(Drive from a script of remote reports instead of a real remote.
.I FILE
may be
.B \-
(standard input) or a named pipe, read as reports arrive.)roff",
     .complete = Complete::file,
     .valueName = "remote script",
     .excludes = "--remote-keyboard",
     .example = "Drive from a script of remote reports instead of a real remote. Default: a real remote.",
     .exampleValue = "{examples}/demo.remote"},
    {.name = "remote-feedback",
     .metavar = "FILE",
     .inConfig = true,
     .apply = [](const std::string& v, Options& o) { return takePath(v, "remote feedback", o.remoteFeedback); },
     .show = [](const Options& o) { return o.remoteFeedback; },
     .unset = "none",
     .help = "with --remote-script: write the LED and rumble requests to FILE, one line per change",
     .summary = "with --remote-script: write the LED and rumble requests to a file",
     .manual = R"roff(With
.BR \-\-remote\-script :
write the LED and rumble requests to
.IR FILE ,
one line per change.)roff",
     .complete = Complete::file,
     .valueName = "feedback file",
     .example = "With remote-script, write the LED and rumble requests it would get to this file. Default: none.",
     .exampleValue = "feedback.txt"},
    {.name = "remote-keyboard",
     .inConfig = true,
     .apply = [](const std::string& v, Options& o) { return takeYesNo(v, "remote-keyboard", o.remoteKeyboard); },
     .show = [](const Options& o) { return yesNo(o.remoteKeyboard); },
     .help = "drive from this terminal's keyboard instead of a real remote: Up/Down step the speed tilt and "
             "Left/Right the turn tilt by one count a press; space or 'a' is A; '0' or Enter levels; 'q' quits; "
             "any other key levels",
     .summary = "drive from this terminal's keyboard",
     .manual = R"roff(Drive from the keyboard of the terminal that drovoWii runs in instead of a
real remote.
Up and Down step the speed tilt, Left and Right the turn tilt, by one
accelerometer count a press (held keys repeat at the terminal's rate);
space or
.B a
is the A button;
.B 0
or Enter levels the remote;
.B q
ends the program as Ctrl-C does; any other key levels the remote, so the
robot stops moving.
Alt with a key is read as Escape then that key, so Escape then
.B a
presses A however fast they are typed.
Mouse reports, focus events and the terminal's answers are no keys, when
each part follows its escape within 100 ms; past that every byte is a key.
Bracketed paste is on while the keys are read, and pasted text never acts.
The keys are listed when the program starts, and on a terminal that can
show it the status line takes the place of the command lines, as with
.BR \-\-status ,
so that the list stays in view;
.B status = no
in a config file keeps the command lines.
The terminal is set to read keys unechoed and is put back however the
program ends.
Standard input must be a terminal.
A terminal sends no key releases, so there is no trigger to hold:
.B \-\-hold\-b
is refused with it (exit status 2).)roff",
     .excludes = "--remote-script",
     .example = "Drive from this terminal's keyboard instead of a real remote."},
    {.name = "reconnect",
     .inConfig = true,
     .apply = [](const std::string& v, Options& o) { return takeYesNo(v, "reconnect", o.reconnect); },
     .show = [](const Options& o) { return yesNo(o.reconnect); },
     .help = "when the remote or the robot is lost, wait for it to come back and go on (suspended, for the "
             "remote)",
     .summary = "wait for a lost remote or robot to come back",
     .manual = R"roff(When the remote or the robot is lost, wait for it to come back and go on.
A remote that comes back is calibrated again and driving stays suspended
until A is pressed with the remote held near its new neutral.
A robot that comes back is sent its text commands again.)roff",
     .example = "When the remote or the robot is lost, wait for it to come back and go on."},
    {.name = "stale-tilt",
     .metavar = "MS",
     .inConfig = true,
     .apply = [](const std::string& v,
                 Options& o) { return takeWhole(v, "stale tilt", 0, kMaxStaleTiltMs, o.staleTiltMs); },
     .show = [](const Options& o) { return std::to_string(o.staleTiltMs); },
     .help = "stop the robot when the remote, tilted, has not reported for MS milliseconds (0..60000, default "
             "1000; 0: never)",
     .summary = "stop the robot when the remote, tilted, is silent this long",
     .manual = R"roff(When the remote, tilted so that the robot drives, has not reported its tilt
for
.I MS
milliseconds (a remote dropped at an angle, or whose accelerometer reports
stopped), send the stop command and suspend driving until A is pressed near
neutral (0..60000, default 1000; 0 never stops for this).
A remote held in a hand reports all the time: a hand is never perfectly
still.)roff",
     .complete = Complete::value,
     .valueName = "milliseconds (0..60000, 0: never)",
     .example = "Stop the robot when the remote, tilted, has not reported for this many milliseconds (0..60000; "
                "0: never)."},
    {.name = "late-pass",
     .metavar = "MS",
     .inConfig = true,
     .apply = [](const std::string& v,
                 Options& o) { return takeWhole(v, "late pass", 0, kMaxLatePassMs, o.latePassMs); },
     .show = [](const Options& o) { return std::to_string(o.latePassMs); },
     .help = "stop the robot when a drive pass comes MS milliseconds after its frame was due: frozen, traced, or "
             "the machine asleep (0..60000, default 1000; 0: never)",
     .summary = "stop the robot when a drive pass comes this late",
     .manual = R"roff(When a pass of the drive loop comes
.I MS
milliseconds or more after its drive command was due while the robot is
driven (drovoWii frozen by a cgroup freezer or a debugger, starved of the
processor, or the machine put to sleep, which no signal tells of), send the
stop command and suspend driving until A is pressed near neutral
(0..60000, default 1000; 0 never stops for this).)roff",
     .complete = Complete::value,
     .valueName = "milliseconds (0..60000, 0: never)",
     .example = "Stop the robot when a drive pass comes this many milliseconds after its frame was due (0..60000; "
                "0: never)."},
    {.name = "dead-zone",
     .metavar = "N",
     .inConfig = true,
     .apply = [](const std::string& v,
                 Options& o) { return takeWhole(v, "dead zone", 0, kMaxDeadZone, o.drive.deadZone); },
     .show = [](const Options& o) { return std::to_string(o.drive.deadZone); },
     .help = "a tilt within N counts of neutral counts as none (0..20, default 0)",
     .summary = "a tilt within this many counts of neutral counts as none",
     .manual = R"roff(A tilt within
.I N
counts of neutral, on each axis, counts as none; beyond it the tilt is
counted from the zone's edge, so the speed does not jump there (0..20,
default 0).)roff",
     .complete = Complete::value,
     .valueName = "counts (0..20)",
     .example = "A tilt within this many counts of neutral counts as none (0..20)."},
    {.name = "gain",
     .metavar = "G",
     .inConfig = true,
     .apply = [](const std::string& v, Options& o) { return takeGain(v, o.drive.gain); },
     .show = [](const Options& o) { return numberText(o.drive.gain); },
     .help = "wheel speed per count of tilt (0.25..4, default 1)",
     .summary = "wheel speed per count of tilt",
     .manual = R"roff(Wheel speed units per count of tilt, applied to speed and turn before they
are mixed (0.25..4, default 1).)roff",
     .complete = Complete::value,
     .valueName = "gain (0.25..4)",
     .example = "Wheel speed per count of tilt (0.25..4)."},
    {.name = "max-speed",
     .metavar = "N",
     .inConfig = true,
     .apply = [](const std::string& v,
                 Options& o) { return takeWhole(v, "max speed", 1, kSpeedLimit, o.drive.maxSpeed); },
     .show = [](const Options& o) { return std::to_string(o.drive.maxSpeed); },
     .help = "the limit of each wheel (1..40, default 40)",
     .summary = "the limit of each wheel",
     .manual = R"roff(The limit of each wheel (1..40, default 40).)roff",
     .complete = Complete::value,
     .valueName = "speed (1..40)",
     .example = "The limit of each wheel (1..40)."},
    {.name = "hold-b",
     .inConfig = true,
     .apply = [](const std::string& v, Options& o) { return takeYesNo(v, "hold-b", o.drive.holdB); },
     .show = [](const Options& o) { return yesNo(o.drive.holdB); },
     .help = "drive only while B, the trigger, is held",
     .summary = "drive only while B, the trigger, is held",
     .manual = R"roff(A dead-man trigger: the robot is driven only while B, the trigger under the
remote, is held; the first command due after B is released is zero speeds.
A still suspends and resumes.
Refused with
.BR \-\-remote\-keyboard ,
which has no trigger to hold.)roff",
     .example = "Drive only while B, the trigger, is held (not with the keyboard)."},
    {.name = "grip",
     .metavar = "GRIP",
     .inConfig = true,
     .apply = [](const std::string& v, Options& o) -> Result<> {
       // sameWord lowers the value and compares whole words, so Sideways is taken and side is not.
       if (!sameWord(v, "upright") && !sameWord(v, "sideways")) {
         // These are lower case because meantWord lowers the value before it looks for the nearest
         // one. A new grip has to be added here, in the check above, in the assignment below, in
         // show and in the row's words.
         static const std::string_view kGrips[] = {"upright", "sideways"};
         // meantWord adds either nothing or a full hint that brings its own leading semicolon, so
         // it is appended with no separator.
         return fail("grip '" + v + "' is not upright or sideways" + meantWord(v, kGrips));
       }
       // Only the two words get this far, so anything that is not upright must be sideways. A
       // third word let through the check would silently become sideways here.
       o.drive.grip = sameWord(v, "upright") ? Grip::upright : Grip::sideways;
       return {};
     },
     .show = [](const Options& o) { return std::string(o.drive.grip == Grip::upright ? "upright" : "sideways"); },
     .help = "upright (default), or sideways: held in both hands, buttons 1 and 2 to the right, steered like a "
             "wheel",
     .summary = "how the remote is held",
     .manual = R"roff(.B upright
(default): the remote points away; tilt it forward and back for speed, left
and right to turn.
.BR sideways :
held in both hands with buttons 1 and 2 to the right; tilt it away and
towards you for speed, turn it like a steering wheel to turn.)roff",
     .complete = Complete::words,
     .words = "upright sideways",
     .valueName = "grip",
     .example = "upright, or sideways: held in both hands, buttons 1 and 2 to the right."},
    {.name = "record",
     .metavar = "FILE",
     .inConfig = true,
     .apply = [](const std::string& v, Options& o) { return takePath(v, "record", o.record); },
     .show = [](const Options& o) { return o.record; },
     .unset = "none",
     .help = "write the remote's reports to FILE as a remote script",
     .summary = "write the remote's reports to a file as a remote script",
     .manual = R"roff(Write every report the remote gives to
.I FILE
as a remote script, flushed at least once a second and complete when the
program is ended by a signal;
.B \-\-remote\-script
.I FILE
replays it.)roff",
     .complete = Complete::file,
     .valueName = "record file",
     .example = "Write the remote's reports to this file, as a remote script. Default: none.",
     .exampleValue = "drive.remote"},
    {.name = "status",
     .shortName = 's',
     .inConfig = true,
     .apply = [](const std::string& v, Options& o) { return takeYesNo(v, "status", o.status); },
     .show = [](const Options& o) { return yesNo(o.status); },
     .help = "on a terminal, one status line in place of the command lines",
     .summary = "one status line in place of the command lines",
     .manual = R"roff(On a terminal, show one status line redrawn in place (driving, suspended,
remote lost or robot lost; the wheel speeds; the battery; the robot's link)
in place of the
.B gauche=
and
.B SERIAL>
lines; the robot's output and the events are printed above it.
When standard output is not a terminal it says so once and prints the
classic lines.)roff",
     .example = "On a terminal, one status line in place of the command lines."},
    {.name = "realtime",
     .metavar = "yes|no",
     .inConfig = true,
     .apply = [](const std::string& v, Options& o) -> Result<> {
       // takeYesNo writes to a bool, while o.realtime has three states, so the answer is caught
       // here and translated afterwards.
       bool wYes = false;
       // A value that is no yes or no leaves before o.realtime is touched, and the message is the
       // one takeYesNo wrote.
       if (Result<> wTaken = takeYesNo(v, "realtime", wYes); !wTaken) return wTaken;
       // The third state, whenAllowed, cannot be asked for by a value: it holds only as long as
       // nobody has given one. All the spellings of takeYesNo work, so "on" ends as Realtime::yes.
       o.realtime = wYes ? Realtime::yes : Realtime::no;
       return {};
     },
     .show =
         [](const Options& o) {
           // whenAllowed is shown as empty text, which marks a setting without a value, so that
           // the row's unset words can explain it. The other two states come back as yes or no: a
           // setting given as "on" is shown as "yes", which apply reads to the same state.
           return o.realtime == Realtime::whenAllowed ? std::string() : yesNo(o.realtime == Realtime::yes);
         },
     .unset = "when the system allows it, quietly",
     .help = "run the pilot at a low real-time priority (default: when the system allows it, quietly)",
     .summary = "run the pilot at a low real-time priority",
     .manual = R"roff(Run the pilot, and the ending that stops the robot, at a low real-time
priority (SCHED_FIFO 1), so that busy programs cannot delay a drive frame.
By default this is done when the system allows it
.RB ( "ulimit \-r" ,
or CAP_SYS_NICE), and nothing is said when it does not;
.B yes
says so,
.B no
turns it off.
The status line shows
.B realtime
while it is on.)roff",
     .complete = Complete::words,
     .words = "yes no",
     .valueName = "realtime",
     .example = "Run the pilot at a low real-time priority: yes says so when the system does not allow it, no never "
                "tries. Default: when allowed, quietly.",
     .exampleValue = "yes"},
    {.name = "robot-raw",
     .inConfig = true,
     .apply = [](const std::string& v, Options& o) { return takeYesNo(v, "robot-raw", o.robotRaw); },
     .show = [](const Options& o) { return yesNo(o.robotRaw); },
     .help = "show the robot's output as it comes, its terminal controls obeyed: a risk (see the manual)",
     .summary = "show the robot's output as it comes, its terminal controls obeyed",
     .manual = R"roff(Show the robot's output as it comes, its terminal controls obeyed: a risk.
By default ESC and the other control characters but tab and line feed, DEL,
the C1 controls (U+0080..U+009F), the format characters (Unicode's category
Cf, bidi controls among them) and U+2028 and U+2029, and every byte that is
not part of valid UTF-8 are shown as
.BI \ex HH\fR,
one per byte (an escape sequence as
.BR \ex1b[2J ),
and a carriage return ends a line; text, UTF-8 included, is shown as it is.
With
.BR \-\-robot\-raw ,
the robot's own colours show, and so does all it could do to the terminal:
the robot, or anything on its serial link, can set the window's title,
write the clipboard (OSC 52, which a terminal or tmux may pass on to the
desktop), clear or reset the screen, switch to the other screen, move the
cursor over what is shown, hide text such as the stop messages and the
status line, and send queries that the terminal answers as if typed.
Off by default; in a config file,
.BR "robot\-raw = yes" .)roff",
     .example = "Show the robot's output as it comes, its terminal controls obeyed: a risk."},
    {.name = "unguarded",
     .inConfig = true,
     .apply = [](const std::string& v, Options& o) { return takeYesNo(v, "unguarded", o.unguarded); },
     .show = [](const Options& o) { return yesNo(o.unguarded); },
     .help = "drive on when no guardian can be started, though a SIGKILL would then leave the robot driving",
     .summary = "drive on when no guardian can be started",
     .manual = R"roff(Drive on when the guardian process (see
.BR SAFETY )
has ended and no new one can be started.
Without it the robot is stopped and driving stays suspended until a guardian
runs again, as a SIGKILL would otherwise leave the robot driving on its last
command.
In a config file,
.BR "unguarded = yes" .)roff",
     .example = "Drive on when no guardian process can be started, though a SIGKILL would then leave the robot "
                "driving on its last command."},
    {.name = "config",
     .metavar = "FILE",
     .apply = [](const std::string& v, Options& o) { return takePath(v, "config", o.config); },
     .help = "read settings from FILE only, not from the usual {system-config} and "
             "~/.config/drovowii/drovowii.conf",
     .summary = "read settings from this file only",
     .manual = R"roff(Read the settings from
.I FILE
only, in place of the usual config files (see
.BR FILES ).)roff",
     .complete = Complete::file,
     .valueName = "config file",
     .excludes = "--no-config"},
    {.name = "no-config",
     .apply = [](const std::string&, Options& o) -> Result<> {
       // The value is ignored, as a row without a metavar takes none. The flag is kept beside
       // o.config instead of clearing it, so the order in which the two options come makes no
       // difference to what Options holds.
       o.noConfig = true;
       return {};
     },
     .help = "read no config file",
     .summary = "read no config file",
     .manual = R"roff(Read no config file.)roff",
     .excludes = "--config"},
    {.name = "show-config",
     .apply = [](const std::string&, Options& o) -> Result<> {
       // Only notes the request. The settings in effect are not known until everything that can
       // change Options has been read, so showing them from here would miss whatever comes later
       // on the command line.
       o.showConfig = true;
       return {};
     },
     .help = "show the settings in effect and where each comes from (default, a config file's line, the command "
             "line); then exit",
     .summary = "show the settings in effect and where each comes from, then exit",
     .manual = R"roff(Show the settings in effect, one a line as a config file writes them, each
with where it came from: its default, the config file and line that set it
last, or the command line; then exit.
The config files looked for come first, each read or not there.
A setting with no value (no
.BR \-\-remote\-script ,
say) is shown as a comment that says what that means.
Nothing is opened or sent.
This is where to look when a setting seems to do nothing.)roff"},
    {.name = "list-remotes",
     .apply = [](const std::string&, Options& o) -> Result<> {
       // No device is looked for at this point: the listing also tells which remote would be
       // driven, and that depends on o.remote, which a later option may still set.
       o.listRemotes = true;
       return {};
     },
     .help = "list the connected Wii Remotes, Balance Boards and Pro Controllers, and which one drovoWii drives; "
             "then exit",
     .summary = "list the connected Wii Remotes, then exit",
     .manual = R"roff(List the devices the kernel's hid-wiimote driver serves, in the order they
connected: each one's address, kind (Wii Remote, Wii Remote Plus, Wii
Balance Board, Wii U Pro Controller), battery level and extension, and
which one drovoWii would drive with the address given (or the default);
then exit, with status 1 when none is connected.
Nothing is opened or sent.)roff"},
    {.name = "help",
     .shortName = 'h',
     .apply = [](const std::string&, Options& o) -> Result<> {
       // Like the other rows that ask for something to be shown, this one leaves inConfig false
       // and has no show function, so it is a request on the command line and not a setting.
       o.help = true;
       return {};
     },
     .help = "show this help and exit",
     .summary = "show the help and exit",
     .manual = R"roff(Show the help and exit.)roff",
     .excludes = "- *"},
    {.name = "version",
     .shortName = 'V',
     .apply = [](const std::string&, Options& o) -> Result<> {
       // The row's "- *" is zsh's notation for shutting out all other options and arguments once
       // this one is typed. It steers completion only; this function does nothing about other
       // options already taken.
       o.version = true;
       return {};
     },
     .help = "show the version and exit",
     .summary = "show the version and exit",
     .manual = R"roff(Show the version and exit.)roff",
     .excludes = "- *"},
};

}  // namespace

// The span takes its length from the array, so a new row is counted without any number to update.
// The array lasts as long as the program, so callers may keep the span and pointers to its rows.
std::span<const OptionEntry> optionTable() { return kOptionTable; }

// The pairs are listed in the order fillIn applies them. That order matters if a value itself
// holds a placeholder: a {remote} inside the device's value would be filled by the next pair, but
// a {device} inside the remote's value would stay.
std::vector<std::pair<std::string, std::string>> buildDefaults() {
  // The macro is wrapped in a string only to test whether it is empty. Without an address the text
  // still has to read well, so "(default {remote})" becomes "(default the first connected)", the
  // same words as the remote row's unset.
  const std::string wRemote = std::string(DROVO_REMOTE_ADDRESS).empty() ? "the first connected" : DROVO_REMOTE_ADDRESS;
  // The braces are part of each name, so the plain word "device" in a sentence is left alone.
  // {examples}, which the remote-script row uses, is not in this list: filling with this list
  // alone leaves it standing, so a caller who needs it must supply that pair as well.
  return {{"{device}", DROVO_DEVICE}, {"{remote}", wRemote}, {"{system-config}", DROVO_SYSTEM_CONFIG}};
}

// Works on a copy and replaces every occurrence of each name, one pair after another. A
// placeholder that has no pair stays in the text as it is, with no error. No name may be empty,
// since an empty name is found at every position and the search would not come to an end.
std::string fillIn(std::string_view parText, const std::vector<std::pair<std::string, std::string>>& parValues) {
  // The view may point at a constant text of the table, which must not be changed, so the edits
  // are made in a string of its own.
  std::string wText(parText);
  // Each pair goes over the whole text again, including what earlier pairs put in.
  for (const auto& [wName, wValue] : parValues) {
    // The search goes on behind the value just put in, not at its start. Otherwise a value that
    // contains its own name would be replaced for ever: with {a} standing for x{a}, the text {a}b
    // becomes x{a}b, and the next search starts at 4, on the b.
    for (size_t wAt = wText.find(wName); wAt != std::string::npos; wAt = wText.find(wName, wAt + wValue.size())) {
      // The name and its value may differ in length, so the text can grow or shrink here, and the
      // next position is reckoned from the value's size. In "(default {device})" the name is found
      // at 9; a value of 12 characters makes the search go on at 21.
      wText.replace(wAt, wName.size(), wValue);
    }
  }
  return wText;
}

// Fills each line with as many words as fit before starting the next. With parFirst 10 and
// parWidth 12, "drive only while B" gives "drive only", exactly 10 wide, and then "while B". Only
// the blank separates words, so a line feed stays inside its word. Widths are counted in bytes, so
// a character of several UTF-8 bytes counts as more than one.
std::vector<std::string> wrapWords(std::string_view parText, size_t parFirst, size_t parWidth) {
  // Starting with one empty line keeps back() valid from the first pass. It also means that an
  // empty text, or one of blanks only, gives one empty line and not an empty list.
  std::vector<std::string> wLines(1);
  size_t wAt = 0;
  while (wAt < parText.size()) {
    // Runs of blanks are skipped as one, leading ones too, so the spacing of the input does not
    // reach the result.
    const size_t wStart = parText.find_first_not_of(' ', wAt);
    // Only blanks are left, so stop here; going on would take a word that does not exist.
    if (wStart == std::string_view::npos) break;
    // The last word has no blank behind it and find returns npos, which min brings back to the end
    // of the text.
    const size_t wEnd = std::min(parText.find(' ', wStart), parText.size());
    const std::string_view wWord = parText.substr(wStart, wEnd - wStart);
    // Taken anew on each pass, because emplace_back below may move the lines and leave an older
    // reference dangling.
    std::string& wLine = wLines.back();
    // While there is a single line it is the first that is being filled, so its own width holds;
    // from the second line on it is parWidth.
    const size_t wFits = wLines.size() == 1 ? parFirst : parWidth;
    // True for the very first word only, as every later line is created with a word in it. The
    // word goes in unmeasured, so one longer than parFirst still stands on the first line and no
    // empty line comes before it.
    if (wLine.empty()) {
      wLine = wWord;
    } else if (wLine.size() + 1 + wWord.size() <= wFits) {
      // The 1 in the test above is for this blank. A line may fill its width exactly: 4
      // characters, a blank and a word of 5 fit a width of 10.
      wLine.append(" ").append(wWord);
    } else {
      // The word opens the new line unmeasured too. If it is longer than parWidth, nothing can fit
      // behind it and the next word opens another line, so no word is ever cut.
      wLines.emplace_back(wWord);
    }
    // A word has at least one character, so this moves forward on every pass and the loop ends.
    wAt = wEnd;
  }
  return wLines;
}
