#!/usr/bin/env bash
# trafcast-forecast as a program: --csv with --horizon and --backtest on three weeks of a weekly
# pattern, a history file with a torn last line, --json with a quota, a history with missing
# hours, and the errors of bad arguments.
# Usage: forecast_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
bin=$(program trafcast-forecast) || exit 1
make_tmpdir forecast
export TZ=UTC

# Three weeks from Monday 2024-01-01 00:00 UTC at a 30-minute step: hour h of a weekday holds
# 1000 * (h + 1) bytes, of a weekend day twice that; each half hour carries half.
awk 'BEGIN { print "epoch_seconds,bytes"
    for (i = 0; i < 504; i++) { h = i % 24; day = int(i / 24) % 7
        v = 1000 * (h + 1) * (day >= 5 ? 2 : 1)
        for (k = 0; k < 2; k++) printf "%d,%d\n", 1704067200 + i * 3600 + k * 1800, v / 2 } }' >week.csv

# Five weeks of it: the next three hours, Monday 2024-02-05 hours 0 to 2, are exact, and so were
# the chosen method's last two weeks of errors: the intervals shrink to the point.
awk 'BEGIN { print "epoch_seconds,bytes"
    for (i = 0; i < 840; i++) { h = i % 24; day = int(i / 24) % 7
        printf "%d,%d\n", 1704067200 + i * 3600, 1000 * (h + 1) * (day >= 5 ? 2 : 1) } }' >weeks5.csv
"$bin" --csv weeks5.csv --horizon 3 >horizon.txt
check "--horizon 3" is "$(cat horizon.txt)" "1707091200,1000,1000,1000,1000,1000
1707094800,2000,2000,2000,2000,2000
1707098400,3000,3000,3000,3000,3000"

# The backtest scores origins 336 to 502 (targets hours 337 to 503, Monday 01:00 of week 3 to
# the last Sunday hour). Naive misses 1000 (weekday) or 2000 (weekend) inside a day, and at
# midnight 23 000 four times (Tue-Fri), 22 000 (Sat) and 46 000 (Sun): 207 000 + 160 000 =
# 367 000. Seasonal naive over a day misses Monday hours 1-23 by 1000 * (h + 1) (299 000) and the
# whole Saturday (300 000): 599 000. The actual total is 4 * 300 000 + 299 000 + 2 * 600 000.
"$bin" --csv week.csv --backtest >backtest.txt
row() { awk -v h="$1" -v m="$2" '$1 == h && $2 == m { $1 = $2 = ""; print substr($0, 3) }' backtest.txt; }
check "next hour, naive" is "$(row next_hour naive)" \
    "$(awk 'BEGIN { printf "%d %.3f %.3f %.3f - -", 167, 1, 367000 / 599000, 367000 / 2699000 }')"
check "next hour, seasonal naive" is "$(row next_hour seasonal-day)" \
    "$(awk 'BEGIN { printf "%d %.3f %.3f %.3f - -", 167, 599000 / 367000, 1, 599000 / 2699000 }')"
# The weekly methods are exact from the third week on. The Holt-Winters, whose daily season
# missed least in the first two weeks (the weekly methods had no week before them in the first),
# leads the scores for the third week's first hours until they overtake it: the chosen one's
# errors a small share of either naive forecast's, its intervals holding nearly always.
check "next hour, chosen" is "$(row next_hour chosen |
    awk '{ print $1, ($2 < 0.05 && $3 < 0.05 && $4 < 0.01 && $5 >= 0.95 && $6 >= $5) }')" "167 1"

