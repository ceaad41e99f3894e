#!/usr/bin/env bash
# drain_test.sh: a quit keeps every frame that had arrived before it. libpcap hands a live
# capture's frames over in blocks, each once it is full or one read timeout (1 s) after it was
# begun; a burst sent just before the quit lies in a block that the capture loop has not been
# handed yet, and only the drain after the quit hands it on. So each case sends frames for a
# while (blocks the loop is handed as usual), then a burst as fast as the sender goes, and asks
# trafcast to end at once: every frame must be in the station's counts of the metrics file
# written at the end, and the run must still end within the drain's wait (one read timeout).
# Usage: bash tests/e2e/drain_test.sh BUILD_DIR   (root; exits 77 when it cannot run here)
#
# 1. q right after the burst; 2. SIGTERM right after the burst; 3. q 1.5 s after the frames, on
#    a quiet link: nothing is left to drain, and it ends within a second; 4. q right after a
#    burst that ends with the uploads, the station's downloads pouring in while the capture
#    opened: the frames the kernel had queued before the capture loop began are no reason to
#    hand over fewer after the quit.
#
# Without the drain a burst case still passes if the kernel's block timer fires in the few
# milliseconds between the burst's last frame and the quit (about one run in a hundred); with
# three such cases a run without the drain passes about once in a million.

export E2E_NAME=drain
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
e2e_setup

PEER=02:00:00:00:00:0a
OTHER=02:00:00:00:00:0b
SETTINGS=(2 1 1 1 2)

# The frames of a case, as sendframes' script: uploads (to the station) of 300 bytes of IP
# datagram, downloads of 700, and frames of two other stations, which the kernel's filter keeps
# out. First a stretch of 1.2 s at 100 frames a second, then the burst.
stretch_script() {
    echo "$E2E_STATION $PEER 300 1 rate=100"
    echo "$PEER $E2E_STATION 700 1"
    echo "$OTHER $PEER 500 1"
    for _ in $(seq 39); do
        echo "$E2E_STATION $PEER 300 1"
        echo "$PEER $E2E_STATION 700 1"
        echo "$OTHER $PEER 500 1"
    done
}
burst_script() {
    echo "$E2E_STATION $PEER 300 150 rate=0"
    echo "$OTHER $PEER 500 50"
    echo "$PEER $E2E_STATION 700 100"
}
# The same frames, the uploads last: the last frames are the ones a drain cut short loses.
uploads_last_script() {
    echo "$PEER $E2E_STATION 700 100 rate=0"
    echo "$OTHER $PEER 500 50"
    echo "$E2E_STATION $PEER 300 150"
}
# The station's frames in both: 40 + 150 uploads, 40 + 100 downloads; bytes 14 + the datagram.
UP_FRAMES=190
DOWN_FRAMES=140
UP_BYTES=$((UP_FRAMES * (300 + 14)))
DOWN_BYTES=$((DOWN_FRAMES * (700 + 14)))

# sample FILE FAMILY DIRECTION: the value of FAMILY's sample for DIRECTION (any direction when
# empty) in the metrics file FILE; empty when there is none.
sample() {
    awk -v f="$2" -v d="${3:-}" '
        index($0, f "{") == 1 && (d == "" || index($0, "direction=\"" d "\"")) { print $2; exit }' "$1"
}

# drain_case NAME HOW [quiet|busy-start]: trafcast with the metrics file, the stretch and the
# burst, then HOW (q or TERM) at once, or 1.5 s later on a quiet link with "quiet"; with
# "busy-start", downloads of the station as its capture opens, and the burst of uploads last.
drain_case() {
    local name=$1 how=$2 quiet=${3:-} D t0 t1 ms flood="" up down
    D=$E2E_TMP/$name
    mkdir -p "$D"
    mkfifo "$D/stdin.fifo"
    exec 3<>"$D/stdin.fifo"
    # shellcheck disable=SC2034 # e2e_start_trafcast reads it
    E2E_TC_OPTIONS=(--metrics "$D/m.prom" --metrics-interval 0)
    if [ "$quiet" = busy-start ]; then
        # 100 000 frames a second for 2 s, begun before trafcast: the last moments of its start
        # leave some of them queued before the capture loop begins.
        e2e_send --dst "$PEER" --src "$E2E_STATION" --len 200 --count 0 --rate 100000 \
            --duration 2 --quiet &
        flood=$!
        sleep 0.3
    fi
    e2e_start_trafcast "$D" "$D/stdin.fifo" "${SETTINGS[@]}"
    if [ -n "$flood" ]; then
        wait "$flood" || check_failed "$name: the downloads at the start were not all sent"
    fi
    # shellcheck disable=SC2034
    E2E_TC_OPTIONS=()
    if [ -n "$flood" ]; then
        { stretch_script; uploads_last_script; } | e2e_send --script --quiet
    else
        { stretch_script; burst_script; } | e2e_send --script --quiet
    fi
    [ "$quiet" = quiet ] && sleep 1.5
    t0=$(date +%s%N)
    if [ "$how" = q ]; then printf 'q\n' >&3; else own_signal TERM "$E2E_TC_REAL"; fi
    e2e_expect_exit 5 "$how"
    t1=$(date +%s%N)
    exec 3>&-
    ms=$(((t1 - t0) / 1000000))
    check "$name: nothing on standard error" test ! -s "$D/stderr"
    # A busy start may cost frames of its own (the capture's ring full while trafcast starts),
    # none of those counted exactly here.
    [ "$quiet" = busy-start ] ||
        check "$name: premise: the kernel dropped no frame ($(sample "$D/m.prom" trafcast_capture_dropped_frames_total))" \
            test "$(sample "$D/m.prom" trafcast_capture_dropped_frames_total)" = 0
    up=$(sample "$D/m.prom" trafcast_frames_total upload)
    down=$(sample "$D/m.prom" trafcast_frames_total download)
    check "$name: every upload counted" is "$up" "$UP_FRAMES"
    check "$name: the upload bytes" is "$(sample "$D/m.prom" trafcast_bytes_total upload)" "$UP_BYTES"
    if [ "$quiet" = busy-start ]; then
        # The downloads at the start came before and while the capture opened: some were seen.
        check "$name: every frame handed on counted ($up + $down)" \
            is "$(sample "$D/m.prom" trafcast_capture_frames_total)" $((up + down))
        check "$name: the downloads at the start among the frames ($down)" \
            test "${down:-0}" -gt "$DOWN_FRAMES"
    else
        check "$name: every frame the filter let through was handed on" \
            is "$(sample "$D/m.prom" trafcast_capture_frames_total)" $((UP_FRAMES + DOWN_FRAMES))
        check "$name: every download counted" is "$down" "$DOWN_FRAMES"
        check "$name: the download bytes" \
            is "$(sample "$D/m.prom" trafcast_bytes_total download)" "$DOWN_BYTES"
    fi
    if [ "$quiet" = quiet ]; then
        # Nothing was left with libpcap: no wait for it, only the end of the run.
        check "$name: ended $ms ms after $how (at most 1000)" test "$ms" -le 1000
    else
        # The drain waits for libpcap's block, one read timeout (1 s) and 100 ms at most, and
        # for no frame that came after the quit.
        check "$name: ended $ms ms after $how (at most 2000)" test "$ms" -le 2000
    fi
}

echo "== 1: q right after a burst"
drain_case q-burst q
echo "== 2: SIGTERM right after a burst"
drain_case term-burst TERM
echo "== 3: q on a quiet link"
drain_case q-quiet q quiet
echo "== 4: q right after a burst, the station busy while the capture opened"
drain_case q-busy-start q busy-start

finish
