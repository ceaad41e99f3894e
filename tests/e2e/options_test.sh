#!/usr/bin/env bash
# options_test.sh: the live trafcast with a station chosen at run time, on a veth pair in a
# private namespace. Usage: bash tests/e2e/options_test.sh BUILD_DIR (root; 77 when it cannot)
#
# 1. --mac X, where X is not the built-in address: trafcast counts exactly the frames to and
#    from X, none of the built-in station's nor of anyone else's; the interface is in
#    promiscuous mode while it runs; the report lines reach the stdout file before q.
# 2. Descriptor 2 closed at start: trafcast puts /dev/null there before it opens anything.
#
# libpcap hands frames over in blocks up to a second late, so the test never assumes which
# second a frame lands in: the frame sizes tell how many frames of which kind each value holds.

export E2E_NAME=options
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
e2e_setup

X=0a:bb:cc:dd:ee:0f # the station given by --mac, typed in upper case below
PEER_A=02:00:00:00:00:0a
UP=114   # to X: total length 100
DOWN=314 # from X: total length 300
# The built-in station's frames, 1014 and 1514 bytes, would show in any sum of X's sizes.
[ "$E2E_STATION" != "$X" ] || e2e_die "the test's station must differ from the built-in one"

count_lines() {
    if [ -f "$1" ]; then grep -c -E -- "$2" "$1"; else echo 0; fi
}

echo "== 1: --mac"
D=$E2E_TMP/mac
mkdir -p "$D"
mkfifo "$D/stdin.fifo"
exec 3<>"$D/stdin.fifo"
# shellcheck disable=SC2034 # read by e2e_start_trafcast
E2E_TC_OPTIONS=(--mac "${X^^}")
e2e_start_trafcast "$D" "$D/stdin.fifo" 2 1 1 1 2
# shellcheck disable=SC2034
E2E_TC_OPTIONS=()
promisc=$(e2e_ns ip -d link show "$E2E_MON" | grep -o 'promiscuity [0-9]*' | head -n 1)
echo "    $E2E_MON while trafcast runs: $promisc"
check "the interface is in promiscuous mode while it captures ($promisc)" \
    test "${promisc#promiscuity }" -ge 1
{
    for _ in $(seq 40); do
        echo "$X $PEER_A 100 1"
        echo "$PEER_A $X 300 1"
        echo "$E2E_STATION $PEER_A 1000 1"
        echo "$PEER_A $E2E_STATION 1500 1"
        echo "$PEER_A $PEER_A 200 1"
    done
} >"$D/frames.script"
e2e_send --script --rate 50 --station "$X" <"$D/frames.script" >"$D/sent.txt"
NU=$(sed -n 's/^upload frames=\([0-9]*\).*/\1/p' "$D/sent.txt")
ND=$(sed -n 's/^download frames=\([0-9]*\).*/\1/p' "$D/sent.txt")
# The last frame comes alone in its second, which is still live (never written) at the quit.
sleep 2.5
e2e_send --dst "$PEER_A" --src "$X" --len 300 --count 1 >/dev/null
ND=$((ND + 1))
sleep 1.5
sma=$(count_lines "$D/stdout" 'SMA')
check "the report lines are in the stdout file before q ($sma lines with SMA)" test "$sma" -ge 2
printf 'q\n' >&3
e2e_expect_exit 2 q
exec 3>&-
check "nothing on standard error" test ! -s "$D/stderr"
# Every written second holds its own frames, each once; the last second (the final frame
# alone) is not written.
read -r n fu fd whole < <(awk -v u="$UP" -v d="$DOWN" '
    { n++; if ($3 % u || $2 % d) bad = 1; fu += $3 / u; fd += $2 / d }
    END { print n + 0, fu + 0, fd + 0, bad ? "no" : "yes" }' "$D/alltrafic.txt" 2>/dev/null)
check "alltrafic.txt: every value is whole frames of X ($UP up, $DOWN down)" test "$whole" = yes
check "X's frames, each once: $fu + $fd = $NU + $((ND - 1))" \
    test $((fu + fd)) -eq $((NU + ND - 1))
check "several seconds written ($n)" test "$n" -ge 3

echo "== 2: descriptor 2 closed"
D=$E2E_TMP/closed2
mkdir -p "$D"
# shellcheck disable=SC2034 # read by e2e_start_trafcast
E2E_TC_CLOSE_ERR=1
e2e_start_trafcast "$D" /dev/null 2 1 1 1 2
unset E2E_TC_CLOSE_ERR
fd2=$(readlink "/proc/$E2E_TC_REAL/fd/2" 2>/dev/null)
check "descriptor 2 of trafcast is /dev/null (got ${fd2:-closed})" test "$fd2" = /dev/null
own_signal TERM "$E2E_TC_REAL"
if e2e_wait_exit 2; then
    check "SIGTERM ends it, status 0 (got $E2E_TC_STATUS)" test "$E2E_TC_STATUS" -eq 0
else
    check_failed "trafcast did not end within 2 s of SIGTERM"
fi

finish
