#!/usr/bin/env bash
# station_share.sh: the live monitor against the bare libpcap reader when only a share of the
# traffic on the link is the station's, as on a router.
#
# A private network namespace holds both ends of a veth pair (no addresses, IPv6 off). Several
# tools/sendframes processes play one pattern of 40 frames again and again on one end: frames to
# the station of 1514 bytes, frames from it of 60 bytes, the rest between two other stations of
# 60, 60, 590 and 1514 bytes in turn. trafcast, or tools/barereader with the old capture
# arguments (snaplen 1518, promiscuous, 1000 ms, filter "ip"), captures on the other end. They
# run alternately (the other one leads each next round) and the figures are medians:
#   cpu    CPU seconds of the capture process (all threads, /proc/PID/task/*/schedstat) per
#          million frames sent on the wire, at RATE frames a second, for each station share;
#          and the median of the per-round ratios trafcast / barereader.
#   ceil   frames lost at each rate of CEIL_RATES, station share 30 %: for barereader every
#          frame it missed, for trafcast every station frame it did not count. The bare reader's
#          drop point is the lowest rate at which it lost frames in most rounds; trafcast's
#          ceiling the highest rate up to which it lost none in any round.
#   pinned both again on one core, as on a small router: the capture runs there (taskset -c
#          PIN_CPU) and so does the kernel's work for every frame received on the link, the
#          filter and the copy into the ring (receive packet steering, rps_cpus of vmon); the
#          senders run on the other cores.
# trafcast's count comes from alltrafic.txt, where each frame counts once, in the second it
# arrived in. After the load a marker frame (from the station, 60 bytes) closes the last second;
# should the quit wait for a frame, a second marker closes the first one's second.
# Upload frames are all 1514 bytes and download frames all 60, so the load's frames are
# upl/1514 + dwn/60, less one for the first marker where the second was sent. The kernel's part (the filter, the copy into the ring) runs where the
# frame is received, here in the senders' system time; neither reader's figure holds it.
# Nothing is sent outside the namespace; the EXIT trap stops what this script started and
# deletes the namespace, on failure too. Needs root.
#
# Usage: bench/station_share.sh [BUILD_DIR [ROUNDS [SECONDS [PARTS]]]]
#        defaults: build-bench, 3 rounds, 5 seconds, parts "cpu ceil pinned"
# Environment: RATE (default 300000), SHARES (default "5 30 100"), SENDERS (default 8),
#              CEIL_RATES (default "300000 500000 700000 1000000 1400000 2000000
#              2800000"),
#              PIN_CPU (default the last CPU), PIN_RATE (default 300000),
#              PIN_CEIL_RATES (default "200000 300000 400000 500000 600000 700000
#              800000 1000000").
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=live_lib.sh
. "$here/bench/live_lib.sh"
build_dir=${1:-$here/build-bench}
rounds=${2:-3}
seconds=${3:-5}
parts=${4:-cpu ceil pinned}
rate=${RATE:-300000}
read -r -a shares <<<"${SHARES:-5 30 100}"
senders=${SENDERS:-8}
read -r -a ceil_rates <<<"${CEIL_RATES:-300000 500000 700000 1000000 1400000 2000000 2800000}"
pin_cpu=${PIN_CPU:-$(($(nproc) - 1))}
pin_rate=${PIN_RATE:-300000}
read -r -a pin_ceil_rates <<<"${PIN_CEIL_RATES:-200000 300000 400000 500000 600000 700000 800000 1000000}"
settings=(10 5 3 2 4)
other_a=02:00:00:00:00:0a
other_b=02:00:00:00:00:0b

live_bench_setup station_share.sh trafcast-share "$build_dir"
echo "namespace $ns: capture on vmon, $senders senders on vinj, station $station"
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"

