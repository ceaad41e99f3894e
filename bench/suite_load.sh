#!/usr/bin/env bash
# suite_load.sh: the test suite itself under load. Runs the whole ctest suite of a build ROUNDS
# times with JOBS tests at once (default twice the cores), beside HOG busy processes (default
# none), and prints per round the wall time, the load average at its end and the tests that
# failed; then the count of rounds without a failure and the median time. A suite that fails
# under load hides real faults behind noise: every failure here is a race to find.
# Usage: bench/suite_load.sh [--jobs N] [--hog N] [--rounds N] [--label TEXT] BUILD_DIR
#        (root for the suite's end-to-end tests, which skip otherwise; the build must exist)
# The failed tests' output of round R is kept in BUILD_DIR/suite-load/round-R.log.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib.sh
. "$here/scripts/lib.sh"

jobs=$((2 * $(nproc)))
hog=0
rounds=3
label=""
while [ $# -gt 1 ]; do
    case $1 in
    --jobs) jobs=$2 ;;
    --hog) hog=$2 ;;
    --rounds) rounds=$2 ;;
    --label) label=$2 ;;
    *) break ;;
    esac
    shift 2
done
[ $# -eq 1 ] || {
    echo "usage: bench/suite_load.sh [--jobs N] [--hog N] [--rounds N] [--label TEXT] BUILD_DIR" >&2
    exit 2
}
build=$(cd "$1" && pwd)
[ -f "$build/CTestTestfile.cmake" ] || {
    echo "bench/suite_load.sh: $build holds no configured suite (scripts/build first)" >&2
    exit 1
}
logs=$build/suite-load
mkdir -p "$logs"

# The hog: busy loops of our own, stopped on every way out.
hogs=()
stop_hogs() {
    [ ${#hogs[@]} -eq 0 ] || own_stop "${hogs[@]}" || true
    hogs=()
}
trap stop_hogs EXIT
for ((i = 0; i < hog; i++)); do
    timeout 3600 bash -c 'while :; do :; done' &
    own $!
    hogs+=($!)
done

echo "suite under load: $(nproc) cores, ctest -j$jobs, $hog busy processes beside it," \
    "$rounds rounds${label:+, $label}; load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
clean=0
times=()
for ((r = 1; r <= rounds; r++)); do
    started=$(date +%s%N)
    ctest --test-dir "$build" -j"$jobs" --output-on-failure </dev/null >"$logs/round-$r.log" 2>&1 ||
        true
    took=$((($(date +%s%N) - started) / 1000000))
    times+=("$((took / 1000)).$(printf '%03d' $((took % 1000)))")
    summary=$(grep -E '^[0-9]+% tests passed' "$logs/round-$r.log" || echo "no summary")
    # The names ctest lists after "The following tests FAILED:" (not the skipped ones).
    failed=$(sed -n '/^The following tests FAILED:/,/^[^[:space:]]/ s/^[[:space:]]*[0-9]* - \([^ ]*\) (.*/\1/p' \
        "$logs/round-$r.log" | sort -u | tr '\n' ' ')
    [ -z "$failed" ] && clean=$((clean + 1))
    printf 'round %d: %s s, load %s, %s%s\n' "$r" "${times[-1]}" "$(cut -d' ' -f1 /proc/loadavg)" \
        "$summary" "${failed:+; failed: $failed}"
done
stop_hogs
echo "$clean of $rounds rounds without a failure; median $(printf '%s\n' "${times[@]}" | median '%.1f') s"
