#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian packages the Debian way (debian/, dpkg-buildpackage) in
# this tree and collects them in build-package/: drovowii_VERSION_ARCH.deb and
# its -dbgsym. Installs the build dependencies of debian/control first
# (through sudo when not root). Shows its steps as they start, with their
# times, on standard error, and prints the .deb's path last.
#   DEB_BUILD_OPTIONS=nocheck scripts/package.sh    without running the tests
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
needPackages dpkg-dev
if ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  asRoot sudo "the build dependencies of debian/control are not all installed" \
    "apt-get build-dep --no-install-recommends $PWD"
  echo "installing the build dependencies of debian/control"
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q --no-install-recommends ./
fi

out="$PWD/build-package"
rm -rf "$out"
mkdir -p "$out"
log="$out/build.log"
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
# The steps on standard error as dh starts them, with the time since the
# start: standard output carries the .deb's path alone, for scripts.
started=$SECONDS
say() { printf 'package: %4ds  %s\n' $((SECONDS - started)) "$1" >&2; }
echo "package: building drovowii $version with dpkg-buildpackage; its whole output goes to $log" >&2
steps() {
  local line
  while IFS= read -r line; do
    case "$line" in
      "   dh_auto_clean"*) say "cleaning" ;;
      "   debian/rules override_dh_auto_configure"*) say "configuring (cmake)" ;;
      "   dh_auto_build"*) say "building" ;;
      "   dh_auto_test"*) say "running the tests" ;;
      "   dh_auto_install"*) say "installing into the package's tree" ;;
      "   dh_strip "*) say "separating the debug symbols" ;;
      "   debian/rules override_dh_builddeb"*) say "making the .deb files" ;;
    esac
  done
}
DROVO_DEB_DIR="$out" dpkg-buildpackage -us -uc -b \
  --buildinfo-option=-u"$out" --changes-option=-u"$out" \
  --buildinfo-file="$out/drovowii_${version}_$arch.buildinfo" \
  --changes-file="$out/drovowii_${version}_$arch.changes" 2>&1 | tee "$log" | steps ||
  { tail -n 40 "$log" >&2; echo "package: the build failed after $((SECONDS - started)) s; all of it is in $log" >&2; exit 1; }
# Leave the tree as it was: what dh made under debian/ and the build directory.
debian/rules clean >/dev/null 2>&1
say "done; the packages are in $out"
ls "$out"/drovowii_"${version}"_"$arch".deb
