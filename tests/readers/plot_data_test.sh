#!/usr/bin/env bash
# What trafcast-plot hands gnuplot: a stand-in `gnuplot` first on PATH copies out the script and
# the data files it is given and writes a small image, so the test asserts on what is drawn:
# upload and download in their columns, the estimate moved two lines on, the error panel with its
# 0.01 floor, estimates from the int limits and their errors as gaps, the ranges of the estimate
# and error panels from the traffic and the bulk of the errors, not from outliers, the grouping
# of long runs at exactly 4000 lines per panel, a run with late ticks
# drawn as one, the notes, the image's mode, memory that runs out, --help, --version and "--".
# Usage: plot_data_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
bin=$(program trafcast-plot) || exit 1
make_tmpdir plot-data

mkdir bin tmp
export TMPDIR=$TMP/tmp
cat >bin/gnuplot <<'EOF'
#!/usr/bin/env bash
# Stand-in gnuplot: lists two PNG terminals, or keeps a copy of the script and data it is given.
# With SHRINK set it cuts that file to its first line, in place, when asked for the terminals, between the
# plot's first pass over the files and its reading of them; with FAIL_WITH set it fails with that
# message, as gnuplot does, after some lines of other output.
if [[ $1 == -e ]]; then
    printf 'Available terminal types:\n  pngcairo  png terminal based on cairo\n'
    printf '       png  PNG images using libgd\n'
    if [[ -n ${SHRINK:-} ]]; then
        first=$(head -n 1 "$SHRINK")
        echo "$first" >"$SHRINK" # in place, as copytruncate does
    fi
    exit 0
fi
if [[ -n ${FAIL_WITH:-} ]]; then
    printf 'gnuplot> plot "persec.dat"\n            ^\n%s\n\n' "$FAIL_WITH" >&2
    exit 1