# The next 24 hours, from origins 336 to 479: naive says 24 times the last hour, seasonal naive
# the last 24 hours' total; worked out here from the pattern itself.
want=$(awk 'function x(i) { return 1000 * (i % 24 + 1) * (int(i / 24) % 7 >= 5 ? 2 : 1) }
    function abs(v) { return v < 0 ? -v : v }
    BEGIN { for (o = 336; o <= 479; o++) { a = 0; s = 0
            for (t = o + 1; t <= o + 24; t++) a += x(t)
            for (t = o - 23; t <= o; t++) s += x(t)
            en += abs(a - 24 * x(o)); es += abs(a - s); act += a }
        printf "%d %.3f %.3f %.3f - -\n", 144, 1, en / es, en / act
        printf "%d %.3f %.3f %.3f - -", 144, es / en, 1, es / act }')
check "next 24 h, naive and seasonal naive" is "$(row next_24h naive; row next_24h seasonal-day)" "$want"
check "next 24 h, chosen" is "$(row next_24h chosen)" "144 0.000 0.000 0.000 1.000 1.000"
# Three weeks hold no whole month.
check "no whole period" is "$(grep -c 'periods   0' backtest.txt)" 6
# The table's coverage is the JSON's share as a percentage.
"$bin" --csv weeks5.csv >weeks5.txt
"$bin" --csv weeks5.csv --json >weeks5.json
check "table: coverage as a percentage" is \
    "$(grep -E '^next_hour +sum' weeks5.txt | grep -oE '[0-9]+ %' | tr '\n' ' ')" \
    "$(grep -oE '"next_hour":\{[^}]*' weeks5.json | tail -n 1 |
        awk -F'"coverage(80|95)":' '{ printf "%.0f %% %.0f %% ", 100 * $2, 100 * $3 }')"

# January to March 2024 at 1000 bytes an hour: the periods of every start day (the 1st of
# January, February and March, the 2nd to the 28th of January and February: 57), exact, every
# bound held, the quota date (90 % of each total) found in its hour and never moving.
awk 'BEGIN { print "epoch_seconds,bytes"; for (i = 0; i < 91 * 24; i++) printf "%d,1000\n", 1704067200 + 3600 * i }' >q1.csv
"$bin" --csv q1.csv --backtest >q1.txt
check "backtest: the periods of every start day" is "$(grep -E '^(period_total|quota_hour)' q1.txt)" \
    "period_total day 7   periods  57  median_error 0.0000  cov80 1.000  cov95 1.000
period_total day 14  periods  57  median_error 0.0000  cov80 1.000  cov95 1.000
period_total day 21  periods  57  median_error 0.0000  cov80 1.000  cov95 1.000
quota_hour   day 7   periods  57  median_error_hours 0.0
quota_hour   day 14  periods  57  median_error_hours 0.0
quota_hour   day 21  periods  57  median_error_hours 0.0"
check "backtest: the quota date never moved" grep -qE '^quota_date +days +[0-9]+  moved_over_a_day +0  share 0' q1.txt
# On noisy hours the 80 % bands, inside the 95 % ones, hold less often, each hour of the path.
awk 'BEGIN { srand(3); print "epoch_seconds,bytes"
    for (i = 0; i < 40 * 24; i++) printf "%d,%d\n", 1704067200 + 3600 * i, 1e6 * (1 + (i % 24 > 8)) * (0.5 + rand()) }' >noisy.csv
"$bin" --csv noisy.csv --backtest >noisy.txt
check "backtest: cov80 below cov95 on every path hour" is \
    "$(awk '$1 == "path_hour" { n++; if ($5 == "cov80" && $7 == "cov95" && $6 < $8) ok++ } END { print n, ok }' noisy.txt)" "5 5"

# A history file: comments, hours, a torn last line told once on standard error.
{
    echo "# trafcast history"
    for i in $(seq 0 47); do printf '2024-01-%02dT%02d:00:00Z 100 900 3600\n' $((1 + i / 24)) $((i % 24)); done
    printf '2024-01-03T00:00:00Z 100 9'
} >history.txt
"$bin" --quota 10k history.txt >table.txt 2>err.txt
check "torn line told" is "$(cat err.txt)" "trafcast-forecast: history.txt: a torn last line left out (line 50)"
check "table: every direction" is "$(grep -cE '^(next_hour|next_24h|period) +(up|down|sum) ' table.txt)" 9
check "table: next hour of the sum" grep -qE '^next_hour +sum +1 kB' table.txt
# 48 000 counted by 01-03 00:00: a quota of 10 kB was passed in the 10th hour (09:00); two days
# of hours, the period (January) still learning (14 days).
check "table: the quota" is "$(grep '^quota' table.txt)" \
    "quota sum 480.0 % used (48 kB of 10 kB, 0 B left, 29.0 days left), reached at 2024-01-01 09:00, learning (2 of 14 days)"
