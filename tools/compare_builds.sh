#!/usr/bin/env bash
# compare_builds.sh: proof that a change kept every output byte. Runs the replay of two builds
# over the same generated captures and settings and compares everything a user sees: the
# console, standard error, the four files, the metrics file, the hourly history with its
# forecasts, trafcast-report's table and trafcast-plot's image.
#
#   tools/compare_builds.sh OLD_BUILD NEW_BUILD [WORK_DIR]
#
# Prints one line per run that differs and a last line "N runs, M identical"; exit status 0
# when every run is identical.
set -euo pipefail
old=$(cd "$1" && pwd) new=$(cd "$2" && pwd)
work=${3:-$(mktemp -d)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

gencap=$new/tools/gencap
# Four captures: a quiet and a busy station, one with frames cut short, one as pcapng, each
# with a second station's traffic mixed in (the first seed's station seen from another).
"$gencap" --seed 1 --seconds 900 --rate 20 "$work/a.pcap"
"$gencap" --seed 2 --seconds 400 --rate 400 "$work/b.pcap"
"$gencap" --seed 3 --seconds 1200 --rate 5 --snaplen 40 "$work/c.pcap"
"$gencap" --seed 4 --seconds 7300 --rate 3 --start 1700003000 --pcapng "$work/d.pcapng"
settings=("10 5 3 1 2" "2 3 2 2 4" "5 0 1 1 0" "1 1 1 1 1" "-3 2 2 1 2")

runs=0 same=0
run_one() {  # BUILD OUT CAPTURE SETTINGS...
    local build=$1 out=$2 cap=$3
    shift 3
    mkdir -p "$out/files" "$out/history"
    (cd "$out" && "$build/trafcast-replay" --dir files --metrics m.prom --history history/h.txt \
        --quota 1G "$cap" "$@" >console.txt 2>stderr.txt) || echo "status $?" >>"$out/stderr.txt"
    (cd "$out" && "$build/readers/trafcast-report" files >report.txt 2>&1) || true
    if command -v gnuplot >/dev/null; then
        (cd "$out" && "$build/readers/trafcast-plot" -o plot.png files >plot.txt 2>&1) || true
    fi
    # The metrics file names the build's version; the rest must match byte for byte.
    sed -i 's/version="[^"]*"/version=""/' "$out/m.prom" 2>/dev/null || true
}
for cap in "$work"/a.pcap "$work"/b.pcap "$work"/c.pcap "$work"/d.pcapng; do
    for s in "${settings[@]}"; do
        name=$(basename "$cap")-${s// /_}
        # shellcheck disable=SC2086
        run_one "$old" "$work/old/$name" "$cap" $s
        # shellcheck disable=SC2086
        run_one "$new" "$work/new/$name" "$cap" $s
        runs=$((runs + 1))
        if diff -r "$work/old/$name" "$work/new/$name" >"$work/diff.txt"; then
            same=$((same + 1))
        else
            echo "differs: $name"
            head -20 "$work/diff.txt"
        fi
    done
done
echo "$runs runs, $same identical"
[ "$runs" = "$same" ]
