#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# On a fresh Debian 12 (a minimal debootstrap system in WORK_DIR, entered
# with chroot; as root, with Debian's archive reachable): runs
# scripts/run-example.sh, whose set-up must install all that building the
# tool needs, and in a second copy installs the Debian packages in BUILD_DIR
# with `apt install ./...deb` and uses each piece from there: the tool
# (convert, thumbnail, the thumbnailer entry, its MIME type in the database
# that shared-mime-info's trigger rebuilt, the man page), the Python package
# through Pillow, and two hosts built against the development package, the C
# example through pkg-config and the C++ host through find_package. Then it
# purges the packages and checks that they leave no file behind and no type
# in the database.
#   check_fresh_debian.sh BUILD_DIR WORK_DIR [MIRROR]
set -euo pipefail
build=$(realpath "$1") work=$2 mirror=${3:-http://deb.debian.org/debian}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "check_fresh_debian: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root (debootstrap, chroot)"
shopt -s nullglob
debs=("$build"/*.deb)
[ ${#debs[@]} -gt 0 ] || fail "no packages in $build (scripts/build-packages.sh makes them)"

bash "$repo/scripts/setup.sh" fresh-debian
work=$(realpath -m "$work")
mounted=()
unmount_all() { for dir in "${mounted[@]}"; do umount "$dir" || true; done; }
trap unmount_all EXIT
# What an interrupted run left mounted goes before its files do.
while read -r target; do umount "$target"; done < <(findmnt -rn -o TARGET | grep -F "$work/" || true)
rm -rf "$work"
mkdir -p "$work"
debootstrap --variant=minbase bookworm "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log"; fail "debootstrap failed"; }
cp /etc/resolv.conf "$work/base/etc/resolv.conf"

# A copy of the fresh system as $root, entered by in_root.
fresh_root() {
  root=$work/$1
  cp -a "$work/base" "$root"
  mount -t proc proc "$root/proc"
  mounted+=("$root/proc")
}
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 sh -euc "$1"; }

# The example's set-up installs what building the tool needs, and no more
# than that builds it.
fresh_root example
mkdir -p "$root/src"
(cd "$repo" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$root/src"
in_root 'cd /src && bash scripts/run-example.sh && [ "$(ls out/*.png | wc -l)" = "$(ls examples/*.wpg | wc -l)" ]' \
  >"$work/example.log" 2>&1 || { tail -n 30 "$work/example.log"; fail "run-example.sh did not build and run the tool"; }
echo "check_fresh_debian: run-example.sh built the tool and converted the examples"

fresh_root packages
mkdir -p "$root/check/debs"
cp "${debs[@]}" "$root/check/debs/"
cp -r "$repo/examples" "$repo/tests/consumer" "$root/check/"
in_root 'cd /check
export DEBIAN_FRONTEND=noninteractive
apt-get -o Dpkg::Use-Pty=0 update -q >/dev/null
apt-get -o Dpkg::Use-Pty=0 install -y -q ./debs/*.deb shared-mime-info
dpkg -s libqmfwpgu20 libqmfwpgu-dev wpg python3-wpg python3-numpy python3-pil >/dev/null' >"$work/install.log" 2>&1 ||
  { tail -n 30 "$work/install.log"; fail "the packages did not install"; }
echo "check_fresh_debian: installed $(cd "$root/check/debs" && echo *.deb)"

in_root 'cd /check
wpg --version | grep -q "^module Qmfwpgu .*: /usr/lib/.*/libQmfwpgu\.so\.20"
wpg info examples/colour-wheel.wpg
wpg convert examples/colour-wheel.wpg wheel.png
wpg thumbnail -s 32 examples/colour-wheel.wpg thumb.png
grep -q "^Exec=/usr/bin/wpg thumbnail" /usr/share/thumbnailers/wpg.thumbnailer
grep -qa "^\[60:application/x-wpg\]" /usr/share/mime/magic
gzip -t /usr/share/man/man1/wpg.1.gz
python3 -c "import sys, wpg.pillow; from PIL import Image
image = Image.open(sys.argv[1]); image.load(); print(wpg.__file__, image.size, image.mode)" examples/greys-256.wpg' ||
  fail "a piece did not work from the packages"

in_root 'cd /check
export DEBIAN_FRONTEND=noninteractive
apt-get -o Dpkg::Use-Pty=0 install -y -q --no-install-recommends gcc g++ cmake make pkg-config >/dev/null' >>"$work/install.log" 2>&1 ||
  { tail -n 30 "$work/install.log"; fail "the compilers did not install"; }
cp "$repo/examples/host/wpg_host_example.c" "$root/check/"
in_root 'cd /check
[ -z "$(pkg-config --cflags wpg_filter)" ]
cc -std=c11 -Wall -Wextra -pedantic -Werror wpg_host_example.c $(pkg-config --cflags --libs wpg_filter) -o host
./host examples/colour-wheel.wpg wheel.ppm
cmake -S consumer -B consumer-build >/dev/null && cmake --build consumer-build >/dev/null
consumer-build/wpg_consumer examples/colour-wheel.wpg' ||
  fail "a host did not build against the development package or did not run"

in_root 'export DEBIAN_FRONTEND=noninteractive
apt-get -o Dpkg::Use-Pty=0 purge -y -q libqmfwpgu20 libqmfwpgu-dev wpg python3-wpg >/dev/null
! ls /usr/lib/python3/dist-packages/wpg /usr/share/doc/wpg /usr/include/wpg_filter /usr/lib/*/libQm* 2>/dev/null
! grep -qa "application/x-wpg\]" /usr/share/mime/magic' ||
  fail "the purged packages left files behind"
unmount_all
mounted=()
rm -rf "$work/base" "$work/example" "$work/packages"
echo "check_fresh_debian: the packages install on a fresh Debian 12, work from there and purge cleanly"
