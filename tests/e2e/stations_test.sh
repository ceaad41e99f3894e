#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below run through check
# stations_test.sh: several stations in one live trafcast on a veth pair in a private
# namespace. Usage: bash tests/e2e/stations_test.sh BUILD_DIR (root; 77 when it cannot)
#
# 1. Two stations, ended by q (1b: q right after the last frames, which the drain still hands
# on); 2. three stations, ended by SIGTERM. Each time: one process (no child) with one packet
#    socket for all of them, status 0, and each station's directory exactly what
#    trafcast-replay of that station alone writes from a capture of the same frames (tcpdump's,
#    on the same interface); one metrics file with every station, each family described once,
#    promtool clean.
# 3. Stalled stations: A's alltrafic.txt a FIFO no one reads, B's directory on a full tmpfs.
#    Every other station counts every frame, A and B lose only the lines of their unwritable
#    files, one line each on standard error, and q (3a) or SIGTERM (3b) ends the run at once.
# 4. --all-stations: every unicast source on the link a station from its first frame, but the
#    capture interface's own address and an --ignore'd one; each exactly a replay of it alone
#    from its first frame in tcpdump's capture; one process, one packet socket.

export E2E_NAME=stations
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
e2e_setup
command -v tcpdump >/dev/null 2>&1 || skip "tcpdump is not installed"
REPLAY=$(program trafcast-replay) || exit 1

A=0a:00:00:00:00:0a
B=0a:00:00:00:00:0b
C=0a:00:00:00:00:0c
P=02:00:00:00:00:99 # a peer that is no station
FILES=(alltrafic.txt zintr.txt data.txt estim.txt)
SETTINGS=(2 1 1 1 2)

# The frames of every case: each station to and from the peer, stations to each other,
# refused header lengths (every station's run reports them) and frames of nobody watched.
frames_script() {
    for _ in 1 2 3 4 5 6; do
        echo "$A $P 100 3"
        echo "$P $A 900 2"
        echo "$B $P 200 2"
        echo "$P $B 700 3"
        echo "$C $P 300 1"
        echo "$A $B 400 1"
        echo "$B $C 500 1"
        echo "$P $P 600 2 ihl=4"
        echo "$P 02:00:00:00:00:98 800 2"
        echo "sleep 0.4"
    done
}

# The frames of frames_script that tcpdump records: every one sent.
FRAMES_SENT=$(frames_script | awk '$1 != "sleep" { n += $4 } END { print n }')

same_files() {
    local f
    for f in "${FILES[@]}"; do
        cmp -s "$1/$f" "$2/$f" || { echo "    $1/$f and $2/$f differ"; return 1; }
    done
}

