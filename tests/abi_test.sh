#!/usr/bin/env bash
# Compares the ABI of the built libnatreport with the baseline committed in abi/: the exported
# functions and every type they reach through the public headers, as abigail-tools read them from
# the library's debug information. Any difference fails: a compatible one (a new function, a field
# appended to NatReportOptions or NatReport) is accepted by refreshing the baseline with --update
# in the same change, so that a reviewer sees it.
#
#   abi_test.sh LIBRARY BASELINE HEADERS [--update]
#
# Exits 77 (skipped) when abigail-tools are not installed, or when the library is built for
# another architecture than the baseline's (its records have other sizes there).
set -euo pipefail

library=$1 baseline=$2 headers=$3 update=${4:-}
command -v abidw >/dev/null && command -v abidiff >/dev/null || {
    echo "skipped: abidw and abidiff (Debian package abigail-tools) are not installed"
    exit 77
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The dump names each translation unit by its path; only the part inside the tree is kept, so that
# the baseline does not depend on where the tree was built.
source_dir=$(cd "$headers/.." && pwd)
abidw --headers-dir "$headers" --no-show-locs --no-corpus-path --no-comp-dir-path \
    --no-elf-needed --drop-private-types --exported-interfaces-only --type-id-style hash \
    "$(readlink -f "$library")" | sed "s|path='$source_dir/|path='|" >"$work/current.abi"

if [ "$update" = --update ]; then
    cp "$work/current.abi" "$baseline"
    echo "abi test: wrote $baseline"
    exit 0
fi

architecture() {
    sed -n "1s/.*architecture='\([^']*\)'.*/\1/p" "$1"
}
[ "$(architecture "$work/current.abi")" = "$(architecture "$baseline")" ] || {
    echo "skipped: the baseline is for $(architecture "$baseline"), the library for" \
        "$(architecture "$work/current.abi")"
    exit 77
}

status=0
abidiff --no-show-locs "$baseline" "$work/current.abi" >"$work/diff.txt" || status=$?
if [ "$status" -ne 0 ]; then
    cat "$work/diff.txt"
    echo "abi test: libnatreport's ABI differs from $baseline (abidiff exit $status)."
    echo "A change that keeps old callers working (new functions, fields appended to the sized"
    echo "records) refreshes the baseline: bash $0 LIBRARY $baseline $headers --update"
    exit 1
fi
echo "abi test: libnatreport's ABI matches $baseline"
