#!/usr/bin/env bash
# shellcheck shell=bash disable=SC2016,SC2012 # check runs the single-quoted commands with eval
# start_test.sh: the unit's helper docs/trafcast-start, which makes an instance's command line
# from its settings: a table of settings and the command each gives (a stand-in program prints
# its arguments), the settings the unit and the package's /etc/default/trafcast give by
# default, a setting refused with one line; then the unit's default command line with three
# stations run for real, by trafcast-replay on a capture, into a directory per station.
# Usage: bash tests/docs/start_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
START=$SRC/docs/trafcast-start
UNIT=$SRC/docs/trafcast@.service
make_tmpdir start

# The stand-in monitor: its arguments, one a line.
cat >args <<'EOF'
#!/bin/sh
printf '%s\n' "$@"
EOF
chmod 0755 args
# SETTINGS (shell assignments), then the command the helper runs for instance eth0 with the
# unit's two fixed options, its words joined by blanks. Nothing but the settings given is set.
run_start() {
    env -i PATH=/usr/bin:/bin sh -c "$1"'
        export TRAFCAST_MACS TRAFCAST_MAC TRAFCAST_IPV6 TRAFCAST_MAX_SIZE TRAFCAST_HISTORY \
            TRAFCAST_OPTIONS TRAFCAST_ARGS TRAFCAST_MAX_STATIONS TRAFCAST_IGNORE 2>/dev/null
        exec "$0" ./args eth0 --dir /var/lib/trafcast/eth0 --metrics /run/trafcast/eth0/trafcast.prom' \
        "$START" 2>&1 | tr '\n' ' ' | sed 's/ $//'
}
FIXED="--dir /var/lib/trafcast/eth0 --metrics /run/trafcast/eth0/trafcast.prom"
UNIT_DEFAULTS="TRAFCAST_ARGS='10 5 3 2 4' TRAFCAST_IPV6=yes TRAFCAST_MAX_SIZE=16M TRAFCAST_HISTORY=/var/lib/trafcast/eth0/"

echo "== settings and the command they give"
while IFS='|' read -r what settings want; do
    check "$what" is "$(run_start "$settings")" "$want"
done <<TABLE
the unit's defaults: the built-in station, IPv6, 16M, the history|$UNIT_DEFAULTS|$FIXED --ipv6 --max-size 16M --history /var/lib/trafcast/eth0/ eth0 10 5 3 2 4
three stations, blanks and a tab between them: a --mac each, in order|$UNIT_DEFAULTS TRAFCAST_MACS='02:00:00:00:00:01  02:00:00:00:00:02	02:00:00:00:00:0a '|$FIXED --mac 02:00:00:00:00:01 --mac 02:00:00:00:00:02 --mac 02:00:00:00:00:0a --ipv6 --max-size 16M --history /var/lib/trafcast/eth0/ eth0 10 5 3 2 4
IPv6 off, no history, another bound, further options and settings|TRAFCAST_MACS=02:00:00:00:00:01 TRAFCAST_IPV6=no TRAFCAST_MAX_SIZE=1Mi TRAFCAST_HISTORY= TRAFCAST_OPTIONS='--quota 500G --period-start 5' TRAFCAST_ARGS='2 4 2 2 3'|$FIXED --mac 02:00:00:00:00:01 --max-size 1Mi --quota 500G --period-start 5 eth0 2 4 2 2 3
the older TRAFCAST_MAC alone is the station|TRAFCAST_MAC=02:00:00:00:00:07 TRAFCAST_IPV6=0 TRAFCAST_ARGS='10 5 3 2 4'|$FIXED --mac 02:00:00:00:00:07 eth0 10 5 3 2 4
every station on the link: all|TRAFCAST_MACS=all TRAFCAST_ARGS='10 5 3 2 4'|$FIXED --all-stations eth0 10 5 3 2 4
all, at most 16, two ignored|TRAFCAST_MACS=all TRAFCAST_MAX_STATIONS=16 TRAFCAST_IGNORE='02:00:00:00:00:01 02:00:00:00:00:02' TRAFCAST_ARGS='10 5 3 2 4'|$FIXED --all-stations --max-stations 16 --ignore 02:00:00:00:00:01 --ignore 02:00:00:00:00:02 eth0 10 5 3 2 4
without all, the two are not passed|TRAFCAST_MACS=02:00:00:00:00:05 TRAFCAST_MAX_STATIONS=16 TRAFCAST_IGNORE=02:00:00:00:00:01 TRAFCAST_ARGS='10 5 3 2 4'|$FIXED --mac 02:00:00:00:00:05 eth0 10 5 3 2 4
TRAFCAST_MACS wins over TRAFCAST_MAC|TRAFCAST_MAC=02:00:00:00:00:07 TRAFCAST_MACS='02:00:00:00:00:08 02:00:00:00:00:09' TRAFCAST_ARGS='10 5 3 2 4'|$FIXED --mac 02:00:00:00:00:08 --mac 02:00:00:00:00:09 eth0 10 5 3 2 4
a word that looks like a file pattern is passed as it stands|TRAFCAST_ARGS='* 5 3 2 4' TRAFCAST_OPTIONS='--quota ?'|$FIXED --quota ? eth0 * 5 3 2 4
TRAFCAST_IPV6 neither yes nor no: one line, the monitor not run|TRAFCAST_IPV6=maybe TRAFCAST_ARGS='10 5 3 2 4'|trafcast@eth0: TRAFCAST_IPV6 is 'maybe', not yes or no
TABLE
check "a refused setting exits 1" eval \
    '! env -i TRAFCAST_IPV6=maybe "$START" ./args eth0 2>/dev/null'

