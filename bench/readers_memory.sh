#!/usr/bin/env bash
# readers_memory.sh: peak memory and time of trafcast-report and trafcast-plot on a year of
# history at 10-second chunks: 31.5 million lines of alltrafic.txt and 3.15 million lines each of
# zintr.txt, data.txt and estim.txt, one run. The files are written once by a small awk
# generator and cached in the build directory. Each reader runs ROUNDS times; the figures are
# the medians of the wall-clock time and of the peak resident set (the process's own, from
# wait4). The plot runs twice per round: with a stand-in gnuplot that writes a small file, so the
# peak is trafcast-plot's own, and with the real gnuplot, whose time is the user's wait (the
# peak then counts gnuplot too).
#
# Usage: bench/readers_memory.sh [BUILD_DIR [ROUNDS]]     (defaults build-bench and 3)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib.sh
. "$here/scripts/lib.sh"
build=${1:-$here/build-bench}
rounds=${2:-3}

"$here/scripts/deps"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j4 --target trafcast-report trafcast-plot >/dev/null
build=$(cd "$build" && pwd)

chunks=3153600  # 365 days of 10-second chunks
data="$build/bench-data/readers-year"
if [ ! -s "$data/done" ]; then
    echo "generating a year of files in $data (once; about 1.3 GB)"
    rm -rf "$data"
    mkdir -p "$data"
    # Seconds with traffic in both directions; chunk means; indicators; predictions whose
    # errors have the six significant digits the monitor writes.
    awk -v n="$((chunks * 10))" 'BEGIN { for (s = 0; s < n; s++)
        print s, 20000 + (s * 7919) % 90000, 3000 + (s * 104729) % 20000 }' >"$data/alltrafic.txt"
    awk -v n="$chunks" 'BEGIN { for (k = 1; k <= n; k++)
        print k * 10, 8000 + (k * 31) % 9000, 60000 + (k * 17) % 40000 }' >"$data/zintr.txt"
    awk -v n="$chunks" 'BEGIN { for (k = 1; k <= n; k++) {
        u = 8000 + (k * 31) % 9000; d = 60000 + (k * 17) % 40000
        print k * 10, k % 100, (k * 3) % 100, k % 97, k % 89, u, d, u + 5, d - 5, 300, 900,
            u + 300, d + 900, u - 300, d - 900 } }' >"$data/data.txt"
    awk -v n="$chunks" 'BEGIN { for (k = 1; k <= n; k++) {
        u = 8000 + (k * 31) % 9000; d = 60000 + (k * 17) % 40000
        printf "%d %d %d", k * 10, u, d
        for (m = 0; m < 4; m++)
            printf " %d %d %.6g %.6g", u + m, d - m, ((k * (m + 3)) % 99991) / 977,
                ((k * (m + 7)) % 99989) / 1013
        printf "\n" } }' >"$data/estim.txt"
    touch "$data/done"
fi
wc -l "$data"/*.txt
cat "$data"/*.txt >/dev/null  # into the page cache before the first timed run

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/gnuplot" <<'EOF'
#!/usr/bin/env bash
# Stand-in gnuplot: lists a PNG terminal, or writes a small file in place of the image.
if [[ $1 == -e ]]; then
    echo "       png  PNG images using libgd"
    exit 0
fi
echo "stand-in image" >out.png
EOF
chmod +x "$work/bin/gnuplot"

# measure COMMAND...: "SECONDS PEAK_KIB" of one run; fails when the command fails.
measure() {
    python3 - "$@" <<'EOF'
import os, sys, time
start = time.monotonic()
pid = os.fork()
if pid == 0:
    fd = os.open(os.devnull, os.O_WRONLY)
    os.dup2(fd, 1)
    os.execvp(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
elapsed = time.monotonic() - start
if status != 0:
    sys.exit(f"failed ({status}): {' '.join(sys.argv[1:])}")
print(f"{elapsed:.2f} {usage.ru_maxrss}")
EOF
}

: >"$work/report" && : >"$work/plot" && : >"$work/plot-gnuplot"
for ((r = 1; r <= rounds; r++)); do
    measure "$build/readers/trafcast-report" "$data" >>"$work/report"
    PATH="$work/bin:$PATH" measure "$build/readers/trafcast-plot" "$data" -o "$work/stand-in.png" \
        >>"$work/plot"
    if command -v gnuplot >/dev/null; then
        measure "$build/readers/trafcast-plot" "$data" -o "$work/year.png" >>"$work/plot-gnuplot"
    fi
    echo "round $r: report $(tail -n 1 "$work/report"), plot $(tail -n 1 "$work/plot")," \
        "plot with gnuplot $(tail -n 1 "$work/plot-gnuplot" 2>/dev/null)"
done

for what in report plot plot-gnuplot; do
    [ -s "$work/$what" ] || continue
    seconds=$(cut -d ' ' -f 1 "$work/$what" | median)
    kib=$(cut -d ' ' -f 2 "$work/$what" | median)
    printf '%-13s median %6.2f s, peak RSS %6.1f MiB (%d rounds)\n' "$what" "$seconds" \
        "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')" "$rounds"
done
