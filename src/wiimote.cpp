#include "wiimote.hpp"

#include <utility>

namespace {

RemoteFactory mFactory = makeXwiiBackend;

}  // namespace

void wiimoteSetFactory(RemoteFactory parFactory) { mFactory = std::move(parFactory); }

int wiimote_connect(wiimote_t* parWi, const char* parAddress) {
  parWi->backend = mFactory();
  parWi->link.status = WIIMOTE_STATUS_DISCONNECTED;
  parWi->backend->connect(*parWi, parAddress);
  return parWi->link.status == WIIMOTE_STATUS_CONNECTED ? 0 : -1;
}

int wiimote_update(wiimote_t* parWi) {
  if (!parWi->backend) {
    parWi->link.status = WIIMOTE_STATUS_DISCONNECTED;
    return -1;
  }
  parWi->backend->update(*parWi);
  return parWi->link.status == WIIMOTE_STATUS_CONNECTED ? 0 : -1;
}
