#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian packages the Debian way (debian/, dpkg-buildpackage) in
# this tree and collects them in build-package/: drovowii_VERSION_ARCH.deb and
# its -dbgsym. Installs the build dependencies of debian/control first
# (through sudo when not root). Prints the .deb's path last.
#   DEB_BUILD_OPTIONS=nocheck scripts/package.sh    without running the tests
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
needPackages dpkg-dev
if ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing the build dependencies of debian/control"
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q --no-install-recommends ./
fi

out="$PWD/build-package"
rm -rf "$out"
mkdir -p "$out"
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
DROVO_DEB_DIR="$out" dpkg-buildpackage -us -uc -b \
  --buildinfo-option=-u"$out" --changes-option=-u"$out" \
  --buildinfo-file="$out/drovowii_${version}_$arch.buildinfo" \
  --changes-file="$out/drovowii_${version}_$arch.changes" >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log" >&2; echo "package: the build failed; all of it is in $out/build.log" >&2; exit 1; }
# Leave the tree as it was: what dh made under debian/ and the build directory.
debian/rules clean >/dev/null 2>&1
ls "$out"/drovowii_"${version}"_"$arch".deb
