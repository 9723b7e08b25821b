# Sourced by the benchmark scripts: a scratch directory, the processes they start in the
# background, and their stop by PID on every exit.

bench_work=$(mktemp -d)
bench_pids=()

bench_cleanup() {
    local pid
    for pid in "${bench_pids[@]}"; do
        if kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$bench_work"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# Stops a process started here and waits for it.
bench_stop() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# Waits (at most 5 s) for the first line that a server writes to the file, and prints it.
bench_first_line() {
    local i
    for i in $(seq 50); do
        if [ -s "$1" ]; then
            head -n 1 "$1"
            return 0
        fi
        sleep 0.1
    done
    echo "$(basename "$0"): no ports printed in $1" >&2
    return 1
}
