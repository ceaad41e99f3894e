#!/usr/bin/env bash
# history_start_test.sh: a live start on a long history counts every frame sent from the moment
# the capture opens. The history holds three years of hours and no state file, so the start
# rebuilds the forecaster from all of them (seconds of CPU); 30 000 frames of the station are sent
# at 10 000 a second from the moment trafcast's capture is open with its filter (which a capture
# opened before the history was read leaves unread for those seconds, its buffer overflowing),
# and after q the history's
# hours since the start (those it closed and the hour in progress, the second still open at the
# q included) hold every byte of them. The next start reads the forecaster's state back.
# Usage: bash tests/e2e/history_start_test.sh BUILD_DIR (root; 77 when it cannot)

export E2E_NAME=history-start
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
e2e_setup
command -v ss >/dev/null 2>&1 || skip "ss (iproute2) is not installed"

X=0a:bb:cc:dd:ee:2f
PEER=02:00:00:00:00:0b
FRAMES=30000
LEN=86 # counted as 14 + 86 = 100 bytes each
D=$E2E_TMP/run
mkdir -p "$D"
# shellcheck disable=SC2034 # read by e2e_start_trafcast
E2E_TC_LIMIT=120

# Three years of hours with a daily shape, the last one the hour before this one.
now=$(date +%s)
this_hour=$((now / 3600 * 3600))
awk -v end="$this_hour" -v st="$X" 'BEGIN {
    print "# trafcast hourly history: UTC hour, upload bytes, download bytes, seconds captured"
    print "# station " st ", IPv4 only"
    for (i = 3 * 365 * 24; i >= 1; i--) {
        t = end - i * 3600; h = int(t / 3600) % 24
        print strftime("%Y-%m-%dT%H:%M:%SZ", t, 1), (h < 7 ? 2 : 20) * 9000, (h < 7 ? 2 : 20) * 250000, 3600 } }' \
    >"$D/h.txt"
hours_before=$(grep -vc '^#' "$D/h.txt")

# The download bytes of the hours from this one on, in the history and its hour in progress
# (the hours' names sort as their times do).
from=$(date -u -d "@$this_hour" +%Y-%m-%dT%H:%M:%SZ)
downloaded() {
    cat "$D/h.txt" "$D/h.txt.current" 2>/dev/null |
        awk -v from="$from" '!/^#/ && $1 >= from { s += $3 } END { print s + 0 }'
}

one_start() {
    local name=$1 stdin=$D/stdin.$1
    rm -f "$D/stderr"
    mkfifo "$stdin"
    exec 3<>"$stdin"
    # The sender waits for the capture to be open, its packet socket holding trafcast's filter
    # (ss shows a socket's classic BPF program; libpcap's one-line drop-all while it empties a
    # new socket is not it), then sends at once, while the start may still be busy with the
    # history.
    (
        for _ in $(seq 3000); do
            e2e_ns ss -0 -b 2>/dev/null | grep -Eq 'bpf filter \(([2-9]|[1-9][0-9]+)\)' && break
            sleep 0.01
        done
        exec timeout -k 2 120 ip netns exec "$E2E_NS" "$E2E_SENDFRAMES" -i "$E2E_INJ" \
            --dst "$PEER" --src "$X" --len "$LEN" --count "$FRAMES" --rate 10000 >/dev/null
    ) &
    local sender=$!
    own "$sender"
    # shellcheck disable=SC2034 # read by e2e_start_trafcast
    E2E_TC_OPTIONS=(--mac "$X" --history h.txt)
    e2e_start_trafcast "$D" "$stdin" 2 1 1 1 2
    # shellcheck disable=SC2034
    E2E_TC_OPTIONS=()
    own_wait 60 "$sender" || e2e_die "$name: the sender did not end"
    wait "$sender" || e2e_die "$name: sendframes failed"
    # Whatever the capture still holds is read before the q.
    sleep 1
    printf 'q\n' >&3
    e2e_expect_exit 30 "$name: q"
    exec 3>&-
}

one_start "first start, the forecaster rebuilt"
check "first start: every frame sent is in the history ($(downloaded) of $((FRAMES * (LEN + 14))) bytes)" \
    test "$(downloaded)" -eq $((FRAMES * (LEN + 14)))
check "first start: nothing on standard error" test ! -s "$D/stderr"
check "first start: the history's hours are all there" \
    test "$(grep -vc '^#' "$D/h.txt")" -ge "$hours_before"
check "first start: the forecaster's state is saved" test -s "$D/h.txt.state"

one_start "second start, from the state file"
check "second start: every frame of both starts ($(downloaded) of $((2 * FRAMES * (LEN + 14))) bytes)" \
    test "$(downloaded)" -eq $((2 * FRAMES * (LEN + 14)))
check "second start: nothing on standard error (the state file matched)" test ! -s "$D/stderr"

finish
