#!/usr/bin/env bash
# station_hint_test.sh: the one line on standard error when the station has had no counted frame
# in the first 30 s of a live capture. Runs some 36 s, most of it waiting.
# Usage: bash tests/e2e/station_hint_test.sh BUILD_DIR   (root; exits 77 when it cannot run here)
#
# Two trafcasts capture on the monitor end of a veth pair at once, for the same station. At
# once the station sends IPv6 frames: the one with --ipv6 counts them and must never say a
# word; the one without counts nothing and must, after 30 s, write exactly one line naming the
# station and the interface and pointing to --stations. Then IPv4 frames of the station come,
# and a few seconds later that line must still be the only one.

export E2E_NAME=hint
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
e2e_setup
export LC_ALL=C

S=$E2E_STATION
A=02:00:00:00:00:0a
for run in v6 v4; do
    mkdir -p "$E2E_TMP/$run"
    mkfifo "$E2E_TMP/$run/stdin.fifo"
done
exec 3<>"$E2E_TMP/v6/stdin.fifo" 4<>"$E2E_TMP/v4/stdin.fifo"
T0=$(date +%s.%N)
E2E_TC_OPTIONS=(--ipv6)
e2e_start_trafcast "$E2E_TMP/v6" "$E2E_TMP/v6/stdin.fifo" 2 1 1 1 2
PID_V6=$E2E_TC_PID
E2E_TC_OPTIONS=()
e2e_start_trafcast "$E2E_TMP/v4" "$E2E_TMP/v4/stdin.fifo" 2 1 1 1 2
PID_V4=$E2E_TC_PID

e2e_send --count 20 --rate 20 --ipv6 --dst "$S" --src "$A" --len 200 --quiet
e2e_send --count 20 --rate 20 --ipv6 --dst "$A" --src "$S" --len 300 --quiet

# sleep_until SECONDS: until SECONDS after the first trafcast was started.
sleep_until() {
    local left
    left=$(echo "$T0 + $1 - $(date +%s.%N)" | bc)
    [[ $left == -* ]] || sleep "$left"
}
lines() { grep -c . "$1" 2>/dev/null; }

sleep_until 20
check "no line on standard error in the first 20 s (with --ipv6)" test ! -s "$E2E_TMP/v6/stderr"
check "no line on standard error in the first 20 s (without --ipv6)" test ! -s "$E2E_TMP/v4/stderr"
sleep_until 32.5
check "without --ipv6, one line on standard error after 30 s ($(lines "$E2E_TMP/v4/stderr"))" \
    test "$(lines "$E2E_TMP/v4/stderr")" = 1
hint=$(head -n 1 "$E2E_TMP/v4/stderr")
echo "  the line: $hint"
# shellcheck disable=SC2317 # runs through check
says() { [[ $hint == *"$1"* ]]; }
for word in "trafcast: " "$S" "$E2E_MON" "30 s" "trafcast --stations $E2E_MON"; do
    check "it says '$word'" says "$word"
done

e2e_send --count 10 --rate 20 --dst "$S" --src "$A" --len 100 --quiet
sleep 3
printf 'q\n' >&3
printf 'q\n' >&4
E2E_TC_PID=$PID_V6
e2e_expect_exit 2 "q (--ipv6)"
E2E_TC_PID=$PID_V4
e2e_expect_exit 2 "q (without --ipv6)"
check "with --ipv6 (the station's frames counted from the start) standard error stays empty" \
    test ! -s "$E2E_TMP/v6/stderr"
check "without --ipv6 the line is said once, nothing more once the station's IPv4 frames came" \
    test "$(lines "$E2E_TMP/v4/stderr")" = 1
check "the frames that came later were counted (a start line on the console)" \
    grep -q '^starttime ' "$E2E_TMP/v4/stdout"

finish
