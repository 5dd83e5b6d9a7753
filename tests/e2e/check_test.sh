#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# ./check and ./demo as a new user meets them: their help and their usage
# errors, ./check's summary of a build's tests, and ./check's first steps in
# a tree without git, as a source tarball unpacks, where whatever stops it
# says why.
#   check_test.sh SOURCE_DIR
# Exits 77 (skipped) without the Debian package clang-format, which ./check
# would otherwise install.
set -euo pipefail
src=$1
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# ./check's summary of a build's tests: the counts, each skipped test's
# reason as GoogleTest or a script gave it, and a failed test's output whole.
junit=$(mktemp)
cat >"$junit" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="5" failures="1" disabled="0" skipped="2">
  <testcase name="Drive.Mixes" classname="Drive.Mixes" status="run"><system-out>[ RUN ] Drive.Mixes
</system-out></testcase>
  <testcase name="Link.Ok" classname="Link.Ok" status="run"><system-out></system-out></testcase>
  <testcase name="RealRemotes.Connects" classname="RealRemotes.Connects" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] RealRemotes.Connects
/src/tests/e2e/emulated_remote_test.cpp:68: Skipped
umockdev is not installed (Debian package umockdev)

[  SKIPPED ] RealRemotes.Connects (0 ms)
</system-out></testcase>
  <testcase name="Setup.UdevRules" classname="Setup.UdevRules" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>skipped: udevadm test needs root and a mount namespace
</system-out></testcase>
  <testcase name="EndToEnd.Stops" classname="EndToEnd.Stops" status="fail">
    <failure message="Failed"/>
    <system-out>line one
  line two, indented
</system-out></testcase>
</testsuite>
XML
summary=$(python3 "$src/scripts/test_summary.py" "$junit") && status=0 || status=$?
rm -f "$junit"
expected="2 tests passed, 1 failed, 2 skipped
  skipped RealRemotes.Connects: umockdev is not installed (Debian package umockdev)
  skipped Setup.UdevRules: udevadm test needs root and a mount namespace
--- EndToEnd.Stops failed; its output:
line one
  line two, indented
--- failed: EndToEnd.Stops"
[ "$status" -eq 1 ] || fail "test_summary.py: status $status with a failed test, not 1"
[ "$summary" = "$expected" ] || fail "test_summary.py said:
$summary
not:
$expected"

dpkg-query -W -f='${Status}' clang-format 2>/dev/null | grep -q 'install ok installed' ||
  { echo "skipped: clang-format is not installed"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/drovowii
mkdir "$tree"
# What `git archive` exports: the tracked files as they are now, no .git.
# A source tree that is itself a tarball, even one unpacked inside some
# other git work tree, is copied whole.
if command -v git >/dev/null && [ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$src" && pwd -P)" ]; then
  (cd "$src" && git ls-files -z | tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -x -C "$tree"
else
  tar -C "$src" --exclude=./.git --exclude='./build*' -cf - . | tar -x -C "$tree"
fi

# expect NAME STATUS OUT ERR COMMAND...: COMMAND ends with STATUS, and its
# standard output and error hold OUT and ERR; "-" for a stream that stays
# empty.
expect() {
  local name=$1 status=$2 out=$3 err=$4
  shift 4
  local got=0
  (cd "$tree" && "$@") >"$work/out" 2>"$work/err" || got=$?
  local said
  said="$(cat "$work/out")$(cat "$work/err")"
  [ "$got" -eq "$status" ] || fail "$name: status $got, not $status; it said: $said"
  for stream in out err; do
    local want=${!stream} text
    text=$(cat "$work/$stream")
    if [ "$want" = - ]; then
      [ -z "$text" ] || fail "$name: standard $stream is not empty: $text"
    elif [[ "$text" != *"$want"* ]]; then
      fail "$name: standard $stream lacks: $want; it holds: $text"
    fi
  done
}

checkUsage=$'Usage: ./check [--quick | --sources | --kernel | --system]\nTry \'./check --help\'.'
expect "check --help" 0 "Usage: ./check [--quick | --sources | --kernel | --system]" - ./check --help
expect "check --help, the kernel's scenarios" 0 "  --kernel     the plain build, and drovoWii's scenarios in a VM" - ./check --help
expect "check --help, the booted system" 0 "  --system     the Debian package, built without its tests and installed" - ./check --help
expect "check -h" 0 "  --sources    the sources only" - ./check -h
expect "check, an unknown option" 2 - "check: unknown option '--full'"$'\n'"$checkUsage" ./check --full
expect "check, two options" 2 - "check: one option at most, not 2: --quick --sources"$'\n'"$checkUsage" \
  ./check --quick --sources
expect "demo --help" 0 "Usage: ./demo [--drive]" - ./demo --help
expect "demo, an unknown option" 2 - "usage: ./demo [--drive]" ./demo --walk

expect "the sources of a tarball" 0 \
  $'check: a few seconds: the sources only\ncheck: installing the Debian packages it needs\ncheck: every source file names its licence\ncheck: the C++ files keep the committed format (.clang-format)\ncheck: the sources passed' \
  - ./check --sources

printf 'int main() { return 0; }\n' >"$tree/tools/new_tool.cpp"
expect "a file without its licence line" 1 "check: every source file names its licence" "check: no SPDX-License-Identifier line in: tools/new_tool.cpp" \
  ./check --sources
rm "$tree/tools/new_tool.cpp"

printf '// SPDX-License-Identifier: GPL-2.0-or-later\nint   badly ;\n' >"$tree/src/badly.cpp"
expect "a file out of format" 1 "check: the C++ files keep the committed format" $'differ from the committed format; fix them with:\n  clang-format -i src/badly.cpp' \
  ./check --sources
rm "$tree/src/badly.cpp"

# Unpacked inside some other git work tree, the tarball is still checked
# whole.
if command -v git >/dev/null; then
  git init -q "$work"
  printf '// SPDX-License-Identifier: GPL-2.0-or-later\nint   badly ;\n' >"$tree/src/badly.cpp"
  expect "a tarball inside another git work tree, a file out of format" 1 \
    "check: the C++ files keep the committed format" "  clang-format -i src/badly.cpp" ./check --sources
  rm -rf "$tree/src/badly.cpp" "$work/.git"
fi

# A package cannot be installed (no network, a held lock): the step is named.
mkdir "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "E: Could not get lock /var/lib/apt/lists/lock" >&2\nexit 100\n' >"$work/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*
expect "a package that cannot be installed" 100 "installing clang-format" \
  "check: stopped in the step \"installing the Debian packages it needs\": a command failed with status 100" \
  env PATH="$work/bin:$PATH" ./check --sources

[ "$failures" -eq 0 ] || exit 1
echo "passed"
