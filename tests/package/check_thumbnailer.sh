#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed thumbnailer entry under a real thumbnail service: tumblerd on
# a session bus of its own finds the entry through XDG_DATA_DIRS, is asked
# over D-Bus (org.freedesktop.thumbnails.Thumbnailer1.Queue) for the
# thumbnails of a WPG file, of one without the .wpg extension and of a cut
# one, each with the type the shared MIME database gives it once the
# prefix's MIME package is registered, and answers Ready for the first two,
# with a PNG in the thumbnail cache that holds what `wpg thumbnail` makes,
# and Error for the third, with none. A WordPerfect document keeps its own
# type. The tool's folder is not on the service's PATH. Skips, saying so, on
# a machine without tumbler, D-Bus or the MIME database's tools.
#   check_thumbnailer.sh PREFIX WORK_DIR
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "check_thumbnailer: $*" >&2; exit 1; }

readonly service_name=org.freedesktop.thumbnails.Thumbnailer1
readonly service_path=/org/freedesktop/thumbnails/Thumbnailer1
readonly timeout_seconds=60

if [ -z "${WPG_THUMBNAILER_BUS:-}" ]; then
  prefix=$(realpath "$1") work=$2
  tumblerd=$(compgen -G '/usr/lib/*/tumbler-1/tumblerd' | head -n 1 || true)
  missing=()
  [ -n "$tumblerd" ] || missing+=("tumblerd (package tumbler)")
  for command in dbus-run-session dbus-send dbus-monitor; do
    command -v "$command" >/dev/null || missing+=("$command (package dbus)")
  done
  command -v update-mime-database >/dev/null || missing+=("update-mime-database (package shared-mime-info)")
  command -v gio >/dev/null || missing+=("gio (package libglib2.0-bin)")
  if [ ${#missing[@]} -gt 0 ]; then
    echo "check_thumbnailer: SKIPPED: this machine has no ${missing[*]}; scripts/setup.sh installs them"
    exit 0
  fi
  rm -rf "$work"
  mkdir -p "$work"
  work=$(realpath "$work")
  WPG_THUMBNAILER_BUS=1 exec dbus-run-session -- "${BASH_SOURCE[0]}" "$prefix" "$work" "$tumblerd"
fi

# On the session bus that dbus-run-session started for this run.
prefix=$1 work=$2 tumblerd=$3
entry=$prefix/share/thumbnailers/wpg.thumbnailer
[ -f "$entry" ] || fail "no thumbnailer entry at $entry"
grep -qxF "Exec=$prefix/bin/wpg thumbnail -s %s %i %o" "$entry" ||
  fail "the entry does not run the installed tool by its path: $(grep '^Exec=' "$entry")"
grep -q '^MimeType=\(.*;\)\?application/x-wpg;' "$entry" || fail "the entry does not list application/x-wpg"
mime_package=$prefix/share/mime/packages/wpg.xml
[ -f "$mime_package" ] || fail "no MIME package at $mime_package"

mkdir -p "$work/files" "$work/tmp"
good="$work/files/greys 256.wpg"
nameless=$work/files/clip
bad=$work/files/cut.wpg
letter=$work/files/letter
cp "$repo/examples/greys-256.wpg" "$good"
cp "$repo/examples/colour-wheel.wpg" "$nameless"
head -c 100 "$repo/examples/colour-wheel.wpg" >"$bad"
# A WordPerfect document's header: the same four bytes, file type 10.
printf '\377WPC\020\000\000\000\001\012\002\001\000\000\000\000' >"$letter"
uri() { /usr/bin/python3 -c 'import pathlib, sys; print(pathlib.Path(sys.argv[1]).as_uri())' "$1"; }
good_uri=$(uri "$good") nameless_uri=$(uri "$nameless") bad_uri=$(uri "$bad")

export XDG_DATA_DIRS=$prefix/share:/usr/share XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export XDG_CONFIG_HOME=$work/config TMPDIR=$work/tmp PATH=/usr/bin:/bin

# The prefix's MIME package registered as a user's is (the package's trigger
# does the same for /usr/share/mime); a file manager asks for the type the
# database then gives each file, by its name and by its first bytes.
mkdir -p "$XDG_DATA_HOME/mime/packages"
cp "$mime_package" "$XDG_DATA_HOME/mime/packages/"
update-mime-database "$XDG_DATA_HOME/mime"
type_of() { gio info -a standard::content-type "$1" | sed -n 's/^ *standard::content-type: //p'; }
for file in "$good" "$nameless" "$bad"; do
  [ "$(type_of "$file")" = application/x-wpg ] || fail "$file is typed $(type_of "$file"), not application/x-wpg"
done
[ "$(type_of "$letter")" = application/vnd.wordperfect ] ||
  fail "a WordPerfect document is typed $(type_of "$letter"), not application/vnd.wordperfect"

dbus-monitor --session "type='signal',interface='$service_name'" >"$work/signals" 2>"$work/monitor.log" &
monitor=$!
"$tumblerd" >"$work/tumblerd.log" 2>&1 &
service=$!
trap 'kill "$monitor" "$service" 2>/dev/null || true' EXIT

# Waits up to the timeout for a command to succeed.
await() {
  local what=$1 deadline=$((SECONDS + timeout_seconds))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || { cat "$work/tumblerd.log" >&2; fail "no $what within $timeout_seconds s"; }
    sleep 0.1
  done
}
# A monitor loses the name it connected with once it monitors.
await "D-Bus monitor" grep -q 'member=NameLost' "$work/signals"
service_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$service_name" 2>/dev/null | grep -q 'boolean true'
}
await "$service_name on the bus" service_up

handle=$(dbus-send --session --print-reply=literal --dest="$service_name" "$service_path" "$service_name.Queue" \
  "array:string:$good_uri,$nameless_uri,$bad_uri" \
  "array:string:$(type_of "$good"),$(type_of "$nameless"),$(type_of "$bad")" \
  string:normal string:default uint32:0 | awk '{ print $NF }')
[ -n "$handle" ] || fail "Queue gave no handle"

# The URIs that the signals MEMBER of this request name.
uris_of() {
  awk -v member="member=$1" -v handle="$handle" '
    /^[a-z]/ { inside = index($0, member) > 0; first = 1; ours = 0; listing = 0; next }
    !inside { next }
    first { ours = ($1 == "uint32" && $2 == handle); first = 0; next }
    ours && $1 == "array" { listing = 1; next }
    ours && $1 == "]" { listing = 0; next }
    ours && listing && $1 == "string" { sub(/^ *string "/, ""); sub(/"$/, ""); print }
  ' "$work/signals"
}
finished() {
  awk -v handle="$handle" 'after && $1 == "uint32" && $2 == handle { found = 1 } { after = /member=Finished/ }
    END { exit !found }' "$work/signals"
}
await "Finished signal for request $handle" finished

ready=$(uris_of Ready | sort) failed=$(uris_of Error)
expected=$(printf '%s\n' "$good_uri" "$nameless_uri" | sort)
[ "$ready" = "$expected" ] || { cat "$work/signals" >&2; fail "Ready named \"$ready\", not $expected"; }
[ "$failed" = "$bad_uri" ] || { cat "$work/signals" >&2; fail "Error named \"$failed\", not $bad_uri"; }

cached() { echo "$XDG_CACHE_HOME/thumbnails/normal/$(printf '%s' "$1" | md5sum | cut -c1-32).png"; }
for ready_uri in "$good_uri" "$nameless_uri"; do
  [ -f "$(cached "$ready_uri")" ] || fail "no thumbnail of $ready_uri in $XDG_CACHE_HOME/thumbnails/normal"
done
[ ! -e "$(cached "$bad_uri")" ] || fail "a thumbnail of the cut file is in the cache"
"$prefix/bin/wpg" thumbnail -s 128 "$good" "$work/direct.png"
/usr/bin/python3 - "$(cached "$good_uri")" "$work/direct.png" "$good_uri" <<'EOF' || fail "the cached thumbnail is not the tool's"
import sys
from PIL import Image
cached, direct = Image.open(sys.argv[1]), Image.open(sys.argv[2])
assert cached.format == "PNG", cached.format
assert cached.info.get("Thumb::URI") == sys.argv[3], cached.info
assert cached.size == direct.size == (128, 16), (cached.size, direct.size)
assert cached.convert("RGB").tobytes() == direct.convert("RGB").tobytes(), "the pixels differ"
EOF
leftovers=$(find "$TMPDIR" -name '.wpgtmp-*')
[ -z "$leftovers" ] || fail "temporaries left: $leftovers"
echo "check_thumbnailer: tumblerd made the thumbnails of $good_uri and $nameless_uri through $entry"
