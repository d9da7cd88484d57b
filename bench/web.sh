#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wpg.js in Node against the native tool on the benchmark's 1-bit page
# (5,100 x 6,600, bench/make_images.cpp): decode against `wpg convert
# --no-sync` to PBM, toPng against the conversion to PNG, interleaved, RUNS
# times each (default 5), medians and ratios printed with their goals.
#
#   bash bench/web.sh        # builds build-compare/ (Release) and build-web/ first
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-$repo/build-compare}

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWPG_BUILD_BENCHMARKS=ON -DWPG_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(( jobs < 6 ? jobs : 6 ))" --target wpg wpg_bench_images >/dev/null
[ -f "$repo/build-web/site/wpg.js" ] || bash "$repo/scripts/build-web.sh" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/wpg-web-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/wpg_bench_images" "$work"
"$build/tools/wpg/wpg" convert --no-sync "$work/page.pbm" "$work/page.wpg"
WPG_TOOL=$build/tools/wpg/wpg WPG_SITE_DIR=$repo/build-web/site node "$repo/bench/web_speed.mjs" "$work/page.wpg" "$work"
