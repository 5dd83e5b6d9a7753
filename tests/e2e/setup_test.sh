#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The machine set-up the package carries, as udev and systemd read it.
#   setup_test.sh udev SOURCE_DIR                   the udev rules on fixture devices
#   setup_test.sh unit BUILD_DIR RFCOMM             the systemd units
#   setup_test.sh service UNIT DROVOWII SIM SCRIPT  drovoWii's unit's command, run as the unit runs it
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
  [ "$(id -u)" -eq 0 ] || skip "udevadm test needs root, to mount its fixtures in a mount namespace; this runs as user $(id -un)"
  # What fails is said: in a chroot, root has namespaces but / is no mount
  # point, and cannot be made private.
  local why
  if ! why=$(unshare -m sh -c 'mount --make-rprivate /' 2>&1); then
    if command -v mountpoint >/dev/null && ! mountpoint -q /; then
      skip "udevadm test mounts its fixtures in a mount namespace, but / is no mount point here (a chroot?): $why"
    fi
    skip "udevadm test mounts its fixtures in a mount namespace, which cannot be made here: $why"
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work"/{rules,etc,masked,empty} "$work"/sys/bus/{hid/drivers/wiimote,hid/drivers/hid-generic,serio/drivers/atkbd} \
    "$work"/sys/class/{input,leds}
  cp "$src/data/70-drovowii.rules" "$src/data/70-drovowii-link-timeout.rules" "$work/rules/"
  ln -s /dev/null "$work/masked/70-drovowii-link-timeout.rules"
  # The package's group, as its postinst makes it, for udev to resolve.
  cp /etc/group "$work/group"
  getent group drovowii >/dev/null || echo "drovowii:x:64999:" >>"$work/group"
  local gid
  gid=$(sed -n 's/^drovowii:[^:]*:\([0-9]*\):.*/\1/p' "$work/group")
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
      mount --bind "$1/group" /etc/group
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
      sed -n 's/^[^ ]*: [^ ]*\.rules:[0-9]* \(GROUP\|MODE\) \(.*\)$/\1 \2/p' <<<"$out"
      sed -n "s/^run: '\(.*\)'$/\1/p" <<<"$out") | paste -sd ';')
    [ "$got" = "$wants" ] || fail "$name: got '$got', wanted '$wants'"
  done <<EOF_CASES
the remote's core input node goes to the user at the seat and the drovowii group|add|$remote/input/input27/event5|etc|uaccess;GROUP $gid;MODE 0660
an extension's node too|add|$remote/input/input28/event6|etc|uaccess;GROUP $gid;MODE 0660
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
  local unit score
  for unit in "$file" "$build/data/drovowii-link-timeout@.service" "$build/data/drovowii@.service"; do
    verifyUnit "$unit" "$build"
  done

  # The link timeout's service holds CAP_NET_RAW and Bluetooth sockets only;
  # drovoWii's runs as its own user with no capability.
  for unit in drovowii-link-timeout@ drovowii@; do
    score=$(exposure "$build/data/$unit.service")
    echo "$unit.service: exposure $score"
    awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' || fail "$unit.service: exposure '$score', more than 2.0"
  done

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


# Waits until the command succeeds, for up to 20 s: WHAT COMMAND...
waitFor() {
  local what=$1 deadline=$((SECONDS + 20))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || {
      fail "no $what within 20 s"
      return 1
    }
    sleep 0.05
  done
}

# True once the process is gone, or a zombie nobody has reaped yet.
gone() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || true
  [ -z "$state" ] || [ "$state" = Z ]
}

# The simulated robot's trace shows its last command once it has read all
# that was sent to it and moved on a tick since: its answer to help comes
# after all that came before, and a pose line after a tick.
robotSettled() {
  local line answered=
  exec 3<>"$1"
  stty -F "$1" raw -echo
  printf 'help\n' >&3
  while IFS= read -r -t 20 line <&3; do
    line=${line%$'\r'}
    [ "$line" != commands: ] || answered=yes
    if [ -n "$answered" ] && [[ $line == pose* ]]; then
      exec 3>&-
      return 0
    fi
  done
  exec 3>&-
  return 1
}

