#!/usr/bin/env bash
# Builds the Debian package drovowii_VERSION_ARCH.deb in build-package/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
needPackages "${buildPackages[@]}" dpkg-dev file
cmake -S . -B build-package -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release -DDROVO_TESTS=OFF >/dev/null
cmake --build build-package -j "$(nproc)" --target drovoWii drovo-robot-sim
(cd build-package && cpack -G DEB >/dev/null)
ls "$PWD"/build-package/drovowii_*.deb
