#include "hci.hpp"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>

namespace {

constexpr double kSlotMs = 0.625;  // the timeout is counted in baseband slots
constexpr int kCommandWaitMs = 1000;

std::string failed(const char* parAddress, const std::string& parWhy) {
  return std::string("drovoWii: the loss of Wii Remote ") + parAddress + " is noticed only after its link's " +
         "supervision timeout (often 20 s): " + parWhy;
}

}  // namespace

std::string shortenSupervisionTimeout(const char* parAddress) {
  bdaddr_t wRemote{};
  if (str2ba(parAddress, &wRemote) != 0) return failed(parAddress, "the address is not valid");
  int wAdapter = hci_get_route(&wRemote);
  if (wAdapter < 0) return failed(parAddress, "no Bluetooth adapter is up");
  int wDd = hci_open_dev(wAdapter);
  if (wDd < 0) return failed(parAddress, std::string("cannot open the adapter (") + strerror(errno) + ")");

  // The connection handle of the remote's link, as the kernel knows it.
  alignas(hci_conn_info_req) std::array<unsigned char, sizeof(hci_conn_info_req) + sizeof(hci_conn_info)> wBuffer{};
  auto* wRequest = reinterpret_cast<hci_conn_info_req*>(wBuffer.data());
  bacpy(&wRequest->bdaddr, &wRemote);
  wRequest->type = ACL_LINK;
  if (ioctl(wDd, HCIGETCONNINFO, wRequest) < 0) {
    int wError = errno;
    close(wDd);
    return failed(parAddress, std::string("no Bluetooth connection to it was found (") + strerror(wError) + ")");
  }
  const auto wSlots = static_cast<uint16_t>(kSupervisionTimeoutMs / kSlotMs);
  int wResult = hci_write_link_supervision_timeout(wDd, htobs(wRequest->conn_info->handle), wSlots, kCommandWaitMs);
  int wError = errno;
  close(wDd);
  if (wResult < 0) {
    if (wError == EPERM || wError == EACCES) {
      return failed(parAddress,
                    "changing it needs CAP_NET_ADMIN; grant it with "
                    "'sudo setcap cap_net_admin+ep \"$(command -v drovoWii)\"'");
    }
    return failed(parAddress, std::string("the adapter refused the change (") + strerror(wError) + ")");
  }
  return std::string("drovoWii: the loss of Wii Remote ") + parAddress + " is now noticed within " +
         std::to_string(kSupervisionTimeoutMs / 1000) + " s";
}
