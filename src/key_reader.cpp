// SPDX-License-Identifier: GPL-2.0-or-later
// Terminal input's bytes to keys: libtermkey's reading, and the strings,
// control sequences, mouse reports and pastes it is kept from.
#include "key_reader.hpp"

#include <termkey.h>
#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace {

constexpr char kEscape = '\x1B';
constexpr char kBell = '\a';
constexpr size_t kMaxCsi = 64;  // no key's control sequence is longer
// libtermkey parses a control sequence's fields into an array of 16 and
// writes one past it at the 17th: it is handed none with more.
constexpr size_t kLibraryFields = 16;
constexpr long kMaxField = 0x10FFFF;  // a code point's; no key's field is larger

bool between(unsigned char parByte, unsigned parLow, unsigned parHigh) {
  return parByte >= parLow && parByte <= parHigh;
}

// The keys one library key stands for: none for a mouse report, a focus
// event or an answer; two for Alt with a character, read as Escape then it.
void keysOf(const TermKeyKey& parKey, std::vector<Key>& parKeys) {
  switch (parKey.type) {
    case TERMKEY_TYPE_UNICODE:
      if (parKey.modifiers == TERMKEY_KEYMOD_ALT) {
        parKeys.push_back(Key::other);
        parKeys.push_back(keyOfCharacter(parKey.code.codepoint));
      } else if (parKey.modifiers == TERMKEY_KEYMOD_CTRL && parKey.code.codepoint == 'j') {
        parKeys.push_back(Key::level);  // a line feed, as Enter sends with ICRNL off elsewhere
      } else {
        parKeys.push_back(parKey.modifiers == 0 ? keyOfCharacter(parKey.code.codepoint) : Key::other);
      }
      return;
    case TERMKEY_TYPE_KEYSYM:
      if (parKey.modifiers == 0) {
        switch (parKey.code.sym) {
          case TERMKEY_SYM_UP:
            parKeys.push_back(Key::up);
            return;
          case TERMKEY_SYM_DOWN:
            parKeys.push_back(Key::down);
            return;
          case TERMKEY_SYM_LEFT:
            parKeys.push_back(Key::left);
            return;
          case TERMKEY_SYM_RIGHT:
            parKeys.push_back(Key::right);
            return;
          case TERMKEY_SYM_ENTER:
            parKeys.push_back(Key::level);
            return;
          default:
            break;
        }
      }
      parKeys.push_back(Key::other);
      return;
    case TERMKEY_TYPE_FUNCTION:
      parKeys.push_back(Key::other);
      return;
    default:
      return;  // a mouse report, an answer, a focus event, a sequence no keyboard sends
  }
}

// The length of an X10 mouse report's three characters in mode 1005, of
// parBytes: two bytes for a lead and its continuation, else one; 0 when
// they cannot be there, none while they may take more.
std::optional<size_t> utf8ReportLength(std::string_view parBytes, bool parMore) {
  size_t i = 0;
  for (int wCharacter = 0; wCharacter < 3; ++wCharacter) {
    if (i >= parBytes.size()) return parMore ? std::nullopt : std::optional<size_t>(0);
    const bool wLead = between(static_cast<unsigned char>(parBytes[i]), 0xC2, 0xDF);
    if (wLead && i + 1 == parBytes.size() && parMore) return std::nullopt;
    const bool wTwo =
        wLead && i + 1 < parBytes.size() && between(static_cast<unsigned char>(parBytes[i + 1]), 0x80, 0xBF);
    i += wTwo ? 2 : 1;
  }
  return i;
}

