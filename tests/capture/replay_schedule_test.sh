#!/usr/bin/env bash
# shellcheck shell=bash
# replay_schedule_test.sh: trafcast-replay on hours of traffic in bursts and pauses, as a
# station that browses, streams or downloads makes it. Pauses leave chunk boundaries without a
# counted frame; the first counted frame after such a boundary fires its tick late. So every
# boundary whose chunk (the boundary and the seconds after it, up to the next one) holds a
# counted frame gets its chunk record and its ticks, and no other boundary does.
# Usage: bash tests/capture/replay_schedule_test.sh BUILD_DIR

# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
REPLAY=$(program trafcast-replay) || exit 1
GENCAP=$(program gencap) || exit 1
make_tmpdir replay-schedule

S=$(sed -n 's/^TRAFCAST_MAC:STRING=//p' "$BUILD/CMakeCache.txt" | head -n 1)
[[ $S =~ ^[0-9a-f]{2}(:[0-9a-f]{2}){5}$ ]] || { echo "FAILED: no TRAFCAST_MAC in the cache"; exit 1; }
PEER=02:00:00:00:00:01
T=1700000000
HOURS=6
CHUNK=10 MAVG=5 STOCH=3

# on_off ON OFF SEED: the frames of HOURS hours of bursts of about ON seconds and pauses of
# about OFF seconds (each between half and one and a half times that), starting with a burst;
# every second of a burst carries one upload and one download of varying size.
on_off() {
    awk -v on="$1" -v off="$2" -v x="$3" -v end=$((HOURS * 3600)) -v t0=$T -v s="$S" -v p=$PEER '
        function draw(mean) { x = (x * 1103515245 + 12345) % 2147483648
                              return int(mean / 2 + (x / 2147483648) * mean) + 1 }
        BEGIN {
            for (t = 0; t < end;) {
                for (stop = t + draw(on); t < stop && t < end; t++) {
                    printf "%d 0 %s %s %d\n", t0 + t, s, p, 40 + (t * 37) % 1400
                    printf "%d 500000 %s %s %d\n", t0 + t, p, s, 40 + (t * 53) % 1460
                }
                t += draw(off)
            }
        }'
}

# The boundaries (multiples of CHUNK from FIRST on) with a traffic second in their chunk, one a
# line, from the seconds of a script.
boundaries_with_traffic() {
    awk -v t0=$T -v c=$CHUNK -v first="$2" '
        { b = ($1 - t0) - ($1 - t0) % c; if (b >= first && !(b in seen)) { seen[b] = 1; print b } }
    ' "$1"
}

# same_list WHAT EXPECTED GOT: two files of one number a line hold the same lines.
same_list() {
    if cmp -s "$2" "$3"; then
        check_passed "$1 ($(wc -l <"$3") lines)"
    else
        check_failed "$1"
        diff "$2" "$3" | head -n 8 | sed 's/^/    /'
    fi
}

for pattern in "browsing 5 20 1" "streaming 60 5 2" "downloads 300 3 3"; do
    read -r name on off seed <<<"$pattern"
    echo "$name: bursts of about $on s, pauses of about $off s, $HOURS hours"
    mkdir "$name"
    on_off "$on" "$off" "$seed" >"$name/frames.txt"
    "$GENCAP" --script "$name/frames.pcap" <"$name/frames.txt" || {
        echo "FAILED: gencap --script"
        exit 1
    }
    (cd "$name" && "$REPLAY" frames.pcap $CHUNK $MAVG $STOCH 2 4 >out 2>err </dev/null)
    check "$name: exit status 0, nothing on standard error" eval "[ $? -eq 0 ] && [ ! -s $name/err ]"

    boundaries_with_traffic "$name/frames.txt" "$CHUNK" >"$name/want-chunks"
    boundaries_with_traffic "$name/frames.txt" $((MAVG * CHUNK)) >"$name/want-ticks"
    awk '{ print $1 }' "$name/zintr.txt" >"$name/chunks"
    awk '{ print $1 }' "$name/data.txt" >"$name/data"
    awk '{ print $1 }' "$name/estim.txt" >"$name/estim"
    same_list "$name: a chunk record for every boundary with traffic in its chunk" \
        "$name/want-chunks" "$name/chunks"
    same_list "$name: a data.txt line for every such boundary from the first moving average on" \
        "$name/want-ticks" "$name/data"
    same_list "$name: an estim.txt line for the same boundaries" "$name/want-ticks" "$name/estim"
    grep -o 'Cas [0-9]*' "$name/out" | awk '{ print $2 }' >"$name/console-chunks"
    same_list "$name: a chunk text on the console for each chunk record" \
        "$name/want-chunks" "$name/console-chunks"
    check "$name: one report line on the console per prediction" \
        test "$(grep -c ' odhad ' "$name/out")" -eq "$(wc -l <"$name/want-ticks")"
    # The boundaries whose own second had no traffic: their ticks came late.
    late=$(awk -v t0=$T 'FNR == NR { secs[$1 - t0] = 1; next } !($1 in secs)' \
        "$name/frames.txt" "$name/chunks" | wc -l)
    check "$name: pauses cover boundaries, whose ticks then come late ($late)" test "$late" -gt 0
done

# A file with one damaged timestamp: in steady traffic one second's frames are stamped two days
# ahead, then the stamps go on from where they were, and later the file catches up with the
# damaged stamp. The schedules move to the boundary of the damaged stamp and pause until the
# stamps get there again; every second still reaches alltrafic.txt.
echo "a timestamp two days ahead"
mkdir damaged
AHEAD=172800
{
    seq 0 599
    echo $((AHEAD + 5))
    seq 600 1199
    seq $((AHEAD - 30)) $((AHEAD + 300))
} | awk -v t0=$T -v s="$S" -v p=$PEER '{
        printf "%d 0 %s %s %d\n", t0 + $1, s, p, 40 + ($1 * 37) % 1400
        printf "%d 500000 %s %s %d\n", t0 + $1, p, s, 40 + ($1 * 53) % 1460
    }' >damaged/frames.txt
"$GENCAP" --script damaged/frames.pcap <damaged/frames.txt || { echo "FAILED: gencap --script"; exit 1; }
(cd damaged && "$REPLAY" frames.pcap $CHUNK $MAVG $STOCH 2 4 >out 2>err </dev/null)
check "damaged: exit status 0, nothing on standard error" eval "[ $? -eq 0 ] && [ ! -s damaged/err ]"
{ seq 10 10 590; echo $AHEAD; seq $((AHEAD + 10)) 10 $((AHEAD + 300)); } >damaged/want-chunks
{ seq 50 10 590; echo $AHEAD; seq $((AHEAD + 10)) 10 $((AHEAD + 300)); } >damaged/want-ticks
awk '{ print $1 }' damaged/zintr.txt >damaged/chunks
awk '{ print $1 }' damaged/estim.txt >damaged/estim
same_list "damaged: chunks up to the damage, one at its boundary, none until the stamps get there" \
    damaged/want-chunks damaged/chunks
same_list "damaged: predictions likewise" damaged/want-ticks damaged/estim
# Each change of second closes the one before: 600 + 1 + 600 + 331 seconds, the last one open.
check "damaged: every second is written" test "$(wc -l <damaged/alltrafic.txt)" -eq 1531

finish
