// SPDX-License-Identifier: GPL-2.0-or-later
#include "tmux_pane.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// Single quotes keep the shell from expanding anything in the word, and an embedded quote closes
// the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty word becomes
// '', so it still counts as an argument.
std::string shellWord(const std::string& parWord) {
  std::string wOut = "'";
  for (char c : parWord) wOut += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return wOut + "'";
}

int mPanes = 0;  // for a socket name of each pane's own

}  // namespace

// Both constructors call this first, because tmux() needs mSocket and the notes need mDir. The
// process id in the socket name separates test programs running at once, the counter separates
// panes within one.
void TmuxPane::makeDir() {
  std::string wTemplate = (getenv("TMPDIR") != nullptr ? std::string(getenv("TMPDIR")) : "/tmp") + "/drovo-tmux-XXXXXX";
  if (mkdtemp(wTemplate.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  mDir = wTemplate;
  mSocket = "drovo-test-" + std::to_string(getpid()) + "-" + std::to_string(mPanes++);
}

TmuxPane::TmuxPane(const std::vector<std::string>& parArgs, int parColumns, int parRows) {
  makeDir();
  // Quoted here for the script's own shell. The whole command is quoted again below, since it
  // passes through popen's shell before tmux hands it to another.
  const std::string wDir = shellWord(mDir);
  // The pane lives on after the program, so that its last screen can be read.
  std::ofstream(mDir + "/run") << "stty -g > " << wDir << "/before\n"
                               << commandLine(parArgs) << "\n"
                               << "echo $? > " << wDir << "/status\n"
                               << "stty -g > " << wDir << "/after\n"
                               << "exec sleep 600\n";
  // tmux hands the command to the user's login shell, and a shell other
  // than bash forks for it: with exec, the pane's process is the one that
  // runs the program, whatever the login shell.
  tmux("new-session -d -x " + std::to_string(parColumns) + " -y " + std::to_string(parRows) + " " +
       shellWord("exec sh " + wDir + "/run"));
}

TmuxPane::TmuxPane(const Shell& parShell, int parColumns, int parRows) {
  makeDir();
  // ENV is dash's start-up file; with HISTFILE empty, bash writes no history.
  std::string wCommand = "exec env PS1=" + shellWord(std::string(kPrompt) + " ") + " ENV= HISTFILE=";
  // Each word is quoted by itself, so an argument with spaces stays one argument after the outer
  // quoting is removed.
  for (const auto& wWord : parShell.command) wCommand.append(" ").append(shellWord(wWord));
  tmux("new-session -d -x " + std::to_string(parColumns) + " -y " + std::to_string(parRows) + " " +
       shellWord(wCommand));
}

std::string TmuxPane::commandLine(const std::vector<std::string>& parArgs) {
  std::string wLine = shellWord(DROVO_EXE);
  for (const auto& wArg : parArgs) wLine.append(" ").append(shellWord(wArg));
  return wLine;
}

std::string TmuxPane::notePath(const std::string& parName) const { return mDir + "/" + parName; }

// The server goes first, so the pane's shell is not left writing notes into a folder being
// removed. The socket is this pane's own, so no other tmux session ends with it.
TmuxPane::~TmuxPane() {
  tmux("kill-server");
  std::error_code wIgnored;
  std::filesystem::remove_all(mDir, wIgnored);
}

// Runs one tmux command through the shell against this pane's server, without the user's
// configuration. Error text and exit status are dropped, so a failed command looks like one that
// printed nothing.
std::string TmuxPane::tmux(const std::string& parArgs) const {
  const std::string wCommand = "tmux -f /dev/null -L " + mSocket + " " + parArgs + " 2>/dev/null";
  // Closing the pipe waits for the tmux client to exit, so the command has finished when this
  // returns.
  std::unique_ptr<FILE, int (*)(FILE*)> wPipe(popen(wCommand.c_str(), "r"), pclose);
  std::string wOut;
  if (!wPipe) return wOut;
  std::array<char, 4096> wBuf;
  while (size_t wn = fread(wBuf.data(), 1, wBuf.size(), wPipe.get())) wOut.append(wBuf.data(), wn);
  return wOut;
}

std::string TmuxPane::screen(bool parAttributes) const {
  return tmux(parAttributes ? "capture-pane -p -e" : "capture-pane -p");
}

void TmuxPane::serverOption(const std::string& parOption) const { tmux("set-option -s " + parOption); }

std::string TmuxPane::title() const { return tmux("display -p '#{pane_title}'"); }

std::string TmuxPane::pasteBuffer() const { return tmux("show-buffer"); }

// The screen is tested before the clock, so even a zero wait looks once. parScreen keeps the last
// screen seen, also on failure.
bool TmuxPane::waitFor(const std::function<bool(const std::string&)>& parDone, std::string& parScreen,
                       std::chrono::milliseconds parWait) const {
  for (const auto wUntil = TestClock::now() + parWait;;) {
    parScreen = screen();
    if (parDone(parScreen)) return true;
    if (TestClock::now() >= wUntil) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// parKeys goes to the shell unquoted, so it can name several keys; a caller must quote what the
// shell would interpret.
void TmuxPane::keys(const std::string& parKeys) const { tmux("send-keys " + parKeys); }

void TmuxPane::paste(const std::string& parText) const {
  // The escaped semicolon reaches tmux as its command separator. -p adds bracketed-paste marks if
  // the program asked for them, and -d deletes the buffer afterwards.
  tmux("set-buffer -- " + shellWord(parText) + " \\; paste-buffer -p -d");
}

void TmuxPane::resize(int parColumns, int parRows) const {
  tmux("resize-window -x " + std::to_string(parColumns) + " -y " + std::to_string(parRows));
}

// With -l the text is sent as characters, so a line reading Enter is typed out; only the second
// command presses the key.
void TmuxPane::type(const std::string& parLine) const {
  tmux("send-keys -l " + shellWord(parLine) + " \\; send-keys Enter");
}

int TmuxPane::programPid() const {
  // Going through a number drops tmux's newline, so the text compares equal to the parent field
  // below.
  const std::string wShell = std::to_string(std::atoi(tmux("display -p '#{pane_pid}'").c_str()));
  std::unique_ptr<DIR, int (*)(DIR*)> wProc(opendir("/proc"), closedir);
  while (dirent* wEntry = wProc ? readdir(wProc.get()) : nullptr) {
    std::ifstream wStat(std::string("/proc/") + wEntry->d_name + "/stat");
    std::string wLine;
    if (!std::getline(wStat, wLine)) continue;
    const auto wAt = wLine.rfind(')');
    if (wLine.find("(drovoWii)") == std::string::npos || wAt == std::string::npos) continue;
    // The name may itself contain parentheses, so fields are counted from the last one: "812
    // (drovoWii) S 790" leaves "S 790", state S and parent 790.
    std::istringstream wRest(wLine.substr(wAt + 2));
    std::string wState, wParent;
    wRest >> wState >> wParent;
    // A zombie has already ended and only waits to be reaped, so it does not count as the running
    // program.
    if (wParent == wShell && wState != "Z") return std::atoi(wEntry->d_name);
  }
  return -1;
}

// The run script writes "after" last, so "status" is complete once this returns true. Testing for
// content rather than existence matters, as the redirection creates the file empty before stty
// writes.
bool TmuxPane::ended(std::chrono::milliseconds parWait) const {
  for (const auto wUntil = TestClock::now() + parWait; noted("after").empty();) {
    if (TestClock::now() >= wUntil) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string TmuxPane::noted(const std::string& parName) const { return readFile(mDir + "/" + parName); }

termios TmuxPane::settings() const {
  std::string wTerminal = tmux("display -p '#{pane_tty}'");
  while (!wTerminal.empty() && wTerminal.back() == '\n') wTerminal.pop_back();
  termios wSettings{};
  // Read only: no controlling terminal is taken, nothing is set.
  const int wFd = open(wTerminal.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (wFd < 0) return wSettings;
  // Failure gives all-zero settings, the same as a terminal that could not be opened.
  if (tcgetattr(wFd, &wSettings) != 0) wSettings = {};
  close(wFd);
  return wSettings;
}
