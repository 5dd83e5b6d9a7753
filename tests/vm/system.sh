#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Boots Debian's own kernel in a VM with systemd as PID 1 on the host's /
# under a tmpfs overlay, installs the package under test there with dpkg as
# a user would, and runs the rows of tests/vm/system_rows.py: the robot on
# btvirt, the remote on /dev/uhid, and the package's units under the real
# systemd, udev and journal.
#   tests/vm/system.sh [DEB]
# Without DEB the package is built first (scripts/package.sh, without its
# tests). The kernel package is fetched and unpacked as tests/vm/run.sh
# does, under build-check/vm/ (VM_DIR), where either finds it again; the
# results go to VM_DIR/system-results. Needs no /dev/kvm: TCG.
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
top=$(cd "$here/../.." && pwd -P)
(($# <= 1)) || { echo "usage: tests/vm/system.sh [DEB]" >&2; exit 2; }
if (($# == 1)); then
  deb=$(cd "$(dirname "$1")" && pwd -P)/$(basename "$1")
  [ -r "$deb" ] || { echo "system: no package at $1" >&2; exit 2; }
else
  echo "system: building the package (scripts/package.sh, without its tests)"
  deb=$(DEB_BUILD_OPTIONS=nocheck "$top"/scripts/package.sh 2>"${TMPDIR:-/tmp}/drovo-system-package.$$" | tail -n 1) ||
    { cat "${TMPDIR:-/tmp}/drovo-system-package.$$" >&2; exit 1; }
  rm -f "${TMPDIR:-/tmp}/drovo-system-package.$$"
fi
# The VM's / is the host's: a drovowii installed here would be there
# before the install under test.
if dpkg-query -W -f='${Status}' drovowii 2>/dev/null | grep -q 'installed'; then
  echo "system: drovowii is installed on this machine, so the VM, whose / is this machine's, would start with it; remove it first (apt-get remove --purge drovowii)" >&2
  exit 2
fi
vm=${VM_DIR:-$top/build-check/vm}
mkdir -p "$vm"
vm=$(cd "$vm" && pwd -P)

# The kernel Debian installs today, as the metapackage names it.
kernelPackage() { apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }'; }
package=$(kernelPackage)
[ -n "$package" ] || { apt-get update -q >/dev/null; package=$(kernelPackage); }
[ -n "$package" ] || { echo "system: apt-cache names no kernel for linux-image-amd64" >&2; exit 1; }
release=${package#linux-image-}
kernel=$vm/kernel-$release
if [ ! -e "$kernel/boot/vmlinuz-$release" ]; then
  echo "system: fetching $package"
  rm -rf "$kernel" "$kernel.part" "$vm"/download
  mkdir -p "$vm"/download
  (cd "$vm"/download && apt-get download -q "$package")
  dpkg-deb -x "$vm"/download/"$package"_*.deb "$kernel.part"
  dpkg-deb -f "$vm"/download/"$package"_*.deb Version >"$kernel.part/package-version"
  depmod -b "$kernel.part" "$release"
  mv "$kernel.part" "$kernel"
  rm -rf "$vm"/download
fi

# busybox and the modules in insmod order: the drivers under test, 9p for
# the shares, overlay for the root systemd writes to, and the AF_ALG
# ciphers without which btvirt cannot start.
root=$vm/system-initramfs-root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,lib/modules/"$release"}
cp /bin/busybox "$root"/bin/busybox
for module in virtio_pci 9pnet_virtio 9p overlay evdev uhid hid-wiimote bluetooth hci_vhci rfcomm \
  algif_hash algif_skcipher cmac ecb; do
  modprobe -d "$kernel" -S "$release" --show-depends "$module" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r ko; do
  cp "$ko" "$root/lib/modules/$release/"
  basename "$ko" >>"$root/lib/modules/$release/load.order"
done
cp "$here"/init-system "$root"/init
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$vm"/system-initramfs.cpio.gz

# The share holds what the rows run and the package, so that nothing of
# theirs depends on where the host keeps them (a clone under /tmp).
results=$vm/system-results
rm -rf "$results"
mkdir -p "$results"
cp "$here"/system_rows.py "$here"/vmkit.py "$results"/
cp "$deb" "$results"/drovowii.deb
{
  echo "kernel $release $(cat "$kernel"/package-version)"
  echo "package $(dpkg-deb -f "$deb" Package Version | paste -sd ' ') from $deb"
} >"$results"/setup
echo "system: booting $package ($(cat "$kernel"/package-version)) under TCG with systemd as PID 1"
start=$SECONDS
status=0
timeout "${VM_TIMEOUT:-900}" qemu-system-x86_64 -accel tcg -m 1536 -smp 2 -nographic -no-reboot -net none \
  -kernel "$kernel/boot/vmlinuz-$release" -initrd "$vm"/system-initramfs.cpio.gz \
  -append "console=ttyS0 panic=-1 quiet" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$results",mount_tag=results,security_model=none,multidevs=remap \
  </dev/null >"$vm"/system-console.log 2>&1 || status=$?
echo "system: the VM ran $((SECONDS - start)) s"
cat "$results"/report 2>/dev/null || tail -n 40 "$vm"/system-console.log
if ((status != 0)); then
  echo "system: qemu ended with status $status (124: it ran past ${VM_TIMEOUT:-900} s); the console is in $vm/system-console.log" >&2
  exit 1
fi
grep -q '^rows failed: 0$' "$results"/report 2>/dev/null || {
  echo "system: the rows failed; the console is in $vm/system-console.log, the results (each row's journal and wire) in $results" >&2
  exit 1
}
echo "system: every row passed on $release under systemd"
