#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up the machine and runs every test: the native build, its installed
# copy (its thumbnailer entry run by tumbler too) and the Debian packages,
# the web page (WebAssembly, in Node and in headless Chromium),
# the 32-bit x86 build, the Win32 cross build
# under Wine, a clang build with AddressSanitizer and UndefinedBehaviorSanitizer,
# a ThreadSanitizer build of the threaded tests, and each fuzz target for a
# bounded time. Stops at the first failure.
#
#   WPG_FUZZ_SECONDS   seconds each fuzz target runs (default 45; 0 skips fuzzing)
#   WPG_FRESH_DEBIAN   0 skips installing the packages on a fresh Debian 12
#   WPG_CORPUS_DIR     WPG files that seed the fuzzers (default ../shared/corpus)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${WPG_FUZZ_SECONDS:-45}
corpus=${WPG_CORPUS_DIR:-$repo/../shared/corpus}
summary=()
started=$SECONDS

print_summary() {
  echo
  echo "== summary"
  for line in "${summary[@]}"; do echo "  $line"; done
  echo "  total: $((SECONDS - started)) s"
}

# Runs one step; on failure says which, prints the summary so far and stops.
step() {
  local name=$1
  shift
  local begun=$SECONDS
  echo
  echo "== $name"
  if "$@"; then
    summary+=("ok      $name ($((SECONDS - begun)) s)")
  else
    summary+=("FAILED  $name ($((SECONDS - begun)) s)")
    print_summary
    echo
    echo "test.sh: FAILED at \"$name\"; the output above says why." >&2
    exit 1
  fi
}

configure_build_test() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
    cmake --build "$dir" -j"$jobs" &&
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
}

native() { configure_build_test build -DWPG_BUILD_PYTHON=ON; }

# The Python package from the native build, under Debian's interpreter (the
# one it is built for, whatever python3 comes first on PATH).
python_tests() {
  PYTHONPATH="$repo/build/python" WPG_BUILD_DIR="$repo/build" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
}

# The web page: the WebAssembly build, wpg.js in Node against the native
# tool, and the page in headless Chromium (which also takes the README's
# screenshot, doc/web-page.png).
web() {
  bash scripts/build-web.sh &&
    WPG_TOOL="$repo/build/tools/wpg/wpg" WPG_CORPUS_DIR="$corpus" \
      node --test tests/web/api.test.mjs tests/web/page.test.mjs
}

i686() {
  configure_build_test build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake -DWPG_BUILD_TOOL=OFF
}

# The Win32 DLLs cross-built with mingw-w64 and tested under 32-bit Wine, in a
# fresh Wine prefix that goes away afterwards with its wineserver.
win32() {
  local wine_home status=0
  wine_home=$(mktemp -d "${TMPDIR:-/tmp}/wpg-wine.XXXXXX")
  WINEPREFIX=$wine_home/prefix configure_build_test build-win32 \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake || status=1
  WINEPREFIX=$wine_home/prefix wineserver -k 2>/dev/null || true
  rm -rf "$wine_home"
  return $status
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The tool comes along when it builds with clang; the native build has already
# held it to gcc's warnings.
sanitized() {
  local sanitize=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DWPG_SANITIZE=address,undefined)
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "${sanitize[@]}" -DWPG_BUILD_TOOL=ON || return 1
  if ! cmake --build build-asan -j"$jobs"; then
    echo "test.sh: the sanitized build with the tool failed; building it without the tool" >&2
    summary+=("note    sanitized build without the tool: it did not build with clang")
    cmake -S . -B build-asan "${sanitize[@]}" -DWPG_BUILD_TOOL=OFF && cmake --build build-asan -j"$jobs" || return 1
  fi
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900
}

# What `cmake --install` leaves in a prefix, checked and built against by a
# C host through pkg-config and a C++ host through find_package.
installed() {
  rm -rf build/stage &&
    cmake --install build --prefix "$repo/build/stage" >/dev/null &&
    tests/package/check_installed.sh build/stage build/stage-check
}

# The installed prefix's thumbnailer entry, run by tumbler on a session bus.
thumbnailer() { tests/package/check_thumbnailer.sh build/stage build/thumbnailer-check; }

# The Debian packages, from a tree configured for /usr: their split, their
# contents and relations, lintian, and, unpacked together into a scratch root,
# the checks of an installed prefix with the hosts built against them.
debian_packages() {
  bash scripts/build-packages.sh build-deb &&
    tests/package/check_debian_packages.sh build-deb build-deb/check
}

# The packages installed with apt on a fresh Debian 12 in a chroot, and each
# piece used from there. It needs root and Debian's archive.
fresh_debian() {
  tests/package/check_fresh_debian.sh build-deb build-deb/fresh-debian
}

