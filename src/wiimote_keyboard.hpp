// SPDX-License-Identifier: GPL-2.0-or-later
// The keyboard as a remote, for driving without a Wii Remote: the backend
// that reads the terminal on standard input and reports a tilt as its keys
// set it. The keys are in keyboard_keys.hpp, their decoding in
// key_reader.hpp, the terminal's key mode in key_terminal.hpp.
//
// Errors: the backend keeps the remote's convention (wiimote.hpp).
#pragma once

#include <memory>

#include "wiimote.hpp"

// A remote that is the terminal on standard input. It takes the terminal at
// connect, and again after each continue once in the foreground; it gives
// it back before each stop, at atEnd and when destroyed. Keys before
// driving starts are dropped: its neutral is level.
std::unique_ptr<RemoteBackend> makeKeyboardBackend(Console& parConsole);
