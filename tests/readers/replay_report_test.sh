#!/usr/bin/env bash
# From capture to dashboard: gencap writes two captures, trafcast-replay runs them one after the
# other in one directory (so its files hold two runs), then trafcast-report and trafcast-plot
# read the directory back. The second run's first tick (80) comes below the first run's last
# (140): the offsets of a new process start again, and that alone cuts the runs. The report's
# figures are checked against figures recomputed here from estim.txt with awk and sort, taking
# the second run to be the lines the second replay appended. Then two hours of on/off traffic
# (bursts of 60 s, pauses of 25 s over chunk boundaries): late ticks skip offsets and the first
# tick after a pause looks like a first tick, and both readers still see one run.
# Usage: replay_report_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
replay=$(program trafcast-replay) || exit 1
gencap=$(program gencap) || exit 1
report=$(program trafcast-report) || exit 1
plot=$(program trafcast-plot) || exit 1
station=$(build_station "$BUILD") || exit 1
make_tmpdir replay-report

"$gencap" --seconds 150 --rate 25 --seed 11 first.pcap 2>/dev/null || fail "gencap first.pcap"
"$gencap" --seconds 300 --rate 25 --seed 12 --start 1700050000 second.pcap 2>/dev/null ||
    fail "gencap second.pcap"
mkdir run
# chunkint 10; the first run's ticks come at 50 to 140, the second run's from 80 on.
(cd run && "$replay" ../first.pcap 10 5 3 2 4 >/dev/null) || fail "replay of first.pcap"
first_lines=$(wc -l <run/estim.txt)
(cd run && "$replay" ../second.pcap 10 8 3 2 4 >/dev/null) || fail "replay of second.pcap"
tail -n +"$((first_lines + 1))" run/estim.txt >second.txt
second_lines=$(wc -l <second.txt)
((first_lines == 10)) || fail "first replay wrote $first_lines ticks, want 10 (50 to 140)"
((second_lines > 10)) || fail "second replay wrote only $second_lines ticks"

# figures COLUMN|naive SMACOLUMN: count median mean inf nan of the run in second.txt, from its
# third line on; the median of an even count is the mean of the middle two.
figures() {
    local values
    if [[ $1 == naive ]]; then
        values=$(awk -v c="$2" '{ s[NR] = $c }
            NR >= 3 { d = s[NR-2] - s[NR]; if (d < 0) d = -d
                      if (s[NR] == 0) print (d == 0 ? "nan" : "inf")
                      else printf "%.17g\n", d * 100 / s[NR] }' second.txt)
    else
        values=$(awk -v c="$1" 'NR >= 3 { print $c }' second.txt)
    fi
    local infs nans
    infs=$(grep -c -E '^-?inf$' <<<"$values")
    nans=$(grep -c -E '^-?nan$' <<<"$values")
    grep -v -E '^-?(inf|nan)$' <<<"$values" | sed 's/^-//' | sort -g |
        awk -v i="$infs" -v n="$nans" '{ v[NR] = $1; sum += $1 }
            END { if (NR == 0) { print 0, "-", "-", i, n; exit }
                  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                  printf "%d %.17g %.17g %d %d\n", NR, m, sum / NR, i, n }'
}

# close_enough A B: the numbers agree to the six digits the report prints, or both are "-".
close_enough() {
    awk -v a="$1" -v b="$2" 'BEGIN {
        if (a == "-" || b == "-") exit !(a == b)
        d = a - b; if (d < 0) d = -d; m = b < 0 ? -b : b
        exit !(d <= 1e-5 * (m > 1 ? m : 1)) }'
}

"$report" run >report.txt 2>report.err || fail "trafcast-report: $(cat report.err)"
[[ -s report.err ]] && fail "trafcast-report wrote messages: $(cat report.err)"
first_offset=$(awk 'NR == 1 { print $1 }' second.txt)
last_offset=$(awk 'END { print $1 }' second.txt)
want="run 2 of 2: $second_lines ticks, offsets $first_offset to $last_offset"
header() { grep -m 1 '^run [0-9]' "$1"; }
[[ $(header report.txt) == "$want" ]] || fail "header '$(header report.txt)', want '$want'"
grep -q "^errors over ticks 3 to $second_lines ($((second_lines - 2)) ticks)" report.txt ||
    fail "coverage line: $(grep -A1 '^run [0-9]' report.txt | tail -n 1)"

