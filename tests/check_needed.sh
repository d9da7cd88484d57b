#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# An ELF file needs none of the libraries named: the Python extension, say,
# which hosts the module and reads its rows, needs no PNG, zlib or
# quantization library.
#   check_needed.sh FILE LIBRARY...      (LIBRARY as in "libpng16")
set -euo pipefail
file=$1
shift
needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
status=0
for library in "$@"; do
  if grep -q "^$library\.so" <<<"$needed"; then
    echo "$file needs $library" >&2
    status=1
  fi
done
exit $status
