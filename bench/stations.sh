#!/usr/bin/env bash
# stations.sh: what watching several stations costs, one command for all of them against one
# trafcast per station, live on a veth pair in a private namespace.
#
# Configurations: no capture at all (the baseline); "trafcast --mac S1 ... --mac SN" for N of
# STATIONS (one process, one packet socket); N separate one-station runs (N packet sockets; up
# to 16 stations). The load plays a pattern in which every watched station has a frame to it
# (1514 bytes) and one from it (60 bytes), and as many 60-byte frames of two other stations.
#   process  CPU of every process of the configuration (trafcast, its runs, or every
#            one-station trafcast; all threads, /proc/PID/task/*/schedstat) per frame on the
#            wire, SENDERS senders at RATE frames a second for SECONDS;
#   kernel   what each frame costs where it is received: the kernel runs every packet socket's
#            filter on every frame, in the sender's context on a veth pair. One sender sends
#            as fast as it can for BURST seconds; its time per frame less the baseline's is the
#            kernel's part of the configuration.
#   pss      the proportional set size of the configuration's processes at the end of its run
#            (/proc/PID/smaps_rollup), and the frames its kernel dropped (the metrics file's
#            trafcast_capture_dropped_frames_total) of those it let through.
# Medians of ROUNDS rounds, configurations in turn, and each one-command figure over that of
# one station. Nothing is sent outside the namespace; the
# EXIT trap stops what this script started and deletes the namespace. Needs root.
#
# Usage: bench/stations.sh [BUILD_DIR [ROUNDS [SECONDS]]]
#        defaults: build-bench, 3 rounds, 5 seconds
# Environment: STATIONS (default "1 16 64"), ALL_STATIONS (counts run with --all-stations
#              instead of named stations, default none), RATE (default 100000), SENDERS (default 4),
#              BURST (default 3 seconds), METRICS_INTERVAL (the one command's --metrics-interval,
#              default 1: its metrics file replaced every second); CAPTURE_CPUS and SENDER_CPUS, CPU lists (taskset -c)
#              the captures and the senders are pinned to (default: not pinned).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=live_lib.sh
. "$here/bench/live_lib.sh"
build_dir=${1:-$here/build-bench}
rounds=${2:-3}
seconds=${3:-5}
read -r -a counts <<<"${STATIONS:-1 16 64}"
rate=${RATE:-100000}
senders=${SENDERS:-4}
burst=${BURST:-3}
metrics_interval=${METRICS_INTERVAL:-1}
settings=(10 5 3 2 4)
capture_pin=() sender_pin=()
[ -z "${CAPTURE_CPUS:-}" ] || capture_pin=(taskset -c "$CAPTURE_CPUS")
[ -z "${SENDER_CPUS:-}" ] || sender_pin=(taskset -c "$SENDER_CPUS")

live_bench_setup stations.sh trafcast-stations "$build_dir"
cmake --build "$build" -j4 --target trafcast-replay >/dev/null
echo "namespace $ns: capture on vmon, senders on vinj"
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start;" \
    "captures on CPUs ${CAPTURE_CPUS:-any}, senders on ${SENDER_CPUS:-any};" \
    "$senders senders asking $rate frames/s in all; --metrics-interval $metrics_interval"

mac_of() { printf '0a:00:00:00:%02x:%02x' $(($1 / 256)) $(($1 % 256)); }

pattern() {
    local n=$1 i
    for ((i = 0; i < n; i++)); do
        echo "$(mac_of "$i") 02:00:00:00:00:0a 1500 1"
        echo "02:00:00:00:00:0a $(mac_of "$i") 46 1"
        echo "02:00:00:00:00:0b 02:00:00:00:00:0a 46 2"
    done
}