# ThreadSanitizer over what runs on several threads: the module's requests
# through the real kernel, and the tool's -j batches. Only those targets are
# built; the tests run by name.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
thread_sanitized() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DWPG_SANITIZE=thread -DWPG_BUILD_TOOL=ON &&
    cmake --build build-tsan -j"$jobs" --target module_tests tool_tests wpg &&
    build-tsan/tests/module_tests --gtest_filter='Threads.*:Kernel.LoadsOnSeveralThreads*:SaveLoad.RequestsOnSeveralThreads*' &&
    (cd build-tsan/tests/tool && ./tool_tests --gtest_filter='ToolBatch.*:CommitQueue.*')
}

# Small inputs that reach the targets' main paths without waiting for the
# fuzzer to find them: a 1-bit 8x2 file with a colour map, with and without the
# load target's parameter prefix, a few round-trip and save plans, coded rows
# for the decoder (repeats that cut a row short among them), images for the
# encoder and bitmaps for the tool's writers.
write_seeds() {
  local seeds=$1
  local wpg='\xff\x57\x50\x43\x10\x00\x00\x00\x01\x16\x01\x00\x00\x00\x00\x00'
  wpg+='\x0f\x06\x01\x00\x08\x00\x02\x00'
  wpg+='\x0e\x0a\x00\x00\x02\x00\x00\x00\x00\xff\xff\xff'
  wpg+='\x0b\x0e\x08\x00\x02\x00\x01\x00\x2c\x01\x2c\x01\x01\xaa\x00\x01'
  wpg+='\x10\x00'
  mkdir -p "$seeds/load" "$seeds/roundtrip" "$seeds/save"
  printf "$wpg" >"$seeds/load/small.wpg"
  printf "\x01\x00\x08\x00\x02\x00\x00\x00$wpg" >"$seeds/load/buffer1.bin"
  printf "\x03\x00\x09\x00\x02\x00\x01\x81$wpg" >"$seeds/load/buffer3-throw.bin"
  printf "\x50\x10\xff\xff\x02\x00\x05\x02$wpg" >"$seeds/load/wide-host.bin"
  printf '\x00\x11\x00\x05\x00\x02\x00\x00\x00\x00\x00\x01\x01\x55\x02\x01\x02\x03' >"$seeds/roundtrip/depth1.bin"
  printf '\x0d\x21\x00\x10\x02\x10\x2c\x01\x2c\x01\x07\x03\xf0\x01\x02\x03\x00' >"$seeds/roundtrip/depth4-bottom.bin"
  printf '\x0a\x09\x00\x30\x00\x00\x48\x00\x48\x00\x00\x02\x01\x02\x03\x04\x05\x06\x07\x08\x09\x00' >"$seeds/roundtrip/white-first.bin"
  printf '\x08\x10\x00\x00\x00\x04\x00\x00\x00\x08\x00\x00\x00\x10\x00\x00\x00\x00\x01\x00\x00\x04\x00\x01\x02' >"$seeds/save/depth8.bin"
  printf '\x01\x20\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00\x04\x00\x00\x00\x02\x00\x00\x00\x03\x00\x01\xff\x00' >"$seeds/save/white-first.bin"
  mkdir -p "$seeds/decode" "$seeds/encode"
  cp fuzz/regressions/decode-* "$seeds/decode/"
  printf '\x01\x00\x09\x00\x03\x00\x00\x09\x00\x03\x00\x00\x01\x02\xaa\x55\x00\x02' >"$seeds/decode/depth1-host-writes.bin"
  printf '\x03\x00\x05\x00\x04\x00\x01\x05\x00\x04\x00\x01\x00\x83\x11\x80\x00\x01\x22\x00\x00\x80\x03\x10\x00' >"$seeds/decode/depth4.bin"
  printf '\x07\x00\x01\x00\x01\x00\x02\x01\x00\x01\x00\x02\x00\x80\xff' >"$seeds/decode/last-row-past-buffer.bin"
  printf '\x02\x2c\x01\x00\x03\x00\x00\x00\x03\x05\x01\x40\x7f\x02\x00\x00\x04\x05\x00\x77\x02\x01\x02\x03\x01\xff' >"$seeds/encode/depth8-repeats.bin"
  printf '\x3c\x11\x00\x05\x00\x00\x00\x00\x01\x00\x02\xf0\x0f\x80\x00\x01\xff' >"$seeds/encode/depth1-complemented-blocks.bin"
  printf '\x02\x0a\x00\x04\x00\x06\x00\xf9\x02\x01\x02\x03\x04\x05\x05\x05\x08\x09\x0a\x00\x01\x07' >"$seeds/encode/stops.bin"
  if [ -d "$corpus" ]; then
    find "$corpus" -maxdepth 1 -name '*.wpg' -type f -exec cp {} "$seeds/load/" \;
  else
    echo "test.sh: no corpus at $corpus; the fuzzers start from the small seeds only"
  fi
  cp -r fuzz/regressions/. "$seeds/load/"
  # The version 2 reader starts from the same files, and a small bitmap of
  # its own: start, palette, bitmap, 2x2 1-bit run-length rows, end.
  mkdir -p "$seeds/wpg2"
  cp "$seeds/load/"*.wpg "$seeds/wpg2/" 2>/dev/null || true
  printf '\xff\x57\x50\x43\x10\x00\x00\x00\x01\x16\x02\x00\x00\x00\x00\x00' >"$seeds/wpg2/small.wpg"
  printf '\x04\x01\x00\x05\xb0\x04\xb0\x04\x00' >>"$seeds/wpg2/small.wpg"
  printf '\x04\x0c\x00\x0c\x00\x00\x02\x00\x00\x00\x00\x00\xff\xff\xff\x00' >>"$seeds/wpg2/small.wpg"
  printf '\x04\x1b\x02\x0e\x00\x00\x00\x00\x00\x00\x02\x00\x02\x00\x4b\x00\x4b\x00' >>"$seeds/wpg2/small.wpg"
  printf '\x04\x0e\x00\x0b\x02\x00\x02\x00\x01\x01\x7e\x00\x80\xfe\x00' >>"$seeds/wpg2/small.wpg"
  printf '\x04\x02\x00\x00' >>"$seeds/wpg2/small.wpg"
  # The host library's frames start from the files of both versions.
  mkdir -p "$seeds/frames"
  cp "$seeds/wpg2/"*.wpg "$seeds/frames/" 2>/dev/null || true
  # The memory kernel: a file put in, opened for reading and writing, read,
  # seeked in, written over, read on, closed and taken out.
  mkdir -p "$seeds/memory_files"
  printf '\x00\x20\x00' >"$seeds/memory_files/steps.bin"
  head -c 32 /dev/zero | tr '\0' '\127' >>"$seeds/memory_files/steps.bin"
  printf '\x01\x02\x02\x01\x0a\x00\x03\x00\x05\x00\x01\x04\x04\x00\xaa\xbb\xcc\xdd' >>"$seeds/memory_files/steps.bin"
  printf '\x02\x01\x40\x00\x05\x06' >>"$seeds/memory_files/steps.bin"
  # The drawing reader starts from the same files and the differential
  # test's generated drawings (every record kind).
  mkdir -p "$seeds/drawing1"
  cp "$seeds/load/"*.wpg "$seeds/drawing1/" 2>/dev/null || true
  build/tests/drawing/make_drawings "$seeds/drawing1" || true
  # The version 2 reader's from the generated version 2 drawings and the
  # version 2 files of the record layer's target.
  mkdir -p "$seeds/drawing2"
  mv "$seeds/drawing1/"v2-*.wpg "$seeds/drawing2/" 2>/dev/null || true
  cp "$seeds/wpg2/"*.wpg "$seeds/drawing2/" 2>/dev/null || true
  # The tool's targets start from the examples as PNG and PNM, and a few
  # Netpbm headers.
  mkdir -p "$seeds/png_reader" "$seeds/pnm_reader" "$seeds/png_roundtrip"
  build/tools/wpg/wpg convert examples/*.wpg -o "$seeds/png_reader" --to png >/dev/null 2>&1 || true
  build/tools/wpg/wpg convert examples/*.wpg -o "$seeds/pnm_reader" --to pnm >/dev/null 2>&1 || true
  gm convert "$seeds/png_reader/colour-wheel.png" -interlace Line -type TrueColorMatte \
    "$seeds/png_reader/adam7-rgba.png" >/dev/null 2>&1 || true
  gm convert "$seeds/png_reader/grey-ramp.png" -interlace Line -depth 16 -type Grayscale \
    "$seeds/png_reader/adam7-grey16.png" >/dev/null 2>&1 || true
  cp -r "$seeds/png_reader/." "$seeds/png_roundtrip/"
  printf 'P1\n# c\n3 2\n0 1 0\n101' >"$seeds/pnm_reader/p1.pbm"
  printf 'P2 2 2 300\n0 1 299 300' >"$seeds/pnm_reader/p2.pgm"
  printf 'P3 1 2 15#c\n1 2 3 15 14 13' >"$seeds/pnm_reader/p3.ppm"
  printf 'P5 2 1 65535\n\x01\x02\xff\xff' >"$seeds/pnm_reader/p5-16.pgm"
  printf 'P6 2 1 255\n\x01\x02\x03\x04\x05\x06' >"$seeds/pnm_reader/p6.ppm"
  # The writers of decoded rows: a 1-bit bitmap 76 wide (words and a tail)
  # in white and black, and a 4-bit one 9 wide with five colours.
  mkdir -p "$seeds/row_writers"
  printf '\x00\x0f\x4c\x00\x02\xff\xff\xff\x00\x00\x00\x5a\xa5\x0f\xf0\x01\x80\xff\x00\x33\xcc' \
    >"$seeds/row_writers/depth1.bin"
  printf '\x01\x02\x09\x00\x05\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0\xd0\xe0\xf0\x01\x23\x45\x67\x89\xab\xcd\xef\x12\x34' \
    >"$seeds/row_writers/depth4.bin"
}

fuzz_build() {
  cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DWPG_BUILD_FUZZERS=ON -DWPG_BUILD_TESTS=OFF -DWPG_BUILD_TOOL=ON &&
    cmake --build build-fuzz -j"$jobs"
}

fuzz_one() {
  local target=$1
  local program=build-fuzz/fuzz/fuzz_$target
  local work=build-fuzz/fuzz-run/$target
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/crashes"
  cp -r "build-fuzz/seeds/$target/." "$work/corpus/"
  if ! "$program" -max_total_time="$fuzz_seconds" -timeout=25 -rss_limit_mb=2560 \
      -artifact_prefix="$work/crashes/" -print_final_stats=1 "$work/corpus" >"$work/log" 2>&1; then
    tail -n 60 "$work/log"
    echo "test.sh: fuzz target $target failed; the input is in $work/crashes:" >&2
    ls -l "$work/crashes" >&2
    echo "  replay it with: $program $work/crashes/<file>" >&2
    echo "  and keep it under fuzz/regressions/ once it is understood" >&2
    return 1
  fi
  grep -E '^stat::number_of_executed_units' "$work/log" | sed "s/^/  $target: /"
}

# The targets are independent, so as many run at once as there are cores (at
# most four, for memory); each reports into a file of its own, and the reports
# are told in the order of the targets' names.
fuzz_all() {
  rm -rf build-fuzz/seeds build-fuzz/fuzz-reports
  write_seeds build-fuzz/seeds
  mkdir -p build-fuzz/fuzz-reports
  local targets=() program target
  for program in build-fuzz/fuzz/fuzz_*; do
    [ -x "$program" ] && targets+=("${program##*/fuzz_}")
  done
  [ "${#targets[@]}" -gt 0 ] || { echo "test.sh: no fuzz targets were built" >&2; return 1; }
  local at_once=$((jobs < 4 ? jobs : 4)) running=0
  for target in "${targets[@]}"; do
    (
      status=0
      fuzz_one "$target" || status=$?
      echo "$status" >"build-fuzz/fuzz-reports/$target.status"
    ) >"build-fuzz/fuzz-reports/$target.log" 2>&1 &
    running=$((running + 1))
    if [ "$running" -ge "$at_once" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait
  local failed=0
  for target in "${targets[@]}"; do
    echo "-- $target for $fuzz_seconds s"
    cat "build-fuzz/fuzz-reports/$target.log"
    [ "$(cat "build-fuzz/fuzz-reports/$target.status" 2>/dev/null)" = 0 ] || failed=1
  done
  return "$failed"
}

