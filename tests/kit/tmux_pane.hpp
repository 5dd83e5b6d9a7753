// SPDX-License-Identifier: GPL-2.0-or-later
// A real terminal for the program: a tmux server of the test's own, with one
// pane, read and typed into as a person would.
#pragma once

#include <termios.h>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pty_robot.hpp"

class TmuxPane {
 public:
  // An interactive shell, with job control, run as this command line.
  struct Shell {
    std::vector<std::string> command;
  };
  // The prompt of a Shell in a pane, as the screen shows it: a space
  // follows it, and ends the line until something is typed.
  static constexpr char kPrompt[] = "drovo-shell$";

  // Runs drovoWii with these arguments in a pane of this size. The shell
  // around it notes the terminal's settings before and after, and how the
  // program ended, then keeps the pane so that its last screen can be read.
  explicit TmuxPane(const std::vector<std::string>& parArgs, int parColumns = 100, int parRows = 24);
  // Runs an interactive shell in the pane, reading no start-up file and
  // keeping no history, to be typed into as a person would.
  explicit TmuxPane(const Shell& parShell, int parColumns = 100, int parRows = 24);
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // What the pane shows now; with parAttributes, its colours and attributes
  // too, as escape sequences.
  std::string screen(bool parAttributes = false) const;
  // Waits until the screen satisfies parDone; the last screen read either way.
  bool waitFor(const std::function<bool(const std::string&)>& parDone, std::string& parScreen,
               std::chrono::milliseconds parWait = 15s) const;
  // Types keys, in tmux's names ("Up", "Space", "C-c") or as text.
  void keys(const std::string& parKeys) const;
  // Pastes this text as a person would (tmux's paste-buffer -p): between
  // bracketed paste's marks when the program turned them on.
  void paste(const std::string& parText) const;
  // Makes the pane this size, as a person dragging the window's edge.
  void resize(int parColumns, int parRows = 24) const;
  // Types this line as it is, then Enter.
  void type(const std::string& parLine) const;
  // drovoWii with these arguments, as a line for a shell.
  static std::string commandLine(const std::vector<std::string>& parArgs);
  // A file of the pane's own, for a shell typed into to note something in,
  // as "> notePath(name)", read back by noted(name).
  std::string notePath(const std::string& parName) const;
  // The program's process, or -1 once it has ended.
  int programPid() const;
  // Waits for the shell to note how the program ended.
  bool ended(std::chrono::milliseconds parWait = 10s) const;
  // Sets one of the tmux server's options, such as "set-clipboard on".
  void serverOption(const std::string& parOption) const;
  // The pane's title, as the program in it may set it.
  std::string title() const;
  // The newest of tmux's paste buffers, as a program may set it (OSC 52);
  // "" when there is none.
  std::string pasteBuffer() const;
  // What the shell noted: "before" and "after" (stty -g), "status" ($?).
  std::string noted(const std::string& parName) const;
  // The pane's terminal settings now, read from outside, as whatever is in
  // its foreground has set them; all zero when they cannot be read.
  termios settings() const;

 private:
  // Makes the pane's folder and names its tmux server.
  void makeDir();
  std::string tmux(const std::string& parArgs) const;

  std::string mDir;
  std::string mSocket;
};
