// SPDX-License-Identifier: GPL-2.0-or-later
// The keyboard remote's keys, parsed by table, and the tilt they step.
#include "wiimote_keyboard.hpp"

#include "key_reader.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using ReaderClock = KeyReader::Clock;

// Each part is read at its time after the start, in milliseconds; the keys
// are those read by then and after the last part's deadline.
struct KeyRow {
  const char* name;
  std::vector<std::pair<int, std::string>> parts;
  std::vector<Key> keys;
  std::vector<Key> typedBeforeTheDeadline = {};  // of keys, those read by the last part
};

std::vector<Key> keysRead(const KeyRow& parRow, std::vector<Key>* parBefore = nullptr) {
  KeyReader wReader("xterm-256color");
  const auto wStart = ReaderClock::time_point{} + std::chrono::hours{1};
  std::vector<Key> wKeys;
  for (const auto& [wAt, wBytes] : parRow.parts) {
    const auto wNow = wStart + std::chrono::milliseconds{wAt};
    for (const auto& wRead : {wReader.expire(wNow), wReader.read(wBytes, wNow)}) {
      wKeys.insert(wKeys.end(), wRead.begin(), wRead.end());
    }
  }
  if (parBefore != nullptr) *parBefore = wKeys;
  const auto wLast = wStart + std::chrono::milliseconds{parRow.parts.back().first};
  const auto wRest = wReader.expire(wLast + KeyReader::kPasteWait + KeyReader::kEscapeWait);
  wKeys.insert(wKeys.end(), wRest.begin(), wRest.end());
  EXPECT_FALSE(wReader.deadline()) << parRow.name << ": nothing waits after every deadline";
  return wKeys;
}

