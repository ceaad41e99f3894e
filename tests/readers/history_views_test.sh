#!/usr/bin/env bash
# trafcast-report's views of a history: by hour (the hours not captured shown as such), by local
# day (across a change of the clocks), by billing period and by year, each period in progress
# with the estimate of its total; as JSON and one line; a history without a closed hour; the
# quota's progress in the forecast section; the errors of the views' options.
# Usage: history_views_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
bin=$(program trafcast-report) || exit 1
make_tmpdir history-views
export TZ=UTC

# 60 hours from 2024-02-28T00:00:00Z (a Wednesday), 100 bytes up and 900 down each, without the
# hours 44 to 46 (2024-02-29 20:00 to 22:00), hour 34 captured for half its seconds; the last is
# 2024-03-01 11:00, so 12:00 is in progress.
awk 'BEGIN { for (i = 0; i < 60; i++) { if (i >= 44 && i <= 46) continue
    printf "%s 100 900 %d\n", strftime("%Y-%m-%dT%H:00:00Z", 1709078400 + 3600 * i, 1), i == 34 ? 1800 : 3600 } }' >h.txt

# Days: the 28th whole, the 29th without its three hours, the 1st twelve hours so far. The 1st's
# estimate: its 12 000 bytes and twelve hours more at the means of each hour of the day over the
# week (1000: none of Friday's hours 12 to 23 were seen, but those of the days before were).
"$bin" --history h.txt --days >days.txt 2>err.txt || fail "days: $(cat err.txt)"
check "days: the periods" is "$(sed -n '1,5p' days.txt)" "h.txt: days in local time
day                  upload   download      total  captured
2024-02-28           2.4 kB    21.6 kB      24 kB  24 h
2024-02-29           2.1 kB    18.9 kB      21 kB  21 of 24 h
2024-03-01           1.2 kB    10.8 kB      12 kB  12 h so far"
check "days: the estimate of the day in progress" \
    grep -qE '^  estimate +2.4 kB +21.6 kB +24 kB  \(80 %: .* to .*, 95 %: .* to .*\), learning \(2 of 7 days\)$' days.txt
check "nothing on standard error" is "$(cat err.txt)" ""

# Hours: the last 24 (from 2024-02-29 12:00), the three not captured shown so, the next one in
# progress with the next hour's forecast.
"$bin" --history h.txt --hours >hours.txt
check "hours: 24 and the one in progress" is "$(grep -cE '^2024-' hours.txt)" 25
check "hours: from the 29th at noon" is "$(sed -n 3p hours.txt | cut -c1-16)" "2024-02-29 12:00"
check "hours: the hours not captured" is "$(grep 'not captured' hours.txt | cut -c1-16)" \
    "2024-02-29 20:00
2024-02-29 21:00
2024-02-29 22:00"
check "hours: a whole hour" grep -qx '2024-02-29 23:00      100 B      900 B       1 kB  60 min' hours.txt
check "hours: in progress" grep -qE '^2024-03-01 12:00 +in progress$' hours.txt

# Billing periods from the 1st: February (45 of its 696 hours captured, 45 000 bytes) and March in
# progress; from the 15th, one period from 2024-02-15 holding all 57 hours of its 372 so far.
"$bin" --history h.txt --months >months.txt
check "months: February" grep -qx '2024-02-01           4.5 kB    40.5 kB      45 kB  45 of 696 h' months.txt
check "months: March so far" grep -qx '2024-03-01           1.2 kB    10.8 kB      12 kB  12 h so far' months.txt
"$bin" --history h.txt --months --period-start 15 >months15.txt
check "months from the 15th" is "$(sed -n '2,3p' months15.txt)" \
    "period               upload   download      total  captured
2024-02-15           5.7 kB    51.3 kB      57 kB  57 of 372 h so far"
"$bin" --history h.txt --years >years.txt
check "years: 2024 so far" grep -qx '2024                 5.7 kB    51.3 kB      57 kB  57 of 1452 h so far' years.txt

# The same as JSON and as one line: the running period's estimate is the table's.
"$bin" --history h.txt --days --json >days.json
check "json: three days, the last running" is \
    "$(grep -o '"local":"[^"]*","upload":[0-9]*,"download":[0-9]*,"total":[0-9]*,"hours":[0-9]*,"captured_hours":[0-9]*,"running":[a-z]*' days.json)" \
    '"local":"2024-02-28","upload":2400,"download":21600,"total":24000,"hours":24,"captured_hours":24,"running":false
"local":"2024-02-29","upload":2100,"download":18900,"total":21000,"hours":24,"captured_hours":21,"running":false
"local":"2024-03-01","upload":1200,"download":10800,"total":12000,"hours":12,"captured_hours":12,"running":true'
check "json: the estimate of the total" grep -q '"total":{"point":24000,' days.json
"$bin" --history h.txt --oneline >oneline.txt
check "oneline: the day in progress" is "$(cut -d';' -f1-8,13 oneline.txt)" \
    "days;2024-03-01 00:00;1200;10800;12000;12;12;24000;learning-2-of-7-days"
check "oneline: the bounds around the estimate" is \
    "$(awk -F';' '{ print ($11 <= $9 && $9 < $8 && $8 < $10 && $10 <= $12) }' oneline.txt)" 1

# Local days across the clocks going forward in Rome (2024-03-31 has 23 hours): from
# 2024-03-30T00:00Z (01:00 in Rome) to 2024-04-01T11:00Z, an hour of 1000 bytes each.
awk 'BEGIN { for (i = 0; i < 60; i++) printf "%s 0 1000 3600\n", strftime("%Y-%m-%dT%H:00:00Z", 1711756800 + 3600 * i, 1) }' >dst.txt
TZ=Europe/Rome "$bin" --history dst.txt --days >dst_days.txt
check "dst: 23 of the 30th's hours, the 31st's 23, the 1st so far" is "$(sed -n '3,5p' dst_days.txt)" \
    "2024-03-30              0 B      23 kB      23 kB  23 of 24 h
2024-03-31              0 B      23 kB      23 kB  23 h
2024-04-01              0 B      14 kB      14 kB  14 h so far"

# No closed hour yet.
printf '# trafcast hourly history\n' >new.txt
"$bin" --history new.txt --days >new_out.txt || fail "a new history: exit $?"
check "a new history: the first hour in progress" is "$(cat new_out.txt)" "new.txt: days in local time
no closed hour yet: the first hour is in progress"

# The forecast section with a quota: its progress, and the day it is reached.
"$bin" --history h.txt --quota 100k >section.txt
check "section: the quota's progress" grep -qE '^quota sum 12.0 % used \(12 kB of 100 kB, 88 kB left, 30.5 days left\), reached around 2024-03-0' section.txt

expect_one_line_error "a view without a history" "--history" "$bin" --days
expect_one_line_error "a view and a directory" "directory" "$bin" --history h.txt --days .
expect_one_line_error "two views" "one view at a time" "$bin" --history h.txt --days --hours
expect_one_line_error "json and oneline" "not both" "$bin" --history h.txt --json --oneline
expect_one_line_error "a bad period start" "period-start" "$bin" --history h.txt --months --period-start 30
expect_unwritable "a view" "trafcast-report: cannot write the report" "$bin" --history h.txt --days
finish
