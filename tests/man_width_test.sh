#!/usr/bin/env bash
# Checks that the manual pages render without a line wider than 80 columns, as on a terminal of
# that width, and without warnings from the formatter.
#   tests/man_width_test.sh PAGE...
# Exits 77 (skipped) when man is not installed.
set -uo pipefail
command -v man >/dev/null || { echo "skipped: man (man-db) is not installed"; exit 77; }
warnings=$(mktemp) || exit 1
trap 'rm -f "$warnings"' EXIT
status=0
for page in "$@"; do
    # The C locale renders plain ASCII, so that a byte is a column.
    text=$(MANWIDTH=80 LC_ALL=C man -l "$page" 2>"$warnings") || status=1
    if [ -s "$warnings" ]; then
        echo "$page: the formatter warns:"
        cat "$warnings"
        status=1
    fi
    wide=$(printf '%s\n' "$text" | awk 'length > 80 {print length ": " $0}')
    if [ -n "$wide" ]; then
        echo "$page: lines over 80 columns:"
        printf '%s\n' "$wide"
        status=1
    fi
done
exit $status
