// SPDX-License-Identifier: GPL-2.0-or-later
#include "wiimote_keyboard.hpp"

#include <poll.h>
#include <termios.h>
#include <termkey.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "console.hpp"
#include "ending.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t kLevelX = 128;  // a level, still remote
constexpr uint8_t kLevelY = 128;
constexpr uint8_t kLevelZ = 153;  // gravity on the z axis
constexpr char kEscape = '\x1B';
// Bracketed paste: with it on, a paste comes between two marks, and is
// told from typing.
constexpr std::string_view kPasteOn = "\x1B[?2004h";
constexpr std::string_view kPasteOff = "\x1B[?2004l";

termios keysFrom(const termios& parSaved) {
  termios wKeys = parSaved;
  // Keys one by one and unechoed. Signal keys stay: Ctrl-C, Ctrl-Z and
  // Ctrl-\ reach the program's stop handling as from any terminal.
  wKeys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  wKeys.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  // drovoWii reads only what poll says is there. A shell that reads the
  // terminal before it is given back (drovoWii killed, its guardian not yet
  // run) waits up to half a second for a byte, instead of reading an end of
  // file at once and exiting.
  wKeys.c_cc[VMIN] = 0;
  wKeys.c_cc[VTIME] = 5;
  return wKeys;
}

uint8_t axisAt(uint8_t parLevel, int32_t parTilt) {
  return static_cast<uint8_t>(std::clamp(parLevel + parTilt, 0, 255));
}

// A remote like a real one at rest: it reports once when it connects, then
// only when a key changes its tilt or presses A, or while it is tilted.
class KeyboardBackend final : public RemoteBackend {
 public:
  explicit KeyboardBackend(Console& parConsole) : mConsole(parConsole) {}
  ~KeyboardBackend() override { giveBackTerminal(); }

  void connect(wiimote_t& parWi, const char* /*parAddress*/) override {
    if (mGone) {
      // Gone for good: waited for a while, like a real remote that stays
      // away, so that a wait for its return does not spin.
      std::this_thread::sleep_for(std::chrono::seconds{1});
      return;
    }
    {
      std::lock_guard wGuard(mTerminalLock);
      mWanted = true;
    }
    holdTerminal();
    parWi.link.status = WIIMOTE_STATUS_CONNECTED;
    mReported = false;
    mDriving = false;
    showTilt(false);
  }