# The pattern of 40 frames for a station share of $1 percent: the station's frames spread evenly,
# half of them to it (1514 bytes), half from it (60 bytes).
pattern() {
    awk -v share="$1" -v st="$station" -v a="$other_a" -v b="$other_b" 'BEGIN {
        n = 40; k = int(n * share / 100 + 0.5); split("46 46 576 1500", sizes, " ")
        done = 0; others = 0; dir = 0
        for (i = 0; i < n; i++) {
            if (int((i + 1) * k / n) > done) {
                done++
                if (dir == 0) print st, a, 1500, 1; else print a, st, 46, 1
                dir = 1 - dir
            } else {
                print b, a, sizes[others % 4 + 1], 1; others++
            }
        }
    }'
}

marker() { ip netns exec "$ns" "$sender" -i vinj --dst "$other_a" --src "$station" --len 46 --count 1 --quiet; }

# Where the kernel handles the frames vmon receives: CPU $1, or "" for the sending CPU.
steer() {
    local mask=0
    [ -n "$1" ] && mask=$(printf '%x' $((1 << $1)))
    ip netns exec "$ns" sh -c "echo $mask >/sys/class/net/vmon/queues/rx-0/rps_cpus"
}

# One measurement of program $1 at $2 frames a second, share $3 %: prints
# "cpu_ns sent station_sent captured" (captured: all frames for barereader, the station's for
# trafcast).
measure() {
    local prog=$1 total_rate=$2 share=$3 c0 c1 i sent=0 station_sent=0 captured
    pattern "$share" >"$work/pattern"
    case $prog in
    trafcast) start_capture "$build/trafcast" vmon "${settings[@]}" ;;
    barereader) start_capture "$build/tools/barereader" -i vmon ;;
    esac
    c0=$(cpu_ns "$capture_pid")
    sender_pids=()
    for ((i = 0; i < senders; i++)); do
        ip netns exec "$ns" "$sender" -i vinj --station "$station" --script --repeat \
            --rate "$(echo "$total_rate / $senders" | bc -l)" --duration "$seconds" \
            <"$work/pattern" >"$work/sent.$i" &
        own $!
        sender_pids+=($!)
    done
    for i in "${sender_pids[@]}"; do wait "$i" || true; done
    sender_pids=()
    for ((i = 0; i < senders; i++)); do
        sent=$((sent + $(sed -n 's/^sent frames=\([0-9]*\).*/\1/p' "$work/sent.$i")))
        station_sent=$((station_sent + $(sed -n 's/^upload frames=\([0-9]*\).*/\1/p' "$work/sent.$i")))
        station_sent=$((station_sent + $(sed -n 's/^download frames=\([0-9]*\).*/\1/p' "$work/sent.$i")))
    done
    # The capture catches up (a partly filled ring block reaches the reader at the 1000 ms
    # timeout), then a marker closes trafcast's last second of the load.
    sleep 1.5
    marker
    sleep 1.5
    c1=$(cpu_ns "$capture_pid")
    case $prog in
    trafcast)
        # A quit that waits for a frame gets a marker, which in a later second closes the first.
        quit_trafcast marker
        captured=$(awk -v late="$quit_late" '{u += $3; d += $2}
            END {printf "%d", u / 1514 + d / 60 - late}' "$work/run/alltrafic.txt")
        ;;
    barereader)
        stop_barereader
        captured=$(sed -n 's/^frames=\([0-9]*\).*/\1/p' "$work/run/stdout")
        captured=$((captured - 1)) # the marker
        ;;
    esac
    echo "$((c1 - c0)) $sent $station_sent $captured"
}

order_of_round() { if (($1 % 2)); then echo "trafcast barereader"; else echo "barereader trafcast"; fi; }

