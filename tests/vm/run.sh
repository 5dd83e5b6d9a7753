#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the rows of tests/vm/rows.py in small VMs on Debian's own kernel, so
# that drovoWii meets the real hid-wiimote (a remote on /dev/uhid) and the
# real rfcomm tty (btvirt's two controllers):
#   tests/vm/run.sh [--shuffle] BUILD_DIR [ROW...]
#   tests/vm/run.sh --breaks BUILD_DIR [ROW...]
# BUILD_DIR holds the drovoWii under test. The rows are shared out among
# VM_COUNT VMs (3 unless told) booted at once, each with its own btvirt and
# results; --shuffle runs each VM's rows in a random order (its seed is in
# the report). The kernel package is fetched with apt-get download and
# unpacked, never installed, under build-check/vm/ (VM_DIR), where a second
# run finds it; the results, with the kernel's version, go to
# VM_DIR/results (vmN/ROW.log: each row's consoles and wires). The host's /
# is the VM's root, shared read-only, so the build runs there exactly as
# built.
# --breaks puts in, for each row, the fault it exists to catch
# (tests/vm/breaks/ROW.patch, its "Fault:" line saying what it is, a diff
# against a scratch copy of the source, built in VM_DIR/breaks) and runs
# that row alone with it: each must fail. It
# prints a table of the rows and what they did with their faults; it is not
# for CI (a build per row). BUILD_DIR is then only where the copy's build
# options come from.
# Needs root for nothing but the packages (scripts/packages.sh's
# kernelTestPackages), and no /dev/kvm: the VM runs under TCG.
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
usage="usage: tests/vm/run.sh [--shuffle | --breaks] BUILD_DIR [ROW...]"
mode=table
seed=
case "${1:-}" in
  --breaks) mode=breaks; shift ;;
  --shuffle) seed=$RANDOM; shift ;;
