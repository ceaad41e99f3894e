#!/usr/bin/env bash
# pause_test.sh: the live trafcast on traffic with a pause, on a veth pair in a private
# namespace. Usage: bash tests/e2e/pause_test.sh BUILD_DIR   (root; 77 when it cannot run)
#
# With 2-second chunks (settings 2 1 1 1 2: a chunk, stochastic and moving-average tick due at
# every even second) the station sends for about 4 s, pauses for 7 s, which covers at least
# three boundaries, and sends for 4 s more. A tick whose boundary passed in the pause fires at
# the first frame after it, for the latest boundary reached, and the ticks go on from there:
# the analysis resumes after every pause instead of stopping for the rest of the run.

export E2E_NAME=pause
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
e2e_setup

PEER_A=02:00:00:00:00:0a

D=$E2E_TMP/run
mkdir -p "$D"
mkfifo "$D/stdin.fifo"
exec 3<>"$D/stdin.fifo"
e2e_start_trafcast "$D" "$D/stdin.fifo" 2 1 1 1 2
burst() {
    e2e_send --dst "$E2E_STATION" --src "$PEER_A" --len 100 --count 80 --rate 20 >/dev/null
}
burst
sleep 7
burst
sleep 2.5
e2e_send --dst "$PEER_A" --src "$E2E_STATION" --len 300 --count 1 >/dev/null
sleep 1.5
printf 'q\n' >&3
e2e_expect_exit 2 q
exec 3>&-

OFF=() ZT=() DT=() ET=()
mapfile -t OFF < <(awk '{ print $1 }' "$D/alltrafic.txt" 2>/dev/null)
mapfile -t ZT < <(awk '{ print $1 }' "$D/zintr.txt" 2>/dev/null)
mapfile -t DT < <(awk '{ print $1 }' "$D/data.txt" 2>/dev/null)
mapfile -t ET < <(awk '{ print $1 }' "$D/estim.txt" 2>/dev/null)
n=${#OFF[@]}
# The second after the pause: the first written one at least 5 s after the one before.
after=""
for ((i = 1; i < n; i++)); do
    if ((OFF[i] - OFF[i - 1] >= 5)); then
        after=${OFF[i]}
        break
    fi
done
check "alltrafic.txt shows the pause (seconds: ${OFF[*]:-none})" test -n "$after"
after=${after:-0}
nz=${#ZT[@]}
e2e_expected_ticks
check "chunk ticks at exactly ${E2E_TICKS[*]:-none} (got ${ZT[*]:-none})" \
    test "${ZT[*]:-}" = "${E2E_TICKS[*]:-}"
resumed=0
for t in "${ZT[@]}"; do ((t >= after - after % 2)) && resumed=$((resumed + 1)); done
check "ticks resume after the pause: $resumed at or after boundary $((after - after % 2))" \
    test "$resumed" -ge 2
check "data.txt has a line for every tick (${DT[*]:-none})" test "${DT[*]:-}" = "${ZT[*]:-}"
check "estim.txt has a line for every tick (${ET[*]:-none})" test "${ET[*]:-}" = "${ZT[*]:-}"
cas=$(grep -c "SMA" "$D/stdout")
check "one report line on the console per tick ($cas of $nz)" test "$cas" -eq "$nz"

if [ "$FAILS" -ne 0 ]; then
    for file in stdout stderr alltrafic.txt zintr.txt; do
        echo "---- $file"
        cat -v "$D/$file" 2>/dev/null | head -n 40
    done
fi
finish
