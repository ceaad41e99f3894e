#!/usr/bin/env bash
# history_start.sh: the CPU a whole trafcast-replay process costs when it starts on a long
# history: one minute of a station's traffic replayed with --history on 35, 100 and 400 days of
# hours, with the forecaster's state file beside the history (the usual start) and without it
# (the forecaster rebuilt from the history). Each figure is the median of ROUNDS runs of user +
# system CPU of the whole process, start-up, the minute's analysis and the stop included; the
# same minute with no --history at all is the floor.
#
# Usage: bench/history_start.sh [BUILD_DIR [ROUNDS]]     (defaults build-bench and 5)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib.sh
. "$here/scripts/lib.sh"
build=${1:-$here/build-bench}
rounds=${2:-5}
settings=(10 5 3 2 4)
st=02:00:00:00:00:01

"$here/scripts/deps"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j4 --target trafcast-replay gencap >/dev/null
build=$(cd "$build" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The history ends with the hour before 2026-01-01T00:00:00Z; the minute replayed follows it.
end=1767225600
"$build/tools/gencap" --seed 3 --station "$st" --start "$end" --seconds 60 --rate 200 \
    "$work/minute.pcap"

# DAYS days of hours with a daily shape, as a history the monitor kept.
history_of() {
    awk -v days="$1" -v end="$end" -v st="$st" 'BEGIN {
        print "# trafcast hourly history: UTC hour, upload bytes, download bytes, seconds captured"
        print "# station " st ", IPv4 only"
        n = days * 24
        for (i = n; i >= 1; i--) {
            t = end - i * 3600; h = int(t / 3600) % 24
            level = (h < 7 ? 2 : 20) + (i * 7919) % 5
            print strftime("%Y-%m-%dT%H:%M:%SZ", t, 1), level * 90000, level * 2500000, 3600 } }'
}

# CPU seconds (user + system) of one replay of the minute in DIR, with the options given.
cpu_of() {
    local dir=$1 TIMEFORMAT='%U %S' t
    shift
    t=$( { time (cd "$dir" && "$build/trafcast-replay" --mac "$st" "$@" "$work/minute.pcap" \
        "${settings[@]}" >/dev/null 2>"$dir/err"); } 2>&1) || {
        cat "$dir/err" >&2
        exit 1
    }
    awk '{ printf "%.3f\n", $1 + $2 }' <<<"$t"
}

printf '%-10s %-22s %s\n' "history" "forecaster" "CPU s (median of $rounds)"
for _ in $(seq "$rounds"); do
    rm -rf "$work/none" && mkdir "$work/none"
    cpu_of "$work/none"
done | median "%.3f" | xargs printf '%-10s %-22s %s\n' none -
for days in 35 100 400; do
    history_of "$days" >"$work/h$days.txt"
    # Rebuilt first: that run leaves the state file the next ones start from.
    for kind in rebuilt state; do
        for _ in $(seq "$rounds"); do
            dir=$work/run-$days-$kind
            rm -rf "$dir" && mkdir "$dir"
            cp "$work/h$days.txt" "$dir/h.txt"
            # A first run leaves the state file, as a monitor that ran before does.
            [ "$kind" = state ] && cp "$work/state$days" "$dir/h.txt.state" 2>/dev/null
            cpu_of "$dir" --history h.txt
            [ "$kind" = rebuilt ] && [ ! -e "$work/state$days" ] && cp "$dir/h.txt.state" "$work/state$days"
            true
        done | median "%.3f" | xargs printf '%-10s %-22s %s\n' "$days days" \
            "$([ "$kind" = state ] && echo "from its state file" || echo "rebuilt")"
    done
done
