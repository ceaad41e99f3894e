#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below run through check
# metrics_size_test.sh: the size of the metrics file per station with a long history, and what
# it keeps. Two stations, each with 60 days of hours in its history (every method forecasts, the
# intervals' coverage is known), replayed over two more hours, and the first of them alone:
# without --metrics-detail the file holds the forecasts of both directions summed with their
# bounds, the methods that made them, their error against naive and seasonal naive and their
# coverage, each family described once, within 8 kB a station (one station's file, and each of
# two in one file), so that at most 2 MB an hour are written per station at the default pace of
# one replacement every 15 s; every line of it is a line of what --metrics-detail writes of the
# same run; promtool finds it clean.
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
LIMIT=8000         # bytes a station
PACE=15            # the default --metrics-interval
HOURLY=2000000     # bytes written an hour per station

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

# run NAME MACS OPTIONS...: the stations MACS (a list), their histories under NAME/hist/, the
# metrics in NAME.prom, labelled as a router's monitor on eth0 labels them.
run() {
    local name=$1 macs=$2 mac
    local -a watch=()
    shift 2
    for mac in $macs; do
        history "$name/hist/$mac" "$mac"
        watch+=(--mac "$mac")
    done
    mkdir -p "$name/files"
    TZ=UTC "$REPLAY" "$@" "${watch[@]}" --interface eth0 --history "$name/hist/" --quota "${QUOTA:-100G}" \
        --dir "$name/files" --metrics "$name.prom" two.pcap 10 5 3 2 4 >"$name.out" 2>"$name.err"
}
run compact "$A $B"
check "status 0, nothing on standard error" is "$? $(cat compact.err)" "0 "
run one "$A"
check "one station: status 0, nothing on standard error" is "$? $(cat one.err)" "0 "
run detail "$A $B" --metrics-detail
check "with --metrics-detail: status 0" is "$?" 0
# A quota the period is projected to pass (some 27 GB in all, 12.8 GB so far): the largest file.
QUOTA=20G run quota "$A"
check "a quota projected: status 0, nothing on standard error" is "$? $(cat quota.err)" "0 "

one=$(wc -c <one.prom) two=$(($(wc -c <compact.prom) / 2)) full=$(($(wc -c <detail.prom) / 2))
quota=$(wc -c <quota.prom)
echo "  one station: $one bytes ($quota with the quota's date); two: $two bytes a station," \
    "$full with --metrics-detail"
echo "  at one replacement every $PACE s: $((one * 3600 / PACE)) bytes an hour for one station" \
    "($((quota * 3600 / PACE)) with the quota's date), $((two * 3600 / PACE)) a station for two"
check "one station's file within $LIMIT bytes" test "$one" -le "$LIMIT"
check "two stations' file within $LIMIT bytes a station" test "$two" -le "$LIMIT"
for size in "$one" "$two" "$quota"; do
    check "at most $HOURLY bytes written an hour per station at the default pace ($size a file)" \
        test $((size * 3600 / PACE)) -le "$HOURLY"
done
check "the quota's date: the hour and its 80 % range" \
    is "$(sed -n 's/^trafcast_quota_projected_timestamp_seconds{.*bound="\([^"]*\)"}.*/\1/p' quota.prom |
        tr '\n' ' ')" "point lo80 hi80 "
check "each line is a line of what --metrics-detail writes of the same run" \
    test -z "$(grep -vxFf detail.prom compact.prom)"
for family in trafcast_forecast_bytes trafcast_forecast_method_info \
    trafcast_forecast_coverage_ratio trafcast_forecast_relative_error_ratio \
    trafcast_quota_bytes trafcast_period_end_timestamp_seconds trafcast_sma_bytes_per_second \
    trafcast_above_upper_band_ticks trafcast_capture_frames_total; do
    check "it keeps $family" grep -q "^$family{" compact.prom
done
for st in "$A" "$B"; do
    check "$st: its 15 forecast bytes (3 horizons, both directions summed, 5 bounds)" \
        is "$(grep "^trafcast_forecast_bytes{.*station=\"$st\"" compact.prom |
            grep -c 'direction="sum"')" 15
    check "$st: the methods of the next hour and the next 24 hours" \
        is "$(grep "^trafcast_forecast_method_info{.*station=\"$st\"" compact.prom |
            sed 's/.*horizon="\([^"]*\)",direction="\([^"]*\)".*/\1 \2/' | tr '\n' ' ')" \
        "next_hour sum next_24h sum "
    check "$st: the chosen method against naive and seasonal naive, at 2 horizons" \
        is "$(grep "^trafcast_forecast_relative_error_ratio{.*station=\"$st\"" compact.prom |
            grep -c 'direction="sum"')" 4
    check "$st: the coverage of both intervals at 2 horizons" \
        is "$(grep "^trafcast_forecast_coverage_ratio{.*station=\"$st\"" compact.prom |
            grep -c 'direction="sum"')" 4
done
check "no forecast of one direction alone" \
    eval '! grep "^trafcast_forecast\|^trafcast_period_bytes" compact.prom | grep -q "direction=\"\(upload\|download\)\""'
check "with --metrics-detail every direction's" \
    test "$(grep -c "^trafcast_forecast_bytes{.*station=\"$A\"" detail.prom)" = 45
for family in trafcast_forecast_abs_error_bytes_sum trafcast_error_percent_sum; do
    check "the per-method summaries ($family) only with --metrics-detail" \
        eval "! grep -q '^$family' compact.prom && grep -q '^$family{' detail.prom"
done
check "each family described once" \
    test -z "$(grep '^# \(TYPE\|HELP\) ' compact.prom | cut -d' ' -f2,3 | sort | uniq -d)"
if command -v promtool >/dev/null 2>&1; then
    for f in one compact quota; do
        check "promtool check metrics is clean ($f.prom)" eval "promtool check metrics <$f.prom >/dev/null 2>&1"
    done
fi

finish
