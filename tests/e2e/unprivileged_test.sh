#!/usr/bin/env bash
# shellcheck shell=bash disable=SC2016,SC2034 # check runs the single-quoted commands with eval
# unprivileged_test.sh: the live trafcast as the systemd unit runs it: an unprivileged user
# holding CAP_NET_RAW and nothing else (ambient, with no_new_privs), on a veth pair in a private
# namespace. The capture opens, puts the interface in promiscuous mode and counts the station's
# frames; through the unit's helper with its defaults it watches two stations from one capture,
# their replay runs as that user too; without the capability the capture is refused. The process ignores SIGPIPE and
# SIGXFSZ, so a failed write cannot end it.
# Usage: bash tests/e2e/unprivileged_test.sh BUILD_DIR   (root; exits 77 when it cannot run here)

export E2E_NAME=unpriv
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
command -v setpriv >/dev/null 2>&1 || skip "setpriv (util-linux) is missing"
e2e_setup

PEER=02:00:00:00:00:0a
SETTINGS=(10 5 3 2 4)
NOBODY=65534
CAP_NET_RAW_MASK=0000000000002000 # bit 13
# Bits 13 (SIGPIPE) and 25 (SIGXFSZ) of /proc/PID/status, counted from 1.
SIG_WRITE_MASK=$(((1 << 12) | (1 << 24)))

# A wrapper that starts trafcast as nobody with CAP_NET_RAW alone, the way the unit does.
REAL=$E2E_TRAFCAST
make_wrapper() {
    local path=$1 caps=$2
    cat >"$path" <<EOF
#!/bin/sh
exec setpriv --reuid=$NOBODY --regid=$NOBODY --clear-groups --no-new-privs \\
    --inh-caps=-all$caps --ambient-caps=-all$caps --bounding-set=-all$caps -- "$REAL" "\$@"
EOF
    chmod 0755 "$path"
}
chmod 0755 "$E2E_TMP"
make_wrapper "$E2E_TMP/with_net_raw" ",+net_raw"
make_wrapper "$E2E_TMP/without_caps" ""