// How many bytes an X10 mouse report takes after its ESC [ M, of parBytes:
// those held and the rest of the read; none while it may take more. Its
// three characters are bytes, or in mode 1005 two-byte UTF-8 ones from
// column or row 96; a control is none of them, and ends it. Where the two
// readings differ (a byte from column 162, then one from row 96) the longer
// is taken: what is left of a report is never typed, where a key typed at
// once after such a click may be lost.
std::optional<size_t> mouseReportLength(std::string_view parBytes) {
  const auto wControl = std::ranges::find_if(parBytes, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  const std::string_view wUsable(parBytes.begin(), wControl);
  const bool wCut = wControl != parBytes.end();
  if (wUsable.size() < 3) return wCut ? std::optional(wUsable.size()) : std::nullopt;
  const auto wUtf8 = utf8ReportLength(wUsable, !wCut);
  if (!wUtf8) return std::nullopt;
  return std::max<size_t>(*wUtf8, 3);
}

// Whether a CSI sequence is the start (200~) or the end (201~) of a paste.
std::optional<bool> pasteMark(TermKey* parTermKey, const TermKeyKey& parKey) {
  if (parKey.type != TERMKEY_TYPE_UNKNOWN_CSI) return std::nullopt;
  std::array<long, kLibraryFields> wArgs{};
  size_t wCount = wArgs.size();
  unsigned long wCommand = 0;
  if (termkey_interpret_csi(parTermKey, &parKey, wArgs.data(), &wCount, &wCommand) != TERMKEY_RES_KEY ||
      wCommand != '~' || wCount != 1) {
    return std::nullopt;
  }
  if (wArgs[0] == 200) return true;
  if (wArgs[0] == 201) return false;
  return std::nullopt;
}

// The terminal's key strings as the library loads them. The SGR mouse
// report begins as terminfo's key_mouse says for xterm ("\E[<"): read as
// that key, it would be taken for an X10 report and its bytes cut wrong.
// The library reads every mouse encoding without it. A string that begins
// another, or is begun by it, aborts the library as it builds its table
// (Debian's att4426, hp2392, p8gl): the first one stands.
struct KeyStrings {
  std::vector<std::string> taken;
  size_t clashing = 0;
};
const char* keyString(const char* parName, const char* parValue, void* parData) {
  if (std::string_view(parName) == "key_mouse") return nullptr;
  if (parValue == nullptr || parValue == reinterpret_cast<const char*>(-1) || *parValue == '\0') return parValue;
  auto& wStrings = *static_cast<KeyStrings*>(parData);
  const std::string_view wValue(parValue);
  for (const auto& wTaken : wStrings.taken) {
    if (wTaken.starts_with(wValue) || wValue.starts_with(wTaken)) {
      ++wStrings.clashing;
      return nullptr;
    }
  }
  wStrings.taken.emplace_back(wValue);
  return parValue;
}

}  // namespace

KeyReader::KeyReader(const char* parTerm)
    : mTermKey(termkey_new_abstract(parTerm != nullptr ? parTerm : "",
                                    TERMKEY_FLAG_NOTERMIOS | TERMKEY_FLAG_UTF8 | TERMKEY_FLAG_NOSTART)) {
  if (mTermKey == nullptr) mTermKey = termkey_new_abstract("", TERMKEY_FLAG_NOTERMIOS | TERMKEY_FLAG_UTF8);
  if (mTermKey == nullptr) throw std::runtime_error("libtermkey could not start: out of memory?");
  KeyStrings wStrings;
  termkey_hook_terminfo_getstr(mTermKey, keyString, &wStrings);
  termkey_start(mTermKey);
  termkey_hook_terminfo_getstr(mTermKey, nullptr, nullptr);
  mClashingKeys = wStrings.clashing;
  termkey_set_waittime(mTermKey, static_cast<int>(kEscapeWait.count()));
}

KeyReader::~KeyReader() { termkey_destroy(mTermKey); }

std::vector<Key> KeyReader::read(std::string_view parBytes, Clock::time_point parNow) {
  std::vector<Key> wKeys;
  for (size_t i = 0; i < parBytes.size();) {
    const bool wWaited = waits();
    mStarted = false;
    if (mHeld == Held::mouse) {
      i += feedMouse(parBytes.substr(i));
    } else {
      feed(parBytes[i++], wKeys);
    }
    drain(false, wKeys);
    // Each sequence is given its time from its own start; a string, from
    // its last byte, so that one however long is held whole.
    if (!waits()) {
      mWaiting.reset();
    } else if (!wWaited || mStarted || mHeld == Held::string) {
      mWaiting = parNow;
    }
  }
  if (mInPaste) mPasteLast = parNow;
  return wKeys;
}

std::vector<Key> KeyReader::expire(Clock::time_point parNow) {
  std::vector<Key> wKeys;
  if (mWaiting && *mWaiting + kEscapeWait <= parNow) {
    settle(wKeys);
    drain(true, wKeys);
    mWaiting.reset();
  }
  if (mInPaste && !mWaiting && mPasteLast + kPasteWait <= parNow) mInPaste = false;
  return wKeys;
}

std::optional<KeyReader::Clock::time_point> KeyReader::deadline() const {
  if (mWaiting) return *mWaiting + kEscapeWait;
  if (mInPaste) return mPasteLast + kPasteWait;
  return std::nullopt;
}

bool KeyReader::takePasted() { return std::exchange(mPasted, false); }

bool KeyReader::waits() const {
  return mHeld != Held::none || termkey_get_buffer_remaining(mTermKey) < termkey_get_buffer_size(mTermKey);
}

