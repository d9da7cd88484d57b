#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wpg --version names the project version and the module it loaded, with the
# module's version taken from the module's file.
set -euo pipefail
tool=$1 version=$2
out=$("$tool" --version)
echo "$out"
grep -qx "wpg $version" <<<"$out" || { echo "wpg --version does not say \"wpg $version\"" >&2; exit 1; }
grep -q "^module Qmfwpgu $version: /.*libQmfwpgu\.so\.$version\$" <<<"$out" ||
  { echo "wpg --version does not name the module's version $version and its path" >&2; exit 1; }