pids=()
stop_all() {
    local pid
    [ ${#pids[@]} -eq 0 ] || own_stop "${pids[@]}" || true
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    pids=()
}
trap 'stop_all; live_bench_cleanup' EXIT

# start CONFIG N: "one" (one command for N stations), "all" (one command, --all-stations: the N
# stations found, the pattern's two other sources ignored), "each" (N one-station commands),
# "none".
start() {
    local config=$1 n=$2 before i args=()
    before=$(packet_sockets)
    rm -rf "$work/runs"
    mkdir "$work/runs"
    case $config in
    one | all)
        if [ "$config" = all ]; then
            args=(--all-stations --max-stations "$n" --ignore 02:00:00:00:00:0a --ignore 02:00:00:00:00:0b)
        else
            for ((i = 0; i < n; i++)); do args+=(--mac "$(mac_of "$i")"); done
        fi
        ip netns exec "$ns" "${capture_pin[@]}" "$build/trafcast" "${args[@]}" --dir "$work/runs" \
            --metrics "$work/runs/m.prom" --metrics-interval "$metrics_interval" vmon "${settings[@]}" \
            </dev/null >/dev/null 2>"$work/runs/stderr" &
        own $!
        pids+=($!)
        ;;
    each)
        for ((i = 0; i < n; i++)); do
            mkdir "$work/runs/$i"
            ip netns exec "$ns" "${capture_pin[@]}" "$build/trafcast" --mac "$(mac_of "$i")" --dir "$work/runs/$i" vmon \
                "${settings[@]}" </dev/null >/dev/null 2>"$work/runs/stderr.$i" &
            own $!
            pids+=($!)
        done
        ;;
    none) return 0 ;;
    esac
    local want=$((before + n))
    [ "$config" = one ] || [ "$config" = all ] && want=$((before + 1))
    for _ in $(seq 200); do
        [ "$(packet_sockets)" -ge "$want" ] && { sleep 0.5; return 0; }
        sleep 0.05
    done
    echo "the capture did not start: $config $n" >&2
    exit 1
}

# CPU of the started processes and of their children, in nanoseconds.
tree_cpu() {
    local total=0 pid child
    for pid in "${pids[@]}"; do
        total=$((total + $(cpu_ns "$pid")))
        own_child "$pid"
        for child in "${OWN_CHILDREN[@]}"; do total=$((total + $(cpu_ns "$child"))); done
    done
    echo "$total"
}

# The PSS of the started processes and their children, in KiB.
tree_pss() {
    local total=0 pid child
    for pid in "${pids[@]}"; do
        own_child "$pid"
        for child in "$pid" "${OWN_CHILDREN[@]}"; do
            total=$((total + $(awk '/^Pss:/ { print $2 }' "/proc/$child/smaps_rollup" 2>/dev/null || echo 0)))
        done
    done
    echo "$total"
}

# The frames the kernel dropped and those it let through, from the one command's metrics.
drops() {
    local f=$work/runs/m.prom
    echo "$(sed -n 's/^trafcast_capture_dropped_frames_total{[^}]*} //p' "$f" 2>/dev/null || echo -)/$(sed -n 's/^trafcast_capture_frames_total{[^}]*} //p' "$f" 2>/dev/null || echo -)"
}

# process CONFIG N: prints "ns-per-wire-frame frames-a-second-sent".
process() {
    local c0 c1 i sent=0 sp=()
    pattern "$2" >"$work/pattern"
    c0=$(tree_cpu)
    for ((i = 0; i < senders; i++)); do
        ip netns exec "$ns" "${sender_pin[@]}" "$sender" -i vinj --script --repeat --duration "$seconds" \
            --rate "$(echo "$rate / $senders" | bc -l)" <"$work/pattern" >"$work/sent.$i" &
        sp+=($!)
    done
    for i in "${sp[@]}"; do wait "$i" || true; done
    sleep 1.5 # the captures catch up
    c1=$(tree_cpu)
    for ((i = 0; i < senders; i++)); do
        sent=$((sent + $(sed -n 's/^sent frames=\([0-9]*\).*/\1/p' "$work/sent.$i")))
    done
    echo "$(echo "scale=1; ($c1 - $c0) / $sent" | bc) $((sent / seconds))"
}