fi
rm -rf "$GNUPLOT_COPY"
mkdir -p "$GNUPLOT_COPY"
cp -- "$1" ./*.dat "$GNUPLOT_COPY/"
printf '\x89PNG\r\n\x1a\nstand-in image\n' >out.png
EOF
chmod +x bin/gnuplot
export PATH=$TMP/bin:$PATH GNUPLOT_COPY=$TMP/copy

# same FILE WANT-FILE WHAT: the data file holds exactly the lines wanted.
same() {
    cmp -s "$1" "$2" || fail "$3: $(diff "$2" "$1" | head -n 12)"
}

# A run with a pause: seconds 0 1 3, chunks 10 20, one indicator line, and four ticks of which
# the last comes after quiet chunks and predicts its own SMA, as a first tick would.
mkdir d
cat >d/alltrafic.txt <<'EOF'
0 900 450
1 800 400
3 700 350
EOF
cat >d/zintr.txt <<'EOF'
10 510 2050
20 520 2150
EOF
cat >d/data.txt <<'EOF'
40 90 10 55 20 1200 1000 1180 990 300 7 1500 1007 900 993
EOF
cat >d/estim.txt <<'EOF'
50 1000 400 1000 400 100 100 1000 400 100 100 1000 400 100 100 1000 400 100 100
60 1100 420 1110 430 100 100 1100 420 100 100 1100 420 100 100 1105 425 100 100
70 800 300 790 300 0.001 inf 800 300 0 nan 800 300 5 0.5 795 300 12.5 -7
150 1250 500 1250 500 100 100 1250 500 100 100 1250 500 100 100 1250 500 100 100
EOF
(umask 022 && "$bin" d -o img.png) >out.txt 2>err.txt || fail "plot: exit $?: $(cat err.txt)"
[[ -s err.txt ]] && fail "plot wrote messages: $(cat err.txt)"
[[ -s out.txt ]] && fail "plot wrote on standard output: $(cat out.txt)"
[[ $(stat -c %a img.png) == 644 ]] || fail "image mode under umask 022: $(stat -c %a img.png)"
grep -q "stand-in image" img.png || fail "the image is not gnuplot's"

# alltrafic.txt holds download before upload; the panel's columns are upload, then download.
# Second 2 was quiet (the file skips it): drawn as zero traffic.
printf '0 450 900\n1 400 800\n2 0 0\n3 350 700\n' >want
same copy/persec.dat want "per-second columns"
printf '10 510 2050\n20 520 2150\n' >want
same copy/chunks.dat want "chunk means"
# SMA, EMA, upper and lower band, upload and download of each.
printf '40 1200 1000 1180 990 1500 1007 900 993\n' >want
same copy/ind.dat want "indicators"
# From the third tick: the SMAs, and the final estimate of the tick two lines back.
printf '70 800 300 1000 400\n150 1250 500 1105 425\n' >want
same copy/shift.dat want "estimate moved two ticks on"
# Upload extrapolation, plain, volatility, final, naive, then the same for download; below 0.01
# drawn at 0.01, inf and nan left out; the naive error against the SMA two lines back:
# |1000 - 800| * 100 / 800 and |400 - 300| * 100 / 300, then |1100 - 1250| * 100 / 1250 and
# |420 - 500| * 100 / 500.
{
    echo "70 0.01 0.01 5 12.5 25 NaN NaN 0.5 7 $(awk 'BEGIN { printf "%.17g", 10000 / 300 }')"
    echo "150 100 100 100 100 12 100 100 100 100 16"
} >want
same copy/errors.dat want "errors"
# The title: the directory's name, no run number for the only run (the late ticks are no new
# run), the span over the four files (offsets 0 to 150), the bytes of the seconds each way
# (450 + 400 + 350 up, 900 + 800 + 700 down).
title="title 'd' . \"\\n\" . '2 min 31 s, offsets 0 to 150 s, upload 1.2 kB, download 2.4 kB'"
grep -q -F "set multiplot layout 2,2 $title" copy/plot.gp ||
    fail "title: $(grep multiplot copy/plot.gp)"
grep -q '"persec.dat" using ($1+t0):($2/u) .* title "upload", "persec.dat" using ($1+t0):($3/u) .* title "download"' \
    copy/plot.gp || fail "per-second panel: $(grep persec.dat copy/plot.gp)"
# Up to 1500 bytes per second: bytes per second on the axis, seconds along it.
grep -q -x 'u = 1.0' copy/plot.gp && grep -q -x 'set ylabel "B/s"' copy/plot.gp ||
    fail "rates under 1000 B/s: $(grep -e '^u =' -e ylabel copy/plot.gp)"
grep -q 'xdata time' copy/plot.gp && fail "a span of 151 s drawn as times"
grep -q 'largest of every' copy/plot.gp && fail "a short run drawn in groups"

# Two runs, the second with one byte more in every upload and download column: --run 1 draws the
# first, --run 2 (the last, named by its number) the second, and the title names it.
mkdir two
for f in alltrafic zintr data estim; do
    cp "d/$f.txt" "two/$f.txt"
    awk '{ for (i = 2; i <= NF; i++) if ($i ~ /^[0-9]+$/) $i = $i + 1; print }' "d/$f.txt" \
        >>"two/$f.txt"
done
for n in 1 2; do
    "$bin" --run "$n" two -o "two$n.png" >out.txt 2>err.txt || fail "--run $n: exit $?: $(cat err.txt)"
    [[ -s err.txt ]] && fail "--run $n: messages: $(cat err.txt)"
    grep -q "title 'two, run $n of 2'" copy/plot.gp ||
        fail "--run $n: title $(grep multiplot copy/plot.gp)"
    awk -v n="$n" '{ print $1, $3 + n - 1, $2 + n - 1 } NR == 2 { print 2, 0, 0 }' d/alltrafic.txt >want
    same copy/persec.dat want "--run $n, per-second traffic"
done

# A quiet stretch of seconds 4 to 9 is drawn as zeros at its two ends; bands below zero are
# drawn from zero. The title: --title as given, the station from a directory named after it,
# the span in local time from --start, with the bytes each way (450 + 400 + 350 + 300 up).
mkdir -p quiet/02:00:00:00:00:0a
printf '0 900 450\n1 800 400\n3 700 350\n10 600 300\n' >quiet/02:00:00:00:00:0a/alltrafic.txt
echo "10 450 900" >quiet/02:00:00:00:00:0a/zintr.txt
echo "10 90 10 55 20 200 1000 180 990 300 7 500 1007 -100 -7" >quiet/02:00:00:00:00:0a/data.txt
: >quiet/02:00:00:00:00:0a/estim.txt
TZ=UTC "$bin" --title "eth0 'lan' \`x\` @y"$'\n'"set output" --start 1700000000 \
    quiet/02:00:00:00:00:0a -o quiet.png 2>err.txt || fail "quiet: $(cat err.txt)"
printf '0 450 900\n1 400 800\n2 0 0\n3 350 700\n4 0 0\n9 0 0\n10 300 600\n' >want
same copy/persec.dat want "quiet seconds at zero"
printf '10 200 1000 180 990 500 1007 0 0\n' >want
same copy/ind.dat want "bands floored at zero"
title="title 'eth0 ''lan'' \`x\` @yset output, station 02:00:00:00:00:0a' . \"\\n\" . "
title+="'2023-11-14 22:13:20 to 22:13:30 (11 s), upload 1.5 kB, download 3 kB'"
grep -q -F "set multiplot layout 2,2 $title" copy/plot.gp ||
    fail "title with --title and --start: $(grep multiplot copy/plot.gp)"
# Without --title: the directory above the station's, named by "." or with a trailing slash.
(cd quiet/02:00:00:00:00:0a && "$bin" . -o ../../quiet.png) 2>err.txt || fail "quiet .: $(cat err.txt)"
grep -q "title 'quiet, station 02:00:00:00:00:0a' " copy/plot.gp ||
    fail "title of '.': $(grep multiplot copy/plot.gp)"
"$bin" quiet/02:00:00:00:00:0a/ -o quiet.png 2>err.txt || fail "quiet/.../: $(cat err.txt)"
grep -q "title 'quiet, station 02:00:00:00:00:0a' " copy/plot.gp ||
    fail "title of 'quiet/.../': $(grep multiplot copy/plot.gp)"
expect_one_line_error "--start not a number" "bad start time" "$bin" d --start 17e8
expect_one_line_error "--start without a time" "--start needs" "$bin" d --start

# -o with an empty name is an error, not the default image.
rm -f d/trafcast.png
expect_one_line_error "-o ''" "^trafcast-plot: -o needs a file name$" "$bin" d -o ''
[[ -e d/trafcast.png ]] && fail "-o '': the default image was written"

# A file cut short after the first pass (logrotate's copytruncate, a restart): an error naming
# it, no image.
for f in alltrafic estim; do
    rm -rf shrink && cp -r d shrink
    SHRINK=$TMP/shrink/$f.txt expect_one_line_error "$f.txt shrank" \
        "^trafcast-plot: cannot read shrink/$f.txt: it shrank while being read$" \
        "$bin" shrink -o shrunk.png
    [[ -e shrunk.png ]] && fail "$f.txt shrank: an image was written"
done

# gnuplot missing, or failing: its own last line of message.
expect_one_line_error "gnuplot missing" "^trafcast-plot: gnuplot not found (install gnuplot-nox)$" \
    env PATH="$TMP/no-such-dir" "$bin" d -o none.png
FAIL_WITH='"plot.gp" line 12: undefined variable: up' expect_one_line_error "gnuplot failing" \
    '^trafcast-plot: gnuplot failed: "plot.gp" line 12: undefined variable: up$' \
    "$bin" d -o none.png
[[ -e none.png ]] && fail "an image was written without gnuplot's"

# The writes of the plot's own files meet a file size limit: the data files (large) or the
# script (larger than the small data files of d).
mkdir big
awk 'BEGIN { for (s = 0; s < 6000; s++) print s, 100000 + s, 200000 + s }' >big/alltrafic.txt
cp d/zintr.txt d/data.txt d/estim.txt big/
(ulimit -S -f 8 && exec "$bin" big -o limited.png) >out.txt 2>err.txt
[[ $? == 1 && $(cat err.txt) == "trafcast-plot: cannot write the plot data" ]] ||
    fail "data files under a size limit: $(cat err.txt)"
(ulimit -S -f 1 && exec "$bin" d -o limited.png) >out.txt 2>err.txt
[[ $? == 1 && $(cat err.txt) == "trafcast-plot: cannot write the plot script" ]] ||
    fail "script under a size limit: $(cat err.txt)"
[[ -e limited.png ]] && fail "an image was written under a size limit"

# The image's mode follows the umask.
(umask 077 && "$bin" d -o private.png) 2>err.txt || fail "umask 077: $(cat err.txt)"
[[ $(stat -c %a private.png) == 600 ]] || fail "image mode under umask 077: $(stat -c %a private.png)"

# A malformed line: skipped, and a note once the image is written.
mkdir torn
cp d/*.txt torn/
printf '4 12\n' >>torn/alltrafic.txt
"$bin" torn -o torn.png >out.txt 2>err.txt || fail "torn: exit $?"
[[ $(cat err.txt) == "trafcast-plot: note: skipped 1 malformed line of alltrafic.txt" ]] ||
    fail "torn note: $(cat err.txt)"
printf '0 450 900\n1 400 800\n2 0 0\n3 350 700\n' >want
same copy/persec.dat want "per-second data beside a torn line"

# Grouping: 4000 lines are drawn one by one, 8000 in pairs and 8001 in threes, each point at its
# group's first offset with the largest upload and download of the group. Upload falls and
# download rises with the second, so the largest are the first line's upload and the last
# line's download.
for n in 4000 8000 8001; do
    mkdir "g$n"
    awk -v n="$n" 'BEGIN { for (s = 0; s < n; s++) print s, s, 100000 - s }' >"g$n/alltrafic.txt"
    touch "g$n/zintr.txt" "g$n/data.txt" "g$n/estim.txt"
    "$bin" "g$n" -o "g$n.png" 2>err.txt || fail "$n seconds: $(cat err.txt)"
    group=$(((n + 3999) / 4000))
    awk -v n="$n" -v g="$group" 'BEGIN { for (s = 0; s < n; s += g) {
        last = s + g - 1; if (last > n - 1) last = n - 1; print s, 100000 - s, last } }' >want
    same copy/persec.dat want "$n seconds in groups of $group"
    if ((group > 1)); then
        grep -q "largest of every $group seconds with traffic" copy/plot.gp ||
            fail "$n seconds: the title does not say the groups"
    fi
done
(($(wc -l <copy/persec.dat) == 2667)) || fail "8001 seconds: $(wc -l <copy/persec.dat) points"
# 8001 seconds of up to 100000 B/s: kB/s on the axis; over an hour, hours and minutes since the
# first frame, or with --start the local time, tics every 1800 s (some eight across).
grep -q -x 'u = 1000.0' copy/plot.gp && grep -q -x 'set ylabel "kB/s"' copy/plot.gp ||
    fail "rates up to 100 kB/s: $(grep -e '^u =' -e ylabel copy/plot.gp)"
grep -q -x 'set format x "%tH:%tM" time' copy/plot.gp && grep -q -x 't0 = 0' copy/plot.gp ||
    fail "8001 s without a start: $(grep -e format -e '^t0' copy/plot.gp)"
TZ=Europe/Prague "$bin" g8001 --start 1700000000 -o g.png 2>err.txt || fail "--start: $(cat err.txt)"
grep -q -x 'set format x "%H:%M" timedate' copy/plot.gp && grep -q -x 'set xtics 1800' copy/plot.gp ||
    fail "8001 s from a start: $(grep -e format -e xtics copy/plot.gp)"
# Prague is an hour east of UTC in November.
grep -q -x 't0 = 1700003600.0' copy/plot.gp || fail "local time: $(grep '^t0' copy/plot.gp)"

# The other panels are grouped the same way: 4002 ticks cover 4000 and are drawn one by one,
# 4003 cover 4001 and are drawn in pairs, the largest error of each pair.
for n in 4002 4003; do
    mkdir "e$n"
    awk -v n="$n" 'BEGIN { for (i = 1; i <= n; i++) {
        printf "%d %d 400", i * 10, 1000 + i
        for (m = 0; m < 4; m++) printf " %d 400 %d 1", 1000 + i, i
        printf "\n" } }' >"e$n/estim.txt"
    touch "e$n/alltrafic.txt" "e$n/zintr.txt" "e$n/data.txt"
    "$bin" "e$n" -o "e$n.png" 2>err.txt || fail "$n ticks: $(cat err.txt)"
    points=$(wc -l <copy/errors.dat)
    if ((n == 4002)); then
        ((points == 4000)) || fail "4002 ticks: $points error points, want 4000"
        [[ $(head -n 1 copy/errors.dat | cut -d ' ' -f 1,2) == "30 3" ]] ||
            fail "4002 ticks: $(head -n 1 copy/errors.dat)"
    else
        ((points == 2001)) || fail "4003 ticks: $points error points, want 2001"
        [[ $(head -n 1 copy/errors.dat | cut -d ' ' -f 1,2) == "30 4" ]] ||
            fail "4003 ticks: $(head -n 1 copy/errors.dat)"
        [[ $(head -n 1 copy/shift.dat) == "30 1004 400 1002 400" ]] ||
            fail "4003 ticks, shifted estimate: $(head -n 1 copy/shift.dat)"
        grep -q "largest of every 2 ticks" copy/plot.gp || fail "4003 ticks: no group in a title"
    fi
done

# The indicator panel in groups: 8000 ticks in pairs, each point the largest of its pair but the
# lower bands, which draw the smallest. Upload's values rise with the tick and download's fall,
# so the largest upload is the pair's second line and the largest download its first, and the
# other way round for the smallest.
mkdir i8000
awk 'BEGIN { for (i = 1; i <= 8000; i++)
    print i * 10, 50, 50, 50, 50, 1000 + i, 20000 - i, 1100 + i, 20100 - i, 9, 9,
          2000 + i, 30000 - i, 100 + i, 10000 - i }' >i8000/data.txt
touch i8000/alltrafic.txt i8000/zintr.txt i8000/estim.txt
"$bin" i8000 -o i8000.png 2>err.txt || fail "8000 ticks of indicators: $(cat err.txt)"
awk 'BEGIN { for (i = 1; i <= 8000; i += 2)
    print i * 10, 1001 + i, 20000 - i, 1101 + i, 20100 - i, 2001 + i, 30000 - i, 100 + i, 9999 - i }' >want
same copy/ind.dat want "8000 ticks of indicators in pairs"
grep -q "largest of every 2 ticks, lower bands the smallest" copy/plot.gp ||
    fail "8000 ticks of indicators: the title does not say the groups"

# Estimates from the int limits: at offset 50 the volatility average of upload is the mean of a
# clamped 2147483647 and 0 (1073741823), and the final estimate the mean of that and the
# extrapolation 1000 (536871411); download is ordinary. Two ticks on (offset 70) that estimate is
# a gap beside the SMA, and so are the errors measuring the volatility and final estimates of
# upload; the extrapolation, the plain rule and naive are drawn. The estimate panel's range is
# the SMAs': up to a quarter above the largest, 1250.
mkdir limits
cat >limits/estim.txt <<'EOF'
50 1000 400 1000 400 100 100 1000 400 100 100 1073741823 400 100 100 536871411 400 100 100
60 1100 420 1110 430 100 100 1100 420 100 100 1100 420 100 100 1105 425 100 100
70 800 300 790 300 25 33 800 300 25 33 800 300 134217627.875 33 795 300 67108826.375 33
150 1250 500 1250 500 12 16 1250 500 12 16 1250 500 12 16 1250 500 12 16
EOF
touch limits/alltrafic.txt limits/zintr.txt limits/data.txt
"$bin" limits -o limits.png 2>err.txt || fail "limits: $(cat err.txt)"
printf '70 800 300 NaN 400\n150 1250 500 1105 425\n' >want
same copy/shift.dat want "an estimate from the int limits as a gap"
{
    echo "70 25 25 NaN NaN 25 33 33 33 33 $(awk 'BEGIN { printf "%.17g", 10000 / 300 }')"
    echo "150 12 12 12 12 12 16 16 16 16 16"
} >want
same copy/errors.dat want "the errors of estimates from the int limits as gaps"
grep -q -F 'set title "final estimate made two ticks earlier beside the SMA (1 at the int limits left out)"' \
    copy/plot.gp || fail "estimate panel's note: $(grep 'beside the SMA' copy/plot.gp)"
grep -q -F '(2 errors of estimates at the int limits left out)' copy/plot.gp ||
    fail "error panel's note: $(grep 'percent errors' copy/plot.gp)"
grep -q -x 'set yrange \[0:1562.5[0-9]*/u\]' copy/plot.gp ||
    fail "estimate panel's range: $(grep yrange copy/plot.gp)"
