// SPDX-License-Identifier: GPL-2.0-or-later
// The keyboard remote's backend: keys read from the terminal, reported as a
// remote's tilt and A button.
#include "wiimote_keyboard.hpp"

#include "key_reader.hpp"
#include "key_terminal.hpp"
#include "keyboard_keys.hpp"

#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "console.hpp"
#include "ending.hpp"
#include "robot_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kLevelX = 128;  // a level, still remote
constexpr uint8_t kLevelY = 128;
constexpr uint8_t kLevelZ = 153;  // gravity on the z axis

uint8_t axisAt(uint8_t parLevel, int32_t parTilt) {
  return static_cast<uint8_t>(std::clamp(parLevel + parTilt, 0, 255));
}

// A remote like a real one at rest: it reports once when it connects, then
// only when a key changes its tilt or presses A, or while it is tilted.
class KeyboardBackend final : public RemoteBackend {
 public:
  explicit KeyboardBackend(Console& parConsole) : mConsole(parConsole) {}

  void connect(wiimote_t& parWi, const char* /*parAddress*/) override {
    if (mGone) {
      // Gone for good: waited for a while, like a real remote that stays
      // away, so that a wait for its return does not spin.
      std::this_thread::sleep_for(std::chrono::seconds{1});
      return;
    }
    mTerminal.want();
    mTerminal.hold();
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
      if (!mTerminal.hold()) {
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
        if (!KeyTerminal::mayUse()) continue;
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
    mTerminal.dropTyped();
  }

  void beforeStop() override { mTerminal.stop(); }

  void afterContinue() override { mTerminal.resume(); }

  // The driver has no remote in hand to learn from.
  void atStart() override {
    mConsole.print("%s", keyboardKeyMap().c_str());
    if (mReader.clashingKeys() > 0) {
      mConsole.note(
          "drovoWii: %zu of this terminal's key strings begin others (TERM %s) and are not read; the arrows "
          "and the keys above still are\n",
          mReader.clashingKeys(), echoedText(getenv("TERM") != nullptr ? getenv("TERM") : "").c_str());
    }
  }

  void atEnd() override { mTerminal.end(); }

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

  // With a status line the tilt is on it, and the keys: the key map printed
  // at the start scrolls away under the robot's lines. Without, a line says
  // each change.
  void showTilt(bool parChanged) {
    std::array<char, 96> wNote;
    snprintf(wNote.data(), wNote.size(), "tilt speed %+d turn %+d  keys: arrows space 0 q", mTilt.vitesse,
             mTilt.tourne);
    std::array<char, 48> wShort;
    snprintf(wShort.data(), wShort.size(), "tilt %+d/%+d  keys: arrows space 0 q", mTilt.vitesse, mTilt.tourne);
    std::array<char, 80> wLine{};
    if (parChanged) {
      snprintf(wLine.data(), wLine.size(), "drovoWii: keyboard tilt: speed %+d, turn %+d\n", mTilt.vitesse,
               mTilt.tourne);
    }
    mConsole.remote(wNote.data(), wShort.data(), wLine.data());
  }

  Console& mConsole;
  KeyboardTilt mTilt;
  KeyReader mReader{getenv("TERM")};
  bool mPasteSaid = false;  // "pasted text is ignored" is said once
  bool mReported = false;   // this connection has given its first report
  bool mGone = false;
  bool mDriving = false;  // calibration is over: keys drive
  KeyTerminal mTerminal;
};

}  // namespace

std::unique_ptr<RemoteBackend> makeKeyboardBackend(Console& parConsole) {
  return std::make_unique<KeyboardBackend>(parConsole);
}
