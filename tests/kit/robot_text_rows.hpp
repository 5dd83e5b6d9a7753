// SPDX-License-Identifier: GPL-2.0-or-later
// What the robot sends and what the console shows of it: one table for the
// escaping on its own and for the program as a whole.
#pragma once

#include <string>

// Pairs raw bytes from the robot with the exact text expected on the console. Together the rows
// fix one rule: printable ASCII, tab, line feed and well-formed UTF-8 pass unchanged, carriage
// returns become line ends, and control characters, invisible formatting characters and malformed
// bytes come out as \xNN in lower-case hex, one escape for each byte. The rows hold no state and
// do not depend on one another, so each can be checked alone and in any order.
struct RobotTextRow {
  const char* name;
  // A std::string and not a char pointer, because zero is a byte to test: the literal with the s
  // suffix keeps all 10 bytes of its row, while a plain one would end at the first zero, after 4.
  std::string bytes;  // as the robot sends them
  // An escape here is visible text: the four characters \, x, 1, b stand for the one byte 0x1b.
  std::string shown;  // as the console shows them
};

using namespace std::string_literals;

// Some literals are split because a hex escape takes every hex digit after it: "\x1b" "c" is two
// bytes, but "\x1bc" would be a single value too large for a char. A broken sequence is escaped up
// to the byte that breaks it, which is then read afresh: e2 c3 a9 gives \xe2 followed by the
// intact c3 a9.
inline const RobotTextRow kRobotTextRows[] = {
    {"printable ASCII", "speed 12 ok; a\\b [x] ~", "speed 12 ok; a\\b [x] ~"},
    {"tab and line feed", "a\tb\nc", "a\tb\nc"},
    {"zero bytes", "zero\0byte\0"s, "zero\\x00byte\\x00"},
    {"escape alone", "\x1b", "\\x1b"},
    {"clear screen", "\x1b[2J", "\\x1b[2J"},
    {"reset",
     "\x1b"
     "c",
     "\\x1bc"},
    {"alternate screen", "\x1b[?1049h", "\\x1b[?1049h"},
    {"cursor up", "\x1b[5A", "\\x1b[5A"},
    {"conceal", "\x1b[8mhidden\x1b[0m", "\\x1b[8mhidden\\x1b[0m"},
    {"title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
    {"clipboard", "\x1b]52;c;Y3VybA==\x1b\\", "\\x1b]52;c;Y3VybA==\\x1b\\"},
    {"other C0 controls", "\x01\x07\x08\x0b\x0c\x0e\x1a\x1f", "\\x01\\x07\\x08\\x0b\\x0c\\x0e\\x1a\\x1f"},
    {"delete", "x\x7fy", "x\\x7fy"},
    {"CR LF ends a line", "ready\r\nset\r\n", "ready\nset\n"},
    {"lone CR ends a line", "50%\r60%", "50%\n60%"},
    {"CR CR LF", "a\r\r\nb", "a\n\nb"},
    {"LF CR", "a\n\rb", "a\n\nb"},
    {"two-byte UTF-8", "caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
    {"three-byte UTF-8", "\xe2\x82\xac 5 \xed\x9f\xbf \xef\xbf\xbd", "\xe2\x82\xac 5 \xed\x9f\xbf \xef\xbf\xbd"},
    {"four-byte UTF-8", "\xf0\x9f\xa4\x96 \xf4\x8f\xbf\xbf", "\xf0\x9f\xa4\x96 \xf4\x8f\xbf\xbf"},
    {"C1 controls as UTF-8",
     "\xc2\x80\xc2\x85\xc2\x9b"
     "2J\xc2\x9d",
     "\\xc2\\x80\\xc2\\x85\\xc2\\x9b2J\\xc2\\x9d"},
    {"APC, the last C1 control, as UTF-8",
     "\xc2\x9f"
     "a\xc2\xa0",
     "\\xc2\\x9fa\xc2\xa0"},
    // Trojan Source: bidi controls reorder the row they are shown on.
    {"bidi embeddings and overrides",
     "a\xe2\x80\xaa\xe2\x80\xae"
     "b",
     "a\\xe2\\x80\\xaa\\xe2\\x80\\xaeb"},
    {"bidi isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
    {"zero-width space and marks", "\xe2\x80\x8b\xe2\x80\x8f\xef\xbb\xbf",
     "\\xe2\\x80\\x8b\\xe2\\x80\\x8f\\xef\\xbb\\xbf"},
    {"soft hyphen and Arabic letter mark", "\xc2\xad\xd8\x9c", "\\xc2\\xad\\xd8\\x9c"},
    {"line and paragraph separators",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xa9",
     "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
    {"tags, four bytes", "\xf3\xa0\x80\x81\xf3\xa0\x81\xbf", "\\xf3\\xa0\\x80\\x81\\xf3\\xa0\\x81\\xbf"},
    {"neighbours stay", "\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\xb0", "\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\xb0"},
    {"C1 controls as bytes",
     "\x9b"
     "2J\x9d"
     "0;t\x9c",
     "\\x9b2J\\x9d0;t\\x9c"},
    {"overlong two bytes", "\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
    {"overlong three bytes", "\xe0\x80\xaf\xe0\x9f\xbf", "\\xe0\\x80\\xaf\\xe0\\x9f\\xbf"},
    {"overlong four bytes", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
    {"overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
    {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
    {"above U+10FFFF", "\xf4\x90\x80\x80\xf5\x80\x80\x80\xff\xfe",
     "\\xf4\\x90\\x80\\x80\\xf5\\x80\\x80\\x80\\xff\\xfe"},
    {"stray continuation bytes",
     "a\x80\xbf"
     "b",
     "a\\x80\\xbfb"},
    {"cut short by ASCII", "\xe2\x82x\xf0\x9f\xa4y", "\\xe2\\x82x\\xf0\\x9f\\xa4y"},
    {"cut short by a new sequence", "\xe2\xc3\xa9\xf0\x9f\xe2\x82\xac", "\\xe2\xc3\xa9\\xf0\\x9f\xe2\x82\xac"},
    {"cut short by ESC", "\xc3\x1b[2J", "\\xc3\\x1b[2J"},
    {"cut short by a line end", "\xe2\x82\n", "\\xe2\\x82\n"},
    {"cut short at the end", "ok\xf0\x9f\xa4", "ok\\xf0\\x9f\\xa4"},
};