check "table: the states" is "$(awk '$2 == "sum" && $1 ~ /^(next|period$)/ { print $1, $NF }' table.txt)" "next_hour ready
next_24h learning-2-of-7-days
period learning-2-of-14-days"
"$bin" --json history.txt 2>/dev/null >out.json
check "json: the period's total so far" grep -q '"sum":{"period_so_far":48000,' out.json
check "json: the days seen" grep -q '"days_seen":2,' out.json

# --json with a quota: passed in the hour from 2024-01-01 09:00 (1704067200 + 9 * 3600), every
# bound the same hour. 50 kB is 2000 bytes after the 48 000, reached in the hours 01-03 00:00
# and 01:00 (1704067200 + 49 * 3600) of a series that never changes. Its days vary by nothing,
# so its bounds are the least spread, a relative variance of 0.0004 (sd s = 0.019998): the
# cumulative path of k hours, 1000 k, times exp(-s^2/2 + z s) for the upper bounds (z 1.2816 at
# 80 %, 1.15 * 1.96 at 95 %: 1.0259 and 1.0459) reaches 2000 at k = 2 as well, the lower ones
# (0.9745 and 0.9557) only at k = 3, 02:00. 1 TB of the upload's 100 bytes an hour is not
# reached in January.
quota_json() { "$bin" --json "$@" history.txt 2>/dev/null | grep -o '"quota":{[^}]*}'; }
check "json: a quota passed" is "$(quota_json --quota 10k)" \
    '"quota":{"bytes":10000,"direction":"sum","used":48000,"used_percent":480.0,"left":0,"days_left":29.0,"passed":true,"reached":true,"point":1704099600,"lo80":1704099600,"hi80":1704099600,"lo95":1704099600,"hi95":1704099600,"state":"learning-2-of-14-days"}'
check "json: a quota ahead" is "$(quota_json --quota 50k)" \
    '"quota":{"bytes":50000,"direction":"sum","used":48000,"used_percent":96.0,"left":2000,"days_left":29.0,"passed":false,"reached":true,"point":1704243600,"lo80":1704243600,"hi80":1704247200,"lo95":1704243600,"hi95":1704247200,"state":"learning-2-of-14-days"}'
check "json: a quota not reached" is "$(quota_json --quota 1T --quota-direction up)" \
    '"quota":{"bytes":1000000000000,"direction":"up","used":4800,"used_percent":0.0,"left":999999995200,"days_left":29.0,"passed":false,"reached":false,"point":null,"lo80":null,"hi80":null,"lo95":null,"hi95":null,"state":"learning-2-of-14-days"}'
check "json: no quota, no quota object" is "$(quota_json)" ""

# --alert: the period's projection, 48 000 and 29 more days of 24 000, 744 000 bytes by
# 2024-02-01: under 80 % of 1 MB (exit 0), over 70 % (exit 1); a quota already used up.
grep -v '^2024-01-03' history.txt >whole.txt
alert() { "$bin" --alert "$@" whole.txt 2>&1; echo "status $?"; }
check "alert: stays under" is "$(alert 80 --quota 1M)" \
    "quota sum 1 MB: used 4.8 % (48 kB), projected 74.4 % (744 kB) by 2024-02-01T00:00:00Z: stays under 80 %
status 0"
check "alert: reaches" is "$(alert 70 --quota 1M)" \
    "quota sum 1 MB: used 4.8 % (48 kB), projected 74.4 % (744 kB) by 2024-02-01T00:00:00Z: reaches 70 %
