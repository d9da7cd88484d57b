#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every command, option and exit status that `wpg --help` lists appears in
# the man page:  check_man_page.sh WPG MAN_PAGE
set -euo pipefail
tool=$1 page=$2
help=$("$tool" --help)
# The page as text: no font changes, plain hyphens.
text=$(sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/\\&//g' "$page")
missing=0
report() { echo "$(basename "$page") does not mention $1, which wpg --help lists" >&2; missing=1; }

options=$(grep -oE '(^|[][[:space:](|])--?[A-Za-z][A-Za-z0-9-]*' <<<"$help" | sed -E 's/^[^-]//' | sort -u)
[ -n "$options" ] || { echo "found no options in wpg --help" >&2; exit 1; }
for option in $options; do
  grep -qE -- "(^|[^A-Za-z0-9-])$option([^A-Za-z0-9-]|\$)" <<<"$text" || report "the option $option"
done

commands=$(grep -oE '^(usage:)? +wpg [a-z]+' <<<"$help" | awk '{print $NF}' | sort -u)
for command in $commands; do
  grep -qE "wpg $command( |\$)" <<<"$text" || report "the command $command"
done

statuses=$(sed -n '/^Exit status:/,$p' <<<"$help" | grep -oE '^ +[0-9][0-9+N]*' | tr -d ' ')
[ -n "$statuses" ] || { echo "found no exit statuses in wpg --help" >&2; exit 1; }
for status in $statuses; do
  grep -qx -- "\.B $status" "$page" || report "the exit status $status"
done
[ "$missing" = 0 ] && echo "man page covers $(wc -w <<<"$options") options, $(wc -w <<<"$commands") commands and $(wc -w <<<"$statuses") exit statuses"
