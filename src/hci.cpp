// SPDX-License-Identifier: GPL-2.0-or-later
// The Bluetooth link's supervision timeout, set over HCI.
#include "hci.hpp"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Finds the connection to a remote, reads its supervision timeout, writes a shorter one if needed
// and turns the outcome into one line of text. The work on the adapter is kept apart from the
// wording: the first collects the timeout found and an errno, and the second decides from those
// two values alone. Failures before the timeout can be read skip that step and report the usual
// long timeout instead. Timeouts are handled in slots and become seconds just for the text.
constexpr double kSlotMs = 0.625;  // the timeout is counted in baseband slots
// 1000 ms / 0.625 ms gives 1600 slots, the value written and also the highest one accepted as
// short already.
constexpr auto kShortSlots = static_cast<uint16_t>(kSupervisionTimeoutMs / kSlotMs);
// Each command has its own wait, so a run whose write fails can wait for three: read, write and
// read again.
constexpr int kCommandWaitMs = 1000;
constexpr const char* kDrovoPermissionHint =
    "the drovowii package's udev rule does it as the remote connects, or grant it with "
    "'sudo setcap cap_net_raw+ep \"$(command -v drovoWii)\"'";

// The text ends with a colon and a space, as the caller appends the reason.
std::string lostAfter(const char* parProgram, const char* parAddress, const std::string& parTimeout) {
  return std::string(parProgram) + ": the loss of Wii Remote " + parAddress +
         " is noticed only after its link's supervision timeout (" + parTimeout + "): ";
}

SupervisionReport failed(const char* parProgram, const char* parAddress, const std::string& parWhy) {
  return {false, lostAfter(parProgram, parAddress, "often 20 s") + parWhy};
}

// For example, 32000 slots are 20000 ms and give "20.0 s".
std::string seconds(uint16_t parSlots) {
  std::array<char, 32> wText{};
  snprintf(wText.data(), wText.size(), "%.1f s", parSlots * kSlotMs / 1000);
  return wText.data();
}

// An unanswered or refused read gives nullopt, which callers treat as unknown, not as short or
// long.
std::optional<uint16_t> readTimeout(int parDd, uint16_t parHandle) {
  uint16_t wSlots = 0;
  if (hci_read_link_supervision_timeout(parDd, parHandle, &wSlots, kCommandWaitMs) < 0) return std::nullopt;
  return btohs(wSlots);
}

}  // namespace

std::string adapterFault(int parError) {
  switch (parError) {
    case ENODEV:
      return "no Bluetooth adapter is up";
    case EAFNOSUPPORT:
      // What a sandbox without AF_BLUETOOTH gives, systemd-udevd's for
      // RUN+= programs too, as much as a kernel without Bluetooth.
      return std::string("Bluetooth sockets are not available to it (") + strerror(parError) +
             "): the kernel has no Bluetooth support loaded, or a sandbox allows no AF_BLUETOOTH";
    case EPERM:
    case EACCES:
      return std::string("it may not open a Bluetooth socket (") + strerror(parError) +
             "): a security policy or a sandbox forbids it";
    default:
      return std::string("cannot look for a Bluetooth adapter (") + strerror(parError) + ")";
  }
}

SupervisionReport describeSupervision(const char* parProgram, const char* parAddress,
                                      std::optional<uint16_t> parSlotsBefore, int parWriteError,
                                      const char* parPermissionHint) {
  const std::string wWithin = std::to_string(kSupervisionTimeoutMs / 1000) + " s";
  // This is tested before the error on purpose: a link found short is a success even if a write
  // failed. 1600 slots pass; 1601 do not.
  if (parSlotsBefore && *parSlotsBefore <= kShortSlots) {
    return {true, std::string(parProgram) + ": the loss of Wii Remote " + parAddress + " is noticed within " + wWithin +
                      ": its link's supervision timeout is already " + seconds(*parSlotsBefore)};
  }
  if (parWriteError == 0) {
    return {true,
            std::string(parProgram) + ": the loss of Wii Remote " + parAddress + " is now noticed within " + wWithin};
  }
  // From here on the change failed, so the timeout named is the one still in force, or the usual
  // one if it could not be read.
  const std::string wLost = lostAfter(parProgram, parAddress, parSlotsBefore ? seconds(*parSlotsBefore) : "often 20 s");
  if (parWriteError == EPERM || parWriteError == EACCES) {
    // The kernel lets anyone read the timeout; changing it is a raw HCI
    // command, outside its filter for unprivileged sockets.
    return {false, wLost + "changing it needs CAP_NET_RAW; " + parPermissionHint};
  }
  return {false, wLost + "the adapter refused the change (" + strerror(parWriteError) + ")"};
}

SupervisionReport shortenSupervisionTimeout(const char* parAddress, const char* parProgram,
                                            const char* parPermissionHint) {
  bdaddr_t wRemote{};
  if (str2ba(parAddress, &wRemote) != 0) return failed(parProgram, parAddress, "the address is not valid");
  // It fails with ENODEV when no adapter is up, or with the errno of the
  // socket it could not open.
  errno = 0;
  int wAdapter = hci_get_route(&wRemote);
  // An errno still zero means the search ended without a failing call, which is told as no
  // adapter.
  if (wAdapter < 0) return failed(parProgram, parAddress, adapterFault(errno != 0 ? errno : ENODEV));
  int wDd = hci_open_dev(wAdapter);
  if (wDd < 0) {
    return failed(parProgram, parAddress, std::string("cannot open the adapter (") + strerror(errno) + ")");
  }

  // The connection handle of the remote's link, as the kernel knows it.
  alignas(hci_conn_info_req) std::array<unsigned char, sizeof(hci_conn_info_req) + sizeof(hci_conn_info)> wBuffer{};
  auto* wRequest = reinterpret_cast<hci_conn_info_req*>(wBuffer.data());
  bacpy(&wRequest->bdaddr, &wRemote);
  wRequest->type = ACL_LINK;
  if (ioctl(wDd, HCIGETCONNINFO, wRequest) < 0) {
    // Saved before close, which may change errno.
    int wError = errno;
    close(wDd);
    return failed(parProgram, parAddress,
                  std::string("no Bluetooth connection to it was found (") + strerror(wError) + ")");
  }
  // The kernel gives the handle in host order, while HCI commands carry little-endian values; the
  // timeout is converted likewise when written.
  const uint16_t wHandle = htobs(wRequest->conn_info->handle);
  std::optional<uint16_t> wBefore = readTimeout(wDd, wHandle);
  int wError = 0;
  // An unknown timeout is written too, since it may be long.
  if (!wBefore || *wBefore > kShortSlots) {
    if (hci_write_link_supervision_timeout(wDd, wHandle, htobs(kShortSlots), kCommandWaitMs) < 0) {
      // Zero would be reported as a change made, so a failure without an errno becomes EIO.
      wError = errno != 0 ? errno : EIO;
      // The udev hook may have shortened it since the first look.
      if (auto wNow = readTimeout(wDd, wHandle)) wBefore = wNow;
    }
  }
  close(wDd);
  return describeSupervision(parProgram, parAddress, wBefore, wError, parPermissionHint);
}

std::string shortenSupervisionTimeout(const char* parAddress) {
  // Just the text is passed on; a caller that needs to know whether the link is short uses the
  // other overload.
  return shortenSupervisionTimeout(parAddress, "drovoWii", kDrovoPermissionHint).line;
}
