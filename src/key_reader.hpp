// SPDX-License-Identifier: GPL-2.0-or-later
// The keys in terminal input, decoded without I/O or a clock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyboard_keys.hpp"

// The keys in terminal input, read through libtermkey. What the library
// does not know of, or cannot read safely, is kept from it here: strings a
// terminal answers with (OSC, DCS, APC, PM, SOS, ended by BEL or ST),
// control sequences no key sends (a private marker, an intermediate byte,
// more fields than the library holds), 8-bit C1 introducers, mouse reports
// and bracketed paste. Time is given, not read, so that the ESC timeout's
// edges can be tested.
//
// Within kEscapeWait of its own escape a sequence is read whole: a key, or
// a terminal's answer, a mouse report or a focus event, which are no key.
// Beyond it, what a person could have typed is taken as typed: a lone
// escape is the Escape key, an escape and a character are Alt with that
// key, and Alt with a key is read as Escape then that key, so that Escape
// then 'a' levels the remote and presses A however fast they were typed.
// What no person types (an answer's string with its text, a sequence no
// key sends, a mouse report) is dropped whole, never typed: a string lasts
// until its end (BEL, ST, or an escape that begins something else), or
// until kEscapeWait passes with no byte of it, however long it is. A bracketed paste is dropped whole; one whose end
// never comes ends kPasteWait after its last byte.
struct TermKey;  // libtermkey's reader

class KeyReader {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kEscapeWait{100};
  static constexpr std::chrono::milliseconds kPasteWait{1000};

  // parTerm names the terminal whose key strings are known besides the
  // ones every terminal sends; null or unknown, those alone. Key strings
  // that clash, one the start of another, are left out, where the library
  // would abort on them.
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
  // How many of the terminal's key strings were left out as clashing.
  size_t clashingKeys() const { return mClashingKeys; }

 private:
  enum class Held { none, escape, csi, mouse, string, dropNext };

  // Returns how many of parAhead's bytes a held mouse report took.
  size_t feedMouse(std::string_view parAhead);
  void feed(char parByte, std::vector<Key>& parKeys);
  void feedCsi(char parByte, std::vector<Key>& parKeys);
  void feedString(char parByte, std::vector<Key>& parKeys);
  void begin(Held parHeld, std::vector<Key>& parKeys);
  void startCsi();
  // What is held, taken as it stands: typed if a person could have typed
  // it, dropped if not.
  void settle(std::vector<Key>& parKeys);
  void typed(std::string_view parBytes, std::vector<Key>& parKeys);
  void push(std::string_view parBytes, std::vector<Key>& parKeys);
  void drain(bool parForce, std::vector<Key>& parKeys);
  bool waits() const;

  TermKey* mTermKey;
  size_t mClashingKeys = 0;  // the terminal's key strings kept from the library

  Held mHeld = Held::none;
  std::string mBytes;   // the held escape, control sequence or mouse report
  bool mNoKey = false;  // the held sequence is no key: dropped, never typed
  bool mIntermediate = false;
  size_t mFields = 1;       // of the held control sequence, the one being read among them
  size_t mFieldDigits = 0;  // of the one being read
  long mFieldValue = 0;
  long mFirstField = 0;
  bool mStringBare = true;     // the string is its opening alone: Alt with a key, if it stops there
  bool mStringEscape = false;  // the string's last byte was an escape, which may begin its ST
  int mUtf8Left = 0;           // continuation bytes the typed character still takes
  bool mStarted = false;       // a new sequence began at the byte just fed

  std::optional<Clock::time_point> mWaiting;  // since when what is held waits
  bool mInPaste = false;
  Clock::time_point mPasteLast{};
  bool mPasted = false;
};
