// SPDX-License-Identifier: GPL-2.0-or-later
// The one owner of the console. Every thread hands it text and goes on at
// once: a console that stops reading (a pager scrolled back, Ctrl-S, a
// stalled ssh session) must never hold up a drive frame or the last stop.
// Each stream has its own writer thread and a bounded buffer; what does not
// fit is dropped and counted, and one line says so when the console reads
// again.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>

// Most a stream holds for a console that does not read.
inline constexpr size_t kConsoleBound = 256 * 1024;

// Formats and queues text for standard output.
void consolePrint(const char* parFormat, ...) __attribute__((format(printf, 1, 2)));

// Queues bytes as they are, zero bytes included, for standard output.
void consoleWrite(std::span<const char> parBytes);

// Formats and queues text for standard error.
void consoleError(const char* parFormat, ...) __attribute__((format(printf, 1, 2)));

// Waits at most parBound for both streams to be written out; false if the
// console did not take it all in time.
bool consoleFlush(std::chrono::milliseconds parBound);
