# shellcheck shell=bash disable=SC2034 # build, station, sender, pin and quit_late are read by the benchmarks
# live_lib.sh: what the live benchmarks share, sourced by bench/live_vs_bare.sh and
# bench/station_share.sh: the build, a private namespace holding both ends of a veth pair (vmon
# where the capture runs, vinj where the frames are sent), the capture program's start and stop,
# and its CPU time. The EXIT trap stops what the benchmark started (the capture, the senders in
# sender_pids, each recorded with `own` of scripts/lib.sh) and deletes the namespace, on failure
# too.
#
# live_bench_setup SCRIPT_NAME NAMESPACE_PREFIX BUILD_DIR sets: build, station, sender, work, ns.

# shellcheck source=../scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

capture_pid=""
sender_pids=()
pin=() # a command the capture runs under, e.g. (taskset -c 3)

live_bench_cleanup() {
    local rc=$? pid
    own_stop || true
    for pid in "${sender_pids[@]}" $capture_pid; do wait "$pid" 2>/dev/null || true; done
    exec 3>&- 2>/dev/null || true
    netns_remove_all
    rm -rf "$work"
    exit "$rc"
}

live_bench_setup() {
    local name=$1 prefix=$2 here
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    build=$3
    [ "$(id -u)" -eq 0 ] || { echo "$name needs root (namespaces, raw sockets)"; exit 77; }
    "$here/scripts/deps"
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    cmake --build "$build" -j4 --target trafcast barereader sendframes >/dev/null
    build=$(cd "$build" && pwd)
    station=$(build_station "$build") || { echo "no TRAFCAST_MAC in the cache"; exit 1; }
    sender=$build/tools/sendframes

    ns=""
    work=$(mktemp -d)
    trap live_bench_cleanup EXIT
    trap 'exit 130' INT TERM HUP

    ns="$prefix-$$"
    netns_add "$ns"
    ip -n "$ns" link add vmon type veth peer name vinj
    ip -n "$ns" link set vmon up
    ip -n "$ns" link set vinj up

    # The quit channel of trafcast: a FIFO the benchmark keeps open for writing on descriptor 3.
    mkfifo "$work/quit"
    exec 3<>"$work/quit"
}

packet_sockets() { ip netns exec "$ns" cat /proc/net/packet | tail -n +2 | wc -l; }

# CPU time of a process in nanoseconds, every thread included.
cpu_ns() {
    local total=0 f v
    for f in /proc/"$1"/task/*/schedstat; do
        read -r v _ <"$f" || continue
        total=$((total + v))
    done
    echo "$total"
}

# Starts a capture program in the namespace in directory $work/run, under "${pin[@]}"; sets
# capture_pid once its packet socket exists.
start_capture() {
    local before
    before=$(packet_sockets)
    rm -rf "$work/run"
    mkdir "$work/run"
    (
        cd "$work/run" || exit 1
        exec 0<"$work/quit" 3>&-
        exec ip netns exec "$ns" "${pin[@]}" "$@" >"$work/run/stdout" 2>"$work/run/stderr"
    ) &
    capture_pid=$!
    own "$capture_pid"
    for _ in $(seq 200); do
        if [ "$(packet_sockets)" -gt "$before" ]; then
            sleep 0.5 # the filter follows the socket
            return 0
        fi
        own_alive "$capture_pid" || break
        sleep 0.05
    done
    cat "$work/run/stderr" >&2
    echo "capture did not start: $*" >&2
    exit 1
}

# Waits up to 5 s for the capture to end after it was told to.
wait_capture() {
    if ! own_wait 5 "$capture_pid"; then
        echo "capture did not stop" >&2
        exit 1
    fi
    wait "$capture_pid" || true
    capture_pid=""
}

# Ends trafcast after a measurement with a q on its standard input. Should the quit wait for a
# frame, as a build that ends only at the next frame does, the command "$@" sends one and
# quit_late is 1 (that frame is then counted too), else 0.
quit_trafcast() {
    echo q >&3
    sleep 0.5
    quit_late=0
    if own_alive "$capture_pid"; then
        "$@"
        quit_late=1
    fi
    wait_capture
}

# Ends the bare reader, which prints its count when interrupted.
stop_barereader() {
    own_signal INT "$capture_pid"
    wait_capture
}
