#!/usr/bin/env bash
# load_test.sh: sustained load on a veth pair in a private namespace. For LOAD_SECONDS seconds
# (default 60) senders inject a known number of frames: uploads to the station, downloads from
# it, traffic between other stations and a trickle of frames with a bad header length. Every
# station byte of the closed seconds must be in alltrafic.txt, exactly: nothing lost.
# Usage: bash tests/faults/load_test.sh BUILD_DIR   (root; exits 77 when it cannot run)
#        LOAD_SECONDS=N, LOAD_UPL_RATE, LOAD_DWN_RATE, LOAD_OTHER_RATE override the defaults.
#
# How the count is made exact. Every upload frame has U bytes and every download frame D bytes,
# so a line's upload total is a whole number of U and its download total of D. A closed second
# holds the frames that arrived in it and nothing else, so each line counts
# (upload / U) + (download / D) = (frames that arrived in that second). After the load, a pause
# and one marker upload close the last loaded second; the marker's own second is never
# written. Hence, over all lines and per direction:
#     sum(upload / U) = uploads sent, sum(download / D) = downloads sent

E2E_NAME=load
# shellcheck source=../e2e/netns_lib.sh
. "$(dirname "$0")/../e2e/netns_lib.sh"
e2e_setup

SECONDS_LOAD=${LOAD_SECONDS:-60}
UPL_RATE=${LOAD_UPL_RATE:-6000}
DWN_RATE=${LOAD_DWN_RATE:-4000}
OTHER_RATE=${LOAD_OTHER_RATE:-2000}
BAD_RATE=5
ULEN=97    # U = 111 bytes counted
DLEN=1500  # D = 1514 bytes counted (co-prime with 111)
U=$((ULEN + 14))
D=$((DLEN + 14))
N_UPL=$((UPL_RATE * SECONDS_LOAD))
N_DWN=$((DWN_RATE * SECONDS_LOAD))
N_OTHER=$((OTHER_RATE * SECONDS_LOAD))
N_BAD=$((BAD_RATE * SECONDS_LOAD))
PEER_A=02:00:00:00:00:0a
PEER_B=02:00:00:00:00:0b
PEER_C=02:00:00:00:00:0c
SETTINGS=(5 3 2 2 3)
HZ=$(getconf CLK_TCK)

D_RUN=$E2E_TMP/run
mkdir -p "$D_RUN"
mkfifo "$D_RUN/stdin.fifo"
exec 3<>"$D_RUN/stdin.fifo"

# The monitor, bounded by the load's length with room to spare.
E2E_TC_LIMIT=$((SECONDS_LOAD + 90))
e2e_start_trafcast "$D_RUN" "$D_RUN/stdin.fifo" "${SETTINGS[@]}"
cpu0=$(e2e_cpu_ticks "$E2E_TC_REAL")

# The senders, side by side, each paced to its own rate.
send_bg() {
    local name=$1
    shift
    timeout -k 2 $((SECONDS_LOAD + 60)) ip netns exec "$E2E_NS" "$E2E_SENDFRAMES" -i "$E2E_INJ" \
        "$@" >"$E2E_TMP/$name.out" 2>&1 3>&- &
    E2E_PIDS+=("$!")
    SENDERS+=("$!:$name")
}
SENDERS=()
echo "load: ${SECONDS_LOAD} s; uploads $UPL_RATE/s of $U bytes, downloads $DWN_RATE/s of $D bytes," \
    "other stations $OTHER_RATE/s, bad headers $BAD_RATE/s"
