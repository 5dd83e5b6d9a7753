// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the simulated robot's input: drive frames and text commands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim.hpp"

// Feeds the same bytes to the frame decoder in small reads and to the line splitter whole, and
// traps when a count, a speed or an answer breaks its rule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize) {
  // Split the input into reads at the first byte's choosing.
  sim::FrameDecoder wDecoder;
  // Reads of 1 to 7 bytes cut 3-byte frames at varying places; a first byte of 9 gives 9 % 7 + 1 =
  // 3.
  size_t wStep = parSize > 0 ? parData[0] % 7 + 1 : 1;
  uint64_t wSeen = 0;
  std::string wSkipped;
  for (size_t wAt = 0; wAt < parSize; wAt += wStep) {
    size_t wCount = wAt + wStep <= parSize ? wStep : parSize - wAt;
    wDecoder.feed(
        {parData + wAt, wCount},
        [&](sim::Frame f) {
          if (std::abs(f.left) > 40 || std::abs(f.right) > 40) __builtin_trap();
          ++wSeen;
        },
        &wSkipped);
  }
  if (wSeen != wDecoder.frames() || wSkipped.size() != wDecoder.skipped()) __builtin_trap();
  // Each byte is accounted for once: in a good or bad frame of 3, skipped, or still pending.
  if (3 * (wDecoder.frames() + wDecoder.bad()) + wDecoder.skipped() + wDecoder.pending() != parSize) __builtin_trap();
  sim::LineSplitter wLines;
  for (const auto& wLine : wLines.feed({reinterpret_cast<const char*>(parData), parSize})) {
    sim::Answer wAnswer = sim::answerCommand(wLine);
    // An empty answer is allowed; any other must end its line.
    if (!wAnswer.text.empty() && !wAnswer.text.ends_with("\r\n")) __builtin_trap();
  }
  return 0;
}
