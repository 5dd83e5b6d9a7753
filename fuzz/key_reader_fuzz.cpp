// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the keyboard's key reader. The first byte's low bit picks the test,
// its next three whether the terminal's keys come from terminfo:
// - any bytes, cut into reads at times the input chooses: nothing crashes,
//   nothing waits past the longest timeout, and a key typed after it acts;
// - a terminal's answers, mouse reports, pastes and stray sequences (as a
//   terminal, a program writing to it or a paste sends them), with keys a
//   person types once the timeout after each has passed: exactly the keys
//   typed act, each at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "key_reader.hpp"

namespace {

using Clock = KeyReader::Clock;
using std::chrono::milliseconds;

constexpr int kEscapeMs = static_cast<int>(KeyReader::kEscapeWait.count());
constexpr int kPasteMs = static_cast<int>(KeyReader::kPasteWait.count());

void check(bool parHolds) {
  if (!parHolds) __builtin_trap();
}

// The input, taken a byte at a time; zeros once it is used up.
struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
  std::string take(size_t parCount) {
    std::string wTaken;
    while (parCount-- > 0 && more()) wTaken += static_cast<char>(next());
    return wTaken;
  }
};

struct Reader {
  // Terminfo's keys for one run in eight: loading them is most of a run's time.
  explicit Reader(bool parTerminfo) : keys(parTerminfo ? "xterm-256color" : nullptr) {}
  KeyReader keys;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours{1};
  std::vector<Key> seen;

  void read(std::string_view parBytes, int parAfterMs) {
    const auto wAt = now + milliseconds{parAfterMs};
    // The keyboard's loop wakes at each deadline before it reads.
    while (keys.deadline() && *keys.deadline() <= wAt) {
      const auto wDue = *keys.deadline();
      for (Key k : keys.expire(wDue)) seen.push_back(k);
      check(!keys.deadline() || *keys.deadline() > wDue);
    }
    now = wAt;
    for (Key k : keys.read(parBytes, now)) seen.push_back(k);
  }
  // Waits out every deadline; nothing may wait longer than a paste.
  void settle() {
    const auto wLast = now;
    read({}, kPasteMs + kEscapeMs);
    check(!keys.deadline());
    check(now - wLast <= KeyReader::kPasteWait + KeyReader::kEscapeWait);
  }
};

// A key a person types, as its terminal sends it.
std::string typedKey(uint8_t parChoice, std::vector<Key>& parKeys) {
  static const struct {
    const char* bytes;
    Key key;
  } kKeys[] = {{"a", Key::a},         {" ", Key::a},          {"q", Key::quit},
               {"0", Key::level},     {"\r", Key::level},     {"\x1B[A", Key::up},
               {"\x1BOB", Key::down}, {"\x1B[C", Key::right}, {"\x1B[D", Key::left}};
  const auto& wKey = kKeys[parChoice % std::size(kKeys)];
  parKeys.push_back(wKey.key);
  return wKey.bytes;
}

void within(std::string& parText, std::string_view parOut) {
  std::string wKept;
  for (char c : parText) {
    if (parOut.find(c) == std::string_view::npos) wKept += c;
  }
  parText = wKept;
}

// One thing no person types, and whether it may hold the keys for a paste's
// time.
std::string stray(Bytes& parIn, bool& parPaste) {
  const uint8_t wKind = parIn.next();
  std::string wText = parIn.take(parIn.next() % 64);
  std::string wParameters;
  for (char c : wText) wParameters += static_cast<char>(0x30 + (static_cast<uint8_t>(c) & 0x0F));
  const char wFinal = static_cast<char>(0x40 + parIn.next() % 0x3F);
  switch (wKind % 9) {
    case 0: {  // a string: OSC, DCS, APC, PM or SOS, 7-bit or 8-bit, with its text
      within(wText, std::string_view("\a\x1B", 2));
      wText.insert(wText.size() / 2, "q a");  // a title's words
      static constexpr const char* kOpen[] = {"\x1B]", "\x1BP", "\x1B_", "\x1B^", "\x1BX", "\x9D", "\x90", "\x9F"};
      const char* kEnd[] = {"\a", "\x1B\\"};
      return kOpen[wKind / 9 % 8] + wText + kEnd[wKind / 72 % 2];
    }
    case 1:  // an answer with a private marker, as to "who are you"
      return std::string("\x1B[") + "<=>?"[wKind / 9 % 4] + wParameters + wFinal;
    case 2:  // an intermediate byte
      return "\x1B[" + wParameters + static_cast<char>(0x20 + wKind / 9 % 16) + wFinal;
    case 3:  // an 8-bit CSI, as 0x9B SP A; an X10 report's start is case 4's
      return "\x9B" + wParameters + (wKind & 0x80 ? " " : "") + (wFinal == 'M' ? 'N' : wFinal);
    case 4: {  // an X10 mouse report, its bytes as a terminal writes them
      std::string wReport = "\x1B[M";
      for (int i = 0; i < 3; ++i) wReport += static_cast<char>(0x20 + parIn.next() % 0xE0);
      return wReport;
    }
    case 5: {  // a bracketed paste of anything but its end
      while (wText.find("201~") != std::string::npos) wText.erase(wText.find("201~"), 4);
      parPaste = true;
      return "\x1B[200~" + wText + "\x1B[201~";
    }
    case 6:  // a long answer: a clipboard's, with every letter in it
      return "\x1B]52;c;" + std::string(4000 + parIn.next() * 16, 'q') + "a\a";
    case 7: {  // more fields than any key has, empty or numbers, with any end
      if (wKind & 0x80) return "\x1B[" + std::string(17 + wKind / 9 % 8, ';') + "1" + wFinal;
      if (wKind & 0x40) return "\x1B[" + std::to_string(0x110000L << (wKind % 32)) + ";1u";  // past any code point
      std::string wFields = "1";
      for (size_t i = 1; i < 2 + wKind / 9 % 15; ++i) wFields += ";" + std::to_string(i);
      return "\x1B[" + wFields + "cnxt"[wKind / 135 % 4];  // ends no key has
    }
    default:  // focus, a cursor position, SGR mouse
      return std::string(wKind & 0x80 ? "\x1B[I" : "\x1B[O") + "\x1B[" + wParameters + "1R\x1B[<0;1;1M";
  }
}

