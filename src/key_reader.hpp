// SPDX-License-Identifier: GPL-2.0-or-later
// The keys in terminal input, decoded without I/O or a clock of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyboard_keys.hpp"

// The keys in terminal input, read through libtermkey. What the library
// does not know of is added here: strings a terminal answers with (OSC, DCS,
// APC, PM, SOS, ended by BEL or ST) and bracketed paste. Time is given, not
// read, so that the ESC timeout's edges can be tested.
//
// Within kEscapeWait of its escape a sequence is read whole: a key, or a
// terminal's answer, a mouse report or a focus event, which are no key.
// Beyond it, what came is taken as typed: a lone escape is the Escape key,
// an escape and a character are Alt with that key, and Alt with a key is
// read as Escape then that key, so that Escape then 'a' levels the remote
// and presses A however fast they were typed. A bracketed paste is dropped
// whole; one whose end never comes ends kPasteWait after its last byte.
struct TermKey;  // libtermkey's reader

class KeyReader {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kEscapeWait{100};
  static constexpr std::chrono::milliseconds kPasteWait{1000};

  // parTerm names the terminal whose key strings are known besides the
  // ones every terminal sends; null or unknown, those alone.
  explicit KeyReader(const char* parTerm);
  ~KeyReader();
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  // The keys in bytes read at parNow. What waits is not cut by it, however
  // late: bytes that were there to read came in time.
  std::vector<Key> read(std::string_view parBytes, Clock::time_point parNow);
  // The keys that waited, when their deadline is at or before parNow.
  std::vector<Key> expire(Clock::time_point parNow);
  // When what waits is to be taken as it stands, if anything waits.
  std::optional<Clock::time_point> deadline() const;
  // Whether a paste was dropped since the last call.
  bool takePasted();

 private:
  void push(std::string_view parBytes, std::vector<Key>& parKeys);
  void drain(bool parForce, std::vector<Key>& parKeys);
  void feed(char parByte, std::vector<Key>& parKeys);

  TermKey* mTermKey;
  // Bytes held back from the library: an escape that may begin a string or
  // a mouse report, an answer's string until its end, a mouse report.
  std::string mHeld;
  std::optional<Clock::time_point> mWaiting;  // since when bytes wait
  bool mInPaste = false;
  Clock::time_point mPasteLast{};
  bool mPasted = false;
};
