// SPDX-License-Identifier: GPL-2.0-or-later
// The shell completions, run as each shell runs them: bash's function with
// bash-completion, fish's complete -C, zsh's line editor in a terminal; and
// every option --help lists completed in each shell.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pty_robot.hpp"
#include "tmux_pane.hpp"

namespace {

const std::string kBashCompletion = "/usr/share/bash-completion/bash_completion";
// drovoWii's completions the build writes from its option table;
// drovo-robot-sim's are the source's own.
std::string completions(const std::string& parProgram) {
  return std::string(parProgram == "drovoWii" ? DROVO_BINARY_DIR : DROVO_SOURCE_DIR) + "/completions";
}

bool runnable(const std::string& parPath) { return access(parPath.c_str(), X_OK) == 0; }

// What bash's completion gives for each line, the cursor at its end: the
// replies, sorted and told once, then '|' and the options the function asked
// of compopt. The function is called as bash calls it, with COMP_WORDS split
// as readline splits them: at blanks, and a run of '=' or ':' a word of its
// own, so that --grip=s is three.
const char* const kBashDriver = R"bash(
source /usr/share/bash-completion/bash_completion
source "$1"
# Outside a completion bash refuses compopt: what is asked is noted instead.
compopt() { while (($#)); do [[ $1 == -o ]] && options+=" $2" && shift; shift; done; }
complete_line() {
  local line=$1 word= c i inBreak wasBreak
  COMP_LINE=$line COMP_POINT=${#line} COMP_WORDS=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ $c == ' ' ]]; then
      [[ -n $word ]] && COMP_WORDS+=("$word")
      word=
      continue
    fi
    [[ $c == [=:] ]] && inBreak=1 || inBreak=0
    [[ ${word: -1} == [=:] ]] && wasBreak=1 || wasBreak=0
    if [[ -n $word ]] && ((inBreak != wasBreak)); then
      COMP_WORDS+=("$word")
      word=
    fi
    word+=$c
  done
  COMP_WORDS+=("$word")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=() options=
  "$2" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local replies=
  ((${#COMPREPLY[@]})) && replies=$(printf '%s\n' "${COMPREPLY[@]}" | sort -u | paste -sd' ')
  printf '%s|%s\n' "$replies" "${options# }"
}
)bash";

// The lines each shell completes, one reply a line, in the folder parFolder;
// "" when the shell is not there.
// parSetup: shell lines run first.
std::string completeInBash(const std::string& parProgram, const std::vector<std::string>& parLines,
                           const std::string& parFolder, const std::string& parSetup = "") {
  if (!runnable("/bin/bash") || readFile(kBashCompletion).empty()) return "";
  std::string wScript = std::string(kBashDriver) + parSetup + "cd '" + parFolder + "' || exit\n";
  const std::string wFunction = parProgram == "drovoWii" ? "_drovoWii" : "_drovo_robot_sim";
  for (const auto& wLine : parLines) wScript += "complete_line '" + wLine + "' " + wFunction + "\n";
  Child wBash("/bin/bash", {"-c", wScript, "bash", completions(parProgram) + "/" + parProgram});
  EXPECT_NE(wBash.wait(), -1);
  EXPECT_EQ(wBash.err(), "");
  return wBash.out();
}

// fish's own completion, complete -C: each line's replies, sorted and joined.
std::string completeInFish(const std::string& parProgram, const std::vector<std::string>& parLines,
                           const std::string& parFolder) {
  if (!runnable("/usr/bin/fish")) return "";
  std::string wScript =
      "cd '" + parFolder + "'; or exit\nsource '" + completions(parProgram) + "/fish/" + parProgram + ".fish'\n";
  // echo joins the replies with blanks, and ends the line even for none.
  for (const auto& wLine : parLines) {
    wScript += "echo (complete -C '" + wLine + "' | string replace -r '\\t.*' '' | sort -u)\n";
  }
  // A home of its own: fish keeps its history and variables there.
  Child wFish("/usr/bin/env", {"HOME=" + parFolder, "XDG_CONFIG_HOME=" + parFolder, "XDG_DATA_HOME=" + parFolder,
                               "/usr/bin/fish", "--no-config", "-c", wScript});
  EXPECT_NE(wFish.wait(), -1);
  EXPECT_EQ(wFish.err(), "");
  return wFish.out();
}

// Whether fish is there; its file is checked by fish -n first.
bool fishChecked(const std::string& parProgram) {
  if (!runnable("/usr/bin/fish")) return false;
  const std::string wFile = completions(parProgram) + "/fish/" + parProgram + ".fish";
  Child wCheck("/usr/bin/fish", {"--no-config", "-n", wFile});
  EXPECT_EQ(wCheck.wait(), 0) << wFile << ": " << wCheck.err();
  return true;
}

// Files and folders to complete, in a folder of the test's own.
class CompletionFolder : public TempDir {
 public:
  CompletionFolder() {
    put("drive.remote", "");
    put("drives/first.remote", "");
  }
};

TEST(Completion, ValuesFilesAndFoldersInBashAndFish) {
  struct Row {
    const char* shell;
    const char* program;
    const char* line;
    const char* replies;  // bash: then '|' and the compopt options
  };
  const Row kRows[] = {
      // A folder gets a slash and no space: bash is told they are file names.
      {"bash", "drovoWii", "drovoWii --device /tm", "/tmp|filenames"},
      {"bash", "drovoWii", "drovoWii --device=/tm", "/tmp|filenames"},
      {"bash", "drovoWii", "drovoWii -d dr", "drive.remote drives|filenames"},
      {"bash", "drovoWii", "drovoWii --remote-script=dr", "drive.remote drives|filenames"},
      {"bash", "drovoWii", "drovoWii --record dr", "drive.remote drives|filenames"},
      {"bash", "drovoWii", "drovoWii --config=drives/", "drives/first.remote|filenames"},
      {"bash", "drovoWii", "drovoWii --grip=s", "sideways|"},
      {"bash", "drovoWii", "drovoWii --realtime ", "no yes|"},
      {"bash", "drovoWii", "drovoWii --realtime=", "no yes|"},
      {"bash", "drovoWii", "drovoWii --gain=", "|"},
      {"bash", "drovoWii", "drovoWii --hold-b=", "|"},
      {"bash", "drovoWii", "drovoWii --show", "--show-config|"},
      {"bash", "drovoWii", "drovoWii --max-speed=30 --rec", "--reconnect --record|"},
      {"bash", "drovo-robot-sim", "drovo-robot-sim --svg=dr", "drive.remote drives|filenames"},
      {"bash", "drovo-robot-sim", "drovo-robot-sim -t ", "|"},
      {"bash", "drovo-robot-sim", "drovo-robot-sim --duration=5 --t", "--trace|"},
      {"fish", "drovoWii", "drovoWii --device /tm", "/tmp/"},
      {"fish", "drovoWii", "drovoWii --device=dr", "--device=drive.remote --device=drives/"},
      {"fish", "drovoWii", "drovoWii --grip=", "--grip=sideways --grip=upright"},
      {"fish", "drovoWii", "drovoWii --realtime ", "no yes"},
      {"fish", "drovoWii", "drovoWii --gain ", ""},
      {"fish", "drovoWii", "drovoWii --show", "--show-config"},
      {"fish", "drovo-robot-sim", "drovo-robot-sim --svg dr", "drive.remote drives/"},
      {"fish", "drovo-robot-sim", "drovo-robot-sim -t ", ""},
  };
  CompletionFolder wFolder;
  for (const auto& wRow : kRows) {
    const std::string wShell = wRow.shell;
    const std::string wOut = wShell == "bash" ? completeInBash(wRow.program, {wRow.line}, wFolder.path())
                                              : completeInFish(wRow.program, {wRow.line}, wFolder.path());
    if (wOut.empty()) {
      std::cout << "skipped, " << wShell << (wShell == "bash" ? "'s bash-completion" : "") << " not installed: '"
                << wRow.line << "'\n";
      continue;
    }
    EXPECT_EQ(wOut, std::string(wRow.replies) + "\n") << wShell << ": '" << wRow.line << "'";
  }
}

// The device offered first: the rfcomm ports there are, then the simulated
// robot's link where it publishes it by default, while it runs; a path begun
// is a file name as before.
TEST(Completion, DeviceOffersRfcommAndTheSimulatedRobotFirst) {
  CompletionFolder wFolder;
  std::string wRfcomm;
  for (const auto& wEntry : std::filesystem::directory_iterator("/dev")) {
    const std::string wPath = wEntry.path().string();
    if (wPath.starts_with("/dev/rfcomm")) wRfcomm += wPath + " ";
  }
  const std::string wLink = wFolder.path() + "/drovo-robot";
  const std::string wSetup = "export XDG_RUNTIME_DIR='" + wFolder.path() + "'\n";
  const std::string wWithout = completeInBash("drovoWii", {"drovoWii --device "}, wFolder.path(), wSetup);
  if (wWithout.empty()) {
    GTEST_SKIP() << "bash-completion is not installed";
  }
  if (wRfcomm.empty()) {
    EXPECT_EQ(wWithout, "drive.remote drives|filenames\n") << "no robot: the files here";
  }
  ASSERT_EQ(symlink("/dev/null", wLink.c_str()), 0);
  EXPECT_EQ(completeInBash("drovoWii", {"drovoWii --device ", "drovoWii -d ./dr"}, wFolder.path(), wSetup),
            wRfcomm + wLink + "|\n./drive.remote ./drives ./drovo-robot|filenames\n");
}

// The last line of the screen that holds the prompt, and what follows it.
std::string promptLine(const std::string& parScreen) {
  std::string wLast;
  std::stringstream wIn(parScreen);
  for (std::string wLine; std::getline(wIn, wLine);) {
    // The screen keeps no blanks at the end of a line: an empty one ends at the prompt.
    if (wLine.starts_with(TmuxPane::kPrompt)) wLast = wLine.substr(std::min(wLine.size(), sizeof(TmuxPane::kPrompt)));
  }
  return wLast;
}

// zsh completes only in its line editor: typed into in a terminal, Tab
// pressed, as a person would.
class ZshPane {
 public:
  explicit ZshPane(const std::string& parFolder) : mPane(TmuxPane::Shell{{"/usr/bin/zsh", "-f", "-i"}}, 160, 40) {
    std::string wScreen;
    EXPECT_TRUE(
        mPane.waitFor([](const std::string& s) { return s.find(TmuxPane::kPrompt) != std::string::npos; }, wScreen))
        << wScreen;
    mPane.type("cd '" + parFolder + "' && fpath=('" + completions("drovoWii") + "/zsh' '" +
               completions("drovo-robot-sim") +
               "/zsh' $fpath) && autoload -Uz compinit && compinit -u -D && echo ready");
    EXPECT_TRUE(mPane.waitFor([](const std::string& s) { return s.find("\nready\n") != std::string::npos; }, wScreen))
        << wScreen;
  }
  // Types parLine, Tab and X; waits until the line reads parShown. The X
  // shows what Tab left at the end, since the screen keeps no blank there.
  // With parListed, no X: waits until the list below satisfies it. The line
  // is emptied again after.
  std::string complete(const std::string& parLine, const std::string& parShown,
                       const std::function<bool(const std::string&)>& parListed = nullptr) {
    mPane.keys("-l '" + parLine + "'");
    mPane.keys(parListed ? "Tab" : "Tab X");
    std::string wScreen;
    mPane.waitFor([&](const std::string& s) { return promptLine(s) == parShown && (!parListed || parListed(s)); },
                  wScreen, 5s);
    mPane.keys("C-u");
    std::string wEmpty;
    EXPECT_TRUE(mPane.waitFor([](const std::string& s) { return promptLine(s).empty(); }, wEmpty, 5s)) << wEmpty;
    return wScreen;
  }

 private:
  TmuxPane mPane;
};

TEST(Completion, ValuesFilesAndFoldersInZsh) {
  if (!runnable("/usr/bin/zsh") || !runnable("/usr/bin/tmux")) GTEST_SKIP() << "zsh or tmux is not installed";
  struct Row {
    const char* line;
    const char* shown;  // the line after Tab and X
  };
  const Row kRows[] = {
      {"drovoWii --sho", "drovoWii --show-config X"},
      {"drovoWii --device /tm", "drovoWii --device /tmp/X"},
      {"drovoWii --device=drives/", "drovoWii --device=drives/first.remote X"},
      {"drovoWii -d drives/", "drovoWii -d drives/first.remote X"},
      {"drovoWii --config drive.", "drovoWii --config drive.remote X"},
      {"drovoWii --grip=s", "drovoWii --grip=sideways X"},
      {"drovoWii --realtime y", "drovoWii --realtime yes X"},
      {"drovo-robot-sim --sv", "drovo-robot-sim --svg=X"},
      {"drovo-robot-sim --trace=drives/", "drovo-robot-sim --trace=drives/first.remote X"},
  };
  CompletionFolder wFolder;
  ZshPane wZsh(wFolder.path());
  for (const auto& wRow : kRows) {
    const std::string wScreen = wZsh.complete(wRow.line, wRow.shown);
    EXPECT_EQ(promptLine(wScreen), wRow.shown) << "'" << wRow.line << "'\n" << wScreen;
  }
}

// The long options --help lists: those of its lines that start with a dash.
std::set<std::string> helpOptions(const std::string& parExe) {
  Child wHelp(parExe, {"--help"});
  EXPECT_NE(wHelp.wait(), -1);
  std::set<std::string> wOptions;
  std::stringstream wIn(wHelp.out());
  for (std::string wLine; std::getline(wIn, wLine);) {
    const size_t wFirst = wLine.find_first_not_of(' ');
    if (wFirst == std::string::npos || wLine[wFirst] != '-') continue;
    // Each "--name" of the line, its name of lowercase letters and dashes.
    for (size_t wAt = wLine.find("--"); wAt != std::string::npos; wAt = wLine.find("--", wAt + 2)) {
      if (wAt + 2 >= wLine.size() || wLine[wAt + 2] < 'a' || wLine[wAt + 2] > 'z') continue;
      const size_t wEnd = wLine.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", wAt + 2);
      wOptions.insert(wLine.substr(wAt, wEnd == std::string::npos ? std::string::npos : wEnd - wAt));
      wAt = wEnd == std::string::npos ? wLine.size() : wEnd - 2;
    }
  }
  return wOptions;
}

std::set<std::string> wordsOf(const std::string& parText) {
  std::set<std::string> wWords;
  std::stringstream wIn(parText);
  for (std::string wWord; wIn >> wWord;) {
    if (wWord.starts_with("--")) wWords.insert(wWord.substr(0, wWord.find('|')));
  }
  return wWords;
}

// The options zsh lists for "parProgram --", after zsh -n has checked the
// file; "" when zsh or tmux is not there.
std::string zshOptions(const std::string& parProgram, const std::string& parFolder) {
  const std::string wFile = completions(parProgram) + "/zsh/_" + parProgram;
  if (!runnable("/usr/bin/zsh") || !runnable("/usr/bin/tmux")) return "";
  Child wCheck("/usr/bin/zsh", {"-n", wFile});
  EXPECT_EQ(wCheck.wait(), 0) << wFile << ": " << wCheck.err();
  ZshPane wZsh(parFolder);
  const std::string wScreen = wZsh.complete(parProgram + " --", parProgram + " --", [](const std::string& s) {
    return s.find("--version") != std::string::npos;
  });
  // Each line of the list: the options, then " -- " and what they do.
  std::string wOut;
  std::stringstream wIn(wScreen.substr(wScreen.rfind(TmuxPane::kPrompt)));
  std::string wLine;
  std::getline(wIn, wLine);
  while (std::getline(wIn, wLine)) wOut += wLine.substr(0, wLine.find(" -- ")) + " ";
  return wOut;
}

TEST(Completion, EveryShellCompletesEveryOptionOfHelp) {
  struct Row {
    const char* program;
    std::string exe;
  };
  const Row kRows[] = {{"drovoWii", DROVO_EXE}, {"drovo-robot-sim", DROVO_SIM_EXE}};
  CompletionFolder wFolder;
  for (const auto& wRow : kRows) {
    const std::set<std::string> wHelp = helpOptions(wRow.exe);
    ASSERT_FALSE(wHelp.empty()) << wRow.program;
    const std::string wLine = std::string(wRow.program) + " --";
    const std::pair<const char*, std::string> kShells[] = {
        {"bash", completeInBash(wRow.program, {wLine}, wFolder.path())},
        {"fish", fishChecked(wRow.program) ? completeInFish(wRow.program, {wLine}, wFolder.path()) : ""},
        {"zsh", zshOptions(wRow.program, wFolder.path())},
    };
    for (const auto& [wShell, wCompleted] : kShells) {
      if (wCompleted.empty()) {
        std::cout << "skipped, " << wShell << " not installed: " << wRow.program << "\n";
        continue;
      }
      EXPECT_EQ(wordsOf(wCompleted), wHelp) << wShell << ": " << wRow.program;
    }
  }
}

}  // namespace
