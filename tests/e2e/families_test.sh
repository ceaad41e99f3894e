#!/usr/bin/env bash
# families_test.sh: the live trafcast counts the station's IPv6 frames with --ipv6 and only then,
# and reads VLAN-tagged frames (one or two tags, 802.1Q and 802.1ad) at their true IP size.
# Usage: bash tests/e2e/families_test.sh BUILD_DIR   (root; exits 77 when it cannot run here)
#
# Two trafcasts capture on the same end of a veth pair at once, one with --ipv6 and one
# without, both with --metrics; sendframes sends a mix of IPv4 and IPv6 frames from and to the
# station, tagged and not, a jumbogram, an IPv6 frame of the wrong version and frames of other
# stations. After the traffic each is ended with q, and the totals its metrics file reports
# must be the ones worked out below from what was sent. A tag misread as the IPv4 header would
# show as a bad-header line on the console (VLAN id below 0x500) or a size of 2062 (above).

export E2E_NAME=families
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
e2e_setup
export LC_ALL=C

S=$E2E_STATION
A=02:00:00:00:00:0a
B=02:00:00:00:00:0b
CYCLES=20

# One cycle, each frame with what it counts: 14 + the IP length (IPv4 total length; IPv6 40 +
# payload length), whatever the tags add on the wire; the jumbogram its 250 bytes on the wire,
# the tag's 4 bytes not counted.
make_script() {
    local _
    for _ in $(seq "$CYCLES"); do
        echo "$S $A 100 1"                                # IPv4 upload            114
        echo "$S $A 200 1 v6"                             # IPv6 upload            214
        echo "$A $S 300 1 v6 ext=2"                       # IPv6 download, 2 ext.  314
        echo "$S $B 400 1 tag=8100:5"                     # IPv4 upload, VLAN 5    414
        echo "$B $S 500 1 tag=8100:3000"                  # IPv4 download, VLAN 3000  514
        echo "$S $A 600 1 tag=88a8:100 tag=8100:7"        # IPv4 upload, two tags  614
        echo "$A $S 700 1 v6 tag=88a8:200 tag=8100:8"     # IPv6 download, two tags  714
        echo "$S $A 100 1 v6 jumbo bytes=250"             # IPv6 jumbogram upload  250
        echo "$S $A 100 1 v6 jumbo bytes=254 tag=8100:9"  # the same, 4 more tagged  250
        echo "$S $A 300 1 v6 ext=1 tag=8100:12"           # IPv6 upload, tag, ext. 314
        echo "$S $A 300 1 v6 ver=4"                       # version 4 behind 86dd: never
        echo "$A $B 800 1 v6"                             # other stations: never
        echo "$A $B 800 1 tag=8100:5"                     # other stations: never
    done
}
FRAMES_PER_CYCLE=13
# With --ipv6, per cycle: uploads 114 + 214 + 414 + 614 + 250 + 250 + 314 = 2170 in 7 frames,
# downloads 314 + 514 + 714 = 1542 in 3. Without: uploads 114 + 414 + 614 = 1142 in 3,
# downloads 514 in 1.
WANT_V6=("upload frames $((7 * CYCLES))" "upload bytes $((2170 * CYCLES))"
    "download frames $((3 * CYCLES))" "download bytes $((1542 * CYCLES))")
WANT_V4=("upload frames $((3 * CYCLES))" "upload bytes $((1142 * CYCLES))"
    "download frames $((1 * CYCLES))" "download bytes $((514 * CYCLES))")

rx_packets() {
    e2e_ns cat "/sys/class/net/$E2E_MON/statistics/rx_packets"
}

# The total of a metrics file: metric KIND (frames or bytes) for DIRECTION, the sample without
# further labels.
total() {
    sed -n "s/^trafcast_$2_total{interface=\"$E2E_MON\",station=\"$E2E_STATION\",direction=\"$3\"} \([0-9]*\)$/\1/p" "$1"
}

# NAME OPTIONS...: a trafcast with settings 2 1 1 1 2 in its own directory, its standard
# input a fifo the test holds open for writing (descriptor 3 for v6, 4 for v4).
start() {
    local name=$1
    shift
    E2E_TC_OPTIONS=(--metrics "$E2E_TMP/$name/m.prom" "$@")
    e2e_start_trafcast "$E2E_TMP/$name" "$E2E_TMP/$name/stdin.fifo" 2 1 1 1 2
}
for run in v6 v4; do
    mkdir -p "$E2E_TMP/$run"
    mkfifo "$E2E_TMP/$run/stdin.fifo"
done
exec 3<>"$E2E_TMP/v6/stdin.fifo" 4<>"$E2E_TMP/v4/stdin.fifo"
start v6 --ipv6
PID_V6=$E2E_TC_PID
start v4
PID_V4=$E2E_TC_PID

rx0=$(rx_packets)
make_script >"$E2E_TMP/frames.script"
e2e_send --script --rate 200 <"$E2E_TMP/frames.script" >"$E2E_TMP/sent.txt"
echo "sent: $(cat "$E2E_TMP/sent.txt")"
# libpcap hands frames over up to a second late.
sleep 2.5
rx1=$(rx_packets)
check "the monitor end received every frame sent ($((rx1 - rx0)) of $((FRAMES_PER_CYCLE * CYCLES)))" \
    test $((rx1 - rx0)) -eq $((FRAMES_PER_CYCLE * CYCLES))
printf 'q\n' >&3
printf 'q\n' >&4

for run in v6 v4; do
    if [ "$run" = v6 ]; then
        echo "== trafcast --ipv6"
        E2E_TC_PID=$PID_V6 want=("${WANT_V6[@]}")
    else
        echo "== trafcast without --ipv6"
        E2E_TC_PID=$PID_V4 want=("${WANT_V4[@]}")
    fi
    e2e_expect_exit 3 q
    d=$E2E_TMP/$run
    check "standard error is empty" test ! -s "$d/stderr"
    # Frames count in the second they arrived in, so a burst that crosses a chunk boundary
    # opens a chunk line; what must never be there is a bad-header line.
    check "the console starts with the start line and has no bad-header line" \
        eval "head -n 1 '$d/stdout' | grep -q '^starttime [0-9]* ' && ! grep -q 'Spatne' '$d/stdout'"
    for w in "${want[@]}"; do
        read -r dir kind n <<<"$w"
        check "$dir $kind: $n" is "$(total "$d/m.prom" "$kind" "$dir")" "$n"
    done
done

finish