status 1"
check "alert: already past" is "$(alert 100 --quota 40k)" \
    "quota sum 40 kB: used 120.0 % (48 kB), projected 1860.0 % (744 kB) by 2024-02-01T00:00:00Z: already past 100 %
status 1"
expect_one_line_error "alert without a quota" "--quota" "$bin" --alert 80 whole.txt
expect_one_line_error "alert of no percentage" "percentage" "$bin" --alert 0 --quota 1M whole.txt

# The ways a CSV file goes wrong, each a clear error or the sound answer. A good file's hours
# are the sums of their samples: four quarters of 100, 200, 300 and 400 make 1000 an hour, the
# first hour's forecast of the next (naive: the last hour again) and its period so far.
csv_case() {
    printf '%b' "$1" >case.csv
    "$bin" --csv case.csv --json 2>&1 | grep -oE '"period_so_far":[0-9]+,"next_hour":\{"point":[0-9]+|^trafcast-forecast: .*'
}
check "csv: quarters summed into their hour" is \
    "$(csv_case 't,b\n1704067200,100\n1704068100,200\n1704069000,300\n1704069900,400\n')" \
    '"period_so_far":1000,"next_hour":{"point":1000'
check "csv: a nanosecond timestamp" is "$(csv_case 'epoch_seconds,bytes\n1704067200000000000,5\n')" \
    "trafcast-forecast: case.csv: line 2: a time after the year 9999 (seconds are needed, not milliseconds)"
check "csv: a negative count" is "$(csv_case '1704067200,-1000\n')" \
    "trafcast-forecast: case.csv: line 1: a negative byte count"
check "csv: a byte-order mark before the header" is \
    "$(csv_case '\xef\xbb\xbfepoch_seconds,bytes\n1704067200,5\n')" \
    '"period_so_far":5,"next_hour":{"point":5'
check "csv: a byte-order mark before the first row, kept" is \
    "$(csv_case '\xef\xbb\xbf1704067200,5\n1704070800,7\n')" '"period_so_far":12,"next_hour":{"point":7'
check "csv: two samples of 10^19 in an hour" is \
    "$(csv_case '1704067200,10000000000000000000\n1704069000,10000000000000000000\n')" \
    "trafcast-forecast: case.csv: line 2: the hour's bytes pass 2^64"
check "csv: words after the first line" is "$(csv_case 't,b\n1704067200,5\nfoo,bar\n')" \
    "trafcast-forecast: case.csv: line 3: not epoch_seconds,bytes"
check "csv: a time before 1970" is "$(csv_case '-3600,5\n')" \
    "trafcast-forecast: case.csv: line 1: a time before 1970"
# Times that go back, repeat or leave the series' step (900 s from its first two lines).
check "csv: a time going back" is "$(csv_case '1704067200,5\n1704070800,7\n1704067200,9\n')" \
    "trafcast-forecast: case.csv: line 3: not after the line before"
check "csv: a time repeated" is "$(csv_case '1704067200,5\n1704067200,7\n')" \
    "trafcast-forecast: case.csv: line 2: not after the line before"
check "csv: off the step" is "$(csv_case '1704067200,5\n1704068100,5\n1704068400,5\n')" \
    "trafcast-forecast: case.csv: line 3: off the series' step"
# A count that is not a whole number of its own (missing, signed, spaced) is no zero.
for count in '' '+5' ' 5' 'x'; do
    check "csv: the count '$count'" is "$(csv_case "t,b\n1704067200,5\n1704070800,$count\n")" \
        "trafcast-forecast: case.csv: line 3: not epoch_seconds,bytes"
done

# What cannot be written is an error, for the forecasts and for the help alike.
expect_unwritable "forecasts" "trafcast-forecast: standard output: write error" "$bin" whole.txt
expect_unwritable "help" "trafcast-forecast: cannot write the help text" "$bin" --help