# kernel N: prints the sender's nanoseconds per frame, sending as fast as it can for BURST
# seconds.
kernel() {
    local sent
    pattern "$(($1 > 0 ? $1 : 1))" >"$work/pattern"
    sent=$(ip netns exec "$ns" "${sender_pin[@]}" "$sender" -i vinj --script --repeat --duration "$burst" \
        <"$work/pattern" | sed -n 's/^sent frames=\([0-9]*\).*/\1/p')
    echo "$((burst * 1000000000 / sent))"
}

declare -A proc=() kern=() pss=() sent=()
configs=("none 0")
for n in "${counts[@]}"; do
    configs+=("one $n")
    [ "$n" -gt 1 ] && [ "$n" -le 16 ] && configs+=("each $n")
done
for n in ${ALL_STATIONS:-}; do configs+=("all $n"); done
for ((r = 1; r <= rounds; r++)); do
    for c in "${configs[@]}"; do
        read -r config n <<<"$c"
        start "$config" "$n"
        p=0 f=0 m=0 d=-
        [ "$config" = none ] || read -r p f < <(process "$config" "$n")
        [ "$config" = none ] || m=$(tree_pss)
        k=$(kernel "$n")
        stop_all
        [ "$config" = one ] || [ "$config" = all ] && d=$(drops)
        proc[$c]+="$p "
        kern[$c]+="$k "
        pss[$c]+="$m "
        sent[$c]+="$f "
        printf '  round %d %-4s %2d stations: process %5.1f ns per wire frame at %7d frames/s, sender %5d ns per frame, PSS %6d KiB, dropped/delivered %s\n' \
            "$r" "$config" "$n" "$p" "$f" "$k" "$m" "$d"
    done
done
base=$(echo "${kern[none 0]}" | median %.0f)
echo "medians (kernel: the sender's time per frame less the baseline's $base ns):"
for c in "${configs[@]}"; do
    [ "$c" = "none 0" ] && continue
    read -r config n <<<"$c"
    printf '  %-4s %2d stations: process %s ns per wire frame at %s frames/s, kernel %s ns per frame, PSS %s KiB\n' \
        "$config" "$n" "$(echo "${proc[$c]}" | median %.1f)" "$(echo "${sent[$c]}" | median %.0f)" \
        "$(($(echo "${kern[$c]}" | median %.0f) - base))" "$(echo "${pss[$c]}" | median %.0f)"
done
one1=$(echo "${proc[one 1]}" | median %.1f) pss1=$(echo "${pss[one 1]}" | median %.0f)
for n in "${counts[@]}"; do
    [ "$n" -gt 1 ] || continue
    printf '  one command, %d stations over 1: CPU per wire frame %.2fx, PSS %.2fx\n' "$n" \
        "$(echo "$(echo "${proc[one $n]}" | median %.1f) / $one1" | bc -l)" \
        "$(echo "$(echo "${pss[one $n]}" | median %.0f) / $pss1" | bc -l)"
done
for n in ${ALL_STATIONS:-}; do
    printf '  --all-stations, %d stations over 1 named: CPU per wire frame %.2fx, PSS %.2fx\n' "$n" \
        "$(echo "$(echo "${proc[all $n]}" | median %.1f) / $one1" | bc -l)" \
        "$(echo "$(echo "${pss[all $n]}" | median %.0f) / $pss1" | bc -l)"
    if [ "$n" -gt 1 ] && [ -n "${proc[all 1]:-}" ]; then
        printf '  --all-stations, %d stations over 1 found: CPU per wire frame %.2fx\n' "$n" \
            "$(echo "$(echo "${proc[all $n]}" | median %.1f) / $(echo "${proc[all 1]}" | median %.1f)" | bc -l)"
    fi
done
