#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the web page into build-web/site/: index.html, wpg.js and the
# filter module with the host library compiled to WebAssembly (Debian's
# emscripten), static files that any web server can serve. Installs what it
# needs first (scripts/setup.sh web).
#
#   bash scripts/build-web.sh
#   python3 -m http.server --bind 127.0.0.1 --directory build-web/site 8000
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/setup.sh web

# Debian ships emscripten's system libraries already built, in a cache it
# keeps frozen: the build uses them as they are and builds none of its own.
emcmake cmake -S . -B build-web -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-web -j"$jobs"
echo "build-web.sh: the site is in build-web/site/"