# The unit's Environment= lines as shell assignments for instance eth0.
unit_settings() {
    sed -n 's/^Environment=//p' "$UNIT" | sed 's/%I/eth0/g; s/^"\(.*\)"$/\1/; s/=\(.*\)$/="\1"/'
}
check "the unit's Environment= defaults are the ones of the table" \
    is "$(run_start "$(unit_settings | grep -v METRICS_LINK | tr '\n' ' ')")" \
    "$(run_start "$UNIT_DEFAULTS")"
# Every setting /etc/default/trafcast shows, commented out, is the default it says it is, so
# uncommenting one alone changes nothing.
shown=$(sed -n 's/^#\(TRAFCAST_[A-Z_]*=.*\)$/\1/p' "$SRC/packaging/default" | grep -v -e METRICS_LINK -e '^TRAFCAST_MACS=' -e '^TRAFCAST_OPTIONS=')
check "the package's /etc/default/trafcast shows the unit's defaults (uncommented, the same command)" \
    is "$(run_start "$(unit_settings | grep -v METRICS_LINK | tr '\n' ' ') $(tr '\n' ' ' <<<"$shown")")" \
    "$(run_start "$UNIT_DEFAULTS")"
check "it shows TRAFCAST_MACS, TRAFCAST_ARGS, TRAFCAST_IPV6, TRAFCAST_MAX_SIZE, TRAFCAST_HISTORY, TRAFCAST_OPTIONS" eval \
    '(for v in MACS ARGS IPV6 MAX_SIZE HISTORY OPTIONS; do
         grep -q "^#TRAFCAST_$v=" "$SRC/packaging/default" || { echo "    no #TRAFCAST_$v="; exit 1; }; done)'

echo "== the unit's defaults with three stations, run by trafcast-replay"
REPLAY=$(program trafcast-replay) || exit 1
GENCAP=$(program gencap) || exit 1
A=02:00:00:00:00:01 B=02:00:00:00:00:02 C=02:00:00:00:00:0a PEER=02:00:00:00:00:99
# 1700000000 is 800 s into the hour 2023-11-14T22:00:00Z; the frame at 1700002801 (the next
# hour) closes it. A is sent 100 + 14 bytes twice (its second frame closes the second of the
# first: an alltrafic.txt line), B sends 200 + 14; C has no frame.
"$GENCAP" --script cap.pcap <<EOF || fail "gencap"
1700000000 0 $A $PEER 100
1700000000 5 $PEER $B 200
1700000002 0 $A $PEER 100
1700002801 0 $PEER 02:00:00:00:00:98 300
EOF
mkdir state
run_replay() {
    env -i PATH=/usr/bin:/bin TRAFCAST_MACS="$A $B $C" TRAFCAST_ARGS="10 5 3 2 4" \
        TRAFCAST_IPV6=yes TRAFCAST_MAX_SIZE=16M TRAFCAST_HISTORY="$TMP/state/" \
        "$START" "$REPLAY" cap.pcap --dir "$TMP/state" --metrics "$TMP/state/trafcast.prom" \
        >replay.out 2>replay.err
}
check "it runs: status 0, nothing on standard error" \
    eval 'run_replay && [ ! -s replay.err ] || { sed "s/^/    /" replay.err; false; }'
check "a directory per station and the one metrics file, nothing else in the state directory" \
    is "$(ls state | tr '\n' ' ')" "$A $B $C trafcast.prom "
check "each station's history in its own directory, as DIR/MAC/history.txt" \
    eval '(for s in $A $B $C; do [ -f "state/$s/history.txt" ] || exit 1; done)'
hour() { awk '$1 == "2023-11-14T22:00:00Z" { print $1, $2, $3 }' "state/$1/history.txt"; }
check "A's closed hour: 228 bytes up, 0 down" is "$(hour $A)" "2023-11-14T22:00:00Z 228 0"
check "B's closed hour: 0 up, 214 down" is "$(hour $B)" "2023-11-14T22:00:00Z 0 214"
check "A's alltrafic.txt: its second, download 0, upload 114" \
    is "$(head -n 1 "state/$A/alltrafic.txt")" "0 0 114"
check "the metrics file names every station" eval \
    '(for s in $A $B $C; do grep -q "station=\"$s\"" state/trafcast.prom || exit 1; done)'

finish
