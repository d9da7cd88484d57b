#!/bin/sh
# SPDX-License-Identifier: MIT
# Remakes the example WPG files with the wpg tool from small images drawn
# here as plain Netpbm text.
#   examples/make-examples.sh [PATH-TO-WPG]     (default: build/tools/wpg/wpg)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
wpg=${1:-$here/../build/tools/wpg/wpg}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 1 bit, black and white: a ring on a checker board.
awk 'BEGIN { w = 64; h = 48; print "P1"; print w, h
  for (y = 0; y < h; y++) { line = ""
    for (x = 0; x < w; x++) { dx = x - 32; dy = y - 24; r = dx * dx + dy * dy
      v = (r > 150 && r < 400) ? 1 : ((int(x / 8) + int(y / 8)) % 2 && r >= 400)
      line = line v " " }
    print line } }' > "$work/bilevel.pbm"

# Two colours that are not black and white, so 4 bits (readers that ignore a
# 1-bit colour map would show them black and white): stripes of navy and gold.
awk 'BEGIN { w = 64; h = 48; print "P3"; print w, h; print 255
  for (y = 0; y < h; y++) { line = ""
    for (x = 0; x < w; x++) line = line (((x + y) % 12 < 6) ? "0 0 128 " : "255 200 0 ")
    print line } }' > "$work/two-colours.ppm"

# 4 bits: a ramp of 16 greys.
awk 'BEGIN { w = 64; h = 48; print "P2"; print w, h; print 255
  for (y = 0; y < h; y++) { line = ""
    for (x = 0; x < w; x++) line = line (int(x / 4) * 17) " "
    print line } }' > "$work/grey-ramp.pgm"

# 4 bits: bars of eight colours.
awk 'BEGIN { w = 64; h = 48; print "P3"; print w, h; print 255
  split("0 0 0|255 0 0|0 255 0|0 0 255|255 255 0|0 255 255|255 0 255|255 255 255", c, "|")
  for (y = 0; y < h; y++) { line = ""
    for (x = 0; x < w; x++) line = line c[1 + int(x / 8)] " "
    print line } }' > "$work/colour-bars.ppm"

# 8 bits: 256 greys.
awk 'BEGIN { w = 256; h = 32; print "P2"; print w, h; print 255
  for (y = 0; y < h; y++) { line = ""
    for (x = 0; x < w; x++) line = line x " "
    print line } }' > "$work/greys-256.pgm"

# 8 bits, quantized: a colour wheel with thousands of colours.
awk 'BEGIN { w = 96; h = 96; print "P3"; print w, h; print 255
  for (y = 0; y < h; y++) { line = ""
    for (x = 0; x < w; x++) { r = int(x * 255 / (w - 1)); g = int(y * 255 / (h - 1))
      b = int(255 - (r + g) / 2); line = line r " " g " " b " " }
    print line } }' > "$work/colour-wheel.ppm"

for input in "$work"/*; do
  name=$(basename "$input")
  "$wpg" convert --force "$input" "$here/${name%.*}.wpg"
done
"$wpg" info "$here"/*.wpg
