#!/usr/bin/env bash
# history_live_test.sh: the live trafcast with --history on a veth pair in a private namespace,
# run twice in one directory. Usage: bash tests/e2e/history_live_test.sh BUILD_DIR (root; 77 when
# it cannot)
#
# While a run captures, the hour in progress is saved every --save-interval second; after each q,
# the hours of the history and its side file together hold every byte of alltrafic.txt and the
# second still open at the q (a lone frame of X's, which alltrafic.txt never gets): the second run
# takes up what the first saved and counts nothing twice. Their seconds captured lie between the
# runs' own durations and the time the whole test took, wherever the hour boundaries fall.

export E2E_NAME=history
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
e2e_setup

X=0a:bb:cc:dd:ee:1f
PEER_A=02:00:00:00:00:0a
DOWN=314 # from X: total length 300
D=$E2E_TMP/run
mkdir -p "$D"
began=$(date +%s)

# The sums of the upload and download columns and of the seconds over every hour line of the
# history and of its side file.
history_sums() {
    cat "$D/h.txt" "$D/h.txt.current" 2>/dev/null |
        awk '!/^#/ { u += $2; d += $3; s += $4 } END { print u + 0, d + 0, s + 0 }'
}

# One run: start, frames of X both ways, a lone download frame in a second of its own, q.
run_once() {
    local name=$1 frames=$2
    mkfifo "$D/stdin.$name"
    exec 3<>"$D/stdin.$name"
    # shellcheck disable=SC2034 # read by e2e_start_trafcast
    E2E_TC_OPTIONS=(--mac "$X" --history h.txt --save-interval 1)
    e2e_start_trafcast "$D" "$D/stdin.$name" 2 1 1 1 2
    # shellcheck disable=SC2034
    E2E_TC_OPTIONS=()
    {
        for _ in $(seq "$frames"); do
            echo "$X $PEER_A 100 1"
            echo "$PEER_A $X 300 1"
        done
    } >"$D/frames.$name"
    e2e_send --script --rate 50 --station "$X" <"$D/frames.$name" >/dev/null
    sleep 2.5
    check "$name: the hour in progress is saved while it runs" test -s "$D/h.txt.current"
    e2e_send --dst "$PEER_A" --src "$X" --len 300 --count 1 >/dev/null
    sleep 1.5
    printf 'q\n' >&3
    e2e_expect_exit 2 "$name: q"
    exec 3>&-
    check "$name: nothing on standard error" test ! -s "$D/stderr"
}

# What alltrafic.txt holds of both directions, and the seconds the history must hold.
alltrafic_sums() {
    awk '{ d += $2; u += $3 } END { print u + 0, d + 0 }' "$D/alltrafic.txt"
}

start1=$(date +%s)
run_once first 40
end1=$(date +%s)
read -r au ad < <(alltrafic_sums)
read -r hu hd hs < <(history_sums)
check "first: the history's upload is alltrafic.txt's ($hu = $au)" test "$hu" -eq "$au"
check "first: its download is alltrafic.txt's and the open second ($hd = $ad + $DOWN)" \
    test "$hd" -eq $((ad + DOWN))
check "first: seconds captured ($hs) within the run (at least 4, at most $((end1 - start1 + 1)))" \
    test "$hs" -ge 4 -a "$hs" -le $((end1 - start1 + 1))

run_once second 10
read -r au ad < <(alltrafic_sums)
read -r hu hd hs < <(history_sums)
took=$(($(date +%s) - began))
check "second: nothing lost or doubled upload ($hu = $au)" test "$hu" -eq "$au"
check "second: nor download ($hd = $ad + 2 x $DOWN)" test "$hd" -eq $((ad + 2 * DOWN))
check "second: seconds captured ($hs) at least 8, at most the test's $took" \
    test "$hs" -ge 8 -a "$hs" -le $((took + 1))

finish