# CPU per million frames on the wire at rate $1 for every share; $2 names the setting.
cpu_part() {
    local at=$1 label=$2 share r prog c s ss n per_m
    for share in "${shares[@]}"; do
        local -A cpu=() lost=()
        local ratios=""
        for ((r = 1; r <= rounds; r++)); do
            local -A this=()
            for prog in $(order_of_round "$r"); do
                measure "$prog" "$at" "$share" >"$work/result"
                read -r c s ss n <"$work/result"
                per_m=$(echo "$c / 1000000000 / ($s / 1000000)" | bc -l)
                this[$prog]=$per_m
                cpu[$prog]+="$per_m "
                if [ "$prog" = trafcast ]; then lost[$prog]+="$((ss - n)) "; else lost[$prog]+="$((s - n)) "; fi
                printf '  %s share %3d%% round %d %-10s cpu %.3f s per M frames on the wire, sent %d (%d the station'"'"'s), captured %d\n' \
                    "$label" "$share" "$r" "$prog" "$per_m" "$s" "$ss" "$n"
            done
            ratios+="$(echo "${this[trafcast]} / ${this[barereader]}" | bc -l) "
        done
        summary+=("$(printf '%s  share %3d%%  trafcast %.3f  barereader %.3f  ratio %.3f (median of rounds)  lost: trafcast %s| barereader %s' \
            "$label" "$share" "$(echo "${cpu[trafcast]}" | median %.4g)" "$(echo "${cpu[barereader]}" | median %.4g)" \
            "$(echo "$ratios" | median %.4g)" "${lost[trafcast]}" "${lost[barereader]}")")
    done
}

# Losses at each rate of the list, share 30 %; $1 names the setting, the rest are the rates.
ceil_part() {
    local label=$1 at r prog c s ss n
    shift
    local bare_drop="" tc_ceiling="" tc_clean=1
    for at in "$@"; do
        local bare_losing=0 tc_lost=0 bare_sent="" tc_sent=""
        for ((r = 1; r <= rounds; r++)); do
            for prog in $(order_of_round "$r"); do
                measure "$prog" "$at" 30 >"$work/result"
                read -r c s ss n <"$work/result"
                if [ "$prog" = trafcast ]; then
                    [ $((ss - n)) -ne 0 ] && tc_lost=1
                    tc_sent+="$((s / seconds)) "
                    printf '  %s rate %8d round %d trafcast   sent %d at %d/s, station frames %d, lost %d\n' \
                        "$label" "$at" "$r" "$s" $((s / seconds)) "$ss" $((ss - n))
                else
                    [ $((s - n)) -gt 0 ] && bare_losing=$((bare_losing + 1))
                    bare_sent+="$((s / seconds)) "
                    printf '  %s rate %8d round %d barereader sent %d at %d/s, lost %d\n' \
                        "$label" "$at" "$r" "$s" $((s / seconds)) $((s - n))
                fi
            done
        done
        if [ -z "$bare_drop" ] && [ $((2 * bare_losing)) -gt "$rounds" ]; then
            bare_drop="$at (sent $(echo "$bare_sent" | median %.4g | xargs printf %.0f)/s)"
        fi
        if [ "$tc_clean" -eq 1 ]; then
            if [ "$tc_lost" -eq 0 ]; then
                tc_ceiling="$at (sent $(echo "$tc_sent" | median %.4g | xargs printf %.0f)/s)"
            else
                tc_clean=0
            fi
        fi
    done
    summary+=("$(printf '%s  share 30%%  barereader drops from %s  trafcast drop-free up to %s of the rates tried (%s)' \
        "$label" "${bare_drop:-none of the rates}" "${tc_ceiling:-none}" "$*")")
}

summary=()
for part in $parts; do
    case $part in
    cpu) pin=(); steer ""; cpu_part "$rate" "free   " ;;
    ceil) pin=(); steer ""; ceil_part "free   " "${ceil_rates[@]}" ;;
    pinned)
        pin=(taskset -c "$pin_cpu")
        steer "$pin_cpu"
        cpu_part "$pin_rate" "cpu $pin_cpu "
        ceil_part "cpu $pin_cpu " "${pin_ceil_rates[@]}"
        ;;
    *) echo "unknown part $part (cpu, ceil, pinned)" >&2; exit 2 ;;
    esac
done

echo
echo "$rounds rounds of $seconds s, $senders senders; cpu: $rate frames/s free, $pin_rate on CPU $pin_cpu;"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
printf '%s\n' "${summary[@]}"
