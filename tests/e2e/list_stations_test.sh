#!/usr/bin/env bash
# list_stations_test.sh: trafcast --stations --seconds N IFACE on a veth pair in a private namespace.
# Usage: bash tests/e2e/list_stations_test.sh BUILD_DIR   (root; exits 77 when it cannot run here)
#
# Five captures run at once on the monitor end for 4 s while one short burst crosses the link:
# with --ipv6 and without, each must list the senders and receivers of the burst with the
# frames and bytes worked out below, busiest first, and exit 0; those with standard output on
# /dev/full and on a terminal that has gone away (each line fails as it is written, the last
# flush finds nothing left) must exit 1 and say they could not write the list; one with
# standard output closed must exit 0 and say nothing.

export E2E_NAME=list-stations
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
e2e_setup
export LC_ALL=C

A=02:00:00:00:00:0a
B=02:00:00:00:00:0b
C=02:00:00:00:00:0c
SECONDS_LISTED=4

# NAME [OPTIONS...]: a trafcast --stations in its own directory.
start() {
    local name=$1
    shift
    mkdir -p "$E2E_TMP/$name"
    E2E_TC_OPTIONS=("$@" --stations --seconds "$SECONDS_LISTED")
    e2e_start_trafcast "$E2E_TMP/$name" /dev/null
    printf -v "PID_$name" '%s' "$E2E_TC_PID"
}
E2E_TC_STDOUT=/dev/full start full
E2E_TC_STDOUT=- start closed
E2E_TC_WRAP=("${GONE_TTY[@]}")
start tty
E2E_TC_WRAP=()
start v4
start v6 --ipv6

# The burst, each line with what it adds (14 + the IP length per frame):
e2e_send --script <<EOF >"$E2E_TMP/sent.txt"
$B $A 1000 4
$C $A 200 3
$A $C 100 2
$B $C 300 1 tag=8100:5
$C $B 400 2 v6
ff:ff:ff:ff:ff:ff $A 100 1
$A $B 100 1 type=0806
$B $A 100 1 ihl=4
EOF
# B <- A: 4 x 1014 = 4056; C <- A: 3 x 214 = 642; A <- C: 2 x 114 = 228; B <- C: 314, tagged;
# C <- B: 2 x 414 = 828, IPv6; A's broadcast adds 114 to A's bytes_from and lists no address;
# the ARP frame and the bad header add nothing. Without --ipv6:
#   A 10 frames, to 228, from 4056 + 642 + 114 = 4812 (5040 in all)
#   B  5 frames, to 4056 + 314 = 4370, from 0     (4370)
#   C  6 frames, to 642, from 228 + 314 = 542     (1184)
# With --ipv6, C gets 828 more to it and B 828 more from it, in 2 frames each:
#   B  7 frames, to 4370, from 828                (5198)
#   A 10 frames, to 228, from 4812                (5040)
#   C  8 frames, to 642 + 828 = 1470, from 542    (2012)
# shellcheck disable=SC2034 # read through ${!want}
want_v4="# address frames bytes_to bytes_from
$A 10 228 4812
$B 5 4370 0
$C 6 642 542
# 3 addresses"
# shellcheck disable=SC2034
want_v6="# address frames bytes_to bytes_from
$B 7 4370 828
$A 10 228 4812
$C 8 1470 542
# 3 addresses"

for run in v4 v6 full tty closed; do
    pid=PID_$run
    E2E_TC_PID=${!pid}
    d=$E2E_TMP/$run
    echo "== $run"
    if ! e2e_wait_exit $((SECONDS_LISTED + 5)); then
        check_failed "trafcast --stations did not end within $((SECONDS_LISTED + 5)) s"
        continue
    fi
    case $run in
        v4 | v6)
            want=want_$run
            check "exit status 0 (got $E2E_TC_STATUS)" test "$E2E_TC_STATUS" -eq 0
            check "the list of the burst's stations, busiest first" is "$(cat "$d/stdout")" "${!want}"
            check "standard error is empty" test ! -s "$d/stderr"
            ;;
        full | tty)
            check "exit status 1 (got $E2E_TC_STATUS)" test "$E2E_TC_STATUS" -eq 1
            check "standard error says the list could not be written" \
                is "$(cat "$d/stderr")" "trafcast: cannot write the list of stations"
            ;;
        closed)
            check "exit status 0 (got $E2E_TC_STATUS)" test "$E2E_TC_STATUS" -eq 0
            check "standard error is empty" test ! -s "$d/stderr"
            ;;
    esac
done

finish
