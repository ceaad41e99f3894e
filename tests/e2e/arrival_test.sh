#!/usr/bin/env bash
# arrival_test.sh: a frame counts in the second it arrived in, live as in the replay. trafcast
# runs on a veth pair with tcpdump capturing the same interface to a file beside it; bursts of
# station and other frames start at random points within seconds, at a few hundred frames a
# second, where libpcap hands frames over in blocks up to a second after they arrived. Then
# trafcast-replay reads tcpdump's file with the same settings: the four files and the console
# must be byte for byte what the live run wrote.
# Usage: bash tests/e2e/arrival_test.sh BUILD_DIR   (root and tcpdump; exits 77 otherwise)
#
# 1. Bursts, 3 s of quiet, then q: every second but the last one's is written, identically.
# 2. q right after the last burst: the frames libpcap still held at the quit are handled all
#    the same, so every second before the last is written, identically to the replay, and the
#    run still ends at once. The last two bursts come late in one second and early in the next,
#    and q 50 ms later, so that the frames of both are most likely still in libpcap's hands.
#
# The seed of the bursts is printed (ARRIVAL_SEED=N repeats a run). Bursts keep clear of the
# 50 ms around a whole second: the two captures stamp a frame each on its own, microseconds
# apart, which at a boundary could put one frame in two different seconds.

export E2E_NAME=arrival
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
command -v tcpdump >/dev/null 2>&1 || skip "tcpdump is not installed (scripts/deps)"
e2e_setup
REPLAY=$(program trafcast-replay) || exit 1

SETTINGS=(2 1 1 1 2) # a chunk, stochastic and moving-average tick every second second
PEER_A=02:00:00:00:00:0a
PEER_B=02:00:00:00:00:0b
SEED=${ARRIVAL_SEED:-$((($$ * 7919 + $(date +%s)) % 32768))}
RANDOM=$SEED
echo "seed $SEED"

# Sleeps until FRACTION (in milliseconds) past the next whole second of the wall clock.
sleep_until_ms() {
    local now target
    now=$(date +%s%N)
    target=$(((now / 1000000000 + 1) * 1000000000 + $1 * 1000000))
    sleep "$(printf '%d.%09d' $(((target - now) / 1000000000)) $(((target - now) % 1000000000)))"
}

# One burst: 1 to 12 frames at 300 frames/s, uploads, downloads and other stations' frames of
# random sizes, starting AT ms into the next second (default: at random from 100 to 800, so it
# ends before 900 ms).
burst() {
    local at=${1:-$((RANDOM % 700 + 100))}
    local n=$((RANDOM % 12 + 1)) i len kind
    SENT=$((SENT + n))
    : >"$D/burst.script"
    for ((i = 0; i < n; i++)); do
        len=$((RANDOM % 1400 + 46))
        kind=$((RANDOM % 5))
        case $kind in
            0 | 1) echo "$E2E_STATION $PEER_A $len 1" ;;
            2 | 3) echo "$PEER_A $E2E_STATION $len 1" ;;
            4) echo "$PEER_B $PEER_A $len 1" ;;
        esac
    done >"$D/burst.script"
    sleep_until_ms "$at"
    e2e_send --script --rate 300 --quiet <"$D/burst.script"
}

# shellcheck disable=SC2317 # run through check
same_file() {
    if cmp -s "$1" "$2"; then return 0; fi
    echo "    live $1 and replay $2 differ:"
    diff "$1" "$2" | head -n 20 | sed 's/^/      /'
    return 1
}

# Runs one case: NAME, the pause in seconds between the last burst and q, and the start (ms into
# a second) of the last two bursts, random when not given.
run_case() {
    local name=$1 pause=$2
    D=$E2E_TMP/$name
    mkdir -p "$D/live" "$D/replay"
    mkfifo "$D/stdin.fifo"
    exec 3<>"$D/stdin.fifo"
    SENT=0
    e2e_start_tcpdump "$D/frames.pcap"
    e2e_start_trafcast "$D/live" "$D/stdin.fifo" "${SETTINGS[@]}"
    for _ in $(seq 10); do
        burst
        # Now and then a quiet second between two bursts.
        [ $((RANDOM % 4)) -eq 0 ] && sleep 1
    done
    burst "${3:-}"
    burst "${4:-}"
    sleep "$pause"
    local t0 t1
    t0=$(date +%s%N)
    printf 'q\n' >&3
    e2e_expect_exit 2 "q $pause s after the last burst"
    t1=$(date +%s%N)
    exec 3>&-
    # The drain waits for what libpcap holds, one read timeout (1 s) and 100 ms at most, then the
    # run ends, for which 200 ms are allowed and, after the quiet case, what the end took there
    # (QUIET_MS, with nothing left with libpcap), the same end on this machine at the moment.
    ENDED_MS=$(((t1 - t0) / 1000000))
    local limit=$((1100 + 200 + ${QUIET_MS:-0}))
    check "$name: ended $ENDED_MS ms after q (at most $limit)" test "$ENDED_MS" -le "$limit"
    e2e_stop_tcpdump "$SENT"
    check "$name: nothing on trafcast's standard error" test ! -s "$D/live/stderr"

    (cd "$D/replay" && "$REPLAY" --mac "$E2E_STATION" "$D/frames.pcap" "${SETTINGS[@]}" \
        >stdout 2>stderr)
    check "$name: the replay of tcpdump's file ends with status 0" test $? -eq 0
    echo "  per-second lines: live $(wc -l <"$D/live/alltrafic.txt" 2>/dev/null)," \
        "replay $(wc -l <"$D/replay/alltrafic.txt" 2>/dev/null)"
    echo "  seconds (offset download upload), live: $(tr '\n' ',' <"$D/live/alltrafic.txt" 2>/dev/null)"
    local f
    for f in alltrafic.txt zintr.txt data.txt estim.txt stdout; do
        check "$name: $f of the live run is the replay's, byte for byte" \
            same_file "$D/live/$f" "$D/replay/$f"
    done
    # The replay's own figures: every second the file holds but the last one is written.
    local seconds
    seconds=$(tcpdump -r "$D/frames.pcap" -tt -e -nn 2>/dev/null |
        awk -v s="$E2E_STATION" '$2 == s || $4 == s"," { split($1, t, "."); print t[1] }' |
        sort -u | wc -l)
    check "$name: one line per second with station frames but the last ($seconds seconds)" \
        test "$(wc -l <"$D/live/alltrafic.txt" 2>/dev/null)" -eq $((seconds - 1))
}

echo "== 1: q after 3 s of quiet"
run_case quiet 3
QUIET_MS=$ENDED_MS

echo "== 2: q right after the last burst"
run_case prompt 0.05 870 60

finish
