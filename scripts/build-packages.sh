#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages into BUILD_DIR (default build-deb/): a tree
# configured for the prefix /usr with Debian's build flags, hardening
# included, then `cpack -G DEB`, which makes one package of each install
# component (libqmfwpgu20, libqmfwpgu-dev, wpg, python3-wpg).
#   build-packages.sh [BUILD_DIR]
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
build=${1:-build-deb}
jobs=$(nproc 2>/dev/null || echo 2)

# The flags count only when the tree is first configured.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DWPG_BUILD_TESTS=OFF -DWPG_BUILD_PYTHON=ON
cmake --build "$build" -j"$jobs"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
ls "$build"/*.deb