TEST(KeyboardKeys, ReadsKeysAndDropsWhatIsNoKey) {
  constexpr int kEdge = static_cast<int>(KeyReader::kEscapeWait.count());
  const auto O = Key::other;
  const KeyRow kRows[] = {
      {"arrows", {{0, "\x1B[A\x1B[B\x1B[C\x1B[D"}}, {Key::up, Key::down, Key::right, Key::left}},
      {"application-mode arrows", {{0, "\x1BOA\x1BOD"}}, {Key::up, Key::left}},
      {"A, level, quit", {{0, " a0\r\nq"}}, {Key::a, Key::a, Key::level, Key::level, Key::level, Key::quit}},
      {"any other key", {{0, "x\x7F\t\x07"}}, {O, O, O, O}},
      {"other special keys level", {{0, "\x1B[5~\x1BOP\x1B[1;5A\x1B[15~"}}, {O, O, O, O}},
      {"a sequence read in two parts", {{0, "\x1B["}, {kEdge - 1, "C"}}, {Key::right}},
      {"a lone escape is the Escape key", {{0, "\x1B"}}, {O}},
      {"a sequence cut past the timeout is typed", {{0, "\x1B[1;"}}, {O, O, O, O}},
      {"the rest of it, past the timeout, too", {{0, "\x1B["}, {kEdge, "A"}}, {O, O, O}},
      // Escape then a key, at any pace, is Escape then that key: A is pressed.
      {"Escape then a, together",
       {{0,
         "\x1B"
         "a"}},
       {O, Key::a}},
      {"Escape then a, just within the timeout", {{0, "\x1B"}, {kEdge - 1, "a"}}, {O, Key::a}},
      {"Escape then a, after the timeout", {{0, "\x1B"}, {kEdge, "a"}}, {O, Key::a}},
      {"Alt-q ends",
       {{0,
         "\x1B"
         "q"}},
       {O, Key::quit}},
      // Alt-] and Alt-Shift-P begin an OSC and a DCS: past the timeout they
      // are keys, and the keys after them act.
      {"Alt-] then space", {{0, "\x1B]"}, {300, " "}}, {O, O, Key::a}},
      {"Alt-Shift-P then space", {{0, "\x1BP"}, {300, " "}}, {O, O, Key::a}},
      {"Alt-] then 0 and q", {{0, "\x1B]"}, {300, "0"}, {600, "q"}}, {O, O, Key::level, Key::quit}},
      // What a terminal answers to a query is no key, whole.
      {"device attributes", {{0, "\x1B[?64;1;2;6;22c\x1B[>41;327;0c"}}, {}},
      {"cursor positions", {{0, "\x1B[24;80R\x1B[5;1R\x1B[?5;1;1R"}}, {}},
      {"version, DCS with ST", {{0, "\x1BP>|tmux 3.3a\x1B\\"}}, {}},
      {"colour, OSC with BEL", {{0, "\x1B]11;rgb:ffff/ffff/ffff\a"}}, {}},
      {"title, OSC with ST", {{0, "\x1B]l a title\x1B\\"}}, {}},
      {"APC and PM", {{0, "\x1B_a\x1B\\\x1B^a\a"}}, {}},
      {"SOS", {{0, "\x1BX a\x1B\\"}}, {}},
      {"a mode report", {{0, "\x1B[?2004;1$y"}}, {}},
      {"focus in and out", {{0, "\x1B[I\x1B[O"}}, {}},
      {"keys around an answer", {{0, "a\x1B]11;rgb:0/0/0\a\x1B[A"}}, {Key::a, Key::up}},
      // An answer cut right after its escape, or after its space, within the
      // timeout: its space and its 'a' never press A.
      {"an answer cut after its escape", {{0, "\x1B"}, {kEdge - 1, "P>|tmux 3.3a\x1B\\"}}, {}},
      {"an answer in three parts", {{0, "\x1BP>|tmux "}, {kEdge / 2, "3.3a"}, {kEdge - 1, "\x1B\\"}}, {}},
      // Mouse reports, in every encoding, are dropped whole: a click whose
      // button byte is a space, one at column 81 whose byte is 'q'.
      {"X10 click", {{0, "\x1B[M !!"}}, {}},
      {"X10 click at column 81", {{0, "\x1B[M q!"}}, {}},
      {"UTF-8 extended click at column 200", {{0, "\x1B[M \xC3\xA8!a"}}, {Key::a}},
      {"SGR press and release", {{0, "\x1B[<0;81;1M\x1B[<0;81;1m"}}, {}},
      {"urxvt click", {{0, "\x1B[32;81;1M"}}, {}},
      // What a terminal or a program writing to it sends that the library
      // cannot read safely is no key, whole, and never typed: each row
      // crashed or acted before it was kept from the library.
      {"who-are-you answer with 12 fields (overflowed the fields' array)",
       {{0, "\x1B[?64;1;2;6;9;15;16;17;18;21;22;28c"}},
       {}},
      {"17 fields (the library writes past its own array)", {{0, "\x1B[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1x"}}, {}},
      {"a field past any code point (read as one)", {{0, "\x1B[99999999999999999999u"}}, {}},
      {"an empty code point (read as -1)", {{0, "\x1B[;5u\x1B[27;5~\x1B[1;~"}}, {}},
      {"an intermediate byte (read past the library's table)", {{0, "\x1B[ A"}}, {}},
      {"an intermediate cut past the timeout: its space is no A", {{0, "\x1B[ "}, {300, "x"}}, {O}},
      {"a marker with an arrow's end", {{0, "\x1B[?A\x1B[>1;2B"}}, {}},
      {"8-bit CSI with an intermediate (read as CSI by the library)", {{0, "\x9B A"}}, {}},
      {"8-bit CSI arrow and 8-bit SS3: no keyboard sends them",
       {{0,
         "\x9B"
         "A\x8F"
         "A"}},
       {}},
      {"8-bit OSC with its text",
       {{0,
         "\x9D"
         "0;qa\a"}},
       {}},
      {"a character whose last byte is 0x9B is a character",
       {{0,
         "\xE2\x80\x9B"
         "a"}},
       {O, Key::a}},
      // Each sequence's time counts from its own escape: one that begins
      // in the read that ends another is not cut at the other's deadline.
      {"a title begun in the read that ends an arrow",
       {{0, "\x1B["}, {kEdge - 1, "A\x1B]l qa"}, {kEdge + kEdge / 2, " a\x1B\\"}},
       {Key::up}},
      {"a paste begun in the read that ends an arrow",
       {{0, "\x1B["}, {kEdge - 1, "A\x1B[200"}, {kEdge + kEdge / 2, "~\x1B[A\x1B[A\x1B[201~"}},
       {Key::up}},
      {"a string lasts while its bytes come", {{0, "\x1B]l "}, {90, "qa"}, {180, "qa"}, {270, "\a"}}, {}},
      {"a string ended by silence is dropped, not typed", {{0, "\x1B]l qa"}, {300, "a"}}, {Key::a}},
      {"a clipboard's answer past 4 KiB", {{0, "\x1B]52;c;" + std::string(5000, 'q') + "\a"}, {10, "a"}}, {Key::a}},
      // An X10 report's bytes end at a control: the next answer's escape,
      // a key after a click at column 162 or row 162, are not its own.
      {"X10 click at row 162, then a",
       {{0,
         "\x1B[M !\xC2"
         "a"}},
       {Key::a}},
      {"X10 click at row 162, then an answer", {{0, "\x1B[M !\xC2\x1B]l qa\x1B\\"}}, {}},
      {"X10 click at column 170, row 100, then an answer", {{0, "\x1B[M \xCA\x84\x1B]l qa\a"}}, {}},
      {"X10 click at row 162, alone in its read", {{0, "\x1B[M !\xC2"}, {300, "a"}}, {Key::a}},
      // Pasted, the same are dropped with the paste.
      {"pasted answers and stray sequences",
       {{0, "\x1B[200~q\x1B[?64;1;2;6;9;15;16;17;18;21;22;28c\x1B[ A\x9B A\x1B]l qa\a a\x1B[201~"}, {10, "a"}},
       {Key::a}},
      // A paste is no typing: its space, 'a' and 'q' do nothing.
      {"a bracketed paste", {{0, "\x1B[200~ a q\r\x1B[201~"}}, {}},
      {"keys after a paste act", {{0, "\x1B[200~q\x1B[201~"}, {10, "a"}}, {Key::a}},
      {"a paste in parts", {{0, "\x1B[200~ a"}, {500, "q\x1B"}, {550, "[201~"}, {950, " "}}, {Key::a}},
      {"a paste whose end never comes", {{0, "\x1B[200~q"}}, {}},
  };
  for (const auto& wRow : kRows) EXPECT_EQ(keysRead(wRow), wRow.keys) << wRow.name;

  // Within its timeout a cut sequence waits, and nothing is taken as typed.
  std::vector<Key> wBefore;
  keysRead({"cut", {{0, "\x1B[1;"}}, {}}, &wBefore);
  EXPECT_TRUE(wBefore.empty());
  KeyReader wReader(nullptr);
  const auto wAt = ReaderClock::now();
  EXPECT_TRUE(wReader.read("\x1B", wAt).empty());
  EXPECT_EQ(wReader.deadline(), wAt + KeyReader::kEscapeWait) << "no key stops acting for longer";
  EXPECT_TRUE(wReader.expire(wAt + KeyReader::kEscapeWait - std::chrono::milliseconds{1}).empty());
  EXPECT_EQ(wReader.read("[A", wAt + KeyReader::kEscapeWait / 2), std::vector<Key>{Key::up})
      << "a terminal without terminfo still sends arrows";
  // One paste says so once to its reader.
  EXPECT_TRUE(wReader.read("\x1B[200~a\x1B[201~", wAt).empty());
  EXPECT_TRUE(wReader.takePasted());
  EXPECT_FALSE(wReader.takePasted());
}

