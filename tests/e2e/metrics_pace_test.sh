#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below run through check
# metrics_pace_test.sh: the live trafcast's metrics file at the pace it is read, on a veth pair
# in a private namespace. Usage: bash tests/e2e/metrics_pace_test.sh BUILD_DIR (root; 77 when
# it cannot run here)
#
# With --metrics-interval 15 and settings 2 1 1 1 2 (a second closes every second, a tick every
# other), 20 s of frames and then 30 s of a quiet link: the file is replaced at the start, then
# at most once every 15 s however much changes: at 15 s and at 30 s, the changes of the last
# frames written on the quiet link (the capture's updated second goes on); at 45 s nothing has
# changed since, so nothing is written (the next would come at 90 s, a minute after the last);
# and at once when q ends the run.

export E2E_NAME=metrics-pace
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
e2e_setup

PEER=02:00:00:00:00:0a
W=$E2E_TMP/run
mkdir -p "$W"
PROM=$W/m.prom
mkfifo "$W/stdin.fifo"
exec 3<>"$W/stdin.fifo"
E2E_TC_OPTIONS=(--metrics "$PROM" --metrics-interval 15)
e2e_start_trafcast "$W" "$W/stdin.fifo" 2 1 1 1 2
E2E_TC_OPTIONS=()

inode() { stat -c %i "$PROM" 2>/dev/null; }
updated() { sed -n 's/^trafcast_capture_updated_seconds{[^}]*} //p' "$PROM" 2>/dev/null; }

started=$(date +%s.%N)
first_updated=$(updated)
check "the file is written at the start" test -n "$first_updated"
# 20 s of frames, 50 a second, in the background; the replacements are watched meanwhile.
e2e_send --dst "$E2E_STATION" --src "$PEER" --len 100 --count 1000 --rate 50 >/dev/null &
sender=$!
last=$(inode)
: >"$W/replaced"
while :; do
    now=$(date +%s.%N)
    elapsed=$(echo "$now - $started" | bc)
    [ "$(echo "$elapsed >= 50" | bc)" = 1 ] && break
    ino=$(inode)
    if [ -n "$ino" ] && [ "$ino" != "$last" ]; then
        echo "$elapsed" >>"$W/replaced"
        last=$ino
    fi
    sleep 0.1
done
wait "$sender"
replaced=$(wc -l <"$W/replaced")
check "two replacements in 50 s ($(tr '\n' ' ' <"$W/replaced"))" test "$replaced" -eq 2
check "never two within 14 s of each other" \
    awk 'NR > 1 && $1 - prev < 14 { bad = 1 } { prev = $1 } END { exit bad }' "$W/replaced"
check "one on the quiet link too, after the frames had stopped" \
    awk '$1 > 22 { found = 1 } END { exit !found }' "$W/replaced"
check "none once nothing changed any more (at 45 s)" \
    awk '$1 > 40 { found = 1 } END { exit found }' "$W/replaced"
check "the capture's updated second went on ($first_updated, then $(updated))" \
    test "$(updated)" -ge $((first_updated + 25))
before=$(inode)
printf 'q\n' >&3
e2e_expect_exit 3 q
exec 3>&-
check "the end is written at once" test "$(inode)" != "$before"
check "it says the capture has ended" grep -q '^trafcast_capture_running{.*} 0$' "$PROM"
check "the station's frames are all there" \
    grep -q "^trafcast_frames_total{interface=\"$E2E_MON\",station=\"$E2E_STATION\",direction=\"upload\"} 1000$" "$PROM"
if command -v promtool >/dev/null 2>&1; then
    check "promtool check metrics is clean" eval "promtool check metrics <'$PROM' >/dev/null 2>&1"
fi

finish