esac
(($# >= 1)) || { echo "$usage" >&2; exit 2; }
build=$(cd "$1" && pwd -P)
shift
[ -x "$build/drovoWii" ] || { echo "vm: no drovoWii in $build: build it first" >&2; exit 2; }
vm=${VM_DIR:-$here/../../build-check/vm}
mkdir -p "$vm"
vm=$(cd "$vm" && pwd -P)
case "$here$build$vm" in
  *[[:space:]]*) echo "vm: a path with a space cannot go on the kernel's command line: $here $build $vm" >&2; exit 2 ;;
esac
all_rows=$(cd "$here" && PYTHONDONTWRITEBYTECODE=1 python3 -c 'import rows; print(" ".join(r[0] for r in rows.ROWS))')
rows=("$@")
((${#rows[@]})) || read -r -a rows <<< "$all_rows"
for row in "${rows[@]}"; do
  [[ " $all_rows " == *" $row "* ]] || { echo "vm: no row named $row; the rows: $all_rows" >&2; exit 2; }
done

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

# One VM: boot it with BUILD's drovoWii and the rows given, its results in
# RESULTS. Its status: 0 when every row passed.
boot() {
  local build=$1 results=$2
  shift 2
  local list
  list=$(IFS=,; echo "$*")
  rm -rf "$results"
  mkdir -p "$results"
  local status=0
  timeout "${VM_TIMEOUT:-1800}" qemu-system-x86_64 -accel tcg -m 1024 -smp 2 -nographic -no-reboot -net none \
    -kernel "$kernel/boot/vmlinuz-$release" -initrd "$vm"/initramfs.cpio.gz \
    -append "console=ttyS0 panic=-1 quiet vmtest.run=${VM_PROGRAM:-$here/scenarios.py} vmtest.arg=$build:$list${seed:+:$seed}" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs local,path="$results",mount_tag=results,security_model=none,multidevs=remap \
    < /dev/null > "$results"/console.log 2>&1 || status=$?
  if ((status != 0)); then
    echo "vm: qemu ended with status $status (124: it ran past ${VM_TIMEOUT:-1800} s); the console is in $results/console.log" >> "$results"/trouble
    return 1
  fi
  grep -q '^VMTEST-EXIT rc=0' "$results"/console.log
}

if [ "$mode" = breaks ]; then
  # A scratch copy of the source as it is in the worktree, built once; each
  # row's fault is put in, built, run, and taken out again.
  top=$(git -C "$here" rev-parse --show-toplevel)
  tree=$vm/breaks/tree
  rm -rf "$tree"
  mkdir -p "$tree"
  (cd "$top" && git ls-files -co --exclude-standard -z | xargs -0 tar -c --no-recursion -f - 2>/dev/null) | tar -x -C "$tree"
  # Built afresh: the copy's files keep their times, older than the objects
  # an earlier run built with its last break in.
  rm -rf "$vm"/breaks/build
  cmake -S "$tree" -B "$vm"/breaks/build -DCMAKE_BUILD_TYPE=Release -DDROVO_WERROR=OFF > "$vm"/breaks/cmake.log 2>&1
  # Inside a repository git apply would take the paths as the repository's
  # and pass over the copy's; the copy is a tree of its own. One line of
  # context: a break still goes in when the lines around it have changed.
  apply() {
    local said
    said=$(cd "$tree" && GIT_CEILING_DIRECTORIES=$(dirname "$tree") git apply -C1 --verbose "$@" 2>&1) || { echo "$said" >&2; return 1; }
    [[ "$said" == *"Applied patch"*cleanly* ]] || { echo "$said" >&2; return 1; }
  }
  table=$vm/breaks/table
  : > "$table"
  running=0
  for row in "${rows[@]}"; do
    patch=$here/breaks/$row.patch
    fault=$( [ -f "$patch" ] && sed -n '/^Fault: /{s///;p;q}' "$patch" || echo "-")
    out=$vm/breaks/$row
    rm -rf "$out"
    mkdir -p "$out"
    echo "$fault" > "$out"/fault
    if [ ! -f "$patch" ]; then
      echo "no break" > "$out"/verdict
      continue
    fi
    if ! apply "$patch" 2> "$out"/apply.log; then
      echo "BREAK DOES NOT APPLY" > "$out"/verdict
      continue
    fi
    if cmake --build "$vm"/breaks/build --target drovoWii -j8 > "$out"/build.log 2>&1; then
      mkdir -p "$out"/build
      cp "$vm"/breaks/build/drovoWii "$out"/build/
    else
      echo "BREAK DOES NOT BUILD" > "$out"/verdict
    fi
    apply -R "$patch"
    [ -x "$out"/build/drovoWii ] || continue
    while ((running >= ${VM_COUNT:-3})); do
      wait -n || true
      running=$((running - 1))
    done
    (
      boot "$out"/build "$out"/results "$row" || true
      line=$(grep "^$row " "$out"/results/report 2>/dev/null || true)
      case "$line" in
        *" pass" | *" pass, though"*) echo "PASSED WITH FAULT" ;;
        *"expected to fail"*) echo "row expected to fail on this build: break not judged" ;;
        *FAIL*) echo "failed as it should: ${line##*FAIL: }" ;;
        *) echo "NO VERDICT (see $out/results/console.log)" ;;
      esac > "$out"/verdict
    ) &
    running=$((running + 1))
  done
  wait || true
  missed=0
  for row in "${rows[@]}"; do
    verdict=$(cat "$vm"/breaks/"$row"/verdict)
    [[ "$verdict" == "failed as it should"* ]] || missed=$((missed + 1))
    printf '%-26s | %s | %.160s\n' "$row" "$(cat "$vm"/breaks/"$row"/fault)" "$verdict" | tee -a "$table"
  done
  echo "vm: $missed rows did not fail with their break; the table is in $table"
  ((missed == 0))
  exit
fi

# The rows dealt out in turn among the VMs: each VM's share takes about as
# long as another's.
count=${VM_COUNT:-3}
((count > ${#rows[@]})) && count=${#rows[@]}
results=$vm/results
rm -rf "$results"
mkdir -p "$results"
{
  echo "kernel $release $(cat "$kernel"/package-version)"
  echo "build $build"
  echo "rows ${rows[*]}"
  echo "VMs $count${seed:+, shuffled with seed $seed}"
} > "$results"/setup
echo "vm: booting $count VMs of $package ($(cat "$kernel"/package-version)) under TCG"
start=$SECONDS
declare -a pids=()
for ((n = 0; n < count; n++)); do
  share=()
  for ((i = n; i < ${#rows[@]}; i += count)); do share+=("${rows[i]}"); done
  boot "$build" "$results/vm$n" "${share[@]}" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
echo "vm: the VMs ran $((SECONDS - start)) s"
for ((n = 0; n < count; n++)); do
  r=$results/vm$n
  if [ -f "$r"/report ]; then
    grep -v '^measured: \|^rows failed: ' "$r"/report
  else
    echo "vm$n: no report; its console's end:"
    tail -n 40 "$r"/console.log
  fi
  cat "$r"/trouble 2>/dev/null || true
done | tee "$results"/report
for ((n = 0; n < count; n++)); do grep '^measured: ' "$results/vm$n"/report 2>/dev/null || true; done | tee -a "$results"/report
if ((status != 0)); then
  echo "vm: rows failed; each VM's console and each row's log are in $results/vmN" >&2
  exit 1
fi
echo "vm: every row passed on $release"
