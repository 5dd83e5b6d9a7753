// Shortening how long the Bluetooth link to a remote takes to be declared
// lost: the only code that speaks HCI.
#pragma once

#include <string>

inline constexpr int kSupervisionTimeoutMs = 1000;

// Sets the link supervision timeout of the connection to this address to
// about 1 s. Returns the console line that says it was done, or why not and
// what to do.
std::string shortenSupervisionTimeout(const char* parAddress);
