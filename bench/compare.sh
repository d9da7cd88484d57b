#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process times of `wpg convert` against GraphicsMagick's `gm convert`
# and ImageMagick's `convert` on the benchmark images (bench/make_images.cpp,
# and bench/make_wpg2.cpp's version 2 bitmaps),
# and against the floor: reading the input plus writing the output's bytes
# with fsync, measured in the same run; `wpg thumbnail` against
# `gm convert -thumbnail`; and the Pillow plugin's open and load of the page
# against Pillow's own of the same page as PNG. The contestants of each case
# run interleaved, RUNS times each (default 7); the medians and the ratios
# are printed, with the goals each ratio is held to.
#
#   bash bench/compare.sh              # builds build-compare/ (Release) first
#   RUNS=11 JOBS=8 bash bench/compare.sh
#
# ImageMagick runs with a policy file of its own (MAGICK_CONFIGURE_PATH) that
# raises its memory, map and area limits, so that its pixel cache stays in
# memory instead of going to disk, which the stock policy would make it do for
# the larger images. GraphicsMagick writes PCX (RLE) for the encode cases, since
# no peer here writes WPG. When the tool has --no-sync, it runs both ways.
#
# Then the tool against floors of its own: durable batches against the same
# batch with --no-sync followed by one `sync -f`, `wpg --version` against an
# empty C++ program linked with libstdc++, and the default -j under an
# affinity of two CPUs against -j2.
#
# Every timed run starts from the same state: the outputs of earlier runs are
# removed and the file system synced, untimed, so that no contestant writes
# over an old output (which makes the file system free its blocks) or waits
# for the write-back of what the contestant before it left in memory.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${RUNS:-7}
jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-$repo/build-compare}
batch_runs=${BATCH_RUNS:-3}

for tool in gm cmake; do
  command -v "$tool" >/dev/null || { echo "compare: $tool is needed (see scripts/debian-packages.txt)" >&2; exit 1; }
done
if command -v magick >/dev/null; then im=(magick)
elif [ -x /usr/bin/convert ]; then im=(/usr/bin/convert)
else im=(convert)
fi

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWPG_BUILD_BENCHMARKS=ON -DWPG_BUILD_TESTS=OFF \
  -DWPG_BUILD_PYTHON=ON >/dev/null
cmake --build "$build" -j"$(( jobs < 6 ? jobs : 6 ))" --target wpg wpg_bench_images wpg_bench_wpg2 wpg_bench_drawings wpg_python >/dev/null
wpg=$build/tools/wpg/wpg

