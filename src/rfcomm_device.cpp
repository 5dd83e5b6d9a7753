// SPDX-License-Identifier: GPL-2.0-or-later
// The rfcomm device's state, asked of the kernel with RFCOMMGETDEVINFO.
#include "rfcomm_device.hpp"

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>

RfcommInfo rfcommInfo(unsigned parId) {
  RfcommInfo wInfo;
  // Any user may ask: only binding and releasing need a capability.
  const int wSocket = socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_RFCOMM);
  if (wSocket < 0) {
    wInfo.error = errno;
    return wInfo;
  }
  rfcomm_dev_info wDev{};
  wDev.id = static_cast<int16_t>(parId);
  if (ioctl(wSocket, RFCOMMGETDEVINFO, &wDev) != 0) {
    wInfo.error = errno;
  } else {
    wInfo.connected = wDev.state == BT_CONNECTED;
    for (size_t i = 0; i < wInfo.peer.size(); ++i) wInfo.peer[i] = wDev.dst.b[i];
  }
  close(wSocket);
  return wInfo;
}

int rfcommIdOf(dev_t parDevice) { return major(parDevice) == kRfcommMajor ? static_cast<int>(minor(parDevice)) : -1; }
