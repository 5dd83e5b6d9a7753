// SPDX-License-Identifier: GPL-2.0-or-later
// drovo-link-timeout: run by drovowii-link-timeout@.service, with CAP_NET_RAW
// alone, which udev starts when a Wii Remote connects, so that drovoWii, run
// by the user, notices the remote's loss within a second without a
// capability of its own.
#include <bluetooth/bluetooth.h>
#include <cstdio>
#include <cstring>

#include "hci.hpp"

namespace {

const char kUsage[] =
    "Usage: drovo-link-timeout ADDRESS\n"
    "Shortens the Bluetooth link supervision timeout of the connected Wii Remote\n"
    "ADDRESS to 1 s. Run by drovowii-link-timeout@ADDRESS.service, which udev starts\n"
    "as the remote connects; needs CAP_NET_RAW.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("drovo-link-timeout %s\n", DROVO_VERSION);
    return 0;
  }
  if (argc != 2 || bachk(argv[1]) < 0) {
    fprintf(stderr, "drovo-link-timeout: %s\nTry 'drovo-link-timeout --help'.\n",
            argc != 2 ? "give the Wii Remote's address, and nothing else"
                      : "the address is not six pairs of hex digits separated by colons");
    return 2;
  }
  const SupervisionReport wReport =
      shortenSupervisionTimeout(argv[1], "drovo-link-timeout", "run it as root, or as its service does");
  puts(wReport.line.c_str());
  return wReport.isShort ? 0 : 1;
}
