#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Debian packages that scripts/build-packages.sh made in BUILD_DIR:
# the four packages and nothing else; each file in the package that Debian
# puts it in (the run-time libraries, the development files, the tool, the
# Python package); every file of a full install in exactly one package; the
# relations between them, Python's only in the Python package; a pkg-config
# file that names the prefix /usr; a thumbnailer entry that runs /usr/bin/wpg;
# lintian without an error or a warning.
# Then the packages, unpacked together, are checked as an installed copy.
#   check_debian_packages.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$(realpath "$1") work=$2
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
fail() { echo "check_debian_packages: $*" >&2; exit 1; }

runtime=libqmfwpgu20 dev=libqmfwpgu-dev tool=wpg python=python3-wpg
packages=("$runtime" "$dev" "$tool" "$python")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
shopt -s nullglob
debs=("$build"/*.deb)
[ ${#debs[@]} -eq ${#packages[@]} ] || fail "${#debs[@]} packages in $build, not ${#packages[@]}: ${debs[*]##*/}"
deb_of() { echo "$build/$1_${version}_$(dpkg --print-architecture).deb"; }
for package in "${packages[@]}"; do
  [ -f "$(deb_of "$package")" ] || fail "no package $package $version in $build"
done

# The package a file belongs in.
package_for() {
  case $1 in
    usr/share/doc/*/*) local folder=${1#usr/share/doc/}; echo "${folder%%/*}" ;;
    usr/lib/"$multiarch"/libQm*.so.*) echo "$runtime" ;;
    usr/lib/"$multiarch"/libQm*.so | usr/include/wpg_filter/* | usr/lib/"$multiarch"/pkgconfig/* | \
      usr/lib/"$multiarch"/cmake/wpg_filter/*) echo "$dev" ;;
    usr/bin/wpg | usr/lib/"$multiarch"/wpg/*.so | usr/share/man/man1/wpg.1.gz | usr/share/thumbnailers/* | \
      usr/share/mime/packages/wpg.xml) echo "$tool" ;;
    usr/lib/python3/dist-packages/wpg/*) echo "$python" ;;
    *) echo "(none)" ;;
  esac
}

: >"$work/packaged"
for package in "${packages[@]}"; do
  # Files and links, not folders; a link's target cut off.
  dpkg-deb -c "$(deb_of "$package")" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' >"$work/$package.files"
  while read -r file; do
    belongs=$(package_for "$file")
    [ "$belongs" = "$package" ] || fail "$file is in $package; it belongs in $belongs"
  done <"$work/$package.files"
  for doc in copyright changelog.gz; do
    grep -qx "usr/share/doc/$package/$doc" "$work/$package.files" || fail "$package has no $doc"
  done
  cat "$work/$package.files" >>"$work/packaged"
done

# Every file that a full install puts under /usr, in exactly one package.
DESTDIR=$work/full cmake --install "$build" >/dev/null
(cd "$work/full" && find . ! -type d | sed 's|^\./||') | sort >"$work/installed"
sort "$work/packaged" >"$work/packaged.sorted"
twice=$(uniq -d "$work/packaged.sorted")
[ -z "$twice" ] || fail "in more than one package: $twice"
if ! diff "$work/installed" "$work/packaged.sorted" >"$work/unpackaged.diff"; then
  cat "$work/unpackaged.diff" >&2
  fail "the packages do not hold what the install installs (< installed only, > packaged only)"
fi

# Relations: on the run-time package of the same version; on Python, NumPy and
# Pillow only from the Python package.
field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }
for package in "$dev" "$tool" "$python"; do
  field "$package" Depends | grep -qF "$runtime (= $version)" || fail "$package does not depend on $runtime (= $version)"
done
field "$python" Depends | grep -qE '(^|, )python3 \(>= 3\.[0-9]+~\)' || fail "$python does not depend on its Python version"
field "$python" Depends | grep -qE '(^|, )python3-numpy(,|$)' || fail "$python does not depend on python3-numpy"
field "$python" Recommends | grep -qE '(^|, )python3-pil(,|$)' || fail "$python does not recommend python3-pil"
for package in "$runtime" "$dev" "$tool"; do
  relations="$(field "$package" Depends), $(field "$package" Recommends)"
  ! grep -q python <<<"$relations" || fail "$package names Python: $relations"
done
[ "$(field "$runtime" Section)" = libs ] && [ "$(field "$dev" Section)" = libdevel ] ||
  fail "the library packages are not in the sections libs and libdevel"

# The pkg-config file names /usr, so pkg-config leaves out the system's folders.
mkdir -p "$work/root"
for package in "${packages[@]}"; do dpkg -x "$(deb_of "$package")" "$work/root"; done
pc=$work/root/usr/lib/$multiarch/pkgconfig/wpg_filter.pc
grep -qx 'prefix=/usr' "$pc" || fail "wpg_filter.pc does not name the prefix /usr: $(head -1 "$pc")"
cflags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags wpg_filter)
[ -z "${cflags// /}" ] || fail "pkg-config gives the system's include folder: $cflags"
# The thumbnailer entry names the tool where the package puts it.
grep -q '^Exec=/usr/bin/wpg ' "$work/root/usr/share/thumbnailers/wpg.thumbnailer" ||
  fail "the thumbnailer entry does not run /usr/bin/wpg: $(grep '^Exec=' "$work/root/usr/share/thumbnailers/wpg.thumbnailer")"

deb_files=()
for package in "${packages[@]}"; do deb_files+=("$(deb_of "$package")"); done
lintian_status=0
lintian --fail-on error,warning "${deb_files[@]}" >"$work/lintian.log" 2>&1 || lintian_status=$?
sed 's/^/  lintian: /' "$work/lintian.log"
[ "$lintian_status" = 0 ] || fail "lintian found errors or warnings"

"$repo/tests/package/check_installed.sh" "$work/root/usr" "$work/installed-check" "$work/root"
echo "check_debian_packages: ${packages[*]} are complete, split as Debian splits them and lintian-clean"
