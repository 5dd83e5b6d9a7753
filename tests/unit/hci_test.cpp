// SPDX-License-Identifier: GPL-2.0-or-later
#include "hci.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// Test machines have no Bluetooth adapter: the way it fails must say why.
TEST(Hci, FailureSaysWhyAndKeepsDriving) {
  // The result is a single line of text, so the outcome can be told only from its wording: the two
  // prefixes below stand for the link changed and the link left as it was.
  const std::string wLine = shortenSupervisionTimeout("00:11:22:AB:CD:EF");
  const std::string kDone = "drovoWii: the loss of Wii Remote 00:11:22:AB:CD:EF is now noticed within 1 s";
  const std::string kFailed =
      "drovoWii: the loss of Wii Remote 00:11:22:AB:CD:EF is noticed only after its link's supervision timeout "
      "(often 20 s): ";
  // Either wording means a link to this address was there after all, so no failure line exists to
  // check and the test skips instead of failing.
  if (wLine == kDone || wLine.find("already") != std::string::npos) {
    GTEST_SKIP() << "this machine has the remote connected";
  }
  ASSERT_TRUE(wLine.starts_with(kFailed)) << wLine;
  // A line equal to the prefix would pass the check above with nothing after the colon, so it must
  // be strictly longer.
  EXPECT_GT(wLine.size(), kFailed.size()) << "no reason given";
  // A machine (or a sandbox) without Bluetooth sockets is told apart from
  // one whose adapter is down.
  const int wSocket = socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, 1);
  // Read straight after socket(), before close() or an expectation can overwrite errno. It means
  // something only when wSocket is negative.
  const int wSocketError = errno;
  if (wSocket >= 0) {
    close(wSocket);
  } else {
    // The ASSERT above has already left the test if the prefix differs, so cutting at its length
    // leaves just the reason. The test's own socket failed with this errno, and the reported
    // reason must match it.
    EXPECT_EQ(wLine.substr(kFailed.size()), adapterFault(wSocketError)) << wLine;
  }
}

// Why no adapter was found, from the errno the search ended with.
TEST(Hci, SaysWhyNoAdapterWasFound) {
  struct Case {
    const char* name;
    int error;
    std::string reason;
  };
  // EPERM and EACCES share their wording apart from the system's own error text, while EMFILE
  // stands for an errno without advice of its own.
  const Case kCases[] = {
      {"none is up", ENODEV, "no Bluetooth adapter is up"},
      {"udev's sandbox, or no Bluetooth in the kernel", EAFNOSUPPORT,
       "Bluetooth sockets are not available to it (Address family not supported by protocol): the kernel has no "
       "Bluetooth support loaded, or a sandbox allows no AF_BLUETOOTH"},
      {"a seccomp or LSM refusal", EPERM,
       "it may not open a Bluetooth socket (Operation not permitted): a security policy or a sandbox forbids it"},
      {"an LSM's denial", EACCES,
       "it may not open a Bluetooth socket (Permission denied): a security policy or a sandbox forbids it"},
      {"anything else", EMFILE, "cannot look for a Bluetooth adapter (Too many open files)"},
  };
  for (const auto& wCase : kCases) EXPECT_EQ(adapterFault(wCase.error), wCase.reason) << wCase.name;
}

// What drovoWii says after reading the link's timeout (in 0.625 ms slots)
// and trying to change it.
TEST(Hci, SaysWhetherTheLinkIsShortAlready) {
  struct Case {
    const char* name;
    // nullopt when the timeout could not be read, which the line then words as "often 20 s"
    // instead of a measured figure.
    std::optional<uint16_t> slotsBefore;
    // The errno of the attempted change, 0 when it took effect.
    int writeError;
    bool isShort;
    std::string line;
  };
  const std::string kLost =
      "drovoWii: the loss of Wii Remote 00:1F:32:3C:8A:71 is noticed only after its link's supervision timeout ";
  // 1600 slots of 0.625 ms are exactly 1.0 s, so that link counts as short although the change
  // failed with EPERM. 1601 slots are 1000.625 ms, just over, so that row is short only because
  // its write succeeded. 32000 slots give the 20.0 s shown.
  const Case kCases[] = {
      {"set by the hook", 1600, EPERM, true,
       "drovoWii: the loss of Wii Remote 00:1F:32:3C:8A:71 is noticed within 1 s: its link's supervision timeout is "
       "already 1.0 s"},
      {"shorter still", 800, EPERM, true,
       "drovoWii: the loss of Wii Remote 00:1F:32:3C:8A:71 is noticed within 1 s: its link's supervision timeout is "
       "already 0.5 s"},
      {"one slot too long, changed", 1601, 0, true,
       "drovoWii: the loss of Wii Remote 00:1F:32:3C:8A:71 is now noticed within 1 s"},
      {"unreadable, changed", std::nullopt, 0, true,
       "drovoWii: the loss of Wii Remote 00:1F:32:3C:8A:71 is now noticed within 1 s"},
      {"no capability", 32000, EPERM, false, kLost + "(20.0 s): changing it needs CAP_NET_RAW; the hint"},
      {"unreadable, refused", std::nullopt, EIO, false,
       kLost + "(often 20 s): the adapter refused the change (Input/output error)"},
  };
  for (const auto& wCase : kCases) {
    const SupervisionReport wReport =
        describeSupervision("drovoWii", "00:1F:32:3C:8A:71", wCase.slotsBefore, wCase.writeError, "the hint");
    EXPECT_EQ(wReport.isShort, wCase.isShort) << wCase.name;
    EXPECT_EQ(wReport.line, wCase.line) << wCase.name;
  }
}

}  // namespace