methods=(extrapolation plain volatility final)
upload_columns=(6 10 14 18)
download_columns=(7 11 15 19)
rows=0
for d in upload download; do
    for m in 0 1 2 3 4; do
        if ((m < 4)); then
            name=${methods[m]}
            if [[ $d == upload ]]; then col=${upload_columns[m]}; else col=${download_columns[m]}; fi
            read -r c med mean i n < <(figures "$col")
        else
            name=naive
            if [[ $d == upload ]]; then sma=2; else sma=3; fi
            read -r c med mean i n < <(figures naive "$sma")
        fi
        read -r _ _ rc rmed rmean ri rn < <(awk -v d="$d" -v m="$name" '$1 == d && $2 == m' report.txt)
        rows=$((rows + 1))
        if [[ ${rc:-x} != "$c" || ${ri:-x} != "$i" || ${rn:-x} != "$n" ]] ||
            ! close_enough "${rmed:-x}" "$med" || ! close_enough "${rmean:-x}" "$mean"; then
            fail "$d $name: report '$rc $rmed $rmean $ri $rn', recomputed '$c $med $mean $i $n'"
        fi
        [[ $name == final ]] && final_mean=$mean
        [[ $name == naive ]] && naive_mean=$mean
    done
    # The verdict, from the recomputed means (both finite here: the SMA is never 0).
    better=$(awk -v f="$final_mean" -v n="$naive_mean" 'BEGIN {
        print (f < n ? "the final estimate was better" : n < f ? "\"no change\" was better" : "the two were as good") }')
    want=$(printf '%s: the final estimate was off by %.1f %% on average, "no change" by %.1f %%: %s' \
        "$d" "$final_mean" "$naive_mean" "$better")
    [[ $(grep -m 1 "^$d: " report.txt) == "$want" ]] ||
        fail "$d verdict: '$(grep -m 1 "^$d: " report.txt)', want '$want'"
done
((rows == 10)) || fail "checked $rows rows"

"$report" run --run 1 >first.txt 2>&1 || fail "trafcast-report --run 1: $(cat first.txt)"
[[ $(header first.txt) == "run 1 of 2: 10 ticks, offsets 50 to 140" ]] ||
    fail "run 1 header: $(header first.txt)"
"$report" run --run 3 >/dev/null 2>err.txt && fail "--run 3 succeeded"
grep -q "no run 3" err.txt || fail "--run 3 message: $(cat err.txt)"

if command -v gnuplot >/dev/null; then
    "$plot" run -o dash.png 2>plot.err || fail "trafcast-plot: $(cat plot.err)"
    [[ -s plot.err ]] && fail "trafcast-plot wrote messages: $(cat plot.err)"
    hex=$(od -An -tx1 -N24 dash.png 2>/dev/null | tr -d ' \n')
    if [[ ${hex:0:16} != 89504e470d0a1a0a || ${hex:24:8} != 49484452 ]]; then
        fail "dash.png is not a PNG"
    elif ((16#${hex:32:8} < 800 || 16#${hex:40:8} < 600)); then
        fail "dash.png is $((16#${hex:32:8}))x$((16#${hex:40:8}))"
    fi
    (($(stat -c %s dash.png) > 20000)) || fail "dash.png is only $(stat -c %s dash.png) bytes"
else
    echo "note: gnuplot missing, the dashboard is not drawn"
fi

# On/off traffic: one frame each way every second of a burst, bursts of 60 s and pauses of 25 s.
awk -v st="$station" 'BEGIN { o = "02:00:00:00:00:01"
    for (t = 0; t < 7200; t++) if (t % 85 < 60) {
        printf "%d 100000 %s %s %d\n", 1700000000 + t, st, o, 1000 + (t % 7) * 50
        printf "%d 500000 %s %s %d\n", 1700000000 + t, o, st, 200 + (t % 5) * 10 } }' |
    "$gencap" --script onoff.pcap || fail "gencap onoff.pcap"
mkdir onoff
(cd onoff && "$replay" ../onoff.pcap 10 5 3 2 4 >/dev/null) || fail "replay of onoff.pcap"
ticks=$(wc -l <onoff/estim.txt)
# Every boundary with traffic after it in its chunk gets a tick, so ticks go on after pauses.
last_tick=$(awk 'END { print $1 }' onoff/estim.txt)
((last_tick >= 7100)) || fail "on/off: the last tick is at offset $last_tick, want one after 7100"
"$report" onoff >report.txt 2>report.err || fail "on/off report: $(cat report.err)"
[[ $(header report.txt) == "run 1 of 1: $ticks ticks, offsets 50 to $last_tick" ]] ||
    fail "on/off report: '$(header report.txt)', want one run of $ticks ticks"
expect_one_line_error "on/off plot, run 2" "the files hold 1 run$" "$plot" onoff --run 2
if command -v gnuplot >/dev/null; then
    "$plot" onoff -o onoff.png 2>plot.err || fail "on/off plot: $(cat plot.err)"
    [[ -s plot.err ]] && fail "on/off plot: notes, the files were cut: $(cat plot.err)"
fi

finish
