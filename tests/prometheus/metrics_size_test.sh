#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below run through check
# metrics_size_test.sh: the size of the metrics file per station with a long history, and what
# it keeps. Two stations, each with 60 days of hours in its history (every method forecasts, the
# intervals' coverage is known), replayed over two more hours: without --metrics-detail the file
# holds the forecasts with their bounds, the chosen methods, their error against naive and
# seasonal naive and the coverage, each family described once, within 22 kB a station and less
# than half of what --metrics-detail writes; promtool finds it clean.
# Usage: bash tests/prometheus/metrics_size_test.sh BUILD_DIR

# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
REPLAY=$(program trafcast-replay) || exit 1
GENCAP=$(program gencap) || exit 1
make_tmpdir metrics-size
A=02:00:00:00:00:0a
B=02:00:00:00:00:0b
P=02:00:00:00:00:99
T=1700000000
DAYS=60

# history DIR MAC: 60 days of hours before T, a daily pattern.
history() {
    mkdir -p "$1"
    awk -v start=$((T / 3600 * 3600 - DAYS * 86400)) -v hours=$((DAYS * 24)) -v mac="$2" 'BEGIN {
        print "# trafcast hourly history: UTC hour, upload bytes, download bytes, seconds captured"
        print "# station " mac ", IPv4 only"
        for (i = 0; i < hours; i++) {
            level = 1 + (i % 24 >= 8 ? 20 : 1)
            print strftime("%Y-%m-%dT%H:%M:%SZ", start + i * 3600, 1), level * 90000 + i % 7 * 1000,
                level * 2500000 + i % 5 * 10000, 3600
        }
    }' >"$1/history.txt"
}
awk -v a="$A" -v b="$B" -v p="$P" -v t0=$T 'BEGIN {
    for (s = 0; s < 7300; s++) {
        print t0 + s, 100000, a, p, 100 + (s * 37) % 1400
        print t0 + s, 300000, p, b, 60 + (s * 53) % 900
    }
}' | "$GENCAP" --script two.pcap || fail "gencap"

# run NAME OPTIONS...: both stations, their histories under NAME/hist/, the metrics in NAME.prom.
run() {
    local name=$1
    shift
    history "$name/hist/$A" "$A"
    history "$name/hist/$B" "$B"
    mkdir -p "$name/files"
    TZ=UTC "$REPLAY" "$@" --mac "$A" --mac "$B" --history "$name/hist/" --quota 100G \
        --dir "$name/files" --metrics "$name.prom" two.pcap 10 5 3 2 4 >"$name.out" 2>"$name.err"
}
run compact
check "status 0, nothing on standard error" is "$? $(cat compact.err)" "0 "
run detail --metrics-detail
check "with --metrics-detail: status 0" is "$?" 0

size=$(wc -c <compact.prom) full=$(wc -c <detail.prom)
echo "  $((size / 2)) bytes a station, $((full / 2)) with --metrics-detail"
check "within 22 kB a station" test "$size" -le $((2 * 22000))
check "less than half of --metrics-detail" test $((2 * size)) -lt "$full"
for family in trafcast_forecast_bytes trafcast_forecast_method_info \
    trafcast_forecast_coverage_ratio trafcast_forecast_relative_error_ratio \
    trafcast_quota_bytes trafcast_error_percent_sum \
    trafcast_above_upper_band_ticks trafcast_capture_frames_total; do
    check "it keeps $family" grep -q "^$family{" compact.prom
done
for st in "$A" "$B"; do
    check "$st: its 45 forecast bytes (3 horizons, 3 directions, 5 bounds)" \
        test "$(grep -c "^trafcast_forecast_bytes{.*station=\"$st\"" compact.prom)" = 45
    check "$st: the chosen method against naive and seasonal naive, at 2 horizons, 3 directions" \
        test "$(grep -c "^trafcast_forecast_relative_error_ratio{.*station=\"$st\"" compact.prom)" = 12
done
check "the per-method score summaries only with --metrics-detail" \
    eval '! grep -q "^trafcast_forecast_abs_error_bytes" compact.prom &&
          grep -q "^trafcast_forecast_abs_error_bytes_sum{" detail.prom'
check "each family described once" \
    test -z "$(grep '^# TYPE ' compact.prom | sort | uniq -d)"
if command -v promtool >/dev/null 2>&1; then
    check "promtool check metrics is clean" eval "promtool check metrics <compact.prom >/dev/null 2>&1"
fi

finish
