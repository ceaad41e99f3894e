#!/usr/bin/env bash
# live_faults_test.sh: the real trafcast on a veth pair in a private namespace, under faults of
# its surroundings.
# Usage: bash tests/faults/live_faults_test.sh BUILD_DIR   (root; exits 77 when it cannot run)
#
# 1. Descriptor 0 closed: trafcast puts /dev/null there before it opens anything, so no
#    descriptor of the capture takes number 0 and the quit watcher meets end of input at once.
#    Frames whose every byte is the letter q must not end the run (nothing of a frame may pass
#    for typed input); the capture
#    goes on counting every frame, the idle program uses no CPU time, and SIGTERM ends it
#    cleanly, status 0.
# 2. The interface disappears during the capture (ip link del): the capture loop ends with an
#    error, which is one line on standard error, "trafcast: capture on IFACE ended: <reason>",
#    and status 1 (so that a service manager sees a failure and can restart it).
# 3. The interface goes down during the capture: libpcap keeps the capture open, so the run
#    goes on without spinning and counts again once the link is up; q then ends it.
# (A q followed by silence, and the other ends of standard input, are in tests/e2e/quit_test.sh.)

export E2E_NAME=faults
# shellcheck source=../e2e/netns_lib.sh
. "$(dirname "$0")/../e2e/netns_lib.sh"
e2e_setup

SETTINGS=(2 2 1 1 2)
PEER_A=02:00:00:00:00:0a
QQ=71:71:71:71:71:71 # every byte the letter q

count_lines() {
    if [ -f "$1" ]; then grep -c -E -- "$2" "$1"; else echo 0; fi
}

# Sum over the lines of alltrafic.txt of upload bytes / SIZE: the frames the closed seconds
# held, each counted once, in the second it arrived in.
frames_in_lines() {
    local file=$1 size=$2
    awk -v s="$size" '{ if ($3 % s != 0 || $2 != 0) bad = 1; n += $3 / s }
        END { if (bad) print "bad"; else print n + 0 }' "$file" 2>/dev/null || echo 0
}

# Waits until trafcast's CPU time (in ticks) stops growing, then reports growth over 3 s.
idle_cpu_growth() {
    local c0 c1
    c0=$(e2e_cpu_ticks "$E2E_TC_REAL") || { echo "none"; return; }
    sleep 3
    c1=$(e2e_cpu_ticks "$E2E_TC_REAL") || { echo "none"; return; }
    echo $((c1 - c0))
}

echo "== 1: descriptor 0 closed, frames full of q"
D=$E2E_TMP/closed
mkdir -p "$D"
e2e_start_trafcast "$D" - "${SETTINGS[@]}"
fd0=$(readlink "/proc/$E2E_TC_REAL/fd/0" 2>/dev/null)
echo "  descriptor 0 of trafcast: ${fd0:-closed}"
check "descriptor 0 is /dev/null, not one of the capture's own (got ${fd0:-closed})" \
    test "$fd0" = /dev/null
growth=$(idle_cpu_growth)
check "idle for 3 s with descriptor 0 closed: CPU time grew by $growth ticks (at most 3)" \
    test "$growth" != none -a "$growth" -le 3
# 40 frames between two other stations, every address and payload byte a q, then station
# frames: 5 uploads of 114 bytes, and one more after a pause to close their second.
e2e_send --dst "$QQ" --src "$QQ" --src-ip 113.113.113.113 --dst-ip 113.113.113.113 --len 1000 \
    --count 40 --rate 200 >/dev/null
e2e_send --dst "$E2E_STATION" --src "$QQ" --src-ip 113.113.113.113 --len 100 --count 5 >/dev/null
# 2.5 s apart, the closing frame arrives in a later second.
sleep 2.5
e2e_send --dst "$E2E_STATION" --src "$QQ" --src-ip 113.113.113.113 --len 100 --count 1 >/dev/null
sleep 1.5
check "frames full of q do not end the run" e2e_running
got=$(frames_in_lines "$D/alltrafic.txt" 114)
check "alltrafic.txt accounts for the 5 frames of the closed seconds (got $got)" \
    test "$got" = 5
growth=$(idle_cpu_growth)
check "idle again after the traffic: CPU time grew by $growth ticks (at most 3)" \
    test "$growth" != none -a "$growth" -le 3
own_signal TERM "$E2E_TC_REAL"
if e2e_wait_exit 5; then
    check "SIGTERM ends it cleanly (status $E2E_TC_STATUS, want 0)" \
        test "$E2E_TC_STATUS" -eq 0
else
    check_failed "SIGTERM did not end trafcast within 5 s"
fi
check "nothing on standard error" test ! -s "$D/stderr"

# Runs trafcast on a fifo that stays open (the quit watcher waits on it), sends traffic, then
# deletes the interface and expects the run to end by itself, as a failure.
echo "== 2: the interface disappears during the capture"
D=$E2E_TMP/deleted
mkdir -p "$D"
mkfifo "$D/stdin.fifo"
exec 3<>"$D/stdin.fifo"
E2E_TC_OPTIONS=(--metrics "$D/m.prom")
e2e_start_trafcast "$D" "$D/stdin.fifo" "${SETTINGS[@]}"
E2E_TC_OPTIONS=()
e2e_send --dst "$E2E_STATION" --src "$PEER_A" --len 100 --count 30 --rate 10 >/dev/null
sleep 1.2
check "deleted: running before the fault" e2e_running
timeout 10 ip -n "$E2E_NS" link del "$E2E_MON"
if e2e_wait_exit 10; then
    check "deleted: the run ends with status 1 (got $E2E_TC_STATUS)" \
        test "$E2E_TC_STATUS" -eq 1