grep -q 'off the panel' copy/plot.gp && fail "limits: errors that fit said to be off the panel"

# Where a value of about half the range is no clamp's: 536870911 (2^29 - 1) is drawn, 2^29 is not.
for v in 536870911 536870912 -536870912; do
    mkdir "edge$v"
    {
        echo "50 1000 400 $v 400 1 1 1000 400 1 1 1000 400 1 1 1000 400 1 1"
        echo "60 1000 400 1000 400 1 1 1000 400 1 1 1000 400 1 1 1000 400 1 1"
        echo "70 1000 400 1000 400 5 1 1000 400 1 1 1000 400 1 1 1000 400 1 1"
    } >"edge$v/estim.txt"
    touch "edge$v/alltrafic.txt" "edge$v/zintr.txt" "edge$v/data.txt"
    "$bin" "edge$v" -o edge.png 2>err.txt || fail "edge $v: $(cat err.txt)"
    got=$(cut -d ' ' -f 2 copy/errors.dat)
    if ((v == 536870911)); then want=5; else want=NaN; fi
    [[ $got == "$want" ]] || fail "an extrapolation of $v: its error drawn as '$got', want '$want'"
done

# A few errors thousands of times the SMA (ticks whose SMA is a byte or two) among ordinary ones:
# the panel reaches the decade above the 99th percentile of the errors drawn (10 %: 100 %) and
# says how many points lie above it; the estimate panel stays the traffic's.
mkdir outliers
awk 'BEGIN { for (i = 1; i <= 300; i++) {
    e = (i == 150 || i == 151) ? 5000000 : 10
    printf "%d 500 400 500 400 %s 10 500 400 10 10 500 400 10 10 %d 400 10 10\n", i * 10, e,
        (i == 148 ? 900000 : 500) } }' >outliers/estim.txt