// libtermkey aborts while it builds its table from a terminal's key strings
// when one begins another (att4426, hp2392 and p8gl, in ncurses-term): every
// terminal the system knows starts, and still reads the keys every terminal
// sends.
TEST(KeyboardKeys, EveryTerminalTheSystemKnowsStarts) {
  size_t wTerminals = 0;
  for (const char* wFolder : {"/usr/share/terminfo", "/lib/terminfo", "/etc/terminfo"}) {
    std::error_code wError;
    for (const auto& wEntry : std::filesystem::recursive_directory_iterator(wFolder, wError)) {
      if (!wEntry.is_regular_file(wError)) continue;
      const std::string wTerm = wEntry.path().filename();
      KeyReader wReader(wTerm.c_str());
      const auto wNow = ReaderClock::time_point{} + std::chrono::hours{1};
      EXPECT_EQ(wReader.read("a\x1B[A", wNow).front(), Key::a) << wTerm;
      ++wTerminals;
    }
  }
  EXPECT_GT(wTerminals, 0u) << "no terminfo found";
  for (const char* wTerm : {"att4426", "hp2392", "p8gl"}) {
    if (!std::filesystem::exists(std::string("/usr/share/terminfo/") + wTerm[0] + "/" + wTerm)) {
      GTEST_SKIP() << wTerm << " is not installed here (ncurses-term)";
    }
    EXPECT_GT(KeyReader(wTerm).clashingKeys(), 0u) << wTerm << "'s clashing key strings are left out";
  }
}

TEST(KeyboardKeys, StepsLevelsAndLimitsTheTilt) {
  KeyboardTilt wTilt;
  for (Key wKey : {Key::up, Key::up, Key::right}) EXPECT_FALSE(applyKey(wKey, wTilt));
  EXPECT_EQ(wTilt, (KeyboardTilt{2, 1}));
  EXPECT_TRUE(applyKey(Key::a, wTilt));
  EXPECT_EQ(wTilt, (KeyboardTilt{2, 1})) << "A leaves the tilt";
  applyKey(Key::other, wTilt);
  EXPECT_EQ(wTilt, KeyboardTilt{}) << "any other key levels";
  for (int i = 0; i < 150; ++i) applyKey(Key::down, wTilt);
  EXPECT_EQ(wTilt.vitesse, -kKeyboardMaxTilt);
  applyKey(Key::level, wTilt);
  EXPECT_EQ(wTilt, KeyboardTilt{});
}

}  // namespace
