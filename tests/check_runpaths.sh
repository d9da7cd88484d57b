#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The run paths (RUNPATH and RPATH) of every ELF program and shared library
# under the folders given: no empty entry and no relative one, since the
# loader reads either against the current directory, where anyone may have
# left a library of the same name. An entry is an absolute folder or one
# relative to the binary's own ($ORIGIN).
#   check_runpaths.sh DIR_OR_FILE...
set -euo pipefail
status=0 checked=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  dynamic=$(readelf -d "$file" 2>/dev/null) || continue
  checked=$((checked + 1))
  while IFS= read -r paths; do
    # Split by hand: the shell's own splitting drops empty fields.
    rest=$paths
    while :; do
      entry=${rest%%:*}
      case $entry in
        '') echo "$file: an empty entry in the run path [$paths]"; status=1 ;;
        /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
        *) echo "$file: the relative entry $entry in the run path [$paths]"; status=1 ;;
      esac
      [ "$rest" = "${rest#*:}" ] && break
      rest=${rest#*:}
    done
  done < <(sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\2/p' <<<"$dynamic")
done < <(find "$@" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -print0)
[ "$checked" -gt 0 ] || { echo "no ELF program or library under $*"; exit 1; }
[ "$status" = 0 ] && echo "run paths of $checked ELF files ok"
exit $status