# Missing hours (the monitor was down): three weeks of the weekly pattern as a history, the
# download only, hours 400 to 409 absent. They are not zeros: the period's total is that of the
# hours present, and no forecast is scored against them: of the 167 next-hour origins 336 to
# 502, the ten absent ones and 399 (its next hour absent) are left out, 156; of the 144
# next-24-hour origins 336 to 479, 376 to 409 (an absent hour among theirs or absent
# themselves), 110.
awk 'BEGIN { print "# trafcast history"
    for (i = 0; i < 504; i++) { if (i >= 400 && i < 410) continue
        h = i % 24; day = int(i / 24) % 7
        printf "2024-01-%02dT%02d:00:00Z 0 %d 3600\n", 1 + int(i / 24), h, 1000 * (h + 1) * (day >= 5 ? 2 : 1) } }' >gap.txt
"$bin" --json gap.txt >gap.json 2>err.txt
check "gap: nothing on standard error" is "$(cat err.txt)" ""
check "gap: made after the last hour" grep -q '^{"made_at":1705881600,' gap.json
check "gap: the period's total of the hours present" grep -q \
    "\"sum\":{\"period_so_far\":$(awk 'NR > 1 { s += $3 } END { print s }' gap.txt)," gap.json
"$bin" --backtest gap.txt >gap_backtest.txt 2>/dev/null
check "gap: origins scored" is "$(awk '$2 == "naive" { print $1, $3 }' gap_backtest.txt)" \
    "next_hour 156
next_24h 110"
"$bin" --horizon 24 gap.txt >gap_horizon.txt 2>/dev/null
check "gap: the next 24 hours from Monday 2024-01-22 00:00" is \
    "$(cut -d, -f1 gap_horizon.txt | sed -n '1p;$p')" "1705881600
1705964400"

# The monitor and trafcast-forecast agree to the byte: a replay of two and a half days of a
# station's traffic with a history and a quota closes an hour at every hour, and each round of
# forecast.txt's lines is what trafcast-forecast --lines gives for the history up to that hour.
replay=$(program trafcast-replay) || exit 1
gencap=$(program gencap) || exit 1
st=02:00:00:00:00:07
"$gencap" --station $st --seed 3 --start 1709510400 --seconds $((60 * 3600)) --rate 0.2 days.pcap ||
    fail "gencap"
mkdir monitor
(cd monitor && "$replay" --mac $st --history h.txt --quota 5M ../days.pcap 10 5 3 2 4 >/dev/null) ||
    fail "the replay"
closes=$(grep -vc '^#' monitor/h.txt)
check "the monitor closed every hour but the last" is "$closes" 59
check "forecast.txt's header" is "$(head -n 2 monitor/forecast.txt)" \
    "# made_at horizon direction point lo80 hi80 lo95 hi95 method state
# made_at quota_used direction used_bytes quota_bytes used_percent left_bytes days_left"
same_rounds=0
for k in $(seq 1 "$closes"); do
    grep -v "^#" monitor/h.txt | head -n "$k" | "$bin" --quota 5M --lines - >round.txt
    sed -n "$((3 + 11 * (k - 1))),$((2 + 11 * k))p" monitor/forecast.txt | cmp -s - round.txt &&
        same_rounds=$((same_rounds + 1))
done
check "every round of forecast.txt is trafcast-forecast's" is "$same_rounds" "$closes"
check "and nothing after them" is "$(wc -l <monitor/forecast.txt)" $((2 + 11 * closes))

expect_one_line_error "no file" "history" "$bin"
expect_one_line_error "bad quota" "quota" "$bin" --quota 12X history.txt
expect_one_line_error "bad period start" "period" "$bin" --period-start 29 history.txt
expect_one_line_error "bad direction" "direction" "$bin" --quota-direction both history.txt
expect_one_line_error "missing file" "No such file" "$bin" nothere.txt
printf 'epoch_seconds,bytes\n0,1\n700,2\n' >odd.csv
expect_one_line_error "step not dividing an hour" "divide" "$bin" --csv odd.csv
finish
