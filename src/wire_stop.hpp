// SPDX-License-Identifier: GPL-2.0-or-later
// The stop as a fault's handler or the guardian writes it, where no thread
// of drovoWii's can: the wire's state they share with the link, and the
// stop written from it with async-signal-safe calls only.
//
// Errors: none can be said where this runs; the stop's end is a StopEnd,
// and the guardian, which can, says it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// The wire as a process outliving drovoWii's threads needs it: the rest of
// a frame begun on it, and whether the last stop went out. It lives in
// memory shared with the guardian; the link keeps it up to date, and only
// lock-free atomics are in it, so a signal handler may read it.
struct WireShare {
  static constexpr size_t kRestMax = 16;  // a begun text command or frame fits
  std::atomic<int> fd{-1};                // the device as this process has it
  std::atomic<uint32_t> restLength{0};    // bytes of a begun write not yet out
  std::array<unsigned char, kRestMax> rest{};
  std::atomic<bool> sealed{false};      // the last stop went out whole: nothing more
  std::atomic<bool> textQueued{false};  // the kernel may still hold a text command: it is not dropped
  std::atomic<bool> fenced{false};      // a fault's handler has the wire: no other write reaches it
  std::atomic<bool> givenBack{false};   // drovoWii put the device and the terminal back itself
  // The keyboard may hold the terminal in key mode: false while stopped,
  // or in the background, when the shell has it in a mode of its own.
  std::atomic<bool> terminalTaken{true};
  // What the stop still has to write: the rest of a begun frame, then the
  // stop. Kept apart from rest, which the link's writers keep current.
  std::atomic<bool> stopStarted{false};
  std::atomic<uint32_t> stopDueFrom{0};
  std::atomic<uint32_t> stopDueLength{0};
  std::array<unsigned char, kRestMax + 3> stopDue{};

  // Shared with processes forked after it; never freed.
  static WireShare& make();
};

// A fault's handler tries the stop no longer: the guardian goes on after
// the end.
inline constexpr int kStopTryMs = 100;

// How a try at the stop ended.
enum class StopEnd { sealed, held, failed };

// Async-signal-safe: writes what is due for the stop, within parBoundMs. On
// the first try the frames the robot has not taken are dropped, and the
// rest of a begun frame goes before the stop frame; what did not go out
// stays in the share for the next try, this process's or the guardian's.
// Seals once the stop went out whole; nothing when already sealed.
StopEnd stopOnWire(WireShare& parShare, int parFd, int parBoundMs = kStopTryMs);
