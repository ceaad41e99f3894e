#!/usr/bin/env bash
# live_vs_bare.sh: the live monitor against a bare libpcap reader under the same injected load.
#
# A private network namespace holds both ends of a veth pair (no addresses, IPv6 off, so the only
# frames on the link are the ones sent here). tools/sendframes writes 60-byte IPv4 frames to the
# monitored station on one end at a fixed rate for a fixed time; trafcast (snaplen 18 and its
# station filter), or tools/barereader with the old capture arguments (snaplen 1518,
# promiscuous, 1000 ms, the filter "ip"), captures on the other end. Every frame is the
# station's here; bench/station_share.sh measures the mixes a router sees. The two run alternately, ROUNDS rounds per rate, and the
# figures are medians:
#   - CPU seconds (all threads, from /proc/PID/task/*/schedstat) per million frames captured;
#   - frames captured against frames sent. trafcast's count comes from its alltrafic.txt, where
#     each frame counts once, in the second it arrived in. After the load a marker frame in a
#     later second closes the last second of the load; its own second is never written, unless
#     q takes effect only at a frame, when a second marker in a later second closes it. So the
#     load's frames are bytes / 60, less one for the first marker where the second was sent.
#     barereader prints its own count (and pcap_stats) when stopped.
# "barereader -x" runs as a third contender: the bare reader whose callback also reads the 18
# frame bytes the classifier reads, which tells how much of trafcast's extra cost is merely
# reaching the frame's memory.
# Nothing is sent outside the namespace; the EXIT trap stops what this script started and
# deletes the namespace, on failure too. Needs root.
#
# Usage: bench/live_vs_bare.sh [BUILD_DIR [ROUNDS [SECONDS [RATE...]]]]
#        defaults: build-bench, 3 rounds, 10 seconds, rates 50000 200000
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=live_lib.sh
. "$here/bench/live_lib.sh"
rounds=${2:-3}
seconds=${3:-10}
build_dir=${1:-$here/build-bench}
shift $(($# > 3 ? 3 : $#))
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(50000 200000)
settings=(10 5 3 2 4)
frame_bytes=60 # IPv4 total length 46 + 14: what trafcast counts for each frame

live_bench_setup live_vs_bare.sh trafcast-bench "$build_dir"
echo "namespace $ns: capture on vmon, frames sent on vinj to station $station"

send() { ip netns exec "$ns" "$sender" -i vinj --dst "$station" --src 02:00:00:00:00:01 "$@"; }

# One measurement: prints "cpu_ns captured sent".
measure() {
    local prog=$1 rate=$2 c0 c1 sent captured
    case $prog in
    trafcast) start_capture "$build/trafcast" vmon "${settings[@]}" ;;
    barereader) start_capture "$build/tools/barereader" -i vmon ;;
    barereader-x) start_capture "$build/tools/barereader" -x -i vmon ;;
    esac
    c0=$(cpu_ns "$capture_pid")
    sent=$(send --len 46 --rate "$rate" --count 0 --duration "$seconds" |
        sed -n 's/^sent frames=\([0-9]*\).*/\1/p')
    # The capture catches up (its buffer empties within the 1000 ms timeout), then one marker
    # frame closes trafcast's last second.
    sleep 1.5
    send --len 46 --count 1 --quiet
    sleep 1.5 # a partly filled ring block reaches the reader only at the timeout
    c1=$(cpu_ns "$capture_pid")
    case $prog in
    trafcast)
        quit_trafcast send --len 46 --count 1 --quiet
        captured=$(awk -v fb="$frame_bytes" '{s += $2 + $3} END {printf "%d", s / fb}' \
            "$work/run/alltrafic.txt")
        captured=$((captured - quit_late))
        ;;
    barereader*)
        stop_barereader
        captured=$(sed -n 's/^frames=\([0-9]*\).*/\1/p' "$work/run/stdout")
        captured=$((captured - 1)) # the marker
        sed -n 's/^frames=[0-9]* //p' "$work/run/stdout" >"$work/pcapstats"
        ;;
    esac
    echo "$((c1 - c0)) $captured $sent"
}

summary=()
for rate in "${rates[@]}"; do
    declare -A cpu=() lost=() cap=()
    for ((r = 1; r <= rounds; r++)); do
        # A different program leads each round.
        case $((r % 3)) in
        1) order=(trafcast barereader barereader-x) ;;
        2) order=(barereader barereader-x trafcast) ;;
        0) order=(barereader-x trafcast barereader) ;;
        esac
        for prog in "${order[@]}"; do
            measure "$prog" "$rate" >"$work/result"
            read -r c n s <"$work/result"
            per_m=$(echo "$c / 1000000000 / ($n / 1000000)" | bc -l)
            cpu[$prog]+="$per_m "
            lost[$prog]+="$((s - n)) "
            cap[$prog]+="$n "
            extra=""
            [ "$prog" != trafcast ] && extra=" ($(cat "$work/pcapstats"))"
            printf '  rate %6d round %d %-10s cpu %.3f s/M frames, captured %d of %d sent%s\n' \
                "$rate" "$r" "$prog" "$per_m" "$n" "$s" "$extra"
        done
    done
    mt=$(echo "${cpu[trafcast]}" | median)
    mb=$(echo "${cpu[barereader]}" | median)
    lt=$(echo "${lost[trafcast]}" | tr ' ' '\n' | grep . | sort -n | tail -n 1)
    lb=$(echo "${lost[barereader]}" | tr ' ' '\n' | grep . | sort -n | tail -n 1)
    mx=$(echo "${cpu[barereader-x]}" | median)
    summary+=("$(printf '%7d/s  trafcast %.3f  barereader %.3f  ratio %.3f (target <= 1.10)  barereader -x %.3f (trafcast / that %.3f)  most frames lost in a round: trafcast %d, barereader %d' \
        "$rate" "$mt" "$mb" "$(echo "$mt / $mb" | bc -l)" "$mx" "$(echo "$mt / $mx" | bc -l)" "$lt" "$lb")")
done

echo
echo "median CPU seconds per million captured frames, $rounds rounds of $seconds s per rate:"
printf '%s\n' "${summary[@]}"
