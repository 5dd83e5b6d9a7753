// SPDX-License-Identifier: GPL-2.0-or-later
// The pieces of the real-remote backend that need no remote.
#pragma once

#include <xwiimote.h>
#include <cstdint>
#include <string_view>

#include "wiimote.hpp"

// True when a HID device's uevent text names this Bluetooth address.
bool uniqMatches(std::string_view parUevent, std::string_view parAddress);

// Maps the driver's acceleration (10 bits centred on 0) to the record's 0..255.
uint8_t accelToAxis(int32_t parValue);

// Applies one driver event to the record.
void applyXwiiEvent(wiimote_t& parWi, const xwii_event& parEvent);