touch outliers/alltrafic.txt outliers/zintr.txt outliers/data.txt
"$bin" outliers -o outliers.png 2>err.txt || fail "outliers: $(cat err.txt)"
grep -q -x 'set yrange \[\*:100\]' copy/plot.gp || fail "error panel's range: $(grep yrange copy/plot.gp)"
grep -q -F '(2 above 100 % off the panel)' copy/plot.gp ||
    fail "error panel's note: $(grep 'percent errors' copy/plot.gp)"
# The SMAs up to 500 B/s: bytes per second, up to 625, whatever the estimate of 900000.
grep -q -x 'set yrange \[0:625.0*/u\]' copy/plot.gp ||
    fail "estimate panel's range beside an estimate of 900000: $(grep yrange copy/plot.gp)"
grep -q -x 'u = 1000.0' copy/plot.gp && fail "outliers: the unit of an estimate, not of the traffic"

# Memory that runs out is one line and status 1, never an abort: address-space limits from where
# the program cannot even load up to where it succeeds, in steps of 32 KiB. Sanitizers reserve
# terabytes of address space, so a sanitized build is not limited.
if grep -q '^TRAFCAST_SANITIZE:STRING=.' "$BUILD/CMakeCache.txt" 2>/dev/null; then
    echo "note: sanitized build, the memory limit sweep is left out"
