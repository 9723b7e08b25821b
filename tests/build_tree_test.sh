#!/usr/bin/env bash
# Builds the C examples through find_package(natprobe) with natprobe_DIR set to the build tree,
# before anything is installed, and runs them: they load the libraries of the build tree.
#
#   build_tree_test.sh SOURCE BUILD GENERATOR CC [FLAGS]
#
# FLAGS go to every compile and link of the examples (the sanitizer the project was built with).
set -euo pipefail

source_dir=$1 build_dir=$2 generator=$3 cc=$4 flags=${5:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "build tree test: $*" >&2
    exit 1
}

[ -f "$build_dir/natprobeTargets.cmake" ] || fail "no natprobeTargets.cmake in $build_dir"
warnings="-Wall -Wextra -Werror"
cmake -S "$source_dir/examples/c" -B "$work/c" -G "$generator" -Dnatprobe_DIR="$build_dir" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$warnings $flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" --no-warn-unused-cli >"$work/cmake.log" 2>&1 &&
    cmake --build "$work/c" >>"$work/cmake.log" 2>&1 || {
    cat "$work/cmake.log" >&2
    fail "the C examples do not build against the build tree"
}
grep -qF "$build_dir" "$work/c/CMakeCache.txt" || fail "natprobe was not found in the build tree"

# Without arguments each program exits 2 with its usage: it was linked and has loaded.
for program in detect report; do
    status=0
    "$work/c/$program" >/dev/null 2>"$work/$program.err" || status=$?
    [ "$status" -eq 2 ] || {
        cat "$work/$program.err" >&2
        fail "$program exited $status without arguments, not 2"
    }
done
echo "build tree test: the C examples built and ran against $build_dir"
