// SPDX-License-Identifier: GPL-2.0-or-later
#include "wiimote_keyboard.hpp"

#include <poll.h>
#include <termios.h>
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
#include <string_view>
#include <thread>

#include "console.hpp"
#include "ending.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t kLevelX = 128;  // a level, still remote
constexpr uint8_t kLevelY = 128;
constexpr uint8_t kLevelZ = 153;  // gravity on the z axis
constexpr char kEscape = '\x1B';

termios keysFrom(const termios& parSaved) {
  termios wKeys = parSaved;
  // Keys one by one and unechoed. Signal keys stay: Ctrl-C, Ctrl-Z and
  // Ctrl-\ reach the program's stop handling as from any terminal.
  wKeys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  wKeys.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  wKeys.c_cc[VMIN] = 0;
  wKeys.c_cc[VTIME] = 0;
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
      auto wLeft = std::chrono::ceil<std::chrono::milliseconds>(parUntil - Clock::now());
      pollfd wPoll{STDIN_FILENO, POLLIN, 0};
      if (poll(&wPoll, 1, static_cast<int>(std::max<int64_t>(wLeft.count(), 0))) <= 0) break;
      std::array<char, 64> wBuf;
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
      mPending.append(wBuf.data(), static_cast<size_t>(wn));
      for (Key wKey : parseKeys(mPending, false)) wKeys = apply(wKey, wA) || wKeys;
    }
    if (!wKeys) {
      // An escape with nothing after it until now was the Escape key.
      for (Key wKey : parseKeys(mPending, true)) wKeys = apply(wKey, wA) || wKeys;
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
    mPending.clear();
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
    if (mayUseTerminal() || wStillKeys) tcsetattr(STDIN_FILENO, TCSANOW, &mSaved);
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
  std::string mPending;
  bool mReported = false;  // this connection has given its first report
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

constexpr size_t kMaxSequence = 4096;  // a terminal's longest answer; beyond it, no answer at all

Key plainKey(char parKey) {
  switch (parKey) {
    case ' ':
    case 'a':
      return Key::a;
    case '0':
    case '\r':
    case '\n':
      return Key::level;
    case 'q':
      return Key::quit;
    default:
      return Key::other;
  }
}

// What a whole CSI (ESC [) or SS3 (ESC O) sequence is as a key, if it is
// one a keyboard sends: the arrows, then the editing and function keys,
// plain or with a modifier (digits and ';' only). Anything else is a
// terminal's answer (a cursor position, its version, its attributes) or
// unknown: no key at all.
std::optional<Key> sequenceKey(bool parCsi, std::string_view parParams, char parFinal) {
  if (parParams.empty()) {
    switch (parFinal) {
      case 'A':
        return Key::up;
      case 'B':
        return Key::down;
      case 'C':
        return Key::right;
      case 'D':
        return Key::left;
      default:
        break;
    }
  }
  if (parParams.find_first_not_of("0123456789;") != std::string_view::npos) return std::nullopt;
  const std::string_view kCsiKeys = "ABCDHF~";     // arrows with a modifier, Home, End, Ins/Del/PgUp/PgDn/F5..
  const std::string_view kSs3Keys = "ABCDHFPQRS";  // application-mode arrows, Home, End, F1..F4
  return (parCsi ? kCsiKeys : kSs3Keys).find(parFinal) != std::string_view::npos ? std::optional(Key::other)
                                                                                 : std::nullopt;
}

}  // namespace

std::vector<Key> parseKeys(std::string& parPending, bool parFinal) {
  std::vector<Key> wKeys;
  size_t i = 0;
  while (i < parPending.size()) {
    if (parPending[i] != kEscape) {
      wKeys.push_back(plainKey(parPending[i++]));
      continue;
    }
    if (i + 1 == parPending.size()) {
      // Escape alone, unless the rest of a sequence is on its way.
      if (!parFinal) break;
      wKeys.push_back(Key::other);
      ++i;
      continue;
    }
    const char wIntro = parPending[i + 1];
    if (wIntro == '[' || wIntro == 'O') {
      // Parameters and intermediates, then one final byte (0x40..0x7E).
      size_t wEnd = i + 2;
      while (wEnd < parPending.size() && (parPending[wEnd] < 0x40 || parPending[wEnd] > 0x7E) &&
             parPending[wEnd] != kEscape) {
        ++wEnd;
      }
      // Cut short: the rest of a key, or of an answer, is on its way even
      // after a pause; a new escape drops it.
      if (wEnd == parPending.size()) break;
      if (parPending[wEnd] == kEscape) {
        i = wEnd;
        continue;
      }
      const std::string_view wParams(parPending.data() + i + 2, wEnd - i - 2);
      if (const auto wKey = sequenceKey(wIntro == '[', wParams, parPending[wEnd])) wKeys.push_back(*wKey);
      i = wEnd + 1;
      continue;
    }
    if (wIntro == ']' || wIntro == 'P' || wIntro == '_' || wIntro == '^' || wIntro == 'X') {
      // OSC, DCS, APC, PM and SOS: a string up to BEL or ESC \, never keys.
      size_t wEnd = i + 2;
      while (wEnd < parPending.size() && parPending[wEnd] != '\a' &&
             !(parPending[wEnd] == kEscape && wEnd + 1 < parPending.size() && parPending[wEnd + 1] == '\\')) {
        ++wEnd;
      }
      if (wEnd == parPending.size()) break;
      i = wEnd + (parPending[wEnd] == '\a' ? 1 : 2);
      continue;
    }
    wKeys.push_back(Key::other);  // Alt with a key
    i += 2;
  }
  parPending.erase(0, i);
  if (parPending.size() > kMaxSequence) parPending.clear();
  return wKeys;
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

std::string keyboardUnavailable() {
  if (!isatty(STDIN_FILENO)) {
    return "--remote-keyboard needs a terminal on standard input: run drovoWii in a terminal, without a pipe or "
           "redirection into it";
  }
  // In the background its keys are the shell's: taking the terminal would
  // take them from the shell, and reading it would stop drovoWii.
  if (const pid_t wForeground = tcgetpgrp(STDIN_FILENO); wForeground >= 0 && wForeground != getpgrp()) {
    return "--remote-keyboard reads keys from this terminal, but drovoWii was started in its background; start it "
           "in the foreground, without '&'";
  }
  return {};
}

std::unique_ptr<RemoteBackend> makeKeyboardBackend(Console& parConsole) {
  return std::make_unique<KeyboardBackend>(parConsole);
}
