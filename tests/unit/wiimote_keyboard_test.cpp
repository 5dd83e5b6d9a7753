// SPDX-License-Identifier: GPL-2.0-or-later
// The keyboard remote's keys, parsed by table, and the tilt they step.
#include "wiimote_keyboard.hpp"

#include "key_reader.hpp"

#include <gtest/gtest.h>
#include <chrono>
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
