#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the scenarios of tests/vm/scenarios.py in a small VM on Debian's own
# kernel, so that drovoWii meets the real hid-wiimote (a remote on
# /dev/uhid) and the real rfcomm tty (btvirt's two controllers):
#   tests/vm/run.sh BUILD_DIR [SCENARIO...]
# BUILD_DIR holds the drovoWii under test. The kernel package is fetched
# with apt-get download and unpacked, never installed, under
# build-check/vm/ (VM_DIR), where a second run finds it; the results, with
# the kernel's version, go to VM_DIR/results. The host's / is the VM's root,
# shared read-only, so the build runs there exactly as built.
# Needs root for nothing but the packages (scripts/packages.sh's
# kernelTestPackages), and no /dev/kvm: the VM runs under TCG.
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
(($# >= 1)) || { echo "usage: tests/vm/run.sh BUILD_DIR [SCENARIO...]" >&2; exit 2; }
build=$(cd "$1" && pwd -P)
shift
[ -x "$build/drovoWii" ] || { echo "vm: no drovoWii in $build: build it first" >&2; exit 2; }
vm=${VM_DIR:-$here/../../build-check/vm}
mkdir -p "$vm"
vm=$(cd "$vm" && pwd -P)
case "$here$build$vm" in
  *[[:space:]]*) echo "vm: a path with a space cannot go on the kernel's command line: $here $build $vm" >&2; exit 2 ;;
esac

# The kernel Debian installs today, as the metapackage names it.
package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
if [ -z "$package" ]; then
  apt-get update -q >/dev/null
  package=$(apt-cache depends linux-image-amd64 | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
fi
[ -n "$package" ] || { echo "vm: apt-cache names no kernel for linux-image-amd64" >&2; exit 1; }
release=${package#linux-image-}
kernel=$vm/kernel-$release
if [ ! -e "$kernel/boot/vmlinuz-$release" ]; then
  echo "vm: fetching $package"
  rm -rf "$kernel" "$vm"/download
  mkdir -p "$vm"/download
  (cd "$vm"/download && apt-get download -q "$package")
  dpkg-deb -x "$vm"/download/"$package"_*.deb "$kernel.part"
  dpkg-deb -f "$vm"/download/"$package"_*.deb Version > "$kernel.part/package-version"
  depmod -b "$kernel.part" "$release"
  mv "$kernel.part" "$kernel"
  rm -rf "$vm"/download
fi

# busybox and the modules in insmod order: the drivers under test, 9p for
# the shares, and the AF_ALG ciphers without which btvirt cannot start.
root=$vm/initramfs-root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,host,lib/modules/"$release"}
cp /bin/busybox "$root"/bin/busybox
for module in virtio_pci 9pnet_virtio 9p evdev uhid hid-wiimote bluetooth hci_vhci rfcomm \
  algif_hash algif_skcipher cmac ecb; do
  modprobe -d "$kernel" -S "$release" --show-depends "$module" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r ko; do
  cp "$ko" "$root/lib/modules/$release/"
  basename "$ko" >> "$root/lib/modules/$release/load.order"
done
cp "$here"/init "$root"/init
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$vm"/initramfs.cpio.gz

results=$vm/results
rm -rf "$results"
mkdir -p "$results"
{
  echo "kernel $release $(cat "$kernel"/package-version)"
  echo "build $build"
  echo "scenarios ${*:-all}"
} > "$results"/setup
rows=$(IFS=,; echo "$*")
echo "vm: booting $package ($(cat "$kernel"/package-version)) under TCG"
start=$SECONDS
status=0
timeout "${VM_TIMEOUT:-1800}" qemu-system-x86_64 -accel tcg -m 1024 -smp 2 -nographic -no-reboot -net none \
  -kernel "$kernel/boot/vmlinuz-$release" -initrd "$vm"/initramfs.cpio.gz \
  -append "console=ttyS0 panic=-1 quiet vmtest.run=${VM_PROGRAM:-$here/scenarios.py} vmtest.arg=$build:$rows" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$results",mount_tag=results,security_model=none,multidevs=remap \
  < /dev/null > "$vm"/console.log 2>&1 || status=$?
echo "vm: the VM ran $((SECONDS - start)) s"
cat "$results"/report 2>/dev/null || tail -n 40 "$vm"/console.log
if ((status != 0)); then
  echo "vm: qemu ended with status $status (124: it ran past ${VM_TIMEOUT:-1800} s); the console is in $vm/console.log" >&2
  exit 1
fi
grep -q '^VMTEST-EXIT rc=0' "$vm"/console.log || {
  echo "vm: the scenarios failed; the console is in $vm/console.log, the results in $results" >&2
  exit 1
}
echo "vm: every scenario passed on $release"
