#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages listed in scripts/debian-packages.txt that are
# not installed yet: those of the sections named (`setup.sh tool`: what
# building the tool needs), or of every section. Does nothing when all of them
# are there, so it is safe to run before every build.
#   setup.sh [SECTION...]
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
list="$repo/scripts/debian-packages.txt"
sections=("$@")

wanted=() section="" known=()
while read -r line; do
  line=${line%%#*}
  line=${line//[[:space:]]/}
  if [[ $line == \[*\] ]]; then
    section=${line:1:-1}
    known+=("$section")
  elif [ -n "$line" ]; then
    if [ ${#sections[@]} -eq 0 ] || [[ " ${sections[*]} " == *" $section "* ]]; then
      wanted+=("$line")
    fi
  fi
done <"$list"
for name in "${sections[@]}"; do
  [[ " ${known[*]} " == *" $name "* ]] || { echo "setup: no section [$name] in $list" >&2; exit 1; }
done

installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

missing=()
for package in "${wanted[@]}"; do
  installed "$package" || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#wanted[@]} packages are installed"
  exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: missing packages (${missing[*]}) and no apt-get: this needs Debian 12 or a relative" >&2
  exit 1
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "setup: missing packages (${missing[*]}); run as root or install sudo" >&2
    exit 1
  fi
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Packages named name:i386 (32-bit Wine) need the i386 architecture before
# apt-get update fetches its package lists.
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
    ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
fi
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