send_bg upl --dst "$E2E_STATION" --src "$PEER_A" --len "$ULEN" --count "$N_UPL" --rate "$UPL_RATE"
send_bg dwn --dst "$PEER_A" --src "$E2E_STATION" --len "$DLEN" --count "$N_DWN" --rate "$DWN_RATE"
send_bg other --dst "$PEER_B" --src "$PEER_C" --len 500 --count "$N_OTHER" --rate "$OTHER_RATE"
send_bg bad --dst "$PEER_B" --src "$PEER_C" --len 100 --ihl 4 --count "$N_BAD" --rate "$BAD_RATE"
t0=$(date +%s.%N)
for entry in "${SENDERS[@]}"; do
    pid=${entry%%:*}
    name=${entry#*:}
    wait "$pid"
    rc=$?
    check "sender $name finished (status $rc): $(head -n 1 "$E2E_TMP/$name.out")" test "$rc" -eq 0
done
t1=$(date +%s.%N)
sent_frames() { sed -n 's/^sent frames=\([0-9]*\) .*/\1/p' "$E2E_TMP/$1.out" | head -n 1; }
check "every upload went out ($(sent_frames upl) of $N_UPL)" test "$(sent_frames upl)" = "$N_UPL"
check "every download went out ($(sent_frames dwn) of $N_DWN)" test "$(sent_frames dwn)" = "$N_DWN"

# Close the last loaded second: a pause, then the marker in a later second.
sleep 2.5
e2e_send --dst "$E2E_STATION" --src "$PEER_A" --len "$ULEN" --count 1 >/dev/null
sleep 1.5
check "trafcast still runs after the load" e2e_running
cpu1=$(e2e_cpu_ticks "$E2E_TC_REAL")
printf 'q\n' >&3
e2e_send --dst "$PEER_B" --src "$PEER_C" --len 100 --count 1 >/dev/null
e2e_expect_exit 10 "q and the next frame"
exec 3>&-
check "nothing on standard error" test ! -s "$D_RUN/stderr"

# The accounting, line by line.
read -r lines bad_lines upl_units dwn_units frames bytes < <(awk -v U="$U" -v D="$D" '
    NF != 3 || $1 !~ /^-?[0-9]+$/ || $2 !~ /^[0-9]+$/ || $3 !~ /^[0-9]+$/ { bad++; next }
    $2 % D != 0 || $3 % U != 0 { bad++; next }
    { n++; dn += $2 / D; un += $3 / U; f += $2 / D + $3 / U; b += $2 + $3 }
    END { printf "%d %d %d %d %d %d\n", n, bad, un, dn, f, b }' "$D_RUN/alltrafic.txt")
echo "alltrafic.txt: $lines lines, $upl_units uploads and $dwn_units downloads counted," \
    "$frames station frames handled, $bytes bytes"
check "every line is three integers, whole numbers of U and D bytes ($bad_lines bad)" \
    test "$bad_lines" -eq 0
check "about one line per second of load ($lines lines for $SECONDS_LOAD s)" \
    test "$lines" -ge "$SECONDS_LOAD" -a "$lines" -le $((SECONDS_LOAD + 4))
check "every station frame of the load is accounted for: $frames of $((N_UPL + N_DWN))" \
    test "$frames" -eq $((N_UPL + N_DWN))
check "uploads: $N_UPL sent, $upl_units counted" test "$upl_units" -eq "$N_UPL"
check "downloads: $N_DWN sent, $dwn_units counted" test "$dwn_units" -eq "$N_DWN"
# (A report may follow the chunk text of its second on the same console line.)
bad_seen=$(grep -o ' Spatne zadana adresa: 16 bytes' "$D_RUN/stdout" | wc -l)
check "every bad-header frame was reported ($bad_seen of $N_BAD)" test "$bad_seen" -eq "$N_BAD"
check "chunk lines in zintr.txt (one per 5 s)" \
    test "$(wc -l <"$D_RUN/zintr.txt")" -ge $((SECONDS_LOAD / 5 - 1))
if [ "$SECONDS_LOAD" -ge 20 ]; then # the first moving-average tick comes at 15 s
    check "report lines in estim.txt" test -s "$D_RUN/estim.txt"
fi

elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
rate=$(awk -v n=$((N_UPL + N_DWN + N_OTHER + N_BAD)) -v a="$t0" -v b="$t1" \
    'BEGIN { printf "%.0f", n / (b - a) }')
cpu=$(awk -v c=$((cpu1 - cpu0)) -v hz="$HZ" 'BEGIN { printf "%.2f", c / hz }')
echo "held: $rate frames/s for $elapsed s ($((N_UPL + N_DWN + N_OTHER + N_BAD)) frames sent," \
    "$((N_UPL + N_DWN)) of the station checked, $bytes bytes in the lines);" \
    "trafcast used $cpu CPU seconds"
finish