// Strings are kept from the library, which ends OSC with ST only and knows
// no APC, PM or SOS; so are X10 mouse reports, whose three characters it
// reads as bytes where a terminal in UTF-8 mode (1005) sends two-byte ones,
// cursor positions, which it reads as F3, and every control sequence it
// cannot read safely. A sequence is held back until its end says which it
// is.
void KeyReader::feed(char parByte, std::vector<Key>& parKeys) {
  const auto wByte = static_cast<unsigned char>(parByte);
  switch (mHeld) {
    case Held::string:
      feedString(parByte, parKeys);
      return;
    case Held::csi:
      feedCsi(parByte, parKeys);
      return;
    case Held::dropNext:  // an 8-bit SS3's key
      mHeld = Held::none;
      if (between(wByte, 0x40, 0x7E)) return;
      break;
    case Held::escape:
      mBytes.clear();
      mHeld = Held::none;
      if (std::string_view("]P_^X").find(parByte) != std::string_view::npos) {
        mBytes = {kEscape, parByte};
        mHeld = Held::string;
        mStringBare = true;
        mStringEscape = false;
      } else if (parByte == '[') {
        mBytes = "\x1B[";
        mHeld = Held::csi;
        startCsi();
      } else if (parByte == kEscape) {
        typed("\x1B", parKeys);
        drain(true, parKeys);  // Escape, then a sequence of its own
        begin(Held::escape, parKeys);
      } else if (static_cast<unsigned char>(parByte) >= 0x80) {
        // Not Alt with a C1 control: the library would read what follows
        // it as a sequence.
        typed("\x1B", parKeys);
        drain(true, parKeys);
        break;
      } else {
        typed(std::string{kEscape, parByte}, parKeys);  // Alt with a key, or SS3
        return;
      }
      return;
    case Held::mouse:
    case Held::none:
      break;
  }
  if (parByte == kEscape) {
    begin(Held::escape, parKeys);
    return;
  }
  const bool wContinues = mUtf8Left > 0 && between(wByte, 0x80, 0xBF);
  if (!wContinues && between(wByte, 0x80, 0x9F)) {
    // A C1 control, which no keyboard sends in UTF-8: what it begins is
    // held and dropped whole. The library would read 0x9B as CSI.
    switch (wByte) {
      case 0x9B:
        begin(Held::csi, parKeys);
        mBytes = "\x1B[";
        mNoKey = true;
        break;
      case 0x90:
      case 0x98:
      case 0x9D:
      case 0x9E:
      case 0x9F:
        begin(Held::string, parKeys);
        mStringBare = false;
        break;
      case 0x8F:
        begin(Held::dropNext, parKeys);
        break;
      default:
        break;
    }
    return;
  }
  typed({&parByte, 1}, parKeys);
}

void KeyReader::feedCsi(char parByte, std::vector<Key>& parKeys) {
  const auto wByte = static_cast<unsigned char>(parByte);
  const bool wFirst = mBytes.size() == 2;
  if (wFirst && parByte == 'M') {
    mHeld = Held::mouse;
    mBytes += parByte;
    return;
  }
  if (between(wByte, '0', '9')) {
    mFieldValue = std::min(mFieldValue * 10 + (wByte - '0'), kMaxField + 1);
    if (mFieldValue > kMaxField || mIntermediate) mNoKey = true;
    ++mFieldDigits;
  } else if (parByte == ';') {
    // The library reads an empty field as -1, and as a code point.
    if (mFieldDigits == 0 || ++mFields > kLibraryFields || mIntermediate) mNoKey = true;
    if (mFields == 2) mFirstField = mFieldValue;
    mFieldValue = 0;
    mFieldDigits = 0;
  } else if (between(wByte, 0x3A, 0x3F)) {  // a marker, or sub-fields: only answers carry them
    mNoKey = true;
  } else if (between(wByte, 0x20, 0x2F)) {  // an intermediate: no key has one
    mIntermediate = mNoKey = true;
  } else if (between(wByte, 0x40, 0x7E)) {  // its end
    const bool wPosition = parByte == 'R' && !wFirst;
    const size_t wFields = mFieldDigits > 0 ? mFields : mFields - 1;
    if (mFields == 1) mFirstField = mFieldValue;
    // Past what the library reads safely: a trailing empty field, and the
    // fields its keys read without counting them (u and ~ the first, 27~
    // the third) missing.
    if ((mFieldDigits == 0 && mFields > 1) || ((parByte == 'u' || parByte == '~') && wFields == 0) ||
        (parByte == '~' && mFirstField == 27 && wFields < 3)) {
      mNoKey = true;
    }
    const std::string wSequence = std::exchange(mBytes, {}) + parByte;
    mHeld = Held::none;
    if (!mNoKey && !wPosition) push(wSequence, parKeys);
    return;
  } else {
    // A control, DEL or a byte past ASCII cuts it: it stands as it is,
    // and the byte is read on its own.
    settle(parKeys);
    feed(parByte, parKeys);
    return;
  }
  if (mBytes.size() < kMaxCsi) {
    mBytes += parByte;
  } else {
    mNoKey = true;
  }
}