step "setup" bash scripts/setup.sh
step "bench/compare.sh parses" bash -n bench/compare.sh
step "native build and tests (build/)" native
step "Python package tests (build/python)" python_tests
step "web page: WebAssembly build, wpg.js in Node, the page in Chromium (build-web/)" web
step "installed prefix and the hosts built against it (build/stage/)" installed
step "thumbnailer entry under tumbler (build/stage/)" thumbnailer
step "Debian packages: split, contents, lintian, unpacked and built against (build-deb/)" debian_packages
if [ "${WPG_FRESH_DEBIAN:-1}" = 0 ]; then
  summary+=("skipped the packages on a fresh Debian 12 (WPG_FRESH_DEBIAN=0)")
elif [ "$(id -u)" != 0 ]; then
  summary+=("skipped the packages on a fresh Debian 12: it needs root")
else
  step "Debian packages installed with apt on a fresh Debian 12 (build-deb/fresh-debian/)" fresh_debian
fi
step "32-bit x86 build and tests (build-i686/)" i686
step "Win32 cross build and tests under Wine (build-win32/)" win32
step "clang AddressSanitizer+UBSan build and tests (build-asan/)" sanitized
step "clang ThreadSanitizer build and threaded tests (build-tsan/)" thread_sanitized
if [ "$fuzz_seconds" != 0 ]; then
  step "fuzz targets build (build-fuzz/)" fuzz_build
  step "fuzzing, $fuzz_seconds s a target" fuzz_all
else
  summary+=("skipped fuzzing (WPG_FUZZ_SECONDS=0)")
fi
print_summary
echo
echo "test.sh: all tests passed"
