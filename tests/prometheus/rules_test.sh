#!/usr/bin/env bash
# docs/prometheus: the scrape configuration and the rules are what Prometheus accepts (promtool
# check config, check rules), the rules do what they say (promtool test rules), and every
# trafcast metric they name is one that trafcast-replay --metrics writes, the forecast families
# in a replay with --history over hours of traffic: what the alerts read in the file as it is
# by default, what the recording rules and the rules' tests read with --metrics-detail at least.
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
# Three hours from 23:10 UTC: two hours close, the forecasts are made and, with a quota a month of
# this traffic passes (some 5 MB an hour) but the two hours do not, its date is projected.
ST=02:00:00:00:00:01
"$gencap" --seed 11 --station "$ST" --start 1767222600 --seconds 10800 --rate 1 hours.pcap ||
    fail "gencap of hours"
# Both replays as they are by default (in default/) and with --metrics-detail (in detail/).
for kind in default detail; do
    opts=()
    [ "$kind" = detail ] && opts=(--metrics-detail)
    mkdir -p "$kind/hist"
    "$replay" "${opts[@]}" --metrics "$kind/m.prom" run.pcap 2 2 2 2 3 >/dev/null ||
        fail "trafcast-replay ${opts[*]}"
    (cd "$kind/hist" && TZ=UTC "$replay" "${opts[@]}" --mac "$ST" --history h.txt --quota 100M \
        --metrics m.prom ../../hours.pcap 10 2 2 1 2 >/dev/null) || fail "trafcast-replay --history"
    for f in "$kind/m.prom" "$kind/hist/m.prom"; do
        check "promtool check metrics passes on $f" sh -c "promtool check metrics <$f"
    done
    check "the quota's date is projected ($kind)" \
        grep -q '^trafcast_quota_projected_timestamp_seconds{.*bound="point"}' "$kind/hist/m.prom"
    cat "$kind/m.prom" "$kind/hist/m.prom" | sed -n 's/^# TYPE \([a-z_]*\) \(.*\)/\1 \2/p' |
        sort -u |
        # A summary's samples are NAME_sum and NAME_count.
        awk '$2 == "summary" { print $1 "_sum"; print $1 "_count"; next } { print $1 }' |
        sort >"written-$kind.txt"
done
# names FILE...: the names of metrics in FILE, not of the recorded series (level:metric:operation).
names() {
    cat "$@" | grep -oE '[^:a-z_]trafcast_[a-z_]+' | cut -c2- | sort -u
}
sed -n '/^  - name: trafcast-alerts$/,$p' "$docs/trafcast.rules.yml" >alerts.yml
check "the alerts are found in trafcast.rules.yml" grep -q '^      - alert: ' alerts.yml
names alerts.yml >alerts-named.txt
names "$docs/trafcast.rules.yml" "$docs/trafcast.rules.test.yml" >named.txt
check "the rules name metrics ($(wc -l <named.txt) of them, $(wc -l <alerts-named.txt) in alerts)" \
    test -s alerts-named.txt
while read -r name; do
    check "$name (an alert's) is written by default" grep -qx "$name" written-default.txt
done <alerts-named.txt
while read -r name; do
    check "$name is written by trafcast" grep -qx "$name" written-detail.txt
done <named.txt
check "without --metrics-detail, only what the other has" \
    test -z "$(comm -23 written-default.txt written-detail.txt)"

finish
