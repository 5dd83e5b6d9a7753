// The fuzzer needs no real remote.
#include "wiimote.hpp"

std::unique_ptr<RemoteBackend> makeXwiiBackend() { return nullptr; }
