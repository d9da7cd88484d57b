#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks an installed copy, as `cmake --install` or the Debian packages leave
# it under PREFIX: nothing points into a build tree, the tool runs and loads
# the module beside it, the man page and the thumbnailer entry are there, and
# two hosts outside the source tree build against it and run: the C example
# through pkg-config and a C++11 host through find_package, which links the
# module's target alone.
#   check_installed.sh PREFIX WORK_DIR [ROOT]
# ROOT: the folder that stands for / when packages were unpacked into it
# (dpkg -x), PREFIX lying under it; pkg-config learns it as its sysroot.
set -euo pipefail
prefix=$(realpath "$1") work=$2 root=${3:+$(realpath "$3")}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
rm -rf "$work"
mkdir -p "$work"
fail() { echo "check_installed: $*" >&2; exit 1; }

pc=$(find "$prefix" -name wpg_filter.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || fail "no wpg_filter.pc under $prefix"
libdir=$(dirname "$(dirname "$pc")")
for lib in Qmfwpgu Qmkrnu; do
  [ -L "$libdir/lib$lib.so.20" ] && [ -f "$(realpath "$libdir/lib$lib.so.20")" ] || fail "no lib$lib.so.20 in $libdir"
done
"$repo/tests/check_runpaths.sh" "$prefix" || fail "a run path under $prefix has an empty or a relative entry"
for file in "$prefix/bin/wpg" "$libdir"/libQm*.so.*.* "$libdir"/wpg/*.so; do
  paths=$(readelf -d "$file" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
  for path in ${paths//:/ }; do
    case $path in '$ORIGIN'*) ;; *) fail "$file has the search path $path" ;; esac
  done
done
for header in filter_records.h kernel_services.h wpg_default_palettes.h; do
  [ -f "$prefix/include/wpg_filter/$header" ] || fail "no include/wpg_filter/$header"
done
gzip -t "$prefix/share/man/man1/wpg.1.gz" || fail "no man page wpg.1.gz"
[ -f "$prefix/share/thumbnailers/wpg.thumbnailer" ] || fail "no thumbnailer entry"
grep -q 'Permission is hereby granted' "$prefix/share/doc/libqmfwpgu20/copyright" || fail "no licence"

# A tool without a search path of its own (a system prefix) takes the
# libraries from the loader's path.
tool=("$prefix/bin/wpg")
readelf -d "$prefix/bin/wpg" | grep -q RUNPATH || tool=(env LD_LIBRARY_PATH="$libdir" "$prefix/bin/wpg")
version=$("${tool[@]}" --version)
echo "$version"
grep -q "^module Qmfwpgu .*: $libdir/libQmfwpgu\.so\." <<<"$version" || fail "the installed wpg did not load the installed module"

export PKG_CONFIG_PATH=$libdir/pkgconfig
if [ -n "$root" ]; then
  # The system's folders as they lie under ROOT: kept, with ROOT before them.
  export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
fi
# shellcheck disable=SC2046
"${CC:-gcc}" -std=c11 -Wall -Wextra -pedantic -Werror "$repo/examples/host/wpg_host_example.c" \
  $(pkg-config --cflags --libs wpg_filter) -o "$work/wpg_host_example" || fail "the C host did not build through pkg-config"
cmake -S "$repo/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log" &&
  cmake --build "$work/consumer" >>"$work/consumer.log" || { cat "$work/consumer.log"; fail "the C++ host did not build through find_package"; }

# The Python package, where the build made one: its extension keeps no search
# path into a build tree, and it opens an example through Pillow with the
# installed module.
extension=$(find "$prefix" -name '_wpg*.so' -path '*/wpg/*' | head -n 1)
if [ -n "$extension" ]; then
  paths=$(readelf -d "$extension" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
  for path in ${paths//:/ }; do
    case $path in '$ORIGIN'*) ;; *) fail "$extension has the search path $path" ;; esac
  done
  python=(env PYTHONPATH="$(dirname "$(dirname "$extension")")")
  [ -n "$paths" ] || python+=(LD_LIBRARY_PATH="$libdir")
  "${python[@]}" /usr/bin/python3 -c "import sys, wpg.pillow; from PIL import Image
assert wpg.__file__.startswith(sys.argv[2]), wpg.__file__
Image.open(sys.argv[1]).save(sys.argv[3])" "$repo/examples/greys-256.wpg" "$prefix" "$work/greys-256.png" ||
    fail "the installed Python package did not convert an example"
fi

for file in "$repo"/examples/*.wpg; do
  name=$(basename "$file" .wpg)
  "${tool[@]}" convert "$file" "$work/$name.tool.ppm"
  # Through the PNG plugin beside the installed module, and back.
  "${tool[@]}" convert "$file" "$work/$name.tool.png"
  "${tool[@]}" convert "$work/$name.tool.png" "$work/$name.tool.wpg"
  LD_LIBRARY_PATH=$(pkg-config --variable=libdir wpg_filter) "$work/wpg_host_example" "$file" "$work/$name.host.ppm"
  cmp "$work/$name.tool.ppm" "$work/$name.host.ppm" || fail "$name: the C host's PPM differs from wpg convert's"
  "$work/consumer/wpg_consumer" "$file" || fail "$name: the C++ host failed"
done
echo "check_installed: $prefix is complete and usable"
