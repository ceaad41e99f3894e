#!/usr/bin/env bash
# trafcast-replay --metrics: the file passes promtool check metrics whatever the errors hold
# (NaN and +Inf where the SMA is 0) and whatever the capture file is called; it changes nothing
# of the four files and the console; a link or a missing directory in its place is reported on
# standard error once and the run goes on; with --history it holds what forecast.txt says at the
# last hour close (without --metrics-detail, what it says of both directions summed), and the
# period's bytes of the history file.
# Usage: replay_metrics_test.sh BUILD_DIR   (exits 77 without promtool)
# shellcheck source=../script_lib.sh disable=SC2317 # the helpers below run through check
. "$(dirname "$0")/../script_lib.sh"
command -v promtool >/dev/null 2>&1 || skip "promtool (Debian package prometheus) is not installed"
replay=$(program trafcast-replay) || exit 1
gencap=$(program gencap) || exit 1
report=$(program trafcast-report) || exit 1
make_tmpdir replay-metrics
export LC_ALL=C

ST=02:00:00:00:00:01
OT=02:00:00:00:00:02
FILES="alltrafic.txt zintr.txt data.txt estim.txt"

"$gencap" --seed 5 --station "$ST" --seconds 200 --rate 30 model.pcap || fail "gencap"

# run DIR ARGS...: trafcast-replay in a new directory DIR, every family of the metrics shown
# (--metrics-detail); its status in DIR/rc.
run() {
    local dir=$1
    shift
    mkdir -p "$dir"
    (cd "$dir" && "$replay" --metrics-detail --mac "$ST" "$@" >console.txt 2>stderr.txt; echo $? >rc)
}

same_outputs() {
    local f
    for f in $FILES console.txt; do cmp -s "$1/$f" "$2/$f" || return 1; done
}

lint() {
    promtool check metrics <"$1" >lint.txt 2>&1 || {
        echo "    $(cat lint.txt)"
        return 1
    }
}

no_prom() {
    [ -z "$(find "$1" -name '*.prom*')" ]
}

echo "== the metrics change nothing else"
run plain ../model.pcap 4 3 2 2 3
run metrics --metrics m.prom ../model.pcap 4 3 2 2 3
check "without --metrics: status 0, no metrics file" test "$(cat plain/rc)" = 0 -a -z "$(find plain -name '*.prom*')"
check "with --metrics: status 0, nothing on standard error" test "$(cat metrics/rc)" = 0 -a ! -s metrics/stderr.txt
check "the four files and the console are the same bytes" same_outputs plain metrics
check "promtool check metrics passes" lint metrics/m.prom
check "no temporary file is left beside it" test "$(find metrics -name '.m.prom*' | wc -l)" = 0
check "its last rewrite says the capture has ended" grep -qx "trafcast_capturing{interface=\"../model.pcap\",station=\"$ST\"} 0" metrics/m.prom

echo "== errors where the SMA is 0"
# Both directions for 40 s, then download only: the upload SMA falls to 0, so upload errors are
# +Inf while the predictions of two ticks back are not 0 yet, and NaN after.
{
    for s in $(seq 0 79); do
        echo "$((1700000000 + s)) 100000 $OT $ST 400"
        ((s < 40)) && echo "$((1700000000 + s)) 200000 $ST $OT $((100 + s * 7))"
    done
} >zero.script
seen_inf=0 seen_nan=0
for end in $(seq 42 2 60); do
    head -n "$((40 * 2 + end - 40))" zero.script | "$gencap" --script "z$end.pcap"
    run "z$end" --metrics m.prom "../z$end.pcap" 2 2 2 2 2
    read -r -a last < <(tail -n 1 "z$end/estim.txt")
    lbl='interface="../z'$end'.pcap",station="'$ST'",direction="upload",method='
    ok=1
    col=5
    for method in extrapolation plain volatility final; do
        want=${last[col]}
        case $want in
            inf) want=+Inf seen_inf=1 ;;
            nan) want=NaN seen_nan=1 ;;
            *) want="" ;;
        esac
        if [ -n "$want" ]; then
            grep -qx "trafcast_last_error_percent{$lbl\"$method\"} $want" "z$end/m.prom" || ok=0
        fi
        col=$((col + 4))
    done
    check "run ending at $end s: upload errors ${last[5]} ${last[9]} ${last[13]} ${last[17]} as the gauges spell them" test "$ok" = 1
    check "run ending at $end s: promtool check metrics passes" lint "z$end/m.prom"
    # The sums leave out what is not finite: their counts are the report's.
    "$report" "z$end" >"z$end/report.txt"
    while read -r dir method count _; do
        [[ $dir == upload ]] || continue
        grep -qx "trafcast_error_percent_count{interface=\"../z$end.pcap\",station=\"$ST\",direction=\"upload\",method=\"$method\"} $count" "z$end/m.prom" ||
            fail "run ending at $end s: upload $method count is not the report's $count"
    done <"z$end/report.txt"
