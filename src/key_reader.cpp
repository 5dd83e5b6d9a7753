// SPDX-License-Identifier: GPL-2.0-or-later
// Terminal input's bytes to keys: libtermkey's reading, and the strings,
// mouse reports and pastes it is kept from.
#include "key_reader.hpp"

#include <termkey.h>
#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace {

constexpr char kEscape = '\x1B';
constexpr size_t kMaxString = 4096;  // a terminal's longest answer; beyond it, no answer at all
constexpr char kBell = '\a';
constexpr size_t kMaxCsi = 64;  // no key's control sequence is longer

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

// Whether the characters after an X10 mouse report's ESC [ M are its three:
// two-byte UTF-8 ones in mode 1005, bytes otherwise.
bool mouseReportEnds(std::string_view parRest) {
  size_t wCharacters = 0;
  for (size_t i = 0; i < parRest.size(); ++wCharacters) {
    const auto wLead = static_cast<unsigned char>(parRest[i]);
    const bool wTwo = wLead >= 0xC2 && wLead <= 0xDF;
    if (wTwo && i + 1 == parRest.size()) return false;
    const bool wFollows = wTwo && (static_cast<unsigned char>(parRest[i + 1]) & 0xC0) == 0x80;
    i += wFollows ? 2 : 1;
  }
  return wCharacters >= 3;
}

// Whether a CSI sequence is the start (200~) or the end (201~) of a paste.
std::optional<bool> pasteMark(TermKey* parTermKey, const TermKeyKey& parKey) {
  if (parKey.type != TERMKEY_TYPE_UNKNOWN_CSI) return std::nullopt;
  std::array<long, 4> wArgs{};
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

// The SGR mouse report begins as terminfo's key_mouse says for xterm
// ("\E[<"): read as that key, it would be taken for an X10 report and its
// bytes cut wrong. The library reads every mouse encoding without it.
const char* withoutMouseKey(const char* parName, const char* parValue, void* /*parData*/) {
  return std::string_view(parName) == "key_mouse" ? nullptr : parValue;
}

}  // namespace

KeyReader::KeyReader(const char* parTerm)
    : mTermKey(termkey_new_abstract(parTerm != nullptr ? parTerm : "",
                                    TERMKEY_FLAG_NOTERMIOS | TERMKEY_FLAG_UTF8 | TERMKEY_FLAG_NOSTART)) {
  if (mTermKey == nullptr) mTermKey = termkey_new_abstract("", TERMKEY_FLAG_NOTERMIOS | TERMKEY_FLAG_UTF8);
  if (mTermKey == nullptr) throw std::runtime_error("libtermkey could not start: out of memory?");
  termkey_hook_terminfo_getstr(mTermKey, withoutMouseKey, nullptr);
  termkey_start(mTermKey);
  termkey_set_waittime(mTermKey, static_cast<int>(kEscapeWait.count()));
}

KeyReader::~KeyReader() { termkey_destroy(mTermKey); }

std::vector<Key> KeyReader::read(std::string_view parBytes, Clock::time_point parNow) {
  std::vector<Key> wKeys;
  for (char wByte : parBytes) feed(wByte, wKeys);
  drain(false, wKeys);
  if (mInPaste) mPasteLast = parNow;
  const bool wWaits = !mHeld.empty() || termkey_get_buffer_remaining(mTermKey) < termkey_get_buffer_size(mTermKey);
  if (!wWaits) {
    mWaiting.reset();
  } else if (!mWaiting) {
    mWaiting = parNow;
  }
  return wKeys;
}

std::vector<Key> KeyReader::expire(Clock::time_point parNow) {
  std::vector<Key> wKeys;
  if (mWaiting && *mWaiting + kEscapeWait <= parNow) {
    // Past its time an answer's string was typed: Alt with its first
    // character, then the rest as keys.
    push(std::exchange(mHeld, {}), wKeys);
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

// Strings are kept from the library, which ends OSC with ST only and knows
// no APC, PM or SOS; so are X10 mouse reports, whose three characters it
// reads as bytes where a terminal in UTF-8 mode (1005) sends two-byte ones,
// and cursor positions, which it reads as F3. A sequence is held back until
// its end says which it is.
void KeyReader::feed(char parByte, std::vector<Key>& parKeys) {
  const std::string_view kStrings = "]P_^X";
  if (mHeld.empty()) {
    if (parByte == kEscape) {
      mHeld = parByte;
    } else {
      push({&parByte, 1}, parKeys);
    }
    return;
  }
  mHeld += parByte;
  if (kStrings.find(mHeld[1]) != std::string_view::npos) {
    if (mHeld.size() == 2) {
      const std::string wOpening = std::exchange(mHeld, {});
      drain(true, parKeys);  // what came before the string is whole
      mHeld = wOpening;
      return;
    }
    const bool wEnded = parByte == kBell || (parByte == '\\' && mHeld[mHeld.size() - 2] == kEscape);
    if (wEnded || mHeld.size() > kMaxString) mHeld.clear();
    return;
  }
  if (mHeld.starts_with("\x1B[M")) {
    if (mouseReportEnds(std::string_view(mHeld).substr(3))) mHeld.clear();
    return;
  }
  if (mHeld[1] == '[') {
    const auto wByte = static_cast<unsigned char>(parByte);
    if (mHeld.size() == 2 || (mHeld.size() == 3 && parByte == 'M')) return;  // its start, or an X10 report
    if (wByte >= 0x20 && wByte < 0x40 && mHeld.size() < kMaxCsi) return;     // parameters and intermediates
    if (parByte == 'R' && mHeld.size() > 3) {
      mHeld.clear();
      return;
    }
  }
  // The library's to read. A new escape may begin a sequence of its own.
  const bool wEscape = parByte == kEscape;
  if (wEscape) mHeld.pop_back();
  push(std::exchange(mHeld, {}), parKeys);
  if (wEscape) mHeld = kEscape;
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