  void update(wiimote_t& parWi, RemoteClock::time_point parUntil) override {
    // A is a press: it is up again on the pass after the one that saw it.
    parWi.keys.a = 0;
    bool wA = false;
    bool wKeys = !mReported;
    const KeyboardTilt wBefore = mTilt;
    while (!wKeys) {
      if (!holdTerminal()) {
        // Stopped or in the background, the keys are the shell's: read
        // there, they would be an error (SIGTTIN is blocked), not a key.
        std::this_thread::sleep_until(parUntil);
        break;
      }
      // A sequence cut short waits for its rest no longer than its deadline.
      const auto wDeadline = mReader.deadline();
      const auto wUntil = wDeadline ? std::min(parUntil, *wDeadline) : parUntil;
      auto wLeft = std::chrono::ceil<std::chrono::milliseconds>(wUntil - Clock::now());
      pollfd wPoll{STDIN_FILENO, POLLIN, 0};
      if (poll(&wPoll, 1, static_cast<int>(std::max<int64_t>(wLeft.count(), 0))) <= 0) {
        for (Key wKey : mReader.expire(Clock::now())) wKeys = apply(wKey, wA) || wKeys;
        if (Clock::now() >= parUntil) break;
        continue;
      }
      std::array<char, 256> wBuf;
      ssize_t wn = read(STDIN_FILENO, wBuf.data(), wBuf.size());
      if (wn < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (wn <= 0) {
        // Put in the background meanwhile: the terminal is still there.
        if (!mayUseTerminal()) continue;
        // The terminal went away: so did the remote.
        mGone = true;
        parWi.link.status = WIIMOTE_STATUS_DISCONNECTED;
        return;
      }
      for (Key wKey : mReader.read({wBuf.data(), static_cast<size_t>(wn)}, Clock::now())) {
        wKeys = apply(wKey, wA) || wKeys;
      }
      if (mReader.takePasted() && !mPasteSaid) {
        mPasteSaid = true;
        mConsole.note("drovoWii: pasted text is ignored: only keys typed drive\n");
      }
    }
    // Tilted, it reports on, as a remote in a hand does: a silent tilted
    // remote is taken for one dropped at an angle.
    if (!wKeys && mTilt == KeyboardTilt{}) return;
    mReported = true;
    if (mTilt != wBefore) showTilt(true);
    parWi.axis = {axisAt(kLevelX, mTilt.tourne), axisAt(kLevelY, mTilt.vitesse), kLevelZ};
    parWi.accelFresh = true;
    parWi.keys.a = wA ? 1 : 0;
  }

  // Keys typed before now were not typed to drive: during the text
  // commands the terminal was not even in key mode yet.
  void drivingStarts() override {
    mDriving = true;
    std::lock_guard wGuard(mTerminalLock);
    if (mHeld && mayUseTerminal()) tcflush(STDIN_FILENO, TCIFLUSH);
  }

  // A shell must find its terminal as it left it: dash reads end-of-file
  // from one left without ICANON, and ends.
  void beforeStop() override {
    std::lock_guard wGuard(mTerminalLock);
    mStopped = true;
    restoreTerminal();
  }

  // Keys are taken at once after 'fg'; after 'bg' the terminal is the
  // shell's, and update takes it when it is in the foreground again.
  void afterContinue() override {
    {
      std::lock_guard wGuard(mTerminalLock);
      mStopped = false;
    }
    holdTerminal();
  }

  // The driver has no remote in hand to learn from.
  void atStart() override { mConsole.print("%s", keyboardKeyMap().c_str()); }

  void atEnd() override { giveBackTerminal(); }

  bool hasBattery() const override { return false; }

 private:
  // Applies a key; true when it drives. Until driving starts keys are
  // dropped, so the neutral is level whatever was typed before; quit ends
  // the program at any time, as Ctrl-C does.
  bool apply(Key parKey, bool& parA) {
    if (parKey == Key::quit) {
      // As Ctrl-C: the robot is stopped and the program ends by the signal.
      endRun(SIGINT, EndCause::quitKey);
      return false;
    }
    if (!mDriving) return false;
    parA = applyKey(parKey, mTilt) || parA;
    return true;
  }

  // With a status line the tilt is on it; without, a line says each change.
  void showTilt(bool parChanged) {
    std::array<char, 48> wNote;
    snprintf(wNote.data(), wNote.size(), "tilt speed %+d turn %+d", mTilt.vitesse, mTilt.tourne);
    std::array<char, 32> wShort;
    snprintf(wShort.data(), wShort.size(), "tilt %+d/%+d", mTilt.vitesse, mTilt.tourne);
    std::array<char, 80> wLine{};
    if (parChanged) {
      snprintf(wLine.data(), wLine.size(), "drovoWii: keyboard tilt: speed %+d, turn %+d\n", mTilt.vitesse,
               mTilt.tourne);
    }
    mConsole.remote(wNote.data(), wShort.data(), wLine.data());
  }

  // Whether job control lets this process read and set the terminal: it is
  // in the terminal's foreground process group, or the terminal is not its
  // controlling one, which job control leaves alone.
  static bool mayUseTerminal() {
    const pid_t wForeground = tcgetpgrp(STDIN_FILENO);
    return wForeground < 0 || wForeground == getpgrp();
  }

  // Puts the terminal in key mode when the keys are this process's to read;
  // true when they are. The settings it had are saved the first time only:
  // they are what every ending gives back. A terminal that cannot be set
  // (hung up) is still read: that is how its end is seen.
  bool holdTerminal() {
    std::lock_guard wGuard(mTerminalLock);
    if (!mWanted || mStopped || mEnded || !mayUseTerminal()) return false;
    if (!mHaveSaved) mHaveSaved = tcgetattr(STDIN_FILENO, &mSaved) == 0;
    termios wNow{};
    if (mHeld && tcgetattr(STDIN_FILENO, &wNow) == 0 && !showsKeyMode(wNow)) mHeld = false;
    if (mHaveSaved && !mHeld) {
      const termios wKeys = keysFrom(mSaved);
      // SIGTTOU is blocked, so this would also succeed from the background:
      // mayUseTerminal() above is what keeps the shell's terminal its own.
      mHeld = tcsetattr(STDIN_FILENO, TCSANOW, &wKeys) == 0;
      if (mHeld) tellTerminal(kPasteOn);
    }
    return true;
  }

  // Gives the saved settings back, unless the terminal is no longer ours:
  // in the background after 'bg', a shell that has set its own is left be.
  void restoreTerminal() {
    if (!mHeld) return;
    mHeld = false;
    termios wNow{};
    const bool wStillKeys = tcgetattr(STDIN_FILENO, &wNow) == 0 && showsKeyMode(wNow);
    if (mayUseTerminal() || wStillKeys) {
      tellTerminal(kPasteOff);
      tcsetattr(STDIN_FILENO, TCSANOW, &mSaved);
    }
  }

  // Written to the terminal the keys come from, which a terminal opens for
  // writing too; stdout may be a file.
  static void tellTerminal(std::string_view parControl) {
    if (write(STDIN_FILENO, parControl.data(), parControl.size()) < 0 && isatty(STDOUT_FILENO)) {
      (void)!write(STDOUT_FILENO, parControl.data(), parControl.size());
    }
  }

  bool showsKeyMode(const termios& parNow) const {
    const termios wKeys = keysFrom(mSaved);
    return parNow.c_lflag == wKeys.c_lflag && parNow.c_iflag == wKeys.c_iflag &&
           parNow.c_cc[VMIN] == wKeys.c_cc[VMIN] && parNow.c_cc[VTIME] == wKeys.c_cc[VTIME];
  }

  // The terminal as it was is given back at every end of the program, and
  // never taken after that.
  void giveBackTerminal() {
    std::lock_guard wGuard(mTerminalLock);
    mEnded = true;
    restoreTerminal();
  }

  Console& mConsole;
  KeyboardTilt mTilt;
  KeyReader mReader{getenv("TERM")};
  bool mPasteSaid = false;  // "pasted text is ignored" is said once
  bool mReported = false;   // this connection has given its first report
  bool mGone = false;
  bool mDriving = false;  // calibration is over: keys drive
  // The stop and the continue come on main's thread, the end on any.
  std::mutex mTerminalLock;
  termios mSaved{};
  bool mHaveSaved = false;
  bool mWanted = false;   // connected: the keys are wanted
  bool mHeld = false;     // the terminal is in key mode, by this process
  bool mStopped = false;  // between beforeStop and afterContinue
  bool mEnded = false;
};

}  // namespace

