#!/usr/bin/env bash
# replay_vs_bare.sh: whole-process throughput of trafcast-replay against a bare libpcap reader
# (tools/barereader: same file, same filter "ip", a callback that only counts) on one capture
# file of more than 5 million frames, generated once by tools/gencap and cached in the build
# directory. The programs run alternately, ROUNDS times each; the figures are medians of the
# wall-clock and of the CPU time of each whole process (start-up included) over the same file,
# warm in the page cache, and the median of the per-round ratios. tcpdump -r FILE -w /dev/null joins in when it is installed (or installable).
#
# Usage: bench/replay_vs_bare.sh [BUILD_DIR [ROUNDS]]     (defaults build-bench and 9)
# Environment: BENCH_SNAPLEN (captured bytes per frame in the file, default 128),
#              BENCH_NO_TCPDUMP=1 to leave tcpdump out.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib.sh
. "$here/scripts/lib.sh"
build=${1:-$here/build-bench}
rounds=${2:-9}
snaplen=${BENCH_SNAPLEN:-128}
settings=(10 5 3 2 4)

"$here/scripts/deps"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j4 --target trafcast-replay barereader gencap >/dev/null
build=$(cd "$build" && pwd)

tcpdump_bin=""
if [ -z "${BENCH_NO_TCPDUMP:-}" ]; then
    if ! command -v tcpdump >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends tcpdump \
            >/dev/null 2>&1 || true
    fi
    tcpdump_bin=$(command -v tcpdump || true)
fi

# 250 seconds at 20400 frames a second on average: about 5.85 million frames pass "ip".
data="$build/bench-data"
cap="$data/replay-s7-250x20400-snap$snaplen.pcap"
mkdir -p "$data"
if [ ! -s "$cap" ]; then
    echo "generating $cap"
    "$build/tools/gencap" --seed 7 --seconds 250 --rate 20400 --snaplen "$snaplen" "$cap.part"
    mv "$cap.part" "$cap"
fi
cat "$cap" >/dev/null  # into the page cache before the first timed run

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# Runs one program in an empty directory; prints its wall-clock and CPU (user + system) seconds.
run_timed() {
    local dir="$work/run"
    rm -rf "$dir"
    mkdir "$dir"
    local TIMEFORMAT='%R %U %S' t
    t=$( { time (cd "$dir" && "$@" >"$work/out" 2>"$work/err"); } 2>&1) || {
        echo "failed: $*" >&2
        cat "$work/err" >&2
        exit 1
    }
    local real user sys
    read -r real user sys <<<"$t"
    echo "$real $(echo "$user + $sys" | bc -l)"
}

frames=$("$build/tools/barereader" -r "$cap" | sed -n 's/^frames=\([0-9]*\).*/\1/p')
echo "file: $cap ($(du -h "$cap" | cut -f1), $frames frames pass \"ip\")"

names=(trafcast-replay barereader)
[ -n "$tcpdump_bin" ] && names+=(tcpdump)
declare -A wall cpu
for name in "${names[@]}"; do wall[$name]="" cpu[$name]=""; done
ratios=""

for ((r = 1; r <= rounds; r++)); do
    # Alternate the order each round so that no program always runs first.
    if ((r % 2)); then order=("${names[@]}"); else mapfile -t order < <(printf '%s\n' "${names[@]}" | tac); fi
    declare -A this=()
    for name in "${order[@]}"; do
        case $name in
        trafcast-replay) t=$(run_timed "$build/trafcast-replay" "$cap" "${settings[@]}") ;;
        barereader) t=$(run_timed "$build/tools/barereader" -r "$cap") ;;
        tcpdump) t=$(run_timed "$tcpdump_bin" -r "$cap" -w /dev/null ip) ;;
        esac
        read -r w c <<<"$t"
        wall[$name]+="$w "
        cpu[$name]+="$c "
        this[$name]=$w
        printf '  round %d %-16s wall %.3f s  cpu %.3f s\n' "$r" "$name" "$w" "$c"
    done
    ratios+="$(echo "${this[barereader]} / ${this[trafcast-replay]}" | bc -l) "
done

echo
printf '%-16s %12s %16s %12s %16s\n' program "median wall" "frames/s (wall)" "median cpu" "frames/s (cpu)"
declare -A fps cfps
for name in "${names[@]}"; do
    m=$(echo "${wall[$name]}" | median)
    mc=$(echo "${cpu[$name]}" | median)
    fps[$name]=$(echo "$frames / $m" | bc -l)
    cfps[$name]=$(echo "$frames / $mc" | bc -l)
    printf '%-16s %12.3f %16.0f %12.3f %16.0f\n' "$name" "$m" "${fps[$name]}" "$mc" "${cfps[$name]}"
done
printf 'trafcast-replay / barereader frames per second: %.3f wall, %.3f cpu, %.3f median of the rounds (target >= 0.9)\n' \
    "$(echo "${fps[trafcast-replay]} / ${fps[barereader]}" | bc -l)" \
    "$(echo "${cfps[trafcast-replay]} / ${cfps[barereader]}" | bc -l)" \
    "$(echo "$ratios" | median)"
if [ -n "$tcpdump_bin" ]; then
    printf 'trafcast-replay / tcpdump frames per second: %.3f wall\n' \
        "$(echo "${fps[trafcast-replay]} / ${fps[tcpdump]}" | bc -l)"
fi