done
check "some run ended on an infinite error and some on a NaN" test "$seen_inf$seen_nan" = 11

echo "== odd file names"
cp model.pcap 'we"ird\name.pcap'
run odd --metrics m.prom '../we"ird\name.pcap' 4 3 2 2 3
check "a quote and a backslash in the interface label are escaped" \
    grep -qxF "trafcast_capturing{interface=\"../we\\\"ird\\\\name.pcap\",station=\"$ST\"} 0" odd/m.prom
check "promtool check metrics passes" lint odd/m.prom
cp model.pcap "$(printf 'bad\xffname.pcap')"
run bytes --metrics m.prom "$(printf '../bad\xffname.pcap')" 4 3 2 2 3
check "a byte that is not UTF-8 becomes U+FFFD" \
    grep -qxF "trafcast_capturing{interface=\"../bad$(printf '\xef\xbf\xbd')name.pcap\",station=\"$ST\"} 0" bytes/m.prom
check "promtool check metrics passes" lint bytes/m.prom

echo "== what is in the file's place"
mkdir link && echo precious >link/victim && ln -s victim link/m.prom
run link --metrics m.prom ../model.pcap 4 3 2 2 3
check "a symlink: status 0" test "$(cat link/rc)" = 0
check "a symlink: not followed, not replaced" test "$(cat link/victim)" = precious -a -L link/m.prom
check "a symlink: one line on standard error names the file" \
    test "$(wc -l <link/stderr.txt)" = 1 -a "$(grep -c 'metrics file m.prom: not a regular file' link/stderr.txt)" = 1
check "a symlink: the four files and the console as without metrics" same_outputs plain link
run missing --metrics nowhere/m.prom ../model.pcap 4 3 2 2 3
check "a missing directory: status 0, one line on standard error" \
    test "$(cat missing/rc)" = 0 -a "$(wc -l <missing/stderr.txt)" = 1
check "a missing directory: the four files and the console as without metrics" same_outputs plain missing

echo "== the option"
run noarg --metrics
check "--metrics without a file name: status 1" test "$(cat noarg/rc)" = 1
run empty --metrics= ../model.pcap 4 3 2 2 3
check "--metrics= with an empty name: status 1, no file written" \
    test "$(cat empty/rc)" = 1 -a ! -e empty/estim.txt
run stations --metrics m.prom --stations ../model.pcap
check "--metrics with --stations: status 1, no metrics file" \
    test "$(cat stations/rc)" = 1 -a ! -e stations/m.prom
run eq --metrics=m.prom ../model.pcap 4 3 2 2 3
check "--metrics=FILE works as --metrics FILE" cmp -s eq/m.prom metrics/m.prom
check "and leaves no other .prom file" test "$(find eq -name '*.prom*' | wc -l)" = 1

echo "== the forecasts of the hourly history"
# Three hours from 2025-12-31T23:10:00Z, in UTC: the hours from 23:00, 00:00 and 01:00 close,
# the billing period is January 2026 and ends 2026-02-01T00:00:00Z = 1767225600 + 31 * 86400.
"$gencap" --seed 11 --station "$ST" --start 1767222600 --seconds 10800 --rate 1 hours.pcap ||
    fail "gencap of hours"
# The same run twice, with and without --metrics-detail, each with its own history.
for d in hist hist-detail; do
    mkdir "$d"
    detail=()
    [ "$d" = hist-detail ] && detail=(--metrics-detail)
    (cd "$d" && TZ=UTC "$replay" --mac "$ST" --history h.txt --quota 100M --metrics m.prom \
        "${detail[@]}" ../hours.pcap 10 2 2 1 2 >console.txt 2>stderr.txt) ||
        fail "trafcast-replay --history ${detail[*]}"
    check "with --history: promtool check metrics passes on $d/m.prom" lint "$d/m.prom"
done
# forecast.txt's lines of the last hour close, and the same read back from the metrics file: the
# bounds of each horizon and direction, the method, the quota's hours as epoch seconds. Without
# --metrics-detail (sum) the file gives the forecasts of both directions summed, the methods
# of the next hour and the next 24 hours (the period's is always mean) and the quota's hour with
# its 80 % range.
cat >forecasts.py <<'EOF'
import calendar, re, sys, time
names = {'up': 'upload', 'down': 'download', 'sum': 'sum'}
bounds = ('point', 'lo80', 'hi80', 'lo95', 'hi95')
mode, path = sys.argv[1], sys.argv[2]
only_sum = sys.argv[3:] == ['sum']
out = []
if mode == 'forecast':
    lines = [l.split() for l in open(path) if not l.startswith('#')]
    last = [l for l in lines if l[0] == lines[-1][0]]
    for l in last:
        if l[1] == 'quota_used':
            continue
        if l[1] == 'quota':
            for b, t in zip(bounds[:3] if only_sum else bounds, l[3:8]):
                if t != 'not-before-period-end':
                    out.append('quota %s %s %d' % (names[l[2]], b,
                               calendar.timegm(time.strptime(t, '%Y-%m-%dT%H:%M:%SZ'))))
            continue
        if only_sum and l[2] != 'sum':
            continue
        for b, v in zip(bounds, l[3:8]):
            out.append('%s %s %s %s' % (l[1], names[l[2]], b, v))
        if not (only_sum and l[1] == 'period'):
            out.append('%s %s method %s' % (l[1], names[l[2]], l[8]))
