#!/usr/bin/env bash
# trafcast-plot --history: what the forecast panels hand gnuplot, through a stand-in `gnuplot`
# that keeps the script and data files. The history's last two weeks hour by hour (a gap left
# as a break, the local time's offset per hour across a change of the clocks), the next 24
# hours forecast after them (a short history's last hour with its bands cut, a daily pattern's
# last day, and on noisy traffic the very numbers of trafcast-forecast --horizon 24), the
# quota's panel, the panels below the four or alone, a history whose first hour is still in
# progress, and the errors of a history that cannot be read.
# Usage: plot_forecast_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
bin=$(program trafcast-plot) || exit 1
forecast=$(program trafcast-forecast) || exit 1
make_tmpdir plot-forecast

mkdir bin tmp
export TMPDIR=$TMP/tmp GNUPLOT_COPY=$TMP/copy TZ=UTC
cat >bin/gnuplot <<'EOF'
#!/usr/bin/env bash
# Stand-in gnuplot: lists the pngcairo terminal, or keeps a copy of the script and data files.
if [[ $1 == -e ]]; then
    printf 'Available terminal types:\n  pngcairo  png terminal based on cairo\n'
    exit 0
fi
rm -rf "$GNUPLOT_COPY"
mkdir -p "$GNUPLOT_COPY"
cp -- "$1" ./*.dat "$GNUPLOT_COPY/"
printf '\x89PNG\r\n\x1a\nstand-in image\n' >out.png
EOF
chmod +x bin/gnuplot
export PATH=$TMP/bin:$PATH

same() {
    cmp -s "$1" "$2" || fail "$3: $(diff "$2" "$1" | head -n 12)"
}

# history FIRST_EPOCH HOURS AWK_UP AWK_DOWN: a history of whole hours from FIRST_EPOCH, the
# bytes of hour i (from 0) and its hour of the day h given as awk expressions.
history() {
    awk -v t0="$1" -v n="$2" "BEGIN { for (i = 0; i < n; i++) { t = t0 + 3600 * i
        h = i % 24; printf \"%s %.0f %.0f 3600\\n\", strftime(\"%Y-%m-%dT%H:00:00Z\", t, 1), $3, $4 } }"
}
# 2024-03-04T00:00:00Z, a Monday.
monday=1709510400

# Three hours: too few for any pattern or past error. The forecast is the last hour again
# (120 up, 5200 down), with bands from the little noise seen (learning), and the title says so.
# The sum, up to 5.32 kB an hour, chooses the unit (the upload alone would be bytes); the bands
# reach past half again the largest hour (7.98 kB) and are cut there.
history $monday 3 '100 + 10 * i' '5000 + 100 * i' >three.hist
"$bin" --history three.hist -o three.png >out.txt 2>err.txt || fail "three hours: $(cat err.txt)"
[[ -s err.txt || -s out.txt ]] && fail "three hours: messages: $(cat out.txt err.txt)"
grep -q "stand-in image" three.png || fail "three hours: the image is not gnuplot's"
[[ -e copy/persec.dat ]] && fail "three hours: the run's panels drawn without a directory"
printf '%s 0 100 5000 5100\n%s 0 110 5100 5210\n%s 0 120 5200 5320\n' \
    $monday $((monday + 3600)) $((monday + 7200)) >want
same copy/history.dat want "three hours of history"
awk -v t=$((monday + 3 * 3600)) 'BEGIN { for (k = 0; k < 24; k++) print t + 3600 * k, 0, 120, 5200, 5320 }' >want
awk '{ print $1, $2, $3, $8, $13 }' copy/forecast.dat >got
same got want "three hours: the last hour again"
awk '$17 <= $13 || $16 >= $13 { bad++ } END { exit bad > 0 }' copy/forecast.dat ||
    fail "three hours: bands without a width: $(head -n 3 copy/forecast.dat)"
grep -q 'of the sum by naive' copy/plot.gp || fail "three hours: method: $(grep title copy/plot.gp)"
grep -q '(learning: 0 of 7 days)' copy/plot.gp ||
    fail "three hours: learning: $(grep title copy/plot.gp)"
grep -q '3 h of history and the next 24 h' copy/plot.gp ||
    fail "three hours: span: $(grep title copy/plot.gp)"
grep -q 'bands cut at 7.98 kB an hour, half again the largest hour drawn' copy/plot.gp &&
    grep -q -x 'set yrange \[0:7.98\]' copy/plot.gp ||
    fail "three hours: the bands cut: $(grep -e title -e yrange copy/plot.gp)"
# The panel alone: one panel, titled with the history's name and the hours in local time, the
# sum's largest value 5.32 kB an hour, the present (2024-03-04 03:00) marked.
grep -q -F "set multiplot title 'three.hist' . \"\\n\" . 'hours to 2024-03-04 03:00, forecast to 2024-03-05 03:00 local time'" \
    copy/plot.gp || fail "alone: title: $(grep multiplot copy/plot.gp)"
grep -q -x 'set size 1,0.92' copy/plot.gp || fail "alone: size: $(grep size copy/plot.gp)"
grep -q -x 'u = 1000.0' copy/plot.gp && grep -q -x 'set ylabel "kB per hour"' copy/plot.gp ||
    fail "three hours: unit: $(grep -e '^u =' -e ylabel copy/plot.gp)"
grep -q -x "set arrow 1 from $((monday + 10800)), graph 0 to $((monday + 10800)), graph 1 nohead dt 3 lc rgb \"#808080\"" \
    copy/plot.gp || fail "three hours: the present: $(grep arrow copy/plot.gp)"
grep -q quota copy/plot.gp && fail "three hours: a quota panel without --quota"
# The columns drawn, by forecast.dat's layout (3 + 5 * direction + bound): the sum's bands
# 16-17 and 14-15, its point 13, the upload's 3, the download's 8.
for c in '($16/u):($17/u) with filledcurves fc rgb "#c7e9c0" title "sum 95 %"' \
    '($14/u):($15/u) with filledcurves fc rgb "#74c476" title "sum 80 %"' \
    '($13/u) with linespoints' '($3/u) with lines dt 2 lc rgb up' '($8/u) with lines dt 2 lc rgb down'; do
    grep -q -F "\"forecast.dat\" using (\$1+\$2):$c" copy/plot.gp ||
        fail "three hours: the column drawn for $c: $(grep '^plot' copy/plot.gp)"
done

# The unit is that of the largest hour drawn, of the sum: a first hour of 2 MB, nearly all of it
# download, then two of 600 bytes: MB, though the upload never passes 100 bytes and the forecast
# (the last hour again) is 600 bytes.
printf '%s 100 2000000 3600\n%s 100 500 3600\n%s 100 500 3600\n' 2024-03-04T00:00:00Z \
    2024-03-04T01:00:00Z 2024-03-04T02:00:00Z >burst.hist
"$bin" --history burst.hist -o burst.png 2>err.txt || fail "burst: $(cat err.txt)"
grep -q -x 'u = 1000000.0' copy/plot.gp && grep -q -x 'set ylabel "MB per hour"' copy/plot.gp ||
    fail "burst: unit: $(grep -e '^u =' -e ylabel copy/plot.gp)"

# Four days of a daily pattern (hour of the day h: 1000 (h + 1) up, 5000 + 100 h down): the
# next 24 hours are the last day again, each hour at its own hour of the day, in MB when the
# pattern is a thousand times larger.
history $monday 96 '1000000 * (h + 1)' '5000000 + 100000 * h' >daily.hist
"$bin" --history daily.hist -o daily.png 2>err.txt || fail "daily: $(cat err.txt)"
awk -v t=$((monday + 96 * 3600)) 'BEGIN { for (k = 0; k < 24; k++) {
    up = 1000000 * (k + 1); down = 5000000 + 100000 * k; print t + 3600 * k, up, down, up + down } }' >want
awk 'NF { print $1, $3, $8, $13 }' copy/forecast.dat >got
same got want "daily pattern: the last day again"
cp copy/forecast.dat daily-forecast.dat
(($(grep -c . copy/history.dat) == 96)) || fail "daily: $(wc -l <copy/history.dat) hours of history"
grep -q -x 'u = 1000000.0' copy/plot.gp && grep -q -x 'set ylabel "MB per hour"' copy/plot.gp ||
    fail "daily: unit: $(grep -e '^u =' -e ylabel copy/plot.gp)"
grep -q -F '4 d of history and the next 24 h' copy/plot.gp ||
    fail "daily: span: $(grep title copy/plot.gp)"
# 119 hours drawn (96 of history, 23 on to the last forecast): more than sixteen tics of 6 h,
# so every 12 h from the first midnight.
grep -q -x "set xtics $monday, 43200" copy/plot.gp || fail "daily: tics: $(grep xtics copy/plot.gp)"

# With a quota (5 GB of the sum; March's period from 03-01): a second panel beside it. The bytes
# used by the end of each hour from the period's start, none before the history's first hour
# (03-04), then 447.6 MB each day, 1.79 GB in all; the projection from there on to the
# period's end (03-29 00:00 + 24 days: 576 hours), its first total what is used, its last the
# period's point as trafcast-forecast gives it.
"$bin" --history daily.hist --quota 5G -o quota.png 2>err.txt || fail "quota: $(cat err.txt)"
(($(wc -l <copy/used.dat) == 3 * 24 + 96 + 1)) || fail "quota: $(wc -l <copy/used.dat) hours used"
awk -v t0=1709251200 'BEGIN { s = 0; print t0, 0, 0
    for (i = 0; i < 168; i++) { if (i >= 72) { h = (i - 72) % 24; s += 1000000 * (h + 1) + 5000000 + 100000 * h }
        print t0 + 3600 * (i + 1), 0, s } }' >want
same copy/used.dat want "quota: the bytes used"
(($(wc -l <copy/projected.dat) == 577)) || fail "quota: $(wc -l <copy/projected.dat) hours projected"
[[ $(head -n 1 copy/projected.dat) == "$((monday + 96 * 3600)) 0 $(awk 'END { print $3 }' want) "* ]] ||
    fail "quota: the projection's start: $(head -n 1 copy/projected.dat)"
period=$("$forecast" --json --quota 5G daily.hist | grep -o '"sum":{"period_so_far":[0-9]*,.*' |
    grep -o '"period":{"point":[0-9]*' | grep -o '[0-9]*$')
[[ $(tail -n 1 copy/projected.dat | cut -d' ' -f1,3) == "$((1709251200 + 31 * 86400)) $period" ]] ||
    fail "quota: the projection's end: $(tail -n 1 copy/projected.dat), want the period's $period"
grep -q -x 'set origin 0.6,0' copy/plot.gp && grep -q -x 'q = 5000000000' copy/plot.gp ||
    fail "quota: the panel: $(grep -e origin -e '^q =' copy/plot.gp)"
grep -q 'set title "quota sum 35.8 % used (1.79 GB of 5 GB, 3.21 GB left, 24.0 days left)\\nreached around' \
    copy/plot.gp || fail "quota: title: $(grep 'title "quota' copy/plot.gp)"
# The quota panel's axis reaches the projection's end, past the quota: the four days' 447.6 MB a
# day again for the 24 days left, 28 days in all, 12.53 GB, and a quarter more: 15.666 GB.
grep -q -x 'set ylabel "GB used in the period"' copy/plot.gp && grep -q -x 'set yrange \[0:15.666\]' copy/plot.gp ||
    fail "quota: the axis: $(grep -e 'used in the period' -e yrange copy/plot.gp)"
expect_one_line_error "a quota without a history" "--history" "$bin" --quota 5G run -o none.png
expect_one_line_error "a bad quota" "--quota needs a size" "$bin" --history daily.hist --quota 5X

# Every band holds its point: lo95 <= lo80 <= point <= hi80 <= hi95 in each direction.
bands_hold() {
    awk '{ for (d = 0; d < 3; d++) { c = 3 + 5 * d
        if (!($(c + 3) <= $(c + 1) && $(c + 1) <= $c && $c <= $(c + 2) && $(c + 2) <= $(c + 4))) bad++ } }
        END { exit bad > 0 }' "$1"
}

# Sixteen days of noisy traffic with a gap: the panel keeps the last two weeks (336 hours back
# from the end of the last one), breaks its line at the hours missing, and forecasts what
# trafcast-forecast does: the same sum, bands and method, the next 24 hours.
awk -v t0=$monday 'BEGIN { srand(7); for (i = 0; i < 384; i++) { if (i >= 200 && i < 205) continue
    h = i % 24; base = 2e6 + 3e6 * (h >= 8 && h < 22); up = int(base * (0.15 + 0.1 * rand()))
    down = int(base * (0.8 + 0.6 * rand()))
    printf "%s %d %d 3600\n", strftime("%Y-%m-%dT%H:00:00Z", t0 + 3600 * i, 1), up, down } }' >noisy.hist
"$bin" --history noisy.hist -o noisy.png 2>err.txt || fail "noisy: $(cat err.txt)"
awk -v t0=$monday 'BEGIN { OFS = " " } {
    split($1, a, /[-T:Z]/); t = mktime(a[1] " " a[2] " " a[3] " " a[4] " 0 0")
    i = (t - t0) / 3600; if (i < 384 - 336) next
    if (i == 205) print ""; print t, 0, $2, $3, $2 + $3 }' noisy.hist >want
same copy/history.dat want "noisy: the last two weeks, broken at the gap"
"$forecast" --horizon 24 noisy.hist | tr , ' ' >want
awk '{ print $1, $13, $14, $15, $16, $17 }' copy/forecast.dat >got
same got want "noisy: the sum as trafcast-forecast --horizon 24 gives it"
bands_hold copy/forecast.dat || fail "noisy: a band without its point: $(cat copy/forecast.dat)"
method=$("$forecast" noisy.hist | awk '$1 == "next_24h" && $2 == "sum" { print $(NF - 1) }')
grep -q "the last two weeks and the next 24 h of the sum by $method" copy/plot.gp ||
    fail "noisy: not trafcast-forecast's method $method: $(grep title copy/plot.gp)"
# The coverage of the next hour's bands, 80 % then 95 %, as trafcast-forecast's table gives it
# (here they differ, so that one shown for the other shows).
held=$("$forecast" noisy.hist | awk '$1 == "next_hour" && $2 == "sum"' | grep -oE '[0-9]+ %' |
    awk 'NR == 1 { a = $0 } NR == 2 { b = $0 } END { print a " and " b }')
[[ $held =~ ^([0-9]+)\ %\ and\ ([0-9]+)\ %$ && ${BASH_REMATCH[1]} != "${BASH_REMATCH[2]}" ]] ||
    fail "noisy: the table's coverage: $held"
grep -q -F "such bands held $held of the time" copy/plot.gp ||
    fail "noisy: coverage, want $held: $(grep title copy/plot.gp)"

# The bands are cut at half again the largest hour drawn when any 95 % band passes it, though no
# 80 % one does: days of a wider noise, their largest hour drawn (of the history or of the sum
# forecast) and the next 24 hours' bounds as trafcast-forecast --horizon 24 gives them.
awk -v t0=$monday 'BEGIN { srand(7); for (i = 0; i < 384; i++) {
    h = i % 24; base = 2e6 + 3e6 * (h >= 8 && h < 22); up = int(base * 0.2)
    down = int(base * (0.5 + rand()))
    printf "%s %d %d 3600\n", strftime("%Y-%m-%dT%H:00:00Z", t0 + 3600 * i, 1), up, down } }' >wide.hist
"$bin" --history wide.hist -o wide.png 2>err.txt || fail "wide: $(cat err.txt)"
read -r clip hi80 hi95 < <({ tail -n 336 wide.hist | awk '{ print $2 + $3 }'
    "$forecast" --horizon 24 wide.hist | awk -F, '{ print $2; print "hi80", $4; print "hi95", $6 }'; } |
    awk '$1 == "hi80" { if ($2 > h80) h80 = $2; next } $1 == "hi95" { if ($2 > h95) h95 = $2; next }
        $1 > top { top = $1 } END { printf "%.17g %.17g %.17g\n", 1.5 * top, h80, h95 }')
awk -v c="$clip" -v a="$hi80" -v b="$hi95" 'BEGIN { exit !(a <= c && c < b) }' ||
    fail "wide: the fixture's bands: 80 % up to $hi80, 95 % up to $hi95, the cut $clip"
grep -q -F "bands cut at $(awk -v c="$clip" 'BEGIN { printf "%.3g MB", c / 1e6 }') an hour" copy/plot.gp &&
    grep -q -x "set yrange \[0:$(awk -v c="$clip" 'BEGIN { printf "%.6g", c / 1e6 }')\]" copy/plot.gp ||
    fail "wide: the bands not cut at $clip: $(grep -e title -e yrange copy/plot.gp)"
grep -q 'simpler methods' copy/plot.gp && fail "sixteen days drawn as under two weeks"

# Local time: in Prague the clocks went forward at 2024-03-31T01:00:00Z; every hour carries its
# own offset, an hour east of UTC before and two after, and so does the forecast.
history $((1711843200 - 48 * 3600)) 72 '1000' '2000' >spring.hist
TZ=Europe/Prague "$bin" --history spring.hist -o spring.png 2>err.txt || fail "spring: $(cat err.txt)"
awk '{ print $1, $2 }' copy/history.dat copy/forecast.dat | sort -u >got
awk -v t0=$((1711843200 - 48 * 3600)) 'BEGIN { for (i = 0; i < 96; i++) { t = t0 + 3600 * i
    print t, (t < 1711846800 ? 3600 : 7200) } }' | sort -u >want
same got want "spring: the offsets of local time"

# Below the four panels: the run's data files exactly as without --history, a third row.
mkdir run
printf '0 900 450\n1 800 400\n' >run/alltrafic.txt
printf '10 510 2050\n' >run/zintr.txt
echo "10 90 10 55 20 1200 1000 1180 990 300 7 1500 1007 900 993" >run/data.txt
: >run/estim.txt
"$bin" run -o plain.png 2>plain-err.txt || fail "plain: $(cat plain-err.txt)"
mv copy plain
"$bin" --history daily.hist run -o five.png 2>err.txt || fail "five panels: $(cat err.txt)"
same err.txt plain-err.txt "five panels: the notes"
for f in persec chunks ind shift errors; do same "copy/$f.dat" "plain/$f.dat" "five panels: $f.dat"; done
same copy/forecast.dat daily-forecast.dat "five panels: the forecast"
grep -q '^set multiplot layout 3,2 title' copy/plot.gp && grep -q 'size 1600,1800' copy/plot.gp ||
    fail "five panels: layout: $(grep -e multiplot -e terminal copy/plot.gp)"
grep -q '^set multiplot layout 2,2 title' plain/plot.gp && grep -q 'size 1600,1200' plain/plot.gp ||
    fail "without --history: layout: $(grep -e multiplot -e terminal plain/plot.gp)"
grep -q 'forecast.dat' plain/plot.gp && fail "without --history: a forecast panel"
# The four panels' part of the script is the same; the fifth follows them.
sed -n '/^set grid$/,/^unset multiplot$/p' plain/plot.gp | sed '$d' >want
sed -n '/^set grid$/,/^set origin 0,0$/p' copy/plot.gp | sed '$d' >got
same got want "five panels: the four panels' script"

# A directory without the four files: the panel alone, and a note saying so. A directory with
# some of them is a directory whose run cannot be read.
mkdir empty partial
cp run/alltrafic.txt partial/
"$bin" --history three.hist empty -o alone.png 2>err.txt || fail "empty dir: $(cat err.txt)"
[[ $(cat err.txt) == "trafcast-plot: note: no run files in empty: the forecast panel alone" ]] ||
    fail "empty dir: note: $(cat err.txt)"
grep -q '^set multiplot title' copy/plot.gp || fail "empty dir: not alone"
expect_one_line_error "a directory with one file" "cannot read partial/zintr.txt" \
    "$bin" --history three.hist partial -o partial.png

# A torn last line (a power cut): left out, the image drawn, a note after it.
cp three.hist torn.hist
printf '2024-03-04T03:00:00Z 99' >>torn.hist
"$bin" --history torn.hist -o torn.png >out.txt 2>err.txt || fail "torn: exit $?: $(cat err.txt)"
[[ $(cat err.txt) == "trafcast-plot: note: torn.hist: a torn last line left out (line 4)" ]] ||
    fail "torn: note: $(cat err.txt)"
(($(wc -l <copy/history.dat) == 3)) || fail "torn: $(cat copy/history.dat)"
grep -q '^1709521200 0 120 ' copy/forecast.dat || fail "torn: $(head -n 1 copy/forecast.dat)"

# No closed hour yet (a new history: empty, or its header only): the first hour is in
# progress, said on the panel and in a note, and the run's panels are drawn beside it.
: >empty.hist
printf '# only a comment\n' >comment.hist
for h in empty comment; do
    "$bin" --history $h.hist -o $h.png 2>err.txt || fail "$h: $(cat err.txt)"
    [[ $(cat err.txt) == "trafcast-plot: note: $h.hist: no closed hour yet, the first hour is in progress" ]] ||
        fail "$h: note: $(cat err.txt)"
    grep -q 'the first hour is in progress' copy/plot.gp || fail "$h: the panel: $(cat copy/plot.gp)"
    grep -q -F "'no closed hour yet'" copy/plot.gp || fail "$h: title: $(grep multiplot copy/plot.gp)"
done
"$bin" --history empty.hist run -o five.png 2>/dev/null || fail "in progress beside a run"
for f in persec chunks ind shift errors; do same "copy/$f.dat" "plain/$f.dat" "in progress: $f.dat"; done
grep -q 'the first hour is in progress' copy/plot.gp || fail "in progress: no fifth panel"

# A history that cannot be read: one line, status 1, no image, whatever DIR holds.
rm -f none.png
expect_one_line_error "no such history" "^trafcast-plot: cannot read missing.hist: No such file or directory$" \
    "$bin" --history missing.hist run -o none.png
expect_one_line_error "a directory as history" "^trafcast-plot: cannot read run: Is a directory$" \
    "$bin" --history run -o none.png
expect_one_line_error "--history without a file" "^trafcast-plot: --history needs a file name$" \
    "$bin" --history
[[ -e none.png ]] && fail "an image was written for an unreadable history"
[[ -n $(ls -A tmp) ]] && fail "temporary files left: $(ls -A tmp)"

"$bin" --help >out.txt || fail "--help: exit $?"
grep -q -- "--history FILE" out.txt || fail "--help lacks --history"

finish
