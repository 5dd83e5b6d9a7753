// SPDX-License-Identifier: GPL-2.0-or-later
// The pieces of the real-remote backend that need no remote.
#pragma once

#include <xwiimote.h>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wiimote.hpp"

// The Bluetooth address a HID device's uevent text names, as it is there.
std::string uniqOf(std::string_view parUevent);

// True when a HID device's uevent text names this Bluetooth address, or any
// address for an empty one.
bool uniqMatches(std::string_view parUevent, std::string_view parAddress);

inline constexpr size_t kNoRemote = static_cast<size_t>(-1);

// Which of the connected remotes (their uevent texts, in the order the
// driver lists them) to drive: the one with this address, or the first for
// an empty one; kNoRemote when none is.
size_t chooseRemote(std::span<const std::string> parUevents, std::string_view parAddress);

// Maps the driver's acceleration (10 bits centred on 0) to the record's 0..255.
uint8_t accelToAxis(int32_t parValue);

// Applies one driver event to the record.
void applyXwiiEvent(wiimote_t& parWi, const xwii_event& parEvent);