status_field() { sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status"; }
promiscuity() {
    e2e_ns ip -d link show "$E2E_MON" | sed -n 's/.* promiscuity \([0-9]*\).*/\1/p' | head -n 1
}
column_sum() { awk -v c="$2" '{ s += $c } END { print s + 0 }' "$1"; }

echo "== as nobody with CAP_NET_RAW only"
D=$E2E_TMP/with
mkdir -p "$D"
chmod 0777 "$D"
mkfifo "$D/stdin.fifo"
exec 3<>"$D/stdin.fifo"
check "the interface is not promiscuous before the capture" test "$(promiscuity)" = 0
E2E_TRAFCAST=$E2E_TMP/with_net_raw e2e_start_trafcast "$D" "$D/stdin.fifo" "${SETTINGS[@]}"
P=$E2E_TC_REAL
check "it runs as uid $NOBODY" \
    eval '[ "$(status_field "$P" Uid | awk "{print \$2}")" = "$NOBODY" ]'
check "its effective capabilities are CAP_NET_RAW alone" \
    test "$(status_field "$P" CapEff)" = "$CAP_NET_RAW_MASK"
check "its bounding set is CAP_NET_RAW alone" \
    test "$(status_field "$P" CapBnd)" = "$CAP_NET_RAW_MASK"
check "no_new_privs is set" test "$(status_field "$P" NoNewPrivs)" = 1
check "the capture made the interface promiscuous (promiscuity $(promiscuity))" \
    test "$(promiscuity)" -ge 1
check "SIGPIPE and SIGXFSZ are ignored" \
    eval '(( (0x$(status_field "$P" SigIgn) & SIG_WRITE_MASK) == SIG_WRITE_MASK ))'

# Five uploads of 114 bytes, then, in a later second, a download of 214 that closes the
# second(s) of the uploads. Each upload counts once, in its own second, so the uploads sum to
# 570; the download's own second is still open at the quit and never written.
e2e_send --dst "$E2E_STATION" --src "$PEER" --len 100 --count 5 >/dev/null
sleep 1.2
e2e_send --dst "$PEER" --src "$E2E_STATION" --len 200 >/dev/null
sleep 1.5
printf 'q\n' >&3
sleep 0.3
# Another station's frame: a capture that ends the loop only at the next frame then ends.
e2e_send --dst 02:00:00:00:00:0b --src "$PEER" --len 100 >/dev/null
e2e_expect_exit 5 "q and the next frame"
exec 3>&-
check "nothing on standard error" test ! -s "$D/stderr"
check "one starttime line" grep -qE '^starttime [0-9]+ $' "$D/stdout"
check "alltrafic.txt was written by nobody" \
    test "$(stat -c %u "$D/alltrafic.txt" 2>/dev/null)" = "$NOBODY"
up=$(column_sum "$D/alltrafic.txt" 3)
down=$(column_sum "$D/alltrafic.txt" 2)
check "the uploads counted once each: $up bytes (570)" test "$up" -eq 570
check "the download's open second not written: $down bytes (0)" test "$down" -eq 0

echo "== as the unit runs it: its helper start, its defaults, two stations"
UNIT_SRC=$(dirname "$0")/../../docs/trafcast@.service
START=$(cd "$(dirname "$0")/../../docs" && pwd)/trafcast-start
UNIT_ARGS=$(sed -n 's/^Environment="TRAFCAST_ARGS=\([^"]*\)"$/\1/p' "$UNIT_SRC")
check "the unit's ExecStart runs the helper on the program, the interface, --dir and --metrics" \
    grep -qF 'ExecStart="@TRAFCAST_LIBEXECDIR@/start" "@TRAFCAST_BINDIR@/trafcast" %I --dir /var/lib/trafcast/%I --metrics /run/trafcast/%I/trafcast.prom' "$UNIT_SRC"
D=$E2E_TMP/unit
S2=02:00:00:00:00:0b
mkdir -p "$D"
chmod 0777 "$D"
# The unit's settings as its Environment= lines give them, with two stations; the state
# directory is D.
cat >"$E2E_TMP/as_unit" <<EOF
#!/bin/sh
exec env TRAFCAST_MACS="$E2E_STATION $S2" TRAFCAST_ARGS="$UNIT_ARGS" TRAFCAST_IPV6=yes \\
    TRAFCAST_MAX_SIZE=16M TRAFCAST_HISTORY="$D/" \\
    "$START" "$E2E_TMP/with_net_raw" "\$1" --dir "$D" --metrics "$D/trafcast.prom"
EOF
chmod 0755 "$E2E_TMP/as_unit"
sockets_before=$(e2e_packet_sockets)
E2E_TRAFCAST=$E2E_TMP/as_unit e2e_start_trafcast "$D" /dev/null
check "one packet socket for both stations" \
    test "$(($(e2e_packet_sockets) - sockets_before))" -eq 1
# Three uploads to each station; a second later a download from each closes their seconds.
e2e_send --dst "$E2E_STATION" --src "$PEER" --len 100 --count 3 >/dev/null
e2e_send --dst "$S2" --src "$PEER" --len 150 --count 3 >/dev/null
sleep 1.2
e2e_send --dst "$PEER" --src "$E2E_STATION" --len 200 >/dev/null
e2e_send --dst "$PEER" --src "$S2" --len 200 >/dev/null
sleep 1.5
own_signal TERM "$E2E_TC_REAL"
if e2e_wait_exit 5; then
    check "SIGTERM ends it with status 0 (got $E2E_TC_STATUS)" test "$E2E_TC_STATUS" -eq 0
else
    check_failed "trafcast did not end within 5 s of SIGTERM"
fi
check "nothing on standard error" test ! -s "$D/stderr"
check "the uploads of the first station counted once each: 342 bytes" \
    test "$(column_sum "$D/$E2E_STATION/alltrafic.txt" 3)" -eq 342
check "the uploads of the second: 492 bytes" test "$(column_sum "$D/$S2/alltrafic.txt" 3)" -eq 492
check "each station's files and its hour in progress written by nobody in its directory" eval \
    '(for s in "$E2E_STATION" "$S2"; do
          for f in alltrafic.txt history.txt.current; do
              [ "$(stat -c %u "$D/$s/$f" 2>/dev/null)" = "$NOBODY" ] || { echo "    $s/$f"; exit 1; }
          done; done)'
check "one metrics file naming both stations" eval \
    'grep -q "station=\"$E2E_STATION\"" "$D/trafcast.prom" && grep -q "station=\"$S2\"" "$D/trafcast.prom"'

echo "== as nobody without capabilities"
D=$E2E_TMP/without
mkdir -p "$D"
chmod 0777 "$D"
(cd "$D" && e2e_ns "$E2E_TMP/without_caps" "$E2E_MON" "${SETTINGS[@]}" </dev/null >stdout 2>stderr)
rc=$?
check "the capture is refused with status 1 (got $rc)" test "$rc" -eq 1
check "with the open-failure message naming the interface" \
    grep -q "^Nelze najít zařízení $E2E_MON: " "$D/stderr"

finish
