#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below run through check
# stations_test.sh: several stations in one live trafcast on a veth pair in a private
# namespace. Usage: bash tests/e2e/stations_test.sh BUILD_DIR (root; 77 when it cannot)
#
# 1. Two stations, ended by q (1b: q right after the last frames, which the drain still hands
# on); 2. three stations, ended by SIGTERM. Each time: one packet
#    socket for all of them, a run per station, status 0, and each station's directory exactly
#    what trafcast-replay of that station alone writes from a capture of the same frames
#    (tcpdump's, on the same interface); one metrics file with every station, each family
#    described once, promtool clean.
# 3. A station's run that fails: trafcast ends with status 1 and a line naming the station.

export E2E_NAME=stations
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
e2e_setup
command -v tcpdump >/dev/null 2>&1 || skip "tcpdump is not installed"
REPLAY=$(program trafcast-replay) || exit 1

A=0a:00:00:00:00:0a
B=0a:00:00:00:00:0b
C=0a:00:00:00:00:0c
P=02:00:00:00:00:99 # a peer that is no station
FILES=(alltrafic.txt zintr.txt data.txt estim.txt)
SETTINGS=(2 1 1 1 2)

# The frames of every case: each station to and from the peer, stations to each other,
# refused header lengths (every station's run reports them) and frames of nobody watched.
frames_script() {
    for _ in 1 2 3 4 5 6; do
        echo "$A $P 100 3"
        echo "$P $A 900 2"
        echo "$B $P 200 2"
        echo "$P $B 700 3"
        echo "$C $P 300 1"
        echo "$A $B 400 1"
        echo "$B $C 500 1"
        echo "$P $P 600 2 ihl=4"
        echo "$P 02:00:00:00:00:98 800 2"
        echo "sleep 0.4"
    done
}

# The frames of frames_script that tcpdump records: every one sent.
FRAMES_SENT=$(frames_script | awk '$1 != "sleep" { n += $4 } END { print n }')

# Whether every run in RUN_PIDS has ended and was waited for: no zombie is left either, so the
# PID is gone or another process's.
runs_ended() {
    local pid
    for pid in "${RUN_PIDS[@]}"; do
        if own_stat "$pid" && [ "$OWN_STAT_START" = "${OWN_START[$pid]}" ]; then
            echo "    run $pid is still there (state $OWN_STAT_STATE)"
            return 1
        fi
    done
}

same_files() {
    local f
    for f in "${FILES[@]}"; do
        cmp -s "$1/$f" "$2/$f" || { echo "    $1/$f and $2/$f differ"; return 1; }
    done
}

# run_case DIR HOW STATIONS...: the stations watched by one trafcast, ended by HOW (q or TERM).
run_case() {
    local dir=$1 how=$2
    shift 2
    local m before after
    mkdir -p "$dir/files"
    mkfifo "$dir/stdin.fifo"
    exec 3<>"$dir/stdin.fifo"
    E2E_TC_OPTIONS=(--dir "$dir/files" --metrics "$dir/m.prom")
    for m in "$@"; do E2E_TC_OPTIONS+=(--mac "$m"); done
    before=$(e2e_packet_sockets)
    e2e_start_trafcast "$dir" "$dir/stdin.fifo" "${SETTINGS[@]}"
    E2E_TC_OPTIONS=()
    after=$(e2e_packet_sockets)
    check "one packet socket for $# stations ($before before, $after now)" \
        test "$after" -eq $((before + 1))
    own_child "$E2E_TC_REAL"
    RUN_PIDS=("${OWN_CHILDREN[@]}")
    check "a run per station (${#RUN_PIDS[@]})" test "${#RUN_PIDS[@]}" -eq $#
    e2e_start_tcpdump "$dir/cap.pcap"
    frames_script | e2e_send --script --rate 200 --station "$A" >/dev/null
    # libpcap hands frames over in blocks up to a second late: QUIT_AFTER short of that leaves
    # the last ones with the kernel when the quit comes, and the drain must hand them on.
    sleep "${QUIT_AFTER:-1.5}"
    if [ "$how" = q ]; then printf 'q\n' >&3; else own_signal TERM "$E2E_TC_REAL"; fi
    e2e_expect_exit 3 "$how"
    exec 3>&-
    e2e_stop_tcpdump "$FRAMES_SENT"
    check "nothing on standard error" test ! -s "$dir/stderr"
    check "every run has ended" runs_ended
    for m in "$@"; do
        mkdir -p "$dir/one/$m"
        (cd "$dir/one/$m" && "$REPLAY" --mac "$m" ../../cap.pcap "${SETTINGS[@]}" >out 2>err)
        check "$m: its directory is what a run of $m alone writes from the same frames" \
            same_files "$dir/files/$m" "$dir/one/$m"
    done
    check "$m: several seconds were written" test "$(wc -l <"$dir/files/$m/alltrafic.txt")" -ge 2
    check "metrics: promtool check metrics is clean" \
        eval "promtool check metrics <'$dir/m.prom' >/dev/null 2>&1 || ! command -v promtool >/dev/null"
    check "metrics: no family described twice" \
        test -z "$(grep '^# ' "$dir/m.prom" | sort | uniq -d)"
    for m in "$@"; do
        check "metrics: trafcast_info of $m on $E2E_MON" \
            grep -q "^trafcast_info{interface=\"$E2E_MON\",station=\"$m\"" "$dir/m.prom"
    done
    check "metrics: every run says its capture has ended" \
        test "$(grep -c '^trafcast_capturing{.*} 0$' "$dir/m.prom")" -eq $#
}

echo "== 1: two stations, q"
run_case "$E2E_TMP/two" q "$A" "$B"

echo "== 1b: two stations, q right after the last frames"
QUIT_AFTER=0.05 run_case "$E2E_TMP/prompt" q "$A" "$B"

echo "== 2: three stations, SIGTERM"
run_case "$E2E_TMP/three" TERM "$A" "$B" "$C"

echo "== 3: a station's run fails"
D=$E2E_TMP/failing
mkdir -p "$D/bin" "$D/files"
# trafcast runs the trafcast-replay beside it: here one that fails for B once frames come.
cp "$E2E_TRAFCAST" "$D/bin/trafcast"
cat >"$D/bin/trafcast-replay" <<EOS
#!/bin/sh
if [ "\$2" = "$B" ]; then head -c 100 >/dev/null; echo "the run of $B fails" >&2; exit 3; fi
exec "$REPLAY" "\$@"
EOS
chmod +x "$D/bin/trafcast-replay"
E2E_TRAFCAST=$D/bin/trafcast
E2E_TC_OPTIONS=(--dir "$D/files" --mac "$A" --mac "$B")
e2e_start_trafcast "$D" /dev/null "${SETTINGS[@]}"
own_child "$E2E_TC_REAL"
RUN_PIDS=("${OWN_CHILDREN[@]}")
frames_script | e2e_send --script --rate 200 --station "$A" >/dev/null
if e2e_wait_exit 5; then
    check "status 1 once the run of $B has failed (got $E2E_TC_STATUS)" test "$E2E_TC_STATUS" -eq 1
else
    check_failed "trafcast did not end within 5 s of the failed run"
fi
check "a line names the station" grep -q "station $B: its run failed with status 3" "$D/stderr"
check "every run has ended" runs_ended

finish
