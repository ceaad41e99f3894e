#!/usr/bin/env bash
# suite_load.sh: the test suite itself under load. Runs the whole ctest suite of a build ROUNDS
# times with JOBS tests at once (default twice the cores), beside HOG busy processes and FORKS
# processes that start short-lived ones as fast as they can (default none of either), and prints
# per round the wall time, the load average at its end and the tests that failed; then the
# count of rounds without a failure and the median time. A suite that fails under load hides
# real faults behind noise: every failure here is a race to find.
#
# The forks use up process numbers: with the kernel's 32768 they come round again within
# seconds, and a test that signals a number it wrote down a while before then reaches another
# process. --pid-namespace runs it all in a PID namespace of its own (root), with the machine's
# pid_max, where such a signal can reach only the suite's own processes, never the machine's:
# the way to run a suite that may still do it (an older commit's).
# Usage: bench/suite_load.sh [--jobs N] [--hog N] [--forks N] [--pid-namespace] [--rounds N]
#                            [--label TEXT] BUILD_DIR
#        (root for the suite's end-to-end tests, which skip otherwise; the build must exist)
# The output of round R is kept in BUILD_DIR/suite-load/round-R.log.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib.sh
. "$here/scripts/lib.sh"

usage() {
    echo "usage: bench/suite_load.sh [--jobs N] [--hog N] [--forks N] [--pid-namespace]" \
        "[--rounds N] [--label TEXT] BUILD_DIR" >&2
    exit 2
}
jobs=$((2 * $(nproc)))
hog=0
forks=0
rounds=3
label=""
namespace=0
args=("$@")
while [ $# -gt 1 ]; do
    case $1 in
    --jobs) jobs=$2 ;;
    --hog) hog=$2 ;;
    --forks) forks=$2 ;;
    --rounds) rounds=$2 ;;
    --label) label=$2 ;;
    --pid-namespace) namespace=1; shift; continue ;;
    *) usage ;;
    esac
    shift 2
done
[ $# -eq 1 ] || usage
build=$(cd "$1" && pwd)
[ -f "$build/CTestTestfile.cmake" ] || {
    echo "bench/suite_load.sh: $build holds no configured suite (scripts/build first)" >&2
    exit 1
}
if [ "$namespace" = 1 ] && [ -z "${SUITE_LOAD_INSIDE:-}" ]; then
    # Everything below, the suite included, as the namespace's first process.
    SUITE_LOAD_INSIDE=$(cat /proc/sys/kernel/pid_max) \
        exec unshare --pid --fork --mount-proc bash "$0" "${args[@]}"
fi
# A kernel that keeps pid_max per namespace starts a new one at its largest; the machine's
# makes the numbers come round as soon as they do outside.
if [ -n "${SUITE_LOAD_INSIDE:-}" ]; then
    echo "$SUITE_LOAD_INSIDE" >/proc/sys/kernel/pid_max 2>/dev/null || true
fi
logs=$build/suite-load
mkdir -p "$logs"

# The load: busy loops and forking loops of our own, stopped on every way out.
loads=()
stop_loads() {
    [ ${#loads[@]} -eq 0 ] || own_stop "${loads[@]}" || true
    loads=()
}
trap stop_loads EXIT
for ((i = 0; i < hog; i++)); do
    timeout 3600 bash -c 'while :; do :; done' &
    own $!
    loads+=($!)
done
for ((i = 0; i < forks; i++)); do
    timeout 3600 bash -c 'while :; do /bin/true; done' &
    own $!
    loads+=($!)
done

# Process numbers taken a second (the last number given, field 5 of /proc/loadavg, a second
# apart; they wrap at pid_max).
pid_rate() {
    local a b max
    max=$(cat /proc/sys/kernel/pid_max)
    a=$(awk '{ print $5 }' /proc/loadavg)
    sleep 1
    b=$(awk '{ print $5 }' /proc/loadavg)
    echo $(((b - a + max) % max))
}
where=""
[ -z "${SUITE_LOAD_INSIDE:-}" ] || where=", in a PID namespace of its own"
echo "suite under load: $(nproc) cores, ctest -j$jobs, $hog busy and $forks forking processes" \
    "beside it$where, $rounds rounds${label:+, $label}; load average" \
    "$(cut -d' ' -f1-3 /proc/loadavg) at the start"
if [ "$forks" -gt 0 ]; then
    echo "  process numbers taken: $(pid_rate) a second before the suite starts," \
        "of $(cat /proc/sys/kernel/pid_max)"
fi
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
stop_loads
echo "$clean of $rounds rounds without a failure; median $(printf '%s\n' "${times[@]}" | median '%.1f') s"
