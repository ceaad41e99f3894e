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
D=02:00:00:00:00:0d # D and E exchange IPv6 alone
E=02:00:00:00:00:0e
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
$D $E 260 1 v6
EOF
# Every frame counts for its two addresses, of its family (behind the tag too): IPv4, IPv6 or
# other; the bytes are those trafcast would count (14 + the IP length).
# B <- A: 4 x 1014 = 4056; C <- A: 3 x 214 = 642; A <- C: 2 x 114 = 228; B <- C: 314, tagged;
# C <- B: 2 IPv6 frames of 414 = 828; A's broadcast adds a frame and 114 to A's bytes_from and
# lists no address; A <- B ARP: a frame of neither family each, no bytes; B <- A with a refused
# header length: an IPv4 frame each, no bytes. Without --ipv6:
#   A 12 frames: 11 IPv4, 1 other; to 228, from 4056 + 642 + 114 = 4812
#   B  9 frames: 6 IPv4, 2 IPv6, 1 other; to 4056 + 314 = 4370, from 0
#   C  8 frames: 6 IPv4, 2 IPv6; to 642, from 228 + 314 = 542
#   D  1 frame: IPv6, to it; no bytes       E  1 frame: IPv6, from it; no bytes
# With --ipv6, the same frames; the IPv6 bytes count too: C 828 more to it, B 828 from it, D
# 274 to it and E 274 from it. D and E tie: D first by its address.
# shellcheck disable=SC2034 # read through ${!want}
want_v4="# address frames ipv4 ipv6 other bytes_to bytes_from
$A 12 11 0 1 228 4812
$B 9 6 2 1 4370 0
$C 8 6 2 0 642 542
$D 1 0 1 0 0 0
$E 1 0 1 0 0 0
# 5 addresses"
# shellcheck disable=SC2034
want_v6="# address frames ipv4 ipv6 other bytes_to bytes_from
$A 12 11 0 1 228 4812
$B 9 6 2 1 4370 828
$C 8 6 2 0 1470 542
$D 1 0 1 0 274 0
$E 1 0 1 0 0 274
# 5 addresses"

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
