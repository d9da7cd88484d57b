#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The C host example decodes every example (and every corpus file that the
# tool converts) to the same PPM as `wpg convert`, and saves that PPM as a WPG
# file that the tool reads back to the same PPM.
#   check_host_example.sh EXAMPLE WPG WORK_DIR EXAMPLES_DIR [CORPUS_DIR]
set -euo pipefail
example=$1 tool=$2 work=$3 examples=$4 corpus=${5:-}
rm -rf "$work"
mkdir -p "$work"
# Two files without a colour map, which take the default colours: 4 x 2 pixels
# of 4 bits and of 8 bits, a literal row and then a run.
header='\xff\x57\x50\x43\x10\x00\x00\x00\x01\x16\x01\x00\x00\x00\x00\x00\x0f\x06\x01\x00\x08\x00\x02\x00'
printf "$header"'\x0b\x0f\x04\x00\x02\x00\x04\x00\x4b\x00\x4b\x00\x02\x1f\xa5\x82\xc3\x10\x00' >"$work/no-map-4.wpg"
printf "$header"'\x0b\x11\x04\x00\x02\x00\x08\x00\x4b\x00\x4b\x00\x04\x00\x11\x22\x33\x84\xff\x10\x00' >"$work/no-map-8.wpg"
files=("$work"/no-map-*.wpg "$examples"/*.wpg)
if [ -n "$corpus" ] && [ -d "$corpus" ]; then
  files+=("$corpus"/*.wpg)
else
  echo "no corpus at $corpus: the examples only"
fi
checked=0 saved=0
for file in "${files[@]}"; do
  name=$(basename "$file" .wpg)
  # Files the tool cannot convert (damaged, other depths) are the tool's tests'
  # business, and so are drawings, which the tool renders and the example does
  # not, and version 2 files, the host's own reader's rather than the module's.
  "$tool" info "$file" 2>/dev/null | grep -q ': drawing, ' && continue
  [ "$(od -An -tu1 -j10 -N1 "$file" | tr -d ' ')" = 1 ] || continue
  "$tool" convert "$file" "$work/$name.tool.ppm" 2>/dev/null || continue
  "$example" "$file" "$work/$name.host.ppm" >/dev/null
  cmp "$work/$name.tool.ppm" "$work/$name.host.ppm" || { echo "$file: the example's PPM differs from wpg convert's" >&2; exit 1; }
  if [ "$(head -c 2 "$work/$name.tool.ppm")" = P6 ] && "$example" --save "$work/$name.tool.ppm" "$work/$name.host.wpg" 2>/dev/null; then
    "$tool" convert "$work/$name.host.wpg" "$work/$name.back.ppm"
    cmp "$work/$name.tool.ppm" "$work/$name.back.ppm" || { echo "$file: the example's WPG reads back differently" >&2; exit 1; }
    saved=$((saved + 1))
  fi
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] && [ "$saved" -gt 0 ] || { echo "no file decoded and saved" >&2; exit 1; }
echo "$checked files decoded alike, $saved saved back"