work=$(mktemp -d "${TMPDIR:-/tmp}/wpg-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out" "$work/ref" "$work/im-policy"
cat >"$work/im-policy/policy.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<policymap>
  <policy domain="resource" name="memory" value="8GiB"/>
  <policy domain="resource" name="map" value="16GiB"/>
  <policy domain="resource" name="area" value="4GP"/>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
</policymap>
EOF
export MAGICK_CONFIGURE_PATH=$work/im-policy

nosync=()
if "$wpg" --help 2>&1 | grep -q -- --no-sync; then nosync=(--no-sync); fi

# --- timing -------------------------------------------------------------------

# Microseconds of one run of "$@", from bash's own clock (no process of its own).
elapsed() {
  local start=${EPOCHREALTIME//[!0-9]/}
  "$@" >/dev/null 2>&1 || { echo "compare: failed: $*" >&2; exit 1; }
  echo $(( ${EPOCHREALTIME//[!0-9]/} - start ))
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The floor of a conversion: read the inputs, write the outputs' bytes, fsync.
floor_of() {
  local output=$1
  shift
  cat "$@" >/dev/null
  dd if="$output" of="$work/out/floor" bs=4M conv=fsync status=none
}

# Untimed, before each run: no earlier output left to replace, nothing dirty.
settle() {
  rm -rf "$work/out"
  mkdir -p "$work/out/jn" "$work/out/j1" "$work/out/gmx"
  sync
}

# measure NAME RUNS: runs the functions c_<contestant> for the contestants in
# $contestants, interleaved, and stores each median in med[<contestant>].
declare -A med
measure() {
  local name=$1 n=$2 c i
  declare -A times
  for c in $contestants; do times[$c]=""; done
  for (( i = 0; i < n; i++ )); do
    for c in $contestants; do
      settle
      times[$c]+="$(elapsed "c_$c") "
    done
  done
  for c in $contestants; do med[$c]=$(tr ' ' '\n' <<<"${times[$c]}" | grep . | median); done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
# The same to two places, for goals close to 1.
ratio2() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.0f", us / 1000 }'; }
# verdict VALUE OP GOAL: "ok" or "MISSED" for VALUE >= GOAL (ge) or <= GOAL (le).
verdict() { awk -v v="$1" -v g="$3" -v op="$2" 'BEGIN { ok = op == "ge" ? v >= g : v <= g; print ok ? "ok" : "MISSED" }'; }

row() { printf '%-26s %s\n' "$1" "$2"; }

# --- the images ---------------------------------------------------------------

"$build/bench/wpg_bench_images" "$work/in"
declare -A pnm=([page]=pbm [noise]=pgm [clipart]=ppm [poster]=pgm)
for image in page noise clipart poster; do
  "$wpg" convert "$work/in/$image.${pnm[$image]}" "$work/in/$image.wpg"
  "$wpg" convert "$work/in/$image.wpg" "$work/in/$image.png"
done

echo "wpg compare: $runs runs each, interleaved; medians in ms; ratios are the peer's time over ours"
echo "(and ours over the floor). ImageMagick: ${im[*]} with raised resource limits. -j$jobs for batches."
[ ${#nosync[@]} -gt 0 ] && echo "wpg runs with and without --no-sync (wpg-ns)."
echo

# One conversion case: input, output extension, gm's output extension, goal
# against gm, goal against the floor and goal against gm with --no-sync (the
# last two may be empty).
conversion_case() {
  local label=$1 input=$2 ext=$3 peer_ext=$4 goal=$5 floor_goal=$6 ns_goal=${7:-}
  c_wpg() { "$wpg" convert --force "$input" "$work/out/wpg.$ext"; }
  c_wpgns() { "$wpg" convert --force "${nosync[@]}" "$input" "$work/out/wpgns.$ext"; }
  c_gm() { gm convert "$input" "$work/out/gm.$peer_ext"; }
  c_im() { "${im[@]}" "$input" "$work/out/im.$peer_ext"; }
  "$wpg" convert --force "$input" "$work/ref/out.$ext" >/dev/null 2>&1  # the bytes the floor writes
  c_floor() { floor_of "$work/ref/out.$ext" "$input"; }
  contestants="wpg gm im floor"
  [ ${#nosync[@]} -gt 0 ] && contestants="wpg wpgns gm im floor"
  measure "$label" "$runs"
  local line gm_ratio
  gm_ratio=$(ratio "${med[gm]}" "${med[wpg]}")
  line="wpg $(ms "${med[wpg]}")  gm $(ms "${med[gm]}")  im $(ms "${med[im]}")  floor $(ms "${med[floor]}")"
  line+="  | gm/wpg $gm_ratio (goal >= $goal: $(verdict "$gm_ratio" ge "$goal"))"
  line+="  im/wpg $(ratio "${med[im]}" "${med[wpg]}")"
  local floor_ratio
  floor_ratio=$(ratio "${med[wpg]}" "${med[floor]}")
  line+="  wpg/floor $floor_ratio"
  [ -n "$floor_goal" ] && line+=" (goal <= $floor_goal: $(verdict "$floor_ratio" le "$floor_goal"))"
  if [ ${#nosync[@]} -gt 0 ]; then
    local ns_ratio
    ns_ratio=$(ratio "${med[gm]}" "${med[wpgns]}")
    line+="  | wpg-ns $(ms "${med[wpgns]}"): gm/wpg-ns $ns_ratio"
    [ -n "$ns_goal" ] && line+=" (goal >= $ns_goal: $(verdict "$ns_ratio" ge "$ns_goal"))"
    line+="  wpg-ns/floor $(ratio "${med[wpgns]}" "${med[floor]}")"
  fi
  row "$label" "$line"
}

echo "Decode (WPG to PNM and PNG); gm and ImageMagick write the same format"
for image in page noise clipart poster; do
  goal=3; ns_goal=""; [ "$image" = page ] && goal=10 && ns_goal=40
  conversion_case "$image.wpg -> ${pnm[$image]}" "$work/in/$image.wpg" "${pnm[$image]}" "${pnm[$image]}" "$goal" 2 \
    "$ns_goal"
  conversion_case "$image.wpg -> png" "$work/in/$image.wpg" png png "$goal" ""
done
echo
echo "Decode of version 2 bitmaps (4,000 x 3,000, posterized): 8 and 24 bits, raw and run-length coded"
"$build/bench/wpg_bench_wpg2" "$work/in"
for image in v2-8-raw v2-8-rle v2-24-raw v2-24-rle; do
  conversion_case "$image.wpg -> ppm" "$work/in/$image.wpg" ppm ppm 3 2
  conversion_case "$image.wpg -> png" "$work/in/$image.wpg" png png 3 ""
done
echo
echo "Encode (PNM and PNG to WPG); gm and ImageMagick write RLE PCX"
for image in page noise clipart poster; do
  goal=3; [ "$image" = page ] && goal=10
  conversion_case "$image.${pnm[$image]} -> wpg" "$work/in/$image.${pnm[$image]}" wpg pcx "$goal" ""
  conversion_case "$image.png -> wpg" "$work/in/$image.png" wpg pcx 3 ""
done
if [ -x /usr/bin/time ]; then
  kb=$(/usr/bin/time -f %M "$wpg" convert --force "$work/in/page.pbm" "$work/out/mem.wpg" 2>&1 >/dev/null | tail -1)
  row "page.pbm -> wpg memory" "$(( kb / 1024 )) MB peak resident (goal < 20 MB: $( [ "$kb" -lt 20480 ] && echo ok || echo MISSED))"
fi

echo
echo "Thumbnail of the page at 256 pixels (an RGB PNG; wpg's synced, gm's not)"
c_wpg() { "$wpg" thumbnail -s 256 "$work/in/page.wpg" "$work/out/wpg.png"; }
c_gm() { gm convert -thumbnail 256x256 "$work/in/page.wpg" "$work/out/gm.png"; }
contestants="wpg gm"
measure thumbnail "$runs"
t_ratio=$(ratio "${med[gm]}" "${med[wpg]}")
row "page.wpg -> 256 thumbnail" "wpg $(ms "${med[wpg]}")  gm $(ms "${med[gm]}")  | gm/wpg $t_ratio (goal >= 10: $(verdict "$t_ratio" ge 10))"

echo
echo "Pillow: open and load of the page as WPG (the plugin) and as PNG (Pillow's own), in one process"
pillow=$(PYTHONPATH="$build/python" /usr/bin/python3 - "$work/in/page.wpg" "$work/in/page.png" "$runs" <<'PY'
import sys, time
import wpg.pillow
from PIL import Image

def load(path):
    start = time.perf_counter()
    with Image.open(path) as image:
        image.load()
    return time.perf_counter() - start

wpg_path, png_path, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
load(wpg_path), load(png_path)  # the first loads pay for what the process sets up once
times = {wpg_path: [], png_path: []}
for _ in range(runs):
    for path in times:
        times[path].append(load(path))
medians = [sorted(t)[len(t) // 2] * 1e6 for t in times.values()]
print(*medians, "numpy" in sys.modules)
PY
)
read -r p_wpg p_png p_numpy <<<"$pillow"
p_ratio=$(awk -v a="$p_wpg" -v b="$p_png" 'BEGIN { printf "%.2f", a / b }')
row "page, Pillow open + load" "WPG $(ms "$p_wpg")  PNG $(ms "$p_png")  | WPG/PNG $p_ratio (goal <= 1: $(verdict "$p_ratio" le 1))  NumPy imported: $p_numpy"

echo
echo "Batch: 500 mixed files, WPG to PNM"
mkdir -p "$work/batch-src" "$work/batch"
"$build/bench/wpg_bench_images" "$work/batch-src" --batch
"$wpg" convert -j"$jobs" "$work/batch-src"/* -o "$work/batch" --to wpg >/dev/null 2>&1
batch_files=("$work/batch"/*.wpg)
"$wpg" convert -j"$jobs" "${batch_files[@]}" -o "$work/ref/batch" --to pnm >/dev/null 2>&1
cat "$work/ref/batch"/* >"$work/ref/batch.pnm"
batch_mb=$(( $(stat -c %s "$work/ref/batch.pnm") / 1000000 ))
c_jn() { "$wpg" convert -j"$jobs" "${batch_files[@]}" -o "$work/out/jn" --to pnm; }
c_j1() { "$wpg" convert -j1 "${batch_files[@]}" -o "$work/out/j1" --to pnm; }
c_gmx() {
  (cd "$work/batch" && printf '%s\n' *.wpg | xargs -P "$jobs" -I{} gm convert {} "$work/out/gmx/{}.pnm")
}
c_floor() { floor_of "$work/ref/batch.pnm" "${batch_files[@]}"; }
contestants="jn j1 gmx floor"
measure batch "$batch_runs"
j_ratio=$(ratio "${med[j1]}" "${med[jn]}")
g_ratio=$(ratio "${med[gmx]}" "${med[jn]}")
f_ratio=$(ratio "${med[jn]}" "${med[floor]}")
gm_batch=${med[gmx]}
row "batch of 500 -> pnm" "-j$jobs $(ms "${med[jn]}")  -j1 $(ms "${med[j1]}")  gm xargs -P$jobs $(ms "$gm_batch")  floor $(ms "${med[floor]}") ($batch_mb MB)  | -j1/-j$jobs $j_ratio (goal >= 8: $(verdict "$j_ratio" ge 8))  gm/-j$jobs $g_ratio (goal >= 3: $(verdict "$g_ratio" ge 3))  -j$jobs/floor $f_ratio"
if [ ${#nosync[@]} -gt 0 ]; then
  c_jnns() { "$wpg" convert "${nosync[@]}" -j"$jobs" "${batch_files[@]}" -o "$work/out/jn" --to pnm; }
  c_j1ns() { "$wpg" convert "${nosync[@]}" -j1 "${batch_files[@]}" -o "$work/out/j1" --to pnm; }
  contestants="jnns j1ns"
  measure batch "$batch_runs"
  j_ratio=$(ratio "${med[j1ns]}" "${med[jnns]}")
  g_ratio=$(ratio "$gm_batch" "${med[jnns]}")
  row "batch, --no-sync" "-j$jobs $(ms "${med[jnns]}")  -j1 $(ms "${med[j1ns]}")  | -j1/-j$jobs $j_ratio (goal >= 8: $(verdict "$j_ratio" ge 8))  gm/-j$jobs $g_ratio (goal >= 3: $(verdict "$g_ratio" ge 3))"
fi

echo
echo "Durable batches against their floor: the same batch with --no-sync, then one sync -f"
mkdir -p "$work/icons-src" "$work/icons"
"$build/bench/wpg_bench_images" "$work/icons-src" --small
"$wpg" convert -j"$jobs" --no-sync "$work/icons-src"/* -o "$work/icons" --to wpg >/dev/null 2>&1
icon_files=("$work/icons"/*.wpg)
# durable_case LABEL GOAL FILE...: the batch to PNM, durable, against its floor.
durable_case() {
  local label=$1 goal=$2
  shift 2
  local files=("$@")
  c_durable() { "$wpg" convert -j"$jobs" "${files[@]}" -o "$work/out/jn" --to pnm; }
  c_nosyncf() { "$wpg" convert -j"$jobs" --no-sync "${files[@]}" -o "$work/out/jn" --to pnm && sync -f "$work/out/jn"; }
  contestants="durable nosyncf"
  measure "$label" "$runs"
  local r
  r=$(ratio2 "${med[durable]}" "${med[nosyncf]}")
  row "$label" "durable $(ms "${med[durable]}")  --no-sync + sync -f $(ms "${med[nosyncf]}")  | durable/floor $r (goal <= $goal: $(verdict "$r" le "$goal"))"
}
durable_case "2,000 icons -> pnm" 1.25 "${icon_files[@]}"
durable_case "batch of 500 -> pnm" 1.15 "${batch_files[@]}"

echo
echo "Start-up: wpg --version against an empty C++ program linked with libstdc++, 200 runs a sample"
printf 'int main() { return 0; }\n' >"$work/empty.cpp"
"${CXX:-c++}" -O2 "$work/empty.cpp" -Wl,--no-as-needed -lstdc++ -o "$work/empty"
c_version() { local k; for (( k = 0; k < 200; k++ )); do "$wpg" --version; done; }
c_empty() { local k; for (( k = 0; k < 200; k++ )); do "$work/empty"; done; }
contestants="version empty"
measure start-up "$runs"
s_ratio=$(ratio2 "${med[version]}" "${med[empty]}")
row "wpg --version" "$(awk -v us="${med[version]}" 'BEGIN { printf "%.2f", us / 200000 }') ms  empty $(awk -v us="${med[empty]}" 'BEGIN { printf "%.2f", us / 200000 }') ms  | wpg/empty $s_ratio (goal <= 1.3: $(verdict "$s_ratio" le 1.3))"

echo
echo "Default -j under taskset -c 0,1 against -j2: the durable batch of 500"
if command -v taskset >/dev/null && taskset -c 0,1 true 2>/dev/null; then
  c_default() { taskset -c 0,1 "$wpg" convert "${batch_files[@]}" -o "$work/out/jn" --to pnm; }
  c_j2() { taskset -c 0,1 "$wpg" convert -j2 "${batch_files[@]}" -o "$work/out/jn" --to pnm; }
  c_jall() { taskset -c 0,1 "$wpg" convert -j"$(getconf _NPROCESSORS_ONLN)" "${batch_files[@]}" -o "$work/out/jn" --to pnm; }
  contestants="default j2 jall"
  # Twice the runs: two CPUs shared with the rest of the machine move the most.
  measure affinity $(( 2 * runs ))
  a_ratio=$(ratio2 "${med[default]}" "${med[j2]}")
  row "default -j, two CPUs" "default $(ms "${med[default]}")  -j2 $(ms "${med[j2]}")  one job a core $(ms "${med[jall]}")  | default/-j2 $a_ratio (goal: no slower, <= 1.05 within the noise: $(verdict "$a_ratio" le 1.05))  one job a core/-j2 $(ratio2 "${med[jall]}" "${med[j2]}")"
else
  echo "  skipped: taskset cannot run on CPUs 0 and 1 here"
fi

echo
echo "Drawings: SVG against libwpg's wpg2svg, PNG at 96 dpi against wpg2svg | rsvg-convert"
if command -v wpg2svg >/dev/null && command -v rsvg-convert >/dev/null; then
  drawing_case() {
    local label=$1 input=$2
    c_wpg() { "$wpg" convert --force -q "$input" "$work/out/wpg.svg"; }
    c_libwpg() { wpg2svg "$input" >"$work/out/libwpg.svg"; }
    contestants="wpg libwpg"
    measure "$label" "$runs"
    local svg_ratio raster_ratio
    svg_ratio=$(ratio "${med[libwpg]}" "${med[wpg]}")
    local svg_wpg=${med[wpg]} svg_libwpg=${med[libwpg]}
    c_wpg() { "$wpg" convert --force -q "$input" "$work/out/wpg.png"; }
    c_libwpg() { wpg2svg "$input" | rsvg-convert --dpi-x 96 --dpi-y 96 -b white -o "$work/out/libwpg.png"; }
    measure "$label" "$runs"
    raster_ratio=$(ratio "${med[libwpg]}" "${med[wpg]}")
    row "$label -> svg" "wpg $(ms "$svg_wpg")  wpg2svg $(ms "$svg_libwpg")  | wpg2svg/wpg $svg_ratio (goal >= 3: $(verdict "$svg_ratio" ge 3))"
    row "$label -> png" "wpg $(ms "${med[wpg]}")  wpg2svg|rsvg-convert $(ms "${med[libwpg]}")  | ratio $raster_ratio (goal >= 3: $(verdict "$raster_ratio" ge 3))"
  }
  "$build/bench/wpg_bench_drawings" --records 100000 "$work/in/drawing-100k.wpg"
  drawing_case "100,000 version 1 records" "$work/in/drawing-100k.wpg"
  "$build/bench/wpg_bench_drawings" --records2 100000 "$work/in/drawing2-100k.wpg"
  drawing_case "100,000 version 2 records" "$work/in/drawing2-100k.wpg"
  corpus_drawing=${WPG_CORPUS_DIR:-$repo/../shared/corpus}/neg_exiftool_WPG_vector.wpg
  if [ -f "$corpus_drawing" ]; then
    drawing_case "corpus drawing" "$corpus_drawing"
  else
    echo "  no corpus drawing at $corpus_drawing"
  fi
else
  echo "  skipped: wpg2svg (libwpg-tools) and rsvg-convert (librsvg2-bin) are needed"
fi
