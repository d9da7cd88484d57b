#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building the tool needs (the [tool] section of
# scripts/debian-packages.txt, nothing of the tests), builds the module, its
# kernel layer and the wpg tool and nothing else (build-example/), then
# describes the bundled example files and converts them to PNG in out/.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/setup.sh tool
cmake -S . -B build-example -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWPG_BUILD_TESTS=OFF -DWPG_BUILD_PYTHON=OFF
cmake --build build-example -j"$jobs" --target wpg

tool=build-example/tools/wpg/wpg
if [ ! -x "$tool" ]; then
  echo "run-example.sh: the build made no $tool" >&2
  exit 1
fi
shopt -s nullglob
examples=(examples/*.wpg)
if [ ${#examples[@]} -eq 0 ]; then
  echo "run-example.sh: no example files in examples/*.wpg" >&2
  exit 1
fi

echo
echo "== $tool info examples/*.wpg"
"$tool" info "${examples[@]}"
echo
echo "== $tool convert examples/*.wpg -o out --force --to png"
mkdir -p out
"$tool" convert "${examples[@]}" -o out --force --to png
echo
echo "run-example.sh: ${#examples[@]} example(s) converted into $repo/out/"
ls -l out/
