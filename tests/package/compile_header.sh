#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles one public header on its own, warnings as errors:
#   compile_header.sh HEADER INCLUDE_DIR COMPILER FLAGS...
set -euo pipefail
header=$1 include=$2
shift 2
if ! echo "#include <$header>" | "$@" -Wall -Wextra -pedantic -Werror -fsyntax-only -I"$include" -; then
  echo "$header does not compile alone with: $*" >&2
  exit 1
fi
