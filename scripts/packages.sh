# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian packages named, those not yet installed, through sudo
# when not root. Sourced by ./check and ./demo.
needPackages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  local sudo=()
  asRoot sudo "these Debian packages are not installed: ${missing[*]}" \
    "apt-get install --no-install-recommends ${missing[*]}"
  echo "installing ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# asRoot ARRAY WHAT COMMAND: ARRAY becomes what runs a command as root
# (nothing for root, sudo otherwise). Without sudo, an ordinary user is told
# WHAT is missing and the COMMAND to run as root, and the run ends here:
# a minimal Debian has no sudo, and su asks for root's password.
asRoot() {
  local -n into=$1
  into=()
  [ "$(id -u)" -ne 0 ] || return 0
  if ! command -v sudo >/dev/null; then
    echo "${0##*/}: $2, and this user ($(id -un)) is not root and has no sudo; as root, run:" >&2
    echo "  $3" >&2
    echo "then run ${0##*/} again" >&2
    exit 1
  fi
  into=(sudo)
}

# What building drovoWii and its simulated robot needs.
buildPackages=(build-essential cmake pkg-config libxwiimote-dev libudev-dev libbluetooth-dev libinih-dev libncurses-dev libtermkey-dev)
# What the tests need: GoogleTest; for the emulated Wii Remote umockdev
# with its Python bindings (run by the system's python3); the shells the
# completions are run in; tmux for the terminal's own view; man-db for the
# manual pages; every terminal's terminfo, for the key reader; udev's rule engine, systemd-analyze and rfcomm for the udev
# rules and the units.
testPackages=(libgtest-dev libgmock-dev umockdev gir1.2-umockdev-1.0 python3-gi bash-completion zsh fish
  tmux man-db udev systemd bluez ncurses-term)
# What the scenarios on the real kernel need (./check --kernel, and ./check
# where qemu can run): qemu under TCG, busybox and kmod for the VM's
# initramfs, and BlueZ's emulated controllers (btvirt) and tools. The kernel
# itself is fetched with apt-get download, never installed.
kernelTestPackages=(qemu-system-x86 busybox-static kmod cpio bluez bluez-test-tools)
