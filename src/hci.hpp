// SPDX-License-Identifier: GPL-2.0-or-later
// Shortening how long the Bluetooth link to a remote takes to be declared
// lost: the only code that speaks HCI.
//
// Errors: nothing fails to the caller; the report's line is said either
// way, and an errno is put into words here, at the socket (adapterFault).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

inline constexpr int kSupervisionTimeoutMs = 1000;

struct SupervisionReport {
  bool isShort = false;  // the link's loss is now noticed within kSupervisionTimeoutMs
  std::string line;      // what was found and done, or why not and what to do
};

// Sets the link supervision timeout of the connection to this address to
// about 1 s, unless it is that short already. Returns drovoWii's console line
// that says so, or why not and what to do.
std::string shortenSupervisionTimeout(const char* parAddress);

// The same for any program (the root-run hook too): its lines are named after
// parProgram, and say parPermissionHint when it may not change the timeout.
SupervisionReport shortenSupervisionTimeout(const char* parAddress, const char* parProgram,
                                            const char* parPermissionHint);

// Why no adapter could be found, from the errno of the search: none is up,
// Bluetooth sockets are not available, or not allowed.
std::string adapterFault(int parError);

// The report on a link whose timeout read parSlotsBefore baseband slots
// (nullopt: unknown) after a change that failed with parWriteError (0: the
// change was made; not looked at when the link was short already).
SupervisionReport describeSupervision(const char* parProgram, const char* parAddress,
                                      std::optional<uint16_t> parSlotsBefore, int parWriteError,
                                      const char* parPermissionHint);
