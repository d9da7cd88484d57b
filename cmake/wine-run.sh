#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a program of the Win32 cross build under 32-bit Wine, headless and
# quiet: wine-run.sh DEFAULT_PREFIX PROGRAM [ARGS...]. The prefix is WINEPREFIX
# when set (scripts/test.sh makes a fresh one in a temporary folder), else
# DEFAULT_PREFIX. Its first start creates the prefix, once, under a lock, since
# ctest starts several programs at a time.
set -eu
default_prefix=$1
shift
export WINEPREFIX="${WINEPREFIX:-$default_prefix}"
export WINEARCH=win32 WINEDEBUG=-all
# No .NET or HTML engine to install, and no window to ask about them.
export WINEDLLOVERRIDES="mscoree,mshtml="
if ! command -v wine >/dev/null 2>&1; then
  echo "wine-run.sh: wine is not installed (Debian's wine and wine32:i386; scripts/setup.sh installs them)" >&2
  exit 127
fi
if [ ! -f "$WINEPREFIX/.wpg-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock "$WINEPREFIX.lock" sh -c '
    [ -f "$WINEPREFIX/.wpg-ready" ] && exit 0
    wineboot --init >/dev/null 2>&1 && touch "$WINEPREFIX/.wpg-ready"'
fi
exec wine "$@"
