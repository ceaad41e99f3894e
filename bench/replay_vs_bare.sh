#!/usr/bin/env bash
# replay_vs_bare.sh: whole-process throughput of trafcast-replay against a bare libpcap reader
# (tools/barereader: same file, same filter "ip", a callback that only counts) on one capture
# file of more than 5 million frames, generated once by tools/gencap and cached in the build
# directory. The programs run alternately, ROUNDS times each; the figures are medians of the
# wall-clock time of each whole process (start-up included) over the same file, warm in the
# page cache. tcpdump -r FILE -w /dev/null joins in when it is installed (or installable).
#
# Usage: bench/replay_vs_bare.sh [BUILD_DIR [ROUNDS]]     (defaults build-bench and 5)
# Environment: BENCH_SNAPLEN (captured bytes per frame in the file, default 128),
#              BENCH_NO_TCPDUMP=1 to leave tcpdump out.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
rounds=${2:-5}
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

# Runs one program in an empty directory; prints its wall-clock seconds.
run_timed() {
    local dir="$work/run"
    rm -rf "$dir"
    mkdir "$dir"
    local t0 t1
    t0=$(now)
    (cd "$dir" && "$@" >"$work/out" 2>"$work/err") || {
        echo "failed: $*" >&2
        cat "$work/err" >&2
        exit 1
    }
    t1=$(now)
    echo "$t1 - $t0" | bc -l
}

frames=$("$build/tools/barereader" -r "$cap" | sed -n 's/^frames=\([0-9]*\).*/\1/p')
echo "file: $cap ($(du -h "$cap" | cut -f1), $frames frames pass \"ip\")"

names=(trafcast-replay barereader)
[ -n "$tcpdump_bin" ] && names+=(tcpdump)
declare -A times
for name in "${names[@]}"; do times[$name]=""; done

for ((r = 1; r <= rounds; r++)); do
    # Alternate the order each round so that no program always runs first.
    if ((r % 2)); then order=("${names[@]}"); else order=($(printf '%s\n' "${names[@]}" | tac)); fi
    for name in "${order[@]}"; do
        case $name in
        trafcast-replay) t=$(run_timed "$build/trafcast-replay" "$cap" "${settings[@]}") ;;
        barereader) t=$(run_timed "$build/tools/barereader" -r "$cap") ;;
        tcpdump) t=$(run_timed "$tcpdump_bin" -r "$cap" -w /dev/null ip) ;;
        esac
        times[$name]+="$t "
        printf '  round %d %-16s %.3f s\n' "$r" "$name" "$t"
    done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo
printf '%-16s %12s %16s\n' program "median s" "frames/s"
declare -A fps
for name in "${names[@]}"; do
    m=$(echo "${times[$name]}" | median)
    fps[$name]=$(echo "$frames / $m" | bc -l)
    printf '%-16s %12.3f %16.0f\n' "$name" "$m" "${fps[$name]}"
done
ratio=$(echo "${fps[trafcast-replay]} / ${fps[barereader]}" | bc -l)
printf 'trafcast-replay / barereader frames per second: %.3f (target >= 0.9)\n' "$ratio"
if [ -n "$tcpdump_bin" ]; then
    printf 'trafcast-replay / tcpdump frames per second: %.3f\n' \
        "$(echo "${fps[trafcast-replay]} / ${fps[tcpdump]}" | bc -l)"
fi
