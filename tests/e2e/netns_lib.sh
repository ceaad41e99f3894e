# shellcheck shell=bash disable=SC2034 # E2E_TC_STATUS and the like are read by the tests
# netns_lib.sh: shared set-up of the end-to-end tests that run the real trafcast on a veth pair
# inside a private network namespace. Sourced by tests/e2e/*_test.sh; not a test by itself. The
# checks, their counts and the way a test ends are those of tests/script_lib.sh.
#
# The namespace holds both ends of the pair, so nothing here touches the host's interfaces, and
# it has no IPv4 addresses and IPv6 switched off: the only IPv4 frames on the link are the ones
# the test sends with sendframes. Every process is started under `timeout`, and the EXIT trap
# stops what is still running (by its own pid) and deletes the namespace, failure or not.

# shellcheck source=../script_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../script_lib.sh"

E2E_BUILD=$BUILD
E2E_NAME=${E2E_NAME:-e2e}
E2E_NS=""
E2E_TMP=""
E2E_PIDS=()

# Monitor end and injection end of the veth pair.
E2E_MON=vmon
E2E_INJ=vinj
# How long, in seconds, a trafcast that e2e_start_trafcast starts may run at most.
E2E_TC_LIMIT=60
E2E_TC_OPTIONS=()
E2E_TC_WRAP=()

e2e_die() {
    echo "FAILED: $*" >&2
    exit 1
}

# Stops a process started here: TERM first (timeout passes it on to its child), then KILL.
e2e_stop() {
    local pid
    for pid in "$@"; do kill -TERM "$pid" 2>/dev/null; done
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        local alive=0
        for pid in "$@"; do kill -0 "$pid" 2>/dev/null && alive=1; done
        [ "$alive" -eq 0 ] && return 0
        sleep 0.1
    done
    for pid in "$@"; do kill -KILL "$pid" 2>/dev/null; done
}

e2e_cleanup() {
    local rc=$?
    trap - EXIT INT TERM HUP
    # Both the timeout wrappers and what they run: a killed wrapper would leave its child.
    local pids=("${E2E_PIDS[@]}")
    local pid child
    for pid in "${E2E_PIDS[@]}"; do
        for child in $(pgrep -P "$pid" 2>/dev/null); do pids+=("$child"); done
    done
    if [ ${#pids[@]} -gt 0 ]; then
        e2e_stop "${pids[@]}"
        for pid in "${E2E_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    fi
    netns_remove_all
    if [ -n "$E2E_TMP" ]; then
        if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ] && [ -n "${E2E_KEEP:-}" ]; then
            echo "kept $E2E_TMP"
        else
            rm -rf "$E2E_TMP"
        fi
    fi
    exit "$rc"
}

# Checks the prerequisites, then builds the namespace and the veth pair (skip when impossible).
e2e_setup() {
    [ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, raw sockets, promiscuous capture)"
    command -v ip >/dev/null 2>&1 || skip "the ip tool (iproute2) is not installed"
    command -v timeout >/dev/null 2>&1 || skip "timeout (coreutils) is not installed"
    command -v mkfifo >/dev/null 2>&1 || skip "mkfifo is not installed"
    E2E_TRAFCAST=$(program trafcast) || exit 1
    E2E_SENDFRAMES=$(program sendframes) || exit 1
    E2E_STATION=$(build_station "$E2E_BUILD") ||
        e2e_die "no TRAFCAST_MAC:STRING=xx:xx:xx:xx:xx:xx in $E2E_BUILD/CMakeCache.txt (got '$E2E_STATION')"

    trap e2e_cleanup EXIT
    trap 'exit 130' INT TERM HUP
    E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/trafcast-$E2E_NAME.XXXXXX") || e2e_die "mktemp failed"
    local ns="trafcast-$E2E_NAME-$$-$RANDOM"
    if ! netns_add "$ns" 2>"$E2E_TMP/netns.err"; then
        skip "cannot create a network namespace: $(head -n 1 "$E2E_TMP/netns.err")"
    fi
    E2E_NS=$ns
    if ! timeout 10 ip -n "$E2E_NS" link add "$E2E_MON" type veth peer name "$E2E_INJ" \
        2>"$E2E_TMP/veth.err"; then
        skip "cannot create a veth pair in a namespace: $(head -n 1 "$E2E_TMP/veth.err")"
    fi
    timeout 10 ip -n "$E2E_NS" link set "$E2E_MON" up || e2e_die "cannot bring $E2E_MON up"
    timeout 10 ip -n "$E2E_NS" link set "$E2E_INJ" up || e2e_die "cannot bring $E2E_INJ up"
    echo "namespace $E2E_NS, capture on $E2E_MON, frames sent on $E2E_INJ, station $E2E_STATION"
}

# Runs a command inside the namespace, bounded in time.
e2e_ns() {
    timeout -k 2 30 ip netns exec "$E2E_NS" "$@"
}

# Sends frames on the injection end: e2e_send ARGS... (sendframes options, -i is added).
# The summary goes to standard output; a failing sender fails the test. It runs in the
# background and is waited for, so that a signal to the test is handled at once.
e2e_send() {
    # An explicit <&0: a background command would read /dev/null otherwise.
    timeout -k 2 120 ip netns exec "$E2E_NS" "$E2E_SENDFRAMES" -i "$E2E_INJ" "$@" <&0 3>&- 4>&- &
    local pid=$! rc
    E2E_PIDS+=("$pid")
    wait "$pid"
    rc=$?
    [ "$rc" -eq 0 ] || e2e_die "sendframes $* failed (status $rc)"
}

# Starts trafcast in directory DIR with standard input from STDIN (a path, or - for a closed
# descriptor 0) and the given settings, for E2E_TC_LIMIT seconds at most; sets E2E_TC_PID (the
# timeout wrapper) and E2E_TC_REAL (trafcast itself) and waits until its packet socket exists in
# the namespace. The options in the array E2E_TC_OPTIONS go before the interface; with
# E2E_TC_CLOSE_ERR set, descriptor 2 is closed instead of going to DIR/stderr; standard output
# goes to DIR/stdout, or to E2E_TC_STDOUT when set (a path, or - for a closed descriptor 1).
# A command in the array E2E_TC_WRAP runs trafcast (it must exec it, so that the pid stays).
e2e_start_trafcast() {
    local dir=$1 stdin=$2
    shift 2
    local before
    before=$(e2e_packet_sockets)
    (
        cd "$dir" || exit 1
        if [ "$stdin" = "-" ]; then exec 0<&-; else exec <"$stdin"; fi
        if [ -n "${E2E_TC_CLOSE_ERR:-}" ]; then exec 2>&-; else exec 2>"$dir/stderr"; fi
        case ${E2E_TC_STDOUT:-} in
            "") exec >"$dir/stdout" ;;
            -) exec >&- ;;
            *) exec >"$E2E_TC_STDOUT" ;;
        esac
        exec timeout -k 2 "$E2E_TC_LIMIT" ip netns exec "$E2E_NS" "${E2E_TC_WRAP[@]}" \
            "$E2E_TRAFCAST" "${E2E_TC_OPTIONS[@]}" "$E2E_MON" "$@" 3>&- 4>&-
    ) &
    E2E_TC_PID=$!
    E2E_PIDS+=("$E2E_TC_PID")
    E2E_TC_REAL=""
    for _ in $(seq 100); do
        [ -z "$E2E_TC_REAL" ] && E2E_TC_REAL=$(pgrep -P "$E2E_TC_PID" | head -n 1)
        if [ -n "$E2E_TC_REAL" ] && [ "$(e2e_packet_sockets)" -gt "$before" ]; then
            # The socket exists; give the filter and the watcher thread a moment to follow.
            sleep 0.3
            return 0
        fi
        kill -0 "$E2E_TC_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "trafcast did not start capturing; its standard error:"
    cat "$dir/stderr" 2>/dev/null
    e2e_die "trafcast $* did not open its capture"
}

