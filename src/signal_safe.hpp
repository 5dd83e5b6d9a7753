// SPDX-License-Identifier: GPL-2.0-or-later
// What code that may make only async-signal-safe calls (a signal handler, a
// child forked from a process with threads) uses for text and time: a line
// put together without allocating, and the monotonic clock.
#pragma once

#include <time.h>
#include <cstddef>

// The monotonic clock in milliseconds.
inline long monotonicMs() {
  timespec wNow{};
  clock_gettime(CLOCK_MONOTONIC, &wNow);
  return wNow.tv_sec * 1000 + wNow.tv_nsec / 1000000;
}

// A line of text in a fixed buffer; what does not fit is cut.
struct SafeLine {
  char text[512];
  size_t length = 0;
  SafeLine() { text[0] = '\0'; }
  SafeLine& add(const char* parText) {
    while (*parText != '\0' && length + 1 < sizeof(text)) text[length++] = *parText++;
    text[length] = '\0';
    return *this;
  }
  SafeLine& add(long parNumber) {
    char wDigits[24];
    int wCount = 0;
    unsigned long wLeft = parNumber < 0 ? 0UL - static_cast<unsigned long>(parNumber) : parNumber;
    do {
      wDigits[wCount++] = static_cast<char>('0' + wLeft % 10);
      wLeft /= 10;
    } while (wLeft != 0);
    if (parNumber < 0) wDigits[wCount++] = '-';
    while (wCount > 0 && length + 1 < sizeof(text)) text[length++] = wDigits[--wCount];
    text[length] = '\0';
    return *this;
  }
};