else
    check_failed "deleted: trafcast still runs 10 s after the fault"
fi
one_error_line() {
    [ "$(wc -l <"$D/stderr")" -eq 1 ] && grep -q -E "^trafcast: capture on $E2E_MON ended: .+$" "$D/stderr"
}
check "deleted: standard error is one line naming the interface and libpcap's reason" \
    one_error_line
echo "    standard error: $(cat "$D/stderr")"
check "deleted: the metrics file says the capture ended, and not as asked" eval \
    'grep -qx "trafcast_capturing{interface=\"$E2E_MON\",station=\"$E2E_STATION\"} 0" "$D/m.prom" &&
     ! grep -q "^trafcast_stopped" "$D/m.prom"'
check "deleted: the seconds before the fault were written" \
    test "$(count_lines "$D/alltrafic.txt" '^[0-9]+ 0 [1-9][0-9]*$')" -ge 2
exec 3>&-

echo "== 3: the interface goes down during the capture, and up again"
# libpcap keeps a capture open across a link that goes down, and frames come again once it is
# up: the run must neither end nor spin meanwhile, and it counts again afterwards.
timeout 10 ip -n "$E2E_NS" link add "$E2E_MON" type veth peer name "$E2E_INJ" ||
    e2e_die "cannot make the veth pair again"
timeout 10 ip -n "$E2E_NS" link set "$E2E_MON" up
timeout 10 ip -n "$E2E_NS" link set "$E2E_INJ" up
D=$E2E_TMP/down
mkdir -p "$D"
mkfifo "$D/stdin.fifo"
exec 3<>"$D/stdin.fifo"
e2e_start_trafcast "$D" "$D/stdin.fifo" "${SETTINGS[@]}"
e2e_send --dst "$E2E_STATION" --src "$PEER_A" --len 100 --count 20 --rate 10 >/dev/null
sleep 1.5
timeout 10 ip -n "$E2E_NS" link set "$E2E_MON" down
sleep 0.5
growth=$(idle_cpu_growth)
check "down: still running with the link down" e2e_running
# While the link is down libpcap looks for it every millisecond (about a thousand short polls
# a second, a percent or two of one core); a spinning loop would take the whole 300 ticks.
check "down: CPU time grew by $growth ticks in 3 s with the link down (at most 30)" \
    test "$growth" != none -a "$growth" -le 30
before=$(count_lines "$D/alltrafic.txt" '^[0-9]+ 0 [1-9][0-9]*$')
timeout 10 ip -n "$E2E_NS" link set "$E2E_MON" up
sleep 1
e2e_send --dst "$E2E_STATION" --src "$PEER_A" --len 100 --count 30 --rate 10 >/dev/null
sleep 1.5
after=$(count_lines "$D/alltrafic.txt" '^[0-9]+ 0 [1-9][0-9]*$')
check "down: seconds are written again once the link is up ($before before, $after after)" \
    test "$after" -ge $((before + 2))
printf 'q\n' >&3
e2e_send --dst "$PEER_A" --src "$PEER_A" --len 100 --count 1 >/dev/null
e2e_expect_exit 5 "down: q and a frame"
check "down: nothing on standard error" test ! -s "$D/stderr"
exec 3>&-

echo "== 4: the interface disappears, standard output and error in one file"
# As a journal or "trafcast ... >log 2>&1" has them: the console text held in its buffer (no
# report line flushes it here: the first moving-average tick is far off) must come out before
# the reason the capture ended, which is the last line.
D=$E2E_TMP/shared
mkdir -p "$D"
mkfifo "$D/stdin.fifo"
exec 3<>"$D/stdin.fifo"
before=$(e2e_packet_sockets)
(cd "$D" && exec timeout -k 2 30 ip netns exec "$E2E_NS" "$E2E_TRAFCAST" "$E2E_MON" 2 100 1 1 2 \
    <"$D/stdin.fifo" >"$D/both" 2>&1 3>&- 4>&-) &
E2E_TC_PID=$!
own "$E2E_TC_PID"
for _ in $(seq 100); do
    [ "$(e2e_packet_sockets)" -gt "$before" ] && break
    sleep 0.05
done
sleep 0.3
e2e_send --dst "$E2E_STATION" --src "$PEER_A" --len 100 --count 30 --rate 10 >/dev/null
sleep 1.2
timeout 10 ip -n "$E2E_NS" link del "$E2E_MON"
if e2e_wait_exit 10; then
    check "shared: the run ends with status 1 (got $E2E_TC_STATUS)" test "$E2E_TC_STATUS" -eq 1
else
    check_failed "shared: trafcast still runs 10 s after the fault"
fi
check "shared: the console text comes first (starttime, then chunk texts)" \
    eval 'head -n 1 "$D/both" | grep -qE "^starttime [0-9]+ $" && grep -q "^Cas 2" "$D/both"'
# (A chunk text still open on the console line takes the reason on the same line.)
check "shared: the reason ends the file: $(tail -n 1 "$D/both" | tr -d '\n' | head -c 80)" \
    eval 'tail -n 1 "$D/both" | grep -qE "trafcast: capture on $E2E_MON ended: .+$" &&
          [ "$(grep -c "trafcast: capture on" "$D/both")" -eq 1 ]'
exec 3>&-

finish