# Number of packet sockets open in the namespace.
e2e_packet_sockets() {
    e2e_ns cat /proc/net/packet | tail -n +2 | wc -l
}

e2e_running() {
    kill -0 "$E2E_TC_PID" 2>/dev/null
}

# Waits up to SECONDS for trafcast to end; sets E2E_TC_STATUS (empty while still running).
e2e_wait_exit() {
    local limit=$1
    E2E_TC_STATUS=""
    for _ in $(seq $((limit * 20))); do
        if ! e2e_running; then
            wait "$E2E_TC_PID"
            E2E_TC_STATUS=$?
            return 0
        fi
        sleep 0.05
    done
    return 1
}

# Checks that trafcast ends within $1 seconds with status 0, once WHAT ($2, e.g. "q") was done
# to end it.
e2e_expect_exit() {
    if e2e_wait_exit "$1"; then
        check "$2 ends it within $1 s, status 0 (got $E2E_TC_STATUS)" test "$E2E_TC_STATUS" -eq 0
    else
        check_failed "trafcast did not end within $1 s of $2"
    fi
}

# The chunk ticks a run with 2-second chunks had to fire, from the offsets it wrote to
# alltrafic.txt (OFF) and the ticks it wrote to zintr.txt (ZT): sets E2E_TICKS. A tick is due
# every second second from 2 on; the first written second at or after its due second fires it,
# for the latest even second reached, and the next is due two seconds later. The last frame's
# second is never written, so a tick it fired may come last: ZT's last tick is taken when it is
# one more than the rest, even and due.
e2e_expected_ticks() {
    local i due=2 nz=${#ZT[@]}
    E2E_TICKS=()
    for ((i = 0; i < ${#OFF[@]}; i++)); do
        if ((OFF[i] >= due)); then
            E2E_TICKS+=($((OFF[i] - OFF[i] % 2)))
            due=$((OFF[i] - OFF[i] % 2 + 2))
        fi
    done
    if ((nz == ${#E2E_TICKS[@]} + 1)) && ((ZT[nz - 1] >= due && ZT[nz - 1] % 2 == 0)); then
        E2E_TICKS+=("${ZT[nz - 1]}")
    fi
}

# utime + stime of a process in clock ticks, all its threads included.
e2e_cpu_ticks() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    # Fields after the command name: state is field 3, utime 14, stime 15.
    # shellcheck disable=SC2086 # split into fields on purpose
    set -- $stat
    echo $((${12} + ${13}))
}

