// SPDX-License-Identifier: GPL-2.0-or-later
// The fuzzer needs no real remote.
#include "wiimote.hpp"

std::unique_ptr<RemoteBackend> makeXwiiBackend() { return nullptr; }
