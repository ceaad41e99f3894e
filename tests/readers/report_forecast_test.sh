#!/usr/bin/env bash
# trafcast-report --history: the forecast section scored on a three-week history of a weekly
# pattern, alone and after the run table, a torn last line noted, and its errors.
# Usage: report_forecast_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
bin=$(program trafcast-report) || exit 1
make_tmpdir report-forecast
export TZ=UTC

# Three weeks from Monday 2024-01-01 00:00 UTC. Hour h of day d (0 = Monday): the upload is
# 1000 * (h + 1), twice that at the weekend; the download 5000 + 300 * (5h mod 24), with 7000
# more on Wednesdays: two shapes, so that a direction mixed up with the other shows.
pattern='function up(i,   h, d) { h = i % 24; d = int(i / 24) % 7; return 1000 * (h + 1) * (d >= 5 ? 2 : 1) }
function down(i,   h, d) { h = i % 24; d = int(i / 24) % 7; return 5000 + 300 * ((5 * h) % 24) + (d == 2 ? 7000 : 0) }
function x(dir, i) { return dir == "up" ? up(i) : dir == "down" ? down(i) : up(i) + down(i) }'
awk "$pattern"'
    BEGIN { print "# trafcast history"
        for (i = 0; i < 504; i++)
            printf "2024-01-%02dT%02d:00:00Z %d %d 3600\n", 1 + int(i / 24), i % 24, up(i), down(i) }' >history.txt

# The scores of naive (the last hour again; 24 times it for the next 24 hours) and of seasonal
# naive over a day (the same hour a day before; the last 24 hours' total), from the pattern: the
# origins from two weeks on (hour 336) whose targets lie inside the three weeks.
want=$(awk "$pattern"'
    function abs(v) { return v < 0 ? -v : v }
    function rows(dir, name, n,   o, t, a, s, en, es, act, k) {
        en = es = act = k = 0
        for (o = 336; o + n < 504; o++) { a = 0; s = 0
            for (t = o + 1; t <= o + n; t++) { a += x(dir, t); s += x(dir, t - 24) }
            en += abs(a - n * x(dir, o)); es += abs(a - s); act += a; k++ }
        printf "%s %s naive %d %.3f %.3f %.3f - -\n", dir, name, k, 1, en / es, en / act
        printf "%s %s seasonal-day %d %.3f %.3f %.3f - -\n", dir, name, k, es / en, 1, es / act }
    BEGIN { split("up down sum", dirs, " ")
        for (j = 1; j <= 3; j++) { rows(dirs[j], "next_hour", 1); rows(dirs[j], "next_24h", 24) } }')
# The rows of the section, each with the direction of its block in front.
section_rows() {
    awk '/^backtest of / { d = $3; sub(":", "", d); next }
        d != "" && ($1 == "next_hour" || $1 == "next_24h") { $1 = d " " $1; print }' "$1"
}

"$bin" --history history.txt >out.txt 2>err.txt
check "history alone: exit 0" is "$?" 0
check "history alone: nothing on standard error" is "$(cat err.txt)" ""
check "history alone: the title" is "$(head -n 1 out.txt)" "forecasts scored on history.txt (rolling origin)"
check "a block per direction" is "$(grep '^backtest of' out.txt)" \
    "backtest of up: 504 hours, origins from 2024-01-15T00:00:00Z
backtest of down: 504 hours, origins from 2024-01-15T00:00:00Z
backtest of sum: 504 hours, origins from 2024-01-15T00:00:00Z"
check "naive and seasonal naive, every direction and horizon" is \
    "$(section_rows out.txt | grep -v ' chosen ')" "$want"
# The upload repeats every week and every day has the same shape: from the third week the weekly
# methods are exact. For the next 24 hours the chosen one is one of them, and its intervals (from
# exact errors) held. For the next hour the Holt-Winters, whose daily season missed least in the
# first two weeks (the weekly methods had no week before them in the first), leads the scores
# for the third week's first hours until they overtake it: the chosen one's errors a small share
# of either naive forecast's, its intervals holding nearly always.
check "up, next 24 hours, chosen: exact, intervals held" is \
    "$(section_rows out.txt | grep '^up next_24h chosen ')" "up next_24h chosen 144 0.000 0.000 0.000 1.000 1.000"
check "up, next hour, chosen: nearly exact" is "$(section_rows out.txt | awk '$1 == "up" && $2 == "next_hour" &&
    $3 == "chosen" { print $4, ($5 < 0.05 && $6 < 0.05 && $7 < 0.01 && $8 >= 0.95 && $9 >= $8) }')" "167 1"
# Wherever it is not exact, the chosen method still beats both naive forecasts here.
check "down and sum, chosen: below naive and seasonal naive" is \
    "$(section_rows out.txt | awk '$3 == "chosen" && !($5 < 1 && $6 < 1)')" ""
# The same code as trafcast-forecast --backtest: the sum's block is its score table.
forecast_bin=$(program trafcast-forecast) || exit 1
"$forecast_bin" --backtest history.txt 2>/dev/null | sed -n 1,8p >forecast.txt
check "sum: trafcast-forecast --backtest's table" is \
    "$(sed -n '/^backtest of sum/,$p' out.txt)" "$(cat forecast.txt)"

# With a directory: the run table, a blank line, the same section.
mkdir d
cat >d/estim.txt <<'EOF'
50 900 300 900 300 100 100 900 300 100 100 900 300 100 100 900 300 100 100
60 950 320 1000 340 100 100 990 330 100 100 980 330 100 100 990 335 100 100
70 960 330 970 330 5 3 960 330 6 2 960 330 7 1 965 330 8 0
EOF
"$bin" d >run.txt 2>/dev/null
"$bin" --history history.txt d >both.txt 2>/dev/null
check "with DIR: the run table first" is "$(head -n "$(wc -l <run.txt)" both.txt)" "$(cat run.txt)"
check "with DIR: then the section" is \
    "$(tail -n +"$(($(wc -l <run.txt) + 1))" both.txt)" "$(printf '\n%s' "$(cat out.txt)")"

# A torn last line is left out and noted; the section is that of the whole hours.
{ cat history.txt; printf '2024-01-22T00:00:00Z 10'; } >torn.txt
"$bin" --history torn.txt >torn_out.txt 2>err.txt
check "torn: noted once" is "$(cat err.txt)" \
    "trafcast-report: note: torn.txt: a torn last line left out (line 506)"
check "torn: the same scores" is "$(tail -n +2 torn_out.txt)" "$(tail -n +2 out.txt)"

# Under two weeks and a day there is no origin to score: "-", not a number made of nothing.
head -n 301 history.txt >short.txt
"$bin" --history short.txt >short_out.txt 2>/dev/null
check "short: no origins" is "$(section_rows short_out.txt | awk '{ print $4, $5, $6, $7, $8, $9 }' | sort -u)" "0 - - - - -"

expect_one_line_error "no history file" "nothere.txt" "$bin" --history nothere.txt
expect_one_line_error "--history without a file" "--history needs a file" "$bin" --history
: >empty.txt
expect_one_line_error "an empty history" "no hours in empty.txt" "$bin" --history empty.txt
finish