else
    succeeded=0
    for ((kb = 2048; kb <= 65536 && succeeded < 3; kb += 32)); do
        (ulimit -v "$kb" && exec "$bin" g8001 -o limited.png) >out.txt 2>err.txt
        status=$?
        # The dynamic loader's own failures, before the program runs.
        if ((status == 127)) && ! grep -q "^trafcast-plot:" err.txt; then
            continue
        elif ((status == 1)); then
            (($(wc -l <err.txt) == 1)) || fail "limit $kb KiB: status 1 with: $(cat err.txt)"
        elif ((status == 0)); then
            succeeded=$((succeeded + 1))
        else
            fail "limit $kb KiB: exit status $status: $(head -c 300 err.txt)"
        fi
    done
    ((succeeded == 3)) || fail "the plot never succeeded under the limits"
    [[ -n $(ls -A tmp) ]] && fail "temporary files left under the limits: $(ls -A tmp)"
fi

# --help and --version on standard output, status 0; an error when it cannot be written.
expect_unwritable "--help" "trafcast-plot: cannot write the help text" "$bin" --help
expect_unwritable "--version" "trafcast-plot: cannot write the version" "$bin" --version
"$bin" --help >out.txt 2>err.txt || fail "--help: exit $?"
[[ -s err.txt ]] && fail "--help wrote on standard error"
for word in "usage: trafcast-plot" -o --run alltrafic.txt estim.txt "exit status" gnuplot; do
    grep -q -- "$word" out.txt || fail "--help lacks '$word'"
done
"$bin" --version >out.txt 2>err.txt || fail "--version: exit $?"
grep -E -q '^trafcast-plot [0-9]+\.[0-9]+\.[0-9]+$' out.txt || fail "--version: $(cat out.txt)"

# "--" ends the options: a directory whose name starts with a dash.
cp -r d ./-d
"$bin" -o dash.png -- -d 2>err.txt || fail "-- -d: $(cat err.txt)"
[[ -f dash.png ]] || fail "-- -d: no image"
expect_one_line_error "a dash directory without --" "unknown option" "$bin" -d -o dash.png

finish