void anyBytes(Bytes& parIn, bool parTerminfo) {
  Reader wReader(parTerminfo);
  while (parIn.more()) {
    const int wAfter = parIn.next() % (kEscapeMs + 20);
    wReader.read(parIn.take(parIn.next() % 32 + 1), wAfter);
  }
  wReader.settle();
  wReader.seen.clear();
  wReader.read("a", 0);
  check(wReader.seen == std::vector<Key>{Key::a});
}

void answersAndTyping(Bytes& parIn, bool parTerminfo) {
  Reader wReader(parTerminfo);
  std::vector<Key> wTyped;
  bool wPaste = false;
  bool wMouse = false;
  bool wLevels = false;
  // The keys seen are those typed, and with a stray cut short keys that
  // level the remote besides.
  auto seenAreTyped = [&] {
    if (!wLevels) return wReader.seen == wTyped;
    auto wActs = [](std::vector<Key> parKeys) {
      std::erase_if(parKeys, [](Key k) { return k == Key::other || k == Key::level; });
      return parKeys;
    };
    return wActs(wReader.seen) == wActs(wTyped);
  };
  // A stray's second part, read with the next stray's first when the input
  // says so: one read may end one sequence and begin the next.
  std::string wPending;
  int wPendingAfter = 0;
  while (parIn.more()) {
    const uint8_t wChoice = parIn.next();
    if (wChoice % 4 == 0) {
      // A key typed once every timeout the strays before it started has passed.
      wReader.read(wPending, wPendingAfter);
      wPending.clear();
      const int wWait = kEscapeMs + (wPaste ? kPasteMs : 0) + wChoice / 4;
      wReader.read(typedKey(parIn.next(), wTyped), wWait);
      wPaste = wMouse = false;
      check(seenAreTyped());
      continue;
    }
    // Its bytes come in two parts, within the timeout of its start.
    std::string wStray = stray(parIn, wPaste);
    // An X10 report's bytes from 0x80 may be UTF-8's (mode 1005), and take
    // a C1 byte after them as theirs: no terminal sends 8-bit controls in
    // UTF-8, so none comes after one here.
    if (wMouse && static_cast<uint8_t>(wStray[0]) >= 0x80) wStray.insert(0, "\x1B[O");
    const bool wMouseBefore = wMouse;
    wMouse = wStray.starts_with("\x1B[M");
    const size_t wCut = parIn.next() % (wStray.size() + 1);
    if (wChoice & 0x80) {
      wReader.read(wPending + wStray.substr(0, wCut), wPendingAfter);
    } else {
      wReader.read(wPending, wPendingAfter);
      wReader.read(wStray.substr(0, wCut), 0);
    }
    wPending = wStray.substr(wCut);
    wPendingAfter = parIn.next() % kEscapeMs;
    // Cut short for good, as by a terminal that went away in its midst.
    // What is left may be typing's start (an escape, its '[', digits),
    // which levels the remote at most.
    if (wPendingAfter % 8 == 7 && !wPending.empty()) {
      wPending.clear();
      wLevels = true;
      if (wCut == 0) wMouse = wMouseBefore;  // none of it came
    }
  }
  wReader.read(wPending, wPendingAfter);
  wReader.settle();
  check(seenAreTyped());
  wReader.read("a", 0);
  wTyped.push_back(Key::a);
  check(seenAreTyped());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize) {
  Bytes wIn{parData, parSize};
  const uint8_t wTest = wIn.next();
  const bool wTerminfo = (wTest & 0x0E) == 0;
  if (wTest & 1) {
    anyBytes(wIn, wTerminfo);
  } else {
    answersAndTyping(wIn, wTerminfo);
  }
  return 0;
}
