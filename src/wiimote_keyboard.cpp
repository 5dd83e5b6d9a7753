// SPDX-License-Identifier: GPL-2.0-or-later
#include "wiimote_keyboard.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "console.hpp"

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
    if (mGone) return;
    takeTerminal();
    parWi.link.status = WIIMOTE_STATUS_CONNECTED;
    mReported = false;
    showTilt(false);
  }

  void update(wiimote_t& parWi, RemoteClock::time_point parUntil) override {
    // A is a press: it is up again on the pass after the one that saw it.
    parWi.keys.a = 0;
    keepTerminal();
    bool wA = false;
    bool wKeys = !mReported;
    const KeyboardTilt wBefore = mTilt;
    while (!wKeys) {
      auto wLeft = std::chrono::ceil<std::chrono::milliseconds>(parUntil - Clock::now());
      pollfd wPoll{STDIN_FILENO, POLLIN, 0};
      if (poll(&wPoll, 1, static_cast<int>(std::max<int64_t>(wLeft.count(), 0))) <= 0) break;
      std::array<char, 64> wBuf;
      ssize_t wn = read(STDIN_FILENO, wBuf.data(), wBuf.size());
      if (wn <= 0) {
        // The terminal went away: so did the remote.
        mGone = true;
        parWi.link.status = WIIMOTE_STATUS_DISCONNECTED;
        return;
      }
      mPending.append(wBuf.data(), static_cast<size_t>(wn));
      for (Key wKey : parseKeys(mPending, false)) {
        wA = apply(wKey) || wA;
        wKeys = true;
      }
    }
    if (!wKeys) {
      // An escape with nothing after it until now was the Escape key.
      for (Key wKey : parseKeys(mPending, true)) {
        wA = apply(wKey) || wA;
        wKeys = true;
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

  void atEnd() override { giveBackTerminal(); }

 private:
  bool apply(Key parKey) {
    if (parKey == Key::quit) {
      // As Ctrl-C: the robot is stopped and the program ends by the signal.
      kill(getpid(), SIGINT);
      return false;
    }
    return applyKey(parKey, mTilt);
  }

  // With a status line the tilt is on it; without, a line says each change.
  void showTilt(bool parChanged) {
    std::array<char, 48> wNote;
    snprintf(wNote.data(), wNote.size(), "tilt speed %+d turn %+d", mTilt.vitesse, mTilt.tourne);
    std::array<char, 80> wLine{};
    if (parChanged) {
      snprintf(wLine.data(), wLine.size(), "drovoWii: keyboard tilt: speed %+d, turn %+d\n", mTilt.vitesse,
               mTilt.tourne);
    }
    mConsole.remote(wNote.data(), wLine.data());
  }

  // The terminal as it was is given back at every end of the program, and
  // never taken after that.
  void takeTerminal() {
    std::lock_guard wGuard(mTerminalLock);
    if (mTaken || mEnded || tcgetattr(STDIN_FILENO, &mSaved) != 0) return;
    const termios wKeys = keysFrom(mSaved);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &wKeys) != 0) return;
    mTaken = true;
  }

  // After Ctrl-Z and 'fg' the shell may have put its own settings back.
  void keepTerminal() {
    std::lock_guard wGuard(mTerminalLock);
    termios wNow{};
    if (!mTaken || mEnded || tcgetattr(STDIN_FILENO, &wNow) != 0) return;
    if ((wNow.c_lflag & (ICANON | ECHO)) == 0) return;
    const termios wKeys = keysFrom(mSaved);
    tcsetattr(STDIN_FILENO, TCSANOW, &wKeys);
  }

  void giveBackTerminal() {
    std::lock_guard wGuard(mTerminalLock);
    mEnded = true;
    if (mTaken) tcsetattr(STDIN_FILENO, TCSANOW, &mSaved);
    mTaken = false;
  }

  Console& mConsole;
  KeyboardTilt mTilt;
  std::string mPending;
  bool mReported = false;  // this connection has given its first report
  bool mGone = false;
  std::mutex mTerminalLock;  // the end of the program gives the terminal back from another thread
  termios mSaved{};
  bool mTaken = false;
  bool mEnded = false;
};

}  // namespace

std::vector<Key> parseKeys(std::string& parPending, bool parFinal) {
  std::vector<Key> wKeys;
  size_t i = 0;
  while (i < parPending.size()) {
    const char c = parPending[i];
    if (c != kEscape) {
      ++i;
      switch (c) {
        case ' ':
        case 'a':
          wKeys.push_back(Key::a);
          break;
        case '0':
        case '\r':
        case '\n':
          wKeys.push_back(Key::level);
          break;
        case 'q':
          wKeys.push_back(Key::quit);
          break;
        default:
          wKeys.push_back(Key::other);
          break;
      }
      continue;
    }
    // ESC [ params final, or ESC O final: the arrows and the other special keys.
    size_t wEnd = i + 1;
    if (wEnd < parPending.size() && (parPending[wEnd] == '[' || parPending[wEnd] == 'O')) {
      ++wEnd;
      while (wEnd < parPending.size() && (parPending[wEnd] < 0x40 || parPending[wEnd] > 0x7E)) ++wEnd;
      if (wEnd == parPending.size()) {
        if (!parFinal) break;  // the rest of the sequence is on its way
        wKeys.push_back(Key::other);
        i = parPending.size();
        break;
      }
      const bool wPlain = wEnd == i + 2;
      switch (wPlain ? parPending[wEnd] : '\0') {
        case 'A':
          wKeys.push_back(Key::up);
          break;
        case 'B':
          wKeys.push_back(Key::down);
          break;
        case 'C':
          wKeys.push_back(Key::right);
          break;
        case 'D':
          wKeys.push_back(Key::left);
          break;
        default:
          wKeys.push_back(Key::other);
          break;
      }
      i = wEnd + 1;
      continue;
    }
    if (wEnd == parPending.size() && !parFinal) break;
    wKeys.push_back(Key::other);  // Escape itself, or Alt with a key
    i = wEnd;
  }
  parPending.erase(0, i);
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

std::string keyboardUnavailable() {
  if (isatty(STDIN_FILENO)) return {};
  return "--remote-keyboard needs a terminal on standard input: run drovoWii in a terminal, without a pipe or "
         "redirection into it";
}

std::unique_ptr<RemoteBackend> makeKeyboardBackend(Console& parConsole) {
  return std::make_unique<KeyboardBackend>(parConsole);
}