namespace {

constexpr size_t kMaxString = 4096;  // a terminal's longest answer; beyond it, no answer at all
constexpr char kBell = '\a';
constexpr size_t kMaxCsi = 64;  // no key's control sequence is longer

Key plainKey(long parCodepoint) {
  switch (parCodepoint) {
    case ' ':
    case 'a':
      return Key::a;
    case '0':
      return Key::level;
    case 'q':
      return Key::quit;
    default:
      return Key::other;
  }
}

// The keys one library key stands for: none for a mouse report, a focus
// event or an answer; two for Alt with a character, read as Escape then it.
void keysOf(const TermKeyKey& parKey, std::vector<Key>& parKeys) {
  switch (parKey.type) {
    case TERMKEY_TYPE_UNICODE:
      if (parKey.modifiers == TERMKEY_KEYMOD_ALT) {
        parKeys.push_back(Key::other);
        parKeys.push_back(plainKey(parKey.code.codepoint));
      } else if (parKey.modifiers == TERMKEY_KEYMOD_CTRL && parKey.code.codepoint == 'j') {
        parKeys.push_back(Key::level);  // a line feed, as Enter sends with ICRNL off elsewhere
      } else {
        parKeys.push_back(parKey.modifiers == 0 ? plainKey(parKey.code.codepoint) : Key::other);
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

bool applyKey(Key parKey, KeyboardTilt& parTilt) {
  auto wStep = [](int32_t& parAxis, int32_t parBy) {
    parAxis = std::clamp(parAxis + parBy, -kKeyboardMaxTilt, kKeyboardMaxTilt);
  };
  switch (parKey) {
    case Key::up:
      wStep(parTilt.vitesse, kKeyboardStep);
      break;
    case Key::down:
      wStep(parTilt.vitesse, -kKeyboardStep);
      break;
    case Key::right:
      wStep(parTilt.tourne, kKeyboardStep);
      break;
    case Key::left:
      wStep(parTilt.tourne, -kKeyboardStep);
      break;
    case Key::a:
      return true;
    case Key::level:
    case Key::other:
      parTilt = {};
      break;
    case Key::quit:
      break;
  }
  return false;
}

std::string keyboardKeyMap() {
  return "drovoWii: the keyboard is the remote. Keys:\n"
         "  Up / Down      speed tilt, one step a press (hold to repeat)\n"
         "  Left / Right   turn tilt\n"
         "  space or a     the A button: suspend / resume driving\n"
         "  0 or Enter     level the remote (any other key does too)\n"
         "  q              stop the robot and end\n";
}

Result<> keyboardUnavailable() {
  if (!isatty(STDIN_FILENO)) {
    return fail(
        "--remote-keyboard needs a terminal on standard input: run drovoWii in a terminal, without a pipe or "
        "redirection into it");
  }
  // In the background its keys are the shell's: taking the terminal would
  // take them from the shell, and reading it would stop drovoWii.
  if (const pid_t wForeground = tcgetpgrp(STDIN_FILENO); wForeground >= 0 && wForeground != getpgrp()) {
    return fail(
        "--remote-keyboard reads keys from this terminal, but drovoWii was started in its background; start "
        "it in the foreground, without '&'");
  }
  return {};
}

std::unique_ptr<RemoteBackend> makeKeyboardBackend(Console& parConsole) {
  return std::make_unique<KeyboardBackend>(parConsole);
}