# run_case DIR HOW STATIONS...: the stations watched by one trafcast, ended by HOW (q or TERM).
run_case() {
    local dir=$1 how=$2
    shift 2
    local m before after runs
    mkdir -p "$dir/files"
    mkfifo "$dir/stdin.fifo"
    exec 3<>"$dir/stdin.fifo"
    E2E_TC_OPTIONS=(--dir "$dir/files" --metrics "$dir/m.prom")
    for m in "$@"; do E2E_TC_OPTIONS+=(--mac "$m"); done
    before=$(e2e_packet_sockets)
    e2e_start_trafcast "$dir" "$dir/stdin.fifo" "${SETTINGS[@]}"
    E2E_TC_OPTIONS=()
    after=$(e2e_packet_sockets)
    check "one packet socket for $# stations ($before before, $after now)" \
        test "$after" -eq $((before + 1))
    runs=$(cat /proc/"$E2E_TC_REAL"/task/*/children | wc -w)
    check "one process: no child ($runs)" test "$runs" -eq 0
    e2e_start_tcpdump "$dir/cap.pcap"
    frames_script | e2e_send --script --rate 200 --station "$A" >/dev/null
    # libpcap hands frames over in blocks up to a second late: QUIT_AFTER short of that leaves
    # the last ones with the kernel when the quit comes, and the drain must hand them on.
    sleep "${QUIT_AFTER:-1.5}"
    if [ "$how" = q ]; then printf 'q\n' >&3; else own_signal TERM "$E2E_TC_REAL"; fi
    e2e_expect_exit 3 "$how"
    exec 3>&-
    e2e_stop_tcpdump "$FRAMES_SENT"
    check "nothing on standard error" test ! -s "$dir/stderr"
    for m in "$@"; do
        mkdir -p "$dir/one/$m"
        (cd "$dir/one/$m" && "$REPLAY" --mac "$m" ../../cap.pcap "${SETTINGS[@]}" >out 2>err)
        check "$m: its directory is what a run of $m alone writes from the same frames" \
            same_files "$dir/files/$m" "$dir/one/$m"
    done
    check "$m: several seconds were written" test "$(wc -l <"$dir/files/$m/alltrafic.txt")" -ge 2
    check "metrics: promtool check metrics is clean" \
        eval "promtool check metrics <'$dir/m.prom' >/dev/null 2>&1 || ! command -v promtool >/dev/null"
    check "metrics: no family described twice" \
        test -z "$(grep '^# ' "$dir/m.prom" | sort | uniq -d)"
    for m in "$@"; do
        check "metrics: trafcast_info of $m on $E2E_MON" \
            grep -q "^trafcast_info{interface=\"$E2E_MON\",station=\"$m\"" "$dir/m.prom"
    done
    check "metrics: every run says its capture has ended" \
        test "$(grep -c '^trafcast_capturing{.*} 0$' "$dir/m.prom")" -eq $#
}

echo "== 1: two stations, q"
run_case "$E2E_TMP/two" q "$A" "$B"

echo "== 1b: two stations, q right after the last frames"
QUIT_AFTER=0.05 run_case "$E2E_TMP/prompt" q "$A" "$B"

echo "== 2: three stations, SIGTERM"
run_case "$E2E_TMP/three" TERM "$A" "$B" "$C"

# starts FILE REF: FILE holds whole lines and is the start of REF.
starts() {
    local size
    size=$(wc -c <"$1") || return 1
    [ "$size" -gt 0 ] && cmp -s -n "$size" "$1" "$2" && [ "$(tail -c 1 "$1" | od -An -tx1 | tr -d ' ')" = 0a ]
}

# stalled_case DIR HOW: A, B and C watched, A's alltrafic.txt a FIFO without a reader, B's
# directory a full tmpfs (mounted in trafcast's own mount namespace, gone with it); ended by
# HOW (q or TERM) while frames still come.
stalled_case() {
    local dir=$1 how=$2 m f
    mkdir -p "$dir/files/$A" "$dir/files/$B"
    mkfifo "$dir/files/$A/alltrafic.txt" "$dir/stdin.fifo"
    exec 3<>"$dir/stdin.fifo"
    E2E_TC_OPTIONS=(--dir "$dir/files" --mac "$A" --mac "$B" --mac "$C")
    # shellcheck disable=SC2016 # the wrapper's own script
    E2E_TC_WRAP=(unshare -m --propagation private sh -c \
        'mount -t tmpfs -o size=16k tmpfs "$1" && head -c 1M /dev/zero >"$1/fill" 2>/dev/null
         shift; exec "$@"' wrap "$dir/files/$B")
    e2e_start_trafcast "$dir" "$dir/stdin.fifo" "${SETTINGS[@]}"
    E2E_TC_OPTIONS=()
    E2E_TC_WRAP=()
    e2e_start_tcpdump "$dir/cap.pcap"
    frames_script | e2e_send --script --rate 200 --station "$A" >/dev/null
    sleep 1.5
    # More frames still coming while it is asked to end.
    frames_script | e2e_send --script --rate 200 --station "$A" >/dev/null &
    local sender=$!
    own "$sender"
    sleep 0.5
    if [ "$how" = q ]; then printf 'q\n' >&3; else own_signal TERM "$E2E_TC_REAL"; fi
    e2e_expect_exit 2 "$how"
    wait "$sender"
    exec 3>&-
    e2e_stop_tcpdump $((2 * FRAMES_SENT))
    for m in "$A" "$B" "$C"; do
        mkdir -p "$dir/one/$m"
        (cd "$dir/one/$m" && "$REPLAY" --mac "$m" ../../cap.pcap "${SETTINGS[@]}" >out 2>err)
    done
    # tcpdump goes on capturing the frames sent after the end: each file is the start of the
    # one a run alone writes from them, and holds the seconds of the first frames at least.
    for f in "${FILES[@]}"; do
        check "C: its $f is the start of a run of C alone's" starts "$dir/files/$C/$f" "$dir/one/$C/$f"
    done
    for f in zintr.txt data.txt estim.txt; do
        check "A: its $f is the start of a run of A alone's" starts "$dir/files/$A/$f" "$dir/one/$A/$f"
    done
    check "C: the seconds of the first frames were written" \
        test "$(wc -l <"$dir/files/$C/alltrafic.txt")" -ge 2
    check "A: the FIFO was never written into or waited on" test -p "$dir/files/$A/alltrafic.txt"
    check "one line for A's alltrafic.txt, as documented" grep -qx \
        "trafcast: cannot write $dir/files/$A/alltrafic.txt: Is a named pipe; its lines are lost until it can be written" \
        "$dir/stderr"
    for f in "${FILES[@]}"; do
        check "one line for B's $f: no space left" grep -qx \
            "trafcast: cannot write $dir/files/$B/$f: No space left on device; its lines are lost until it can be written" \
            "$dir/stderr"
    done
    check "nothing else on standard error" test "$(wc -l <"$dir/stderr")" -eq 5
}

# all_case DIR: --all-stations on the veth, ended by q.
all_case() {
    local dir=$1 own m want
    own=$(e2e_ns cat "/sys/class/net/$E2E_MON/address")
    mkdir -p "$dir/files"
    mkfifo "$dir/stdin.fifo"
    exec 3<>"$dir/stdin.fifo"
    E2E_TC_OPTIONS=(--all-stations --ignore "$C" --dir "$dir/files" --metrics "$dir/m.prom")
    e2e_start_trafcast "$dir" "$dir/stdin.fifo" "${SETTINGS[@]}"
    E2E_TC_OPTIONS=()
    check "one process: no child" test "$(cat /proc/"$E2E_TC_REAL"/task/*/children | wc -w)" -eq 0
    e2e_start_tcpdump "$dir/cap.pcap"
    {
        frames_script
        echo "$P $own 500 3" # from the monitoring interface's own address
    } | e2e_send --script --rate 200 --station "$A" >/dev/null
    sleep 1.5
    printf 'q\n' >&3
    e2e_expect_exit 3 q
    exec 3>&-
    e2e_stop_tcpdump $((FRAMES_SENT + 3))
    check "nothing on standard error" test ! -s "$dir/stderr"
    want=$(printf '%s\n' "$A" "$B" "$P" 02:00:00:00:00:98 | sort | tr '\n' ' ')
    check "a station for each unicast source but the interface's own and the ignored one" \
        is "$(ls "$dir/files" | sort | tr '\n' ' ')" "$want"
    for m in $want; do
        mkdir -p "$dir/one/$m"
        python3 "$(dirname "$0")/../capture/pcap_sources.py" from "$dir/cap.pcap" "$m" \
            "$dir/one/$m/cap.pcap"
        (cd "$dir/one/$m" && "$REPLAY" --mac "$m" cap.pcap "${SETTINGS[@]}" >out 2>err)
        check "$m: its directory is a run of it alone from its first frame" \
            same_files "$dir/files/$m" "$dir/one/$m"
    done
    check "metrics: promtool check metrics is clean" \
        eval "promtool check metrics <'$dir/m.prom' >/dev/null 2>&1 || ! command -v promtool >/dev/null"
    check "metrics: the stations watched" grep -q "^trafcast_stations{interface=\"$E2E_MON\"} 4$" "$dir/m.prom"
}

echo "== 3a: stalled stations, q"
stalled_case "$E2E_TMP/stalled-q" q

echo "== 3b: stalled stations, SIGTERM"
stalled_case "$E2E_TMP/stalled-term" TERM

echo "== 4: --all-stations"
if command -v python3 >/dev/null 2>&1; then all_case "$E2E_TMP/all"; else echo "  (no python3)"; fi

finish
