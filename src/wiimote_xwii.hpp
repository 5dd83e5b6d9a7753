// SPDX-License-Identifier: GPL-2.0-or-later
// The real remotes through hid-wiimote and libxwiimote: the pieces of the
// backend that need no remote, how the driver's events enter the record.
#pragma once

#include <xwiimote.h>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "remote_discovery.hpp"
#include "wiimote.hpp"

// Maps the driver's acceleration (10 bits centred on 0) to the record's 0..255.
uint8_t accelToAxis(int32_t parValue);

// Applies one driver event to the record.
void applyXwiiEvent(wiimote_t& parWi, const xwii_event& parEvent);