void KeyReader::feedString(char parByte, std::vector<Key>& parKeys) {
  mStringBare = false;
  if (parByte == kBell || (mStringEscape && parByte == '\\')) {
    mHeld = Held::none;
    mBytes.clear();
    return;
  }
  if (mStringEscape) {
    // An escape that is no ST ends the string, as a terminal's parser
    // ends it, and begins a sequence of its own: one cut short does not
    // swallow the paste or the key that comes after it.
    mHeld = Held::none;
    mBytes.clear();
    begin(Held::escape, parKeys);
    feed(parByte, parKeys);
    return;
  }
  mStringEscape = parByte == kEscape;
}

size_t KeyReader::feedMouse(std::string_view parAhead) {
  const std::string wBytes = mBytes.substr(3) + std::string(parAhead);
  const auto wLength = mouseReportLength(wBytes);
  if (!wLength) {
    mBytes += parAhead;
    return parAhead.size();
  }
  const size_t wHeld = mBytes.size() - 3;
  mBytes.clear();
  mHeld = Held::none;
  return std::max(*wLength, wHeld) - wHeld;
}

void KeyReader::begin(Held parHeld, std::vector<Key>& parKeys) {
  // What came before a new sequence is whole.
  drain(true, parKeys);
  mUtf8Left = 0;
  mHeld = parHeld;
  mBytes = parHeld == Held::escape ? std::string(1, kEscape) : std::string();
  startCsi();
  mStringEscape = false;
  mStarted = true;
}

void KeyReader::startCsi() {
  mNoKey = mIntermediate = false;
  mFields = 1;
  mFieldDigits = 0;
  mFieldValue = mFirstField = 0;
}

void KeyReader::settle(std::vector<Key>& parKeys) {
  const Held wHeld = std::exchange(mHeld, Held::none);
  const std::string wBytes = std::exchange(mBytes, {});
  const bool wTyped =
      (wHeld == Held::escape) || (wHeld == Held::csi && !mNoKey) || (wHeld == Held::string && mStringBare);
  // Past its time, what a person may have typed is typed: Escape, Alt
  // with a key, a sequence's opening and digits; an answer's text, a
  // marker, an intermediate and a mouse report never.
  if (wTyped) {
    push(wBytes, parKeys);
    drain(true, parKeys);  // a cut sequence takes no byte after it
  }
}

void KeyReader::typed(std::string_view parBytes, std::vector<Key>& parKeys) {
  for (char wChar : parBytes) {
    const auto wByte = static_cast<unsigned char>(wChar);
    if (mUtf8Left > 0 && between(wByte, 0x80, 0xBF)) {
      --mUtf8Left;
    } else {
      mUtf8Left = between(wByte, 0xC2, 0xDF) ? 1 : between(wByte, 0xE0, 0xEF) ? 2 : between(wByte, 0xF0, 0xF4) ? 3 : 0;
    }
  }
  push(parBytes, parKeys);
}

void KeyReader::push(std::string_view parBytes, std::vector<Key>& parKeys) {
  while (!parBytes.empty()) {
    const size_t wTaken = termkey_push_bytes(mTermKey, parBytes.data(), parBytes.size());
    parBytes.remove_prefix(std::min(wTaken, parBytes.size()));
    // A full buffer holds no key a keyboard sends: it is taken as it stands.
    drain(wTaken == 0, parKeys);
  }
}

void KeyReader::drain(bool parForce, std::vector<Key>& parKeys) {
  TermKeyKey wKey{};
  while ((parForce ? termkey_getkey_force(mTermKey, &wKey) : termkey_getkey(mTermKey, &wKey)) == TERMKEY_RES_KEY) {
    if (const auto wMark = pasteMark(mTermKey, wKey)) {
      mInPaste = *wMark;
      continue;
    }
    if (mInPaste) {
      mPasted = true;
      continue;
    }
    keysOf(wKey, parKeys);
  }
}
