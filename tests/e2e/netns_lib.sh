# shellcheck shell=bash disable=SC2034 # E2E_TC_STATUS and the like are read by the tests
# netns_lib.sh: shared set-up of the end-to-end tests that run the real trafcast on a veth pair
# inside a private network namespace. Sourced by tests/e2e/*_test.sh; not a test by itself. The
# checks, their counts and the way a test ends are those of tests/script_lib.sh.
#
# The namespace holds both ends of the pair, so nothing here touches the host's interfaces, and
# it has no IPv4 addresses and IPv6 switched off: the only IPv4 frames on the link are the ones
# the test sends with sendframes. Every process is started under `timeout` and recorded as the
# test's own (`own`, scripts/lib.sh), and the EXIT trap stops what is still running and deletes
# the namespace, failure or not. A test signals trafcast with `own_signal SIG "$E2E_TC_REAL"`
# and never with kill: the PID alone may belong to another process by then.

# shellcheck source=../script_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../script_lib.sh"

E2E_BUILD=$BUILD
E2E_NAME=${E2E_NAME:-e2e}
E2E_NS=""
E2E_TMP=""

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

# e2e_own PID...: records the PIDs a test set itself (E2E_TC_PID of a run it started by hand)
# and did not record: each while it is a child of this shell, which no other process can be.
e2e_own() {
    local pid
    for pid in "$@"; do [ -n "${OWN_START[$pid]:-}" ] || own "$pid"; done
}

# Stops processes started here: TERM first (timeout passes it on to its child), then KILL.
e2e_stop() {
    e2e_own "$@"
    own_stop "$@"
}

e2e_cleanup() {
    local rc=$?
    trap - EXIT INT TERM HUP
    # The timeout wrappers, and trafcast; what they ran in the namespace goes with it.
    own_stop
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
    command -v python3 >/dev/null 2>&1 || skip "python3 is not installed (it signals the test's own processes)"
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
    own "$pid"
    wait "$pid"
    rc=$?
    [ "$rc" -eq 0 ] || e2e_die "sendframes $* failed (status $rc)"
}

# Starts trafcast in directory DIR with standard input from STDIN (a path, or - for a closed
# descriptor 0) and the given settings, for E2E_TC_LIMIT seconds at most; sets E2E_TC_PID (the
# timeout wrapper) and E2E_TC_REAL (trafcast itself), both the test's own, and waits until
# trafcast is ready (capture_ready of scripts/lib.sh). The options in the array E2E_TC_OPTIONS
# go before the interface; with E2E_TC_CLOSE_ERR set, descriptor 2 is closed instead of going to
# DIR/stderr; standard output
# goes to DIR/stdout, or to E2E_TC_STDOUT when set (a path, or - for a closed descriptor 1).
# A command in the array E2E_TC_WRAP runs trafcast (it must exec it, so that the pid stays).
e2e_start_trafcast() {
    local dir=$1 stdin=$2
    shift 2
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
    own "$E2E_TC_PID"
    e2e_wait_ready "$dir/stderr" || e2e_die "trafcast $* did not open its capture"
}

# e2e_wait_ready [STDERR_FILE]: waits for the trafcast that the timeout wrapper E2E_TC_PID (an
# own process) runs, as its child or further down (a script that runs it), to be ready
# (capture_ready of scripts/lib.sh); sets E2E_TC_REAL, recorded as the test's own. Fails
# showing STDERR_FILE when the wrapper ends first. However busy the machine, 20 s is far more
# than the start takes; each look starts no process.
e2e_wait_ready() {
    local -a line next
    local pid
    E2E_TC_REAL=""
    for _ in $(seq 1000); do
        # The descendants of the wrapper, a generation at a time, each recorded as own.
        line=("$E2E_TC_PID")
        while [ ${#line[@]} -gt 0 ]; do
            next=()
            for pid in "${line[@]}"; do
                if [ "$pid" != "$E2E_TC_PID" ] && capture_ready "$pid"; then
                    E2E_TC_REAL=$pid
                    return 0
                fi
                own_child "$pid"
                next+=("${OWN_CHILDREN[@]}")
            done
            line=("${next[@]}")
        done
        own_alive "$E2E_TC_PID" || break
        sleep 0.02
    done
    echo "trafcast did not start capturing; its standard error:"
    [ -n "${1:-}" ] && cat "$1" 2>/dev/null
    return 1
}

# e2e_start_tcpdump FILE: tcpdump on the capture end writes every IPv4 frame to FILE as it comes
# (-U), its messages to FILE.err; sets E2E_TCPDUMP_PID (the test's own) and E2E_TCPDUMP_FILE, and
# returns once it
# listens: it says so once its filter is set, so no frame sent afterwards is missed.
e2e_start_tcpdump() {
    local file=$1
    E2E_TCPDUMP_FILE=$file
    timeout -k 2 60 ip netns exec "$E2E_NS" tcpdump -n -U -s 0 -i "$E2E_MON" -w "$file" ip \
        2>"$file.err" 3>&- 4>&- &
    E2E_TCPDUMP_PID=$!
    own "$E2E_TCPDUMP_PID"
    for _ in $(seq 1000); do
        grep -q 'listening on' "$file.err" 2>/dev/null && return 0
        own_alive "$E2E_TCPDUMP_PID" || break
        sleep 0.02
    done
    cat "$file.err" 2>/dev/null
    e2e_die "tcpdump did not start listening"
}

# e2e_pcap_frames FILE: the number of whole frames in the capture file FILE (0 when none).
e2e_pcap_frames() {
    tcpdump -r "$1" -n 2>/dev/null | wc -l
}

# e2e_stop_tcpdump FRAMES: waits until tcpdump's file holds FRAMES frames (libpcap hands them
# over in blocks up to a second after they came), at most 10 s, then ends tcpdump; fails the
# test when the frames did not all come.
e2e_stop_tcpdump() {
    local want=$1 got=0
    for _ in $(seq 200); do
        got=$(e2e_pcap_frames "$E2E_TCPDUMP_FILE")
        [ "$got" -ge "$want" ] && break
        sleep 0.05
    done
    own_signal INT "$E2E_TCPDUMP_PID"
    own_wait 5 "$E2E_TCPDUMP_PID" || own_stop "$E2E_TCPDUMP_PID"
    wait "$E2E_TCPDUMP_PID" 2>/dev/null
    [ "$got" -ge "$want" ] || e2e_die "tcpdump's file holds $got frames, not the $want sent"
}

# Number of packet sockets open in the namespace.
e2e_packet_sockets() {
    e2e_ns cat /proc/net/packet | tail -n +2 | wc -l
}

e2e_running() {
    e2e_own "$E2E_TC_PID"
    own_alive "$E2E_TC_PID"
}

# Waits up to SECONDS for trafcast to end (for the end itself, through its pidfd); sets
# E2E_TC_STATUS (empty while still running).
e2e_wait_exit() {
    E2E_TC_STATUS=""
    e2e_own "$E2E_TC_PID"
    # Not recorded and no longer a child: it has ended, and wait has its status.
    if [ -n "${OWN_START[$E2E_TC_PID]:-}" ]; then own_wait "$1" "$E2E_TC_PID" || return 1; fi
    wait "$E2E_TC_PID"
    E2E_TC_STATUS=$?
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

