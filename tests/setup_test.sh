#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The machine set-up the package carries, as udev and systemd read it.
#   setup_test.sh udev SOURCE_DIR                   the udev rules on fixture devices
#   setup_test.sh unit BUILD_DIR RFCOMM             the systemd units
# Exits 77 (skipped) where the tools or the privileges are missing; in CI
# (CI=true) that fails instead.
set -euo pipefail

skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAILED: CI must run this, but $*" >&2
    exit 1
  fi
  echo "skipped: $*"
  exit 77
}
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

udevRules() {
  local src=$1
  command -v udevadm >/dev/null || skip "udevadm is not installed (Debian package udev)"
  command -v systemd-escape >/dev/null || skip "systemd-escape is not installed (Debian package systemd)"
  [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null || skip "udevadm test needs root and a mount namespace"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work"/{rules,etc,masked,empty} "$work"/sys/bus/{hid/drivers/wiimote,hid/drivers/hid-generic,serio/drivers/atkbd} \
    "$work"/sys/class/{input,leds}
  cp "$src/data/70-drovowii.rules" "$src/data/70-drovowii-link-timeout.rules" "$work/rules/"
  ln -s /dev/null "$work/masked/70-drovowii-link-timeout.rules"
  : >"$work/null"

  # A fixture device as the kernel shows it in sysfs: device PATH SUBSYSTEM DRIVER [UEVENT LINE]...
  device() {
    local path="$work/sys/devices/$1" subsystem=$2 driver=$3
    shift 3
    mkdir -p "$path"
    printf '%s\n' "$@" >"$path/uevent"
    ln -s "$work/sys/$subsystem" "$path/subsystem"
    [ -z "$driver" ] || ln -s "$work/sys/bus/${subsystem#bus/}/drivers/$driver" "$path/driver"
  }
  local remote=bt/hci0:70/0005:057E:0306.0001 keyboard=platform/i8042/serio0 btKeyboard=bt/hci0:71/0005:046D:B342.0002
  device "$remote" bus/hid wiimote DRIVER=wiimote HID_ID=0005:0000057E:00000306 \
    "HID_NAME=Nintendo RVL-CNT-01" HID_UNIQ=00:1f:32:3c:8a:71
  device "$remote/input/input27" class/input "" 'NAME="Nintendo Wii Remote"'
  device "$remote/input/input27/event5" class/input "" MAJOR=13 MINOR=69 DEVNAME=input/event5
  device "$remote/input/input28/event6" class/input "" MAJOR=13 MINOR=70 DEVNAME=input/event6
  device "$remote/leds/0005:057E:0306.0001:blue:p0" class/leds ""
  device "$keyboard" bus/serio atkbd DRIVER=atkbd
  device "$keyboard/input/input3/event3" class/input "" MAJOR=13 MINOR=67 DEVNAME=input/event3
  device "$keyboard/input/input3/input3::capslock" class/leds ""
  device "$btKeyboard" bus/hid hid-generic DRIVER=hid-generic HID_ID=0005:0000046D:0000B342 HID_UNIQ=34:88:5d:01:02:03

  # udevadm test runs the real rules engine on a device without running what
  # it would RUN; here on the fixture as /sys, with only these rules.
  udevTest() {
    local action=$1 path=$2 etc=$3
    unshare -m sh -c '
      set -e
      mount --make-rprivate /
      mount --bind "$1/sys" /sys
      mount --bind "$1/rules" /lib/udev/rules.d
      [ ! -d /usr/local/lib/udev/rules.d ] || mount --bind "$1/empty" /usr/local/lib/udev/rules.d
      mount --bind "$2" /etc/udev/rules.d
      mount -t tmpfs none /run
      mount --bind /dev/null "$1/null"
      mount -t tmpfs none /dev
      touch /dev/null
      mount --bind "$1/null" /dev/null
      SYSTEMD_DEVICE_VERIFY_SYSFS=0 udevadm test --action="$3" "/sys/devices/$4" 2>&1' \
      sh "$work" "$etc" "$action" "$path"
  }
  local wants
  while IFS='|' read -r name action path etc wants; do
    [ -n "$name" ] || continue
    out=$(udevTest "$action" "$path" "$work/$etc") || {
      fail "$name: udevadm test failed: $out"
      continue
    }
    # udev names the file and line of a rule it cannot read, and goes on.
    if grep -E '^/[^ ]+\.rules:[0-9]+ ' <<<"$out"; then fail "$name: udev did not take every rule"; fi
    got=$( (sed -n 's/^TAGS=.*:uaccess:.*/uaccess/p; s/^TAGS=.*:systemd:.*/systemd/p; s/^SYSTEMD_WANTS=/wants /p' <<<"$out"
      sed -n "s/^run: '\(.*\)'$/\1/p" <<<"$out") | paste -sd ';')
    [ "$got" = "$wants" ] || fail "$name: got '$got', wanted '$wants'"
  done <<EOF_CASES
the remote's core input node goes to the user at the seat|add|$remote/input/input27/event5|etc|uaccess
an extension's node too|add|$remote/input/input28/event6|etc|uaccess
another keyboard's node does not|add|$keyboard/input/input3/event3|etc|
the remote's LED goes to the drovowii group|add|$remote/leds/0005:057E:0306.0001:blue:p0|etc|/bin/chgrp drovowii /sys/devices/$remote/leds/0005:057E:0306.0001:blue:p0/brightness;/bin/chmod g+w /sys/devices/$remote/leds/0005:057E:0306.0001:blue:p0/brightness
a keyboard's LED does not|add|$keyboard/input/input3/input3::capslock|etc|
the remote bound to hid-wiimote gets its link timeout shortened by its own service|bind|$remote|etc|systemd;wants $(systemd-escape --template=drovowii-link-timeout@.service 00:1f:32:3c:8a:71)
not before the driver is bound|add|$remote|etc|
not another Bluetooth HID device|bind|$btKeyboard|etc|
not when the hook is masked in /etc|bind|$remote|masked|
EOF_CASES
}

# systemd-analyze verify on a unit, with no remark. A unit of this build
# runs the build's programs in place of the installed ones, which verify
# wants to find.
verifyUnit() {
  local file=$1 build=$2 name out
  name=$(basename "$file")
  sed -E "s#^ExecStart=[^ ]*/(drovo-link-timeout|drovoWii) #ExecStart=$build/\\1 #" "$file" >"$work/$name"
  out=$(systemd-analyze verify --man=no "$work/$name" 2>&1) || fail "$name: systemd-analyze verify: $out"
  [ -z "$out" ] || fail "$name: systemd-analyze verify has remarks: $out"
}

# The exposure systemd-analyze security gives a unit (0 safest, 10 the least).
exposure() {
  systemd-analyze security --offline=yes "$1" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p'
}

unit() {
  local build=$1 rfcomm=$2
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (Debian package systemd)"
  [ -x "$rfcomm" ] || skip "$rfcomm is not installed (Debian package bluez)"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  local file="$build/data/drovowii-rfcomm@.service"
  for unit in "$file" "$build/data/drovowii-link-timeout@.service"; do verifyUnit "$unit" "$build"; done

  # The link timeout's service, with CAP_NET_RAW and Bluetooth sockets only.
  local score
  score=$(exposure "$build/data/drovowii-link-timeout@.service")
  echo "drovowii-link-timeout@.service: exposure $score"
  awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' || fail "drovowii-link-timeout@.service: exposure '$score', more than 2.0"

  # The address check before rfcomm, run as systemd would run it.
  check=$(sed -n "s/^ExecStartPre=\/bin\/sh -c '\(.*\)'$/\1/p" "$file" | sed 's/\$\$/$/g')
  [ -n "$check" ] || fail "no address check in $file"
  while IFS='|' read -r address status; do
    err=$(ROBOT_ADDRESS=$address sh -c "$check" 2>&1) && got=0 || got=$?
    [ "$got" = "$status" ] || fail "ROBOT_ADDRESS='$address': status $got, wanted $status"
    if [ "$status" != 0 ] && ! grep -q "ROBOT_ADDRESS=$address is not six pairs" <<<"$err"; then
      fail "ROBOT_ADDRESS='$address': says '$err'"
    fi
  done <<EOF_CASES
98:D3:31:F5:1A:2B|0
98:d3:31:f5:1a:2b|0
|1
98:D3:31:F5:1A|1
98:D3:31:F5:1A:2G|1
98:D3:31:F5:1A:2B:00|1
EOF_CASES
}

case "${1:-}" in
  udev) udevRules "$2" ;;
  unit) unit "$2" "$3" ;;
  *)
    echo "usage: setup_test.sh udev SOURCE_DIR | unit BUILD_DIR RFCOMM" >&2
    exit 2
    ;;
esac
((failures == 0)) || exit 1
echo "all cases passed"