else:
    sample = re.compile(r'^(trafcast_\w+)\{(.*)\} (\S+)$')
    for line in open(path):
        m = sample.match(line.rstrip('\n'))
        if not m:
            continue
        lab = dict(re.findall(r'(\w+)="([^"]*)"', m.group(2)))
        name, value = m.group(1), m.group(3)
        if name == 'trafcast_forecast_bytes':
            out.append('%s %s %s %s' % (lab['horizon'], lab['direction'], lab['bound'], value))
        elif name == 'trafcast_forecast_method_info':
            out.append('%s %s method %s' % (lab['horizon'], lab['direction'], lab['method']))
        elif name == 'trafcast_quota_projected_timestamp_seconds':
            out.append('quota %s %s %s' % (lab['direction'], lab['bound'], value))
print('\n'.join(sorted(set(out))))
EOF
check "both runs made the same forecasts" cmp hist/forecast.txt hist-detail/forecast.txt
python3 forecasts.py forecast hist/forecast.txt >want-forecasts.txt || fail "reading forecast.txt"
python3 forecasts.py metrics hist-detail/m.prom >got-forecasts.txt || fail "reading the metrics file"
python3 forecasts.py forecast hist/forecast.txt sum >want-sum.txt || fail "reading forecast.txt"
python3 forecasts.py metrics hist/m.prom >got-sum.txt || fail "reading the metrics file"
last_close=$(tail -n 1 hist/forecast.txt | cut -d' ' -f1)
check "forecast.txt's last hour close: eleven lines" \
    is "$(awk -v t="$last_close" '$1 == t' hist/forecast.txt | wc -l)" 11
check "a quota date among them" grep -q '^quota sum point ' want-forecasts.txt
check "with --metrics-detail the file says what forecast.txt says, every bound and method" \
    cmp want-forecasts.txt got-forecasts.txt
check "without, what it says of the sum: its bounds, its methods, the quota date ($(wc -l <want-sum.txt) lines)" \
    cmp want-sum.txt got-sum.txt
sel="interface=\"../hours.pcap\",station=\"$ST\""
# The quota's share used and the learning states: those of forecast.txt's last lines.
used=$(awk -v t="$last_close" '$1 == t && $2 == "quota_used" { printf "%.6f", $4 / $5 }' hist/forecast.txt)
check "the quota's share used is forecast.txt's ($used)" is \
    "$(awk -v s="trafcast_quota_used_ratio{$sel,direction=\"sum\"}" '$1 == s { printf "%.6f", $2 }' hist/m.prom)" \
    "$used"
for h in next_hour:next_hour next_24h:next_24h period:period; do
    want=$(awk -v t="$last_close" -v h="${h%:*}" '$1 == t && $2 == h && $3 == "sum" { print ($NF == "ready" ? 0 : 1) }' hist/forecast.txt)
    check "${h%:*} learning as forecast.txt says ($want)" \
        grep -qx "trafcast_forecast_learning{$sel,horizon=\"${h#*:}\"} $want" hist/m.prom
done
# The period's bytes: January's closed hours in the history file; without --metrics-detail
# their sum alone.
for d in upload:2:hist-detail download:3:hist-detail sum:2+\$3:hist; do
    IFS=: read -r dir col file <<<"$d"
    want=$(awk "/^2026-01/ { s += \$$col } END { print s }" hist/h.txt)
    check "the period's $dir bytes: the history's January hours ($want, $file)" \
        grep -qx "trafcast_period_bytes{$sel,direction=\"$dir\"} $want" "$file/m.prom"
done
check "without --metrics-detail no period bytes per direction" \
    test "$(grep -c '^trafcast_period_bytes{' hist/m.prom)" = 1
check "the period ends 2026-02-01T00:00:00Z" \
    grep -qx "trafcast_period_end_timestamp_seconds{$sel} 1769904000" hist/m.prom
check "the quota: 100M, the sum of both directions" \
    grep -qx "trafcast_quota_bytes{$sel,direction=\"sum\"} 100000000" hist/m.prom

echo "== the live program's option"
live=$(program trafcast) || exit 1
"$live" --metrics= lo 10 5 3 2 4 >live.out 2>live.err
check "trafcast --metrics= (no name): status 1, one line naming the option's fault" \
    test "$?" = 1 -a ! -s live.out -a "$(cat live.err)" = "trafcast: the metrics file needs a name ''"

finish