# drovoWii's unit's command line, run as the unit runs it (its user and
# groups, no capability, its real-time limit, standard output no terminal as
# the journal's) against the simulated robot, a remote script in place of a
# real remote; then ended as systemd ends it (its KillMode).
serviceRun() {
  local unitFile=$1 exe=$2 sim=$3 script=$4
  [ "$(id -u)" -eq 0 ] || skip "running the service's command as its user needs root"
  local tool
  for tool in setpriv prlimit pgrep; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages util-linux, procps)"
  done
  work=$(mktemp -d)
  chmod 755 "$work"
  simPid=
  trap '[ -z "$simPid" ] || kill "$simPid" 2>/dev/null; rm -rf "$work"' EXIT
  key() { sed -n "s/^$1=//p" "$unitFile" | tail -n 1; }
  local user group groups=() killMode rtprio command
  user=$(key User) group=$(key Group) killMode=$(key KillMode) rtprio=$(key LimitRTPRIO) command=$(key ExecStart)
  # The package makes the unit's user; before it is installed, a stand-in
  # with no more rights.
  getent passwd "$user" >/dev/null || user=nobody
  getent group "$group" >/dev/null || group=nogroup
  for tool in $(key SupplementaryGroups); do getent group "$tool" >/dev/null && groups+=("$tool"); done
  local groupOption=--clear-groups
  ((${#groups[@]} == 0)) || groupOption=--groups=$(IFS=,; echo "${groups[*]}")
  # Where that user may read and run them, whatever folder the build is in.
  [ "$exe" = "${command%% *}" ] || { cp "$exe" "$work/drovoWii" && exe=$work/drovoWii; }
  cp "$script" "$work/drive.remote"
  local instance=7 words=() i found=
  read -ra words <<<"${command//%i/$instance}"
  words[0]=$exe
  for i in "${!words[@]}"; do
    [ "${words[$i]}" != "/dev/rfcomm$instance" ] || { words[$i]=$work/robot && found=yes; }
  done
  [ -n "$found" ] || fail "the unit's command names no /dev/rfcomm%i: $command"
  local limit=(prlimit --rtprio="${rtprio:-0}")
  if [ -n "$rtprio" ] && ! "${limit[@]}" true 2>/dev/null; then
    echo "note: this machine may not raise RLIMIT_RTPRIO (no CAP_SYS_RESOURCE), so the real-time priority is not checked"
    limit=() rtprio=
  fi
  echo "as $user:$group $groupOption, KillMode=$killMode, LimitRTPRIO=${rtprio:-unchecked}: ${words[*]}"

  local name signal status says pid guardian got
  while IFS='|' read -r name signal status says; do
    [ -n "$name" ] || continue
    rm -f "$work/robot" "$work/trace.csv" "$work/console.log"
    "$sim" --link "$work/robot" --trace "$work/trace.csv" >"$work/sim.log" 2>&1 &
    simPid=$!
    waitFor "simulated robot" test -L "$work/robot" || continue
    # As udev gives an rfcomm node to dialout.
    chgrp dialout "$(readlink -f "$work/robot")" && chmod 0660 "$(readlink -f "$work/robot")"
    "${limit[@]}" setpriv --reuid="$user" --regid="$group" "$groupOption" \
      --inh-caps=-all --bounding-set=-all --no-new-privs -- env -i PATH=/usr/bin:/bin HOME=/nonexistent \
      "${words[@]}" --no-config --remote-script "$work/drive.remote" </dev/null >"$work/console.log" 2>&1 &
    pid=$!
    if waitFor "drive command in the console ($name)" grep -Eqs 'gauche= +[1-9]' "$work/console.log"; then
      guardian=$(pgrep -P "$pid" -x drovo-guardian) || fail "$name: no guardian beside drovoWii"
      if [ -n "$rtprio" ] && ! ps -L -o cls= -p "$pid" | grep -q FF; then
        fail "$name: no thread at real-time priority with LimitRTPRIO=$rtprio"
      fi
      # control-group signals every process; mixed sends its SIGKILL to
      # every one; process, only ever to drovoWii.
      local whom=("$pid")
      case "$killMode:$signal" in
        control-group:* | mixed:KILL) whom+=($guardian) ;;
      esac
      kill -s "$signal" "${whom[@]}"
    fi
    wait "$pid" && got=0 || got=$?
    [ "$got" = "$status" ] || fail "$name: status $got, wanted $status"
    [ -z "${guardian:-}" ] || waitFor "end of the guardian ($name)" gone "$guardian"
    robotSettled "$work/robot" || fail "$name: the simulated robot did not answer"
    kill -INT "$simPid"
    wait "$simPid" || true
    simPid=
    got=$(tail -n 1 "$work/trace.csv" | cut -d, -f2,3)
    [ "$got" = "0,0" ] || fail "$name: the robot drives on at $got"
    grep -q '^summary: frames=[1-9]' "$work/sim.log" || fail "$name: the robot got no frame: $(cat "$work/sim.log")"
    [ -z "$says" ] || grep -qF "$says" "$work/console.log" || fail "$name: the console does not say '$says'"
    ! grep -q $'\e' "$work/console.log" || fail "$name: terminal controls in a console that is no terminal"
  done <<EOF_CASES
systemctl stop: SIGTERM, and drovoWii stops the robot|TERM|143|drovoWii: caught SIGTERM; stopping the robot
the stop cut short by SIGKILL after TimeoutStopSec: the guardian stops the robot|KILL|137|
EOF_CASES
}

case "${1:-}" in
  udev) udevRules "$2" ;;
  unit) unit "$2" "$3" ;;
  service) serviceRun "$2" "$3" "$4" "$5" ;;
  *)
    echo "usage: setup_test.sh udev SOURCE_DIR | unit BUILD_DIR RFCOMM | service UNIT DROVOWII SIM SCRIPT" >&2
    exit 2
    ;;
esac
((failures == 0)) || exit 1
echo "all cases passed"
