#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what was installed, builds the C and C++
# examples against it through find_package and through pkg-config, and runs them against
# natprobed from the same prefix on loopback: the detection against server 1's two addresses, the
# report against server 1 and a second natprobed as server 2. Checks that the README prints the
# report example as it is.
#
#   install_test.sh SOURCE BUILD VERSION LIBDIR SHARED DAEMON CLI GENERATOR CC CXX [FLAGS]
#
# SHARED is ON for shared libraries; DAEMON and CLI are ON when natprobed and natprobe are built;
# FLAGS go to every compile and link of the examples (the sanitizer the project was built with).
set -euo pipefail

source_dir=$1 build_dir=$2 version=$3 libdir=$4 shared=$5 daemon=$6 cli=$7 generator=$8
cc=$9 cxx=${10} flags=${11:-}

case $libdir in
/*) echo "install test: needs a relative library directory, not $libdir" >&2; exit 1 ;;
esac

work=$(mktemp -d)
daemon_pid=""
server2_pid=""
cleanup() {
    local pid
    for pid in $daemon_pid $server2_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "install test: $*" >&2
    exit 1
}

prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" || {
    cat "$work/install.log" >&2
    fail "cmake --install failed"
}

expect_file() {
    [ -e "$prefix/$1" ] || fail "not installed: $1"
}
expect_file include/natprobe.h
expect_file include/zep.h
expect_file include/natreport.h
expect_file include/natpair.h
expect_file "$libdir/cmake/natprobe/natprobeConfig.cmake"
expect_file "$libdir/cmake/natprobe/natprobeConfigVersion.cmake"
expect_file "$libdir/pkgconfig/natprobe.pc"
expect_file "$libdir/pkgconfig/natreport.pc"
if [ "$shared" = ON ]; then
    major=${version%%.*}
    for lib in natprobe zep natreport; do
        expect_file "$libdir/lib$lib.so"
        expect_file "$libdir/lib$lib.so.$version"
        soname=$(readelf -d "$prefix/$libdir/lib$lib.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
        [ "$soname" = "lib$lib.so.$major" ] || fail "lib$lib.so has SONAME '$soname'"
        expect_file "$libdir/$soname"
    done
else
    expect_file "$libdir/libnatprobe.a"
    expect_file "$libdir/libzep.a"
    expect_file "$libdir/libnatreport.a"
fi
tools=()
if [ "$daemon" = ON ]; then
    expect_file share/man/man8/natprobed.8
    expect_file lib/systemd/system/natprobed.service
    grep -qx "ExecStart=$prefix/sbin/natprobed .*" "$prefix/lib/systemd/system/natprobed.service" ||
        fail "the systemd unit does not start $prefix/sbin/natprobed"
    tools+=(sbin/natprobed)
fi
if [ "$cli" = ON ]; then
    expect_file share/man/man1/natprobe.1
    tools+=(bin/natprobe)
fi
for tool in "${tools[@]}"; do
    expect_file "$tool"
    "$prefix/$tool" --version | grep -qF "$version" || fail "$tool --version does not show $version"
done

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
for package in natprobe natreport; do
    [ "$(pkg-config --modversion $package)" = "$version" ] ||
        fail "pkg-config reports version $(pkg-config --modversion $package) of $package, not $version"
done

# The README shows the report example whole.
readme=$(<"$source_dir/README.md")
example=$(<"$source_dir/examples/c/report.c")
[[ "$readme" == *'```c'$'\n'"$example"$'\n''```'* ]] ||
    fail "README.md does not show examples/c/report.c as it is"

warnings="-Wall -Wextra -Werror"
programs=()
reports=()
for example in c cpp; do
    cmake -S "$source_dir/examples/$example" -B "$work/$example-cmake" -G "$generator" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_C_FLAGS="$warnings $flags" -DCMAKE_CXX_FLAGS="$warnings $flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags" --no-warn-unused-cli >"$work/$example-cmake.log" 2>&1 &&
        cmake --build "$work/$example-cmake" >>"$work/$example-cmake.log" 2>&1 || {
        cat "$work/$example-cmake.log" >&2
        fail "the $example example does not build through find_package"
    }
    programs+=("$work/$example-cmake/detect")
    [ "$example" = c ] && reports+=("$work/$example-cmake/report")

    # The pkg-config build runs in a copy, so that nothing is written into the source tree.
    cp -r "$source_dir/examples/$example" "$work/$example-pkgconfig"
    make -C "$work/$example-pkgconfig" CC="$cc" CXX="$cxx" CFLAGS="$warnings $flags" \
        CXXFLAGS="$warnings $flags" LDFLAGS="$flags" >"$work/$example-make.log" 2>&1 || {
        cat "$work/$example-make.log" >&2
        fail "the $example example does not build through pkg-config"
    }
    programs+=("$work/$example-pkgconfig/detect")
    [ "$example" = c ] && reports+=("$work/$example-pkgconfig/report")
done

built=$((${#programs[@]} + ${#reports[@]}))
if [ "$daemon" != ON ]; then
    echo "install test: installed and built $built programs; no natprobed to run them against"
    exit 0
fi

# wait_port NAME PID: waits for natprobed's "ports P Q" line in $work/NAME.out and prints P.
wait_port() {
    local port=""
    for _ in $(seq 100); do
        port=$(sed -n 's/^ports \([0-9][0-9]*\) [0-9][0-9]*$/\1/p' "$work/$1.out")
        [ -n "$port" ] && break
        kill -0 "$2" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$port" ] || {
        cat "$work/$1.err" >&2
        fail "natprobed ($1) did not report its ports"
    }
    echo "$port"
}

"$prefix/sbin/natprobed" -a 127.0.0.1 -b 127.0.0.2 -p 0 -q 0 >"$work/natprobed.out" \
    2>"$work/natprobed.err" &
daemon_pid=$!
port=$(wait_port natprobed "$daemon_pid")
"$prefix/sbin/natprobed" -a 127.0.0.3 -p 0 -q 0 >"$work/server2.out" 2>"$work/server2.err" &
server2_pid=$!
port2=$(wait_port server2 "$server2_pid")

# Programs built through pkg-config carry no run path, so they find the libraries through the
# loader's path.
for program in "${programs[@]}"; do
    output=$(LD_LIBRARY_PATH="$prefix/$libdir" timeout 60 "$program" 127.0.0.1 127.0.0.1 \
        "$port" 127.0.0.2 "$port" 2>"$work/detect.err") || {
        cat "$work/detect.err" >&2
        fail "$program failed against natprobed"
    }
    grep -qxF "NAT type: 5 (open-internet)" <<<"$output" &&
        grep -qxF "public address: 127.0.0.1" <<<"$output" ||
        fail "$program printed an unexpected result: $output"
done
for program in "${reports[@]}"; do
    output=$(LD_LIBRARY_PATH="$prefix/$libdir" timeout 60 "$program" 127.0.0.1 127.0.0.1 \
        "$port" 127.0.0.3 "$port2" 2>"$work/report.err") || {
        cat "$work/report.err" >&2
        fail "$program failed against natprobed"
    }
    grep -qxF "mapping: no-nat" <<<"$output" && grep -qxF "NAT type: 5" <<<"$output" &&
        grep -qx "public endpoint: 127.0.0.1 port [0-9]*" <<<"$output" &&
        grep -q "^mapping: " "$work/report.err" ||
        fail "$program printed an unexpected result: $output $(cat "$work/report.err")"
done
echo "install test: installed, built $built programs and ran them against natprobed"
