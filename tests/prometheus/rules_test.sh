#!/usr/bin/env bash
# docs/prometheus: the scrape configuration and the rules are what Prometheus accepts (promtool
# check config, check rules), the rules do what they say (promtool test rules), and every
# trafcast metric they name is one that trafcast-replay --metrics writes (the forecast families
# of the hourly history: one of those the forecasts write).
# Usage: rules_test.sh BUILD_DIR   (exits 77 without promtool)
# shellcheck source=../script_lib.sh disable=SC2317 # the helpers below run through check
. "$(dirname "$0")/../script_lib.sh"
command -v promtool >/dev/null 2>&1 || skip "promtool (Debian package prometheus) is not installed"
docs=$(cd "$(dirname "$0")/../../docs/prometheus" && pwd) || exit 1
replay=$(program trafcast-replay) || exit 1
gencap=$(program gencap) || exit 1
make_tmpdir prometheus-rules
export LC_ALL=C

check "promtool check config prometheus.yml (and the rule files it loads)" \
    promtool check config "$docs/prometheus.yml"
check "promtool check rules trafcast.rules.yml" promtool check rules "$docs/trafcast.rules.yml"
test_rules() {
    (cd "$docs" && promtool test rules trafcast.rules.test.yml)
}
check "promtool test rules trafcast.rules.test.yml" test_rules

"$gencap" --seconds 120 --rate 20 run.pcap || fail "gencap"
"$replay" --metrics m.prom run.pcap 2 2 2 2 3 >/dev/null || fail "trafcast-replay"
lint() {
    promtool check metrics <m.prom
}
check "promtool check metrics passes on the replay's file" lint
sed -n 's/^# TYPE \([a-z_]*\) \(.*\)/\1 \2/p' m.prom >families.txt
# A summary's samples are NAME_sum and NAME_count.
awk '$2 == "summary" { print $1 "_sum"; print $1 "_count"; next } { print $1 }' families.txt |
    sort >written.txt
# Names of metrics, not of the recorded series (level:metric:operation).
cat "$docs/trafcast.rules.yml" "$docs/trafcast.rules.test.yml" |
    grep -oE '[^:a-z_]trafcast_[a-z_]+' | cut -c2- | sort -u >named.txt
check "the rules name metrics ($(wc -l <named.txt) of them)" test -s named.txt
# The forecast families come from the hourly history (--history), which a two-minute replay
# never closes an hour of: those the rules name must be among the families the forecasts write,
# and are checked against the file only once a replay writes them.
forecast_families="trafcast_forecast_bytes trafcast_forecast_method_info trafcast_forecast_simple
trafcast_forecast_coverage_ratio trafcast_period_bytes trafcast_period_end_timestamp_seconds
trafcast_quota_bytes trafcast_quota_projected_timestamp_seconds"
while read -r name; do
    if ! grep -qx "$name" written.txt && grep -qxF "$name" <<<"${forecast_families// /$'\n'}"; then
        echo "note: $name is a forecast family, not in a replay without a history"
        continue
    fi
    check "$name is written by trafcast" grep -qx "$name" written.txt
done <named.txt

finish
