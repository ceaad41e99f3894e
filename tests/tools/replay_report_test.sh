#!/usr/bin/env bash
# From capture to dashboard: gencap writes two captures, trafcast-replay runs them one after the
# other in one directory (so its files hold two runs), then trafcast-report and trafcast-plot
# read the directory back. The second run's first tick comes at a later offset than the first
# run's last, so only its first-tick look tells the runs apart. The report's figures are checked
# against figures recomputed here from estim.txt with awk and sort, taking the second run to be
# the lines the second replay appended.
# Usage: replay_report_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
replay=$(program trafcast-replay) || exit 1
gencap=$(program gencap) || exit 1
report=$(program trafcast-report) || exit 1
plot=$(program trafcast-plot) || exit 1
make_tmpdir replay-report

"$gencap" --seconds 75 --rate 25 --seed 11 first.pcap 2>/dev/null || fail "gencap first.pcap"
"$gencap" --seconds 300 --rate 25 --seed 12 --start 1700050000 second.pcap 2>/dev/null ||
    fail "gencap second.pcap"
mkdir run
# chunkint 10; the first run's ticks come at 50, 60, 70, the second run's from 80 on.
(cd run && "$replay" ../first.pcap 10 5 3 2 4 >/dev/null) || fail "replay of first.pcap"
first_lines=$(wc -l <run/estim.txt)
(cd run && "$replay" ../second.pcap 10 8 3 2 4 >/dev/null) || fail "replay of second.pcap"
tail -n +"$((first_lines + 1))" run/estim.txt >second.txt
second_lines=$(wc -l <second.txt)
((first_lines == 3)) || fail "first replay wrote $first_lines ticks, want 3 (50, 60, 70)"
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
[[ $(head -n 1 report.txt) == "$want" ]] || fail "header '$(head -n 1 report.txt)', want '$want'"
grep -q "^errors over ticks 3 to $second_lines ($((second_lines - 2)) ticks)" report.txt ||
    fail "coverage line: $(sed -n 2p report.txt)"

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
    done
done
((rows == 10)) || fail "checked $rows rows"

"$report" run --run 1 >first.txt 2>&1 || fail "trafcast-report --run 1: $(cat first.txt)"
[[ $(head -n 1 first.txt) == "run 1 of 2: 3 ticks, offsets 50 to 70" ]] ||
    fail "run 1 header: $(head -n 1 first.txt)"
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

finish_failures
