#!/usr/bin/env bash
# shellcheck shell=bash disable=SC2016,SC2034,SC2317 # check runs the helpers and quoted commands
# signals_test.sh: the two signals a failed write raises do not end trafcast-replay.
#  - A file size limit (prlimit --fsize, as ulimit -f but to the byte): appending at it is a
#    failed write, not SIGXFSZ (status 153). The file that reaches the limit loses its lines,
#    whole, and is reported once; when space is freed (the file rotated away in the middle of
#    the run) its lines come again, with one more report. The other files and the console are
#    those of a run without the limit.
#  - The same under ulimit -f, with a file already past the limit when the run starts.
#  - A console pipe closed early (| head -c 10): the console text is dropped, not SIGPIPE
#    (status 141); the run ends with status 0 and the four files complete.
# Usage: bash tests/faults/signals_test.sh BUILD_DIR

# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
REPLAY=$(program trafcast-replay) || exit 1
GENCAP=$(program gencap) || exit 1
command -v timeout >/dev/null 2>&1 || skip "timeout (coreutils) is not installed"
command -v mkfifo >/dev/null 2>&1 || skip "mkfifo is not installed"
command -v prlimit >/dev/null 2>&1 || skip "prlimit (util-linux) is not installed"
S=$(build_station "$BUILD") || { echo "FAILED: no TRAFCAST_MAC in the cache"; exit 1; }
make_tmpdir signals
FILES=(alltrafic.txt zintr.txt data.txt estim.txt)
T0=1700000000
LOST="its lines are lost until it can be written"
KEPT="its lines are kept from here on"

# fits LIMIT FILE...: the lines of the files, in order, that a file limited to LIMIT bytes
# keeps: a line is kept when all of it fits below the limit, else it is lost whole.
fits() {
    local limit=$1
    shift
    cat "$@" | awk -v limit="$limit" '{ n = length($0) + 1 } size + n <= limit { print; size += n }'
}

echo "file size limit"
# The capture comes in two parts, through a FIFO. The first part: 600 seconds of traffic, then one
# download frame at offset 600, which fires a moving-average tick (settings 20 5 3 2 4: ticks
# every 20 s from 100 on), so the estim.txt line of offset 600 shows that all of part 1 has
# been handled. The second part: 200 more seconds. alltrafic.txt (one line a second) reaches the limit
# in part 1, exactly at the end of a line, so the next line is written at the limit (the write
# that raises SIGXFSZ); the other files stay far below it.
SETTINGS=(20 5 3 2 4)
"$GENCAP" --station "$S" --seed 5 --start $T0 --seconds 600 --rate 30 part1.pcap ||
    { echo "FAILED: gencap"; exit 1; }
echo "$((T0 + 600)) 0 02:00:00:00:00:01 $S 500" | "$GENCAP" --station "$S" --script tick.pcap ||
    { echo "FAILED: gencap"; exit 1; }
"$GENCAP" --station "$S" --seed 6 --start $((T0 + 601)) --seconds 200 --rate 30 part2.pcap ||
    { echo "FAILED: gencap"; exit 1; }
# Classic pcap: the 24-byte file header, then the records; the parts share one header.
tail -c +25 tick.pcap >>part1.pcap
tail -c +25 part2.pcap >rest.records
cat part1.pcap rest.records >whole.pcap

mkdir ref
(cd ref && timeout 60 "$REPLAY" ../whole.pcap "${SETTINGS[@]}" >out 2>err </dev/null)
check "the run without a limit: status 0, nothing on standard error" \
    eval '[ $? -eq 0 ] && [ ! -s ref/err ]'
# Lines for the seconds before 600 are written while part 1 is handled.
awk '$1 < 600' ref/alltrafic.txt >ref/before
awk '$1 >= 600' ref/alltrafic.txt >ref/after
# The limit: the size of the first lines that make at least 6000 bytes.
LIMIT=$(awk '{ size += length($0) + 1 } size >= 6000 { print size; exit }' ref/before)
echo "  limit $LIMIT bytes"
check "premise: alltrafic.txt passes the limit in part 1 ($(wc -c <ref/before) bytes)" \
    test "$(wc -c <ref/before)" -gt "$LIMIT"
check "premise: the rest of alltrafic.txt fits in a fresh file" \
    test "$(wc -c <ref/after)" -lt "$LIMIT"
for f in zintr.txt data.txt estim.txt; do
    check "premise: $f stays below the limit ($(wc -c <"ref/$f") bytes)" \
        test "$(wc -c <"ref/$f")" -lt "$LIMIT"
done
check "premise: estim.txt has the line of offset 600" grep -q '^600 ' ref/estim.txt

mkdir limited
cd limited || exit 1
mkfifo feed
timeout 60 prlimit --fsize="$LIMIT" "$REPLAY" - "${SETTINGS[@]}" <feed >out 2>err &
pid=$!
own "$pid"
exec 3>feed
cat ../part1.pcap >&3
handled=0
for _ in $(seq 300); do
    if [ "$(tail -n 1 estim.txt 2>/dev/null | cut -d ' ' -f 1)" = 600 ]; then
        handled=1
        break
    fi
    own_alive "$pid" || break
    sleep 0.1
done
check "part 1 handled under the limit (the process is alive, estim.txt reached 600)" \
    eval '[ "$handled" -eq 1 ] && own_alive "$pid"'
# Space is freed the way log rotation does it: the full file is moved away.
mv alltrafic.txt alltrafic.txt.1
cat ../rest.records >&3
exec 3>&-
wait "$pid"
rc=$?
check "status 0, not killed by SIGXFSZ (got $rc)" test "$rc" -eq 0
check "the full file kept the whole lines that fit below the limit, nothing of the rest" \
    eval 'fits "$LIMIT" ../ref/before | cmp -s - alltrafic.txt.1'
check "after the rotation every line is written again" cmp -s ../ref/after alltrafic.txt
for f in zintr.txt data.txt estim.txt; do
    check "$f is that of the run without a limit" cmp -s "../ref/$f" "$f"
done
check "the console is that of the run without a limit" cmp -s ../ref/out out
want="trafcast-replay: cannot write alltrafic.txt: File too large; $LOST
trafcast-replay: can write alltrafic.txt again; $KEPT"
if [ "$(cat err)" = "$want" ]; then
    check_passed "standard error: the file reported when it filled and when it came back"
else
    check_failed "standard error: the file reported when it filled and when it came back"
    sed 's/^/    got: /' err
fi
cd "$TMP" || exit 1

echo "ulimit -f, a file already past it"
# alltrafic.txt holds 5000 bytes of earlier runs, past a limit of 4 KiB: its first append is a
# write at the limit. estim.txt reaches the limit during the run; the other two stay below it.
mkdir over
cd over || exit 1
head -c 5000 ../ref/alltrafic.txt >alltrafic.txt
cp alltrafic.txt earlier
(ulimit -f 4 && exec timeout 60 "$REPLAY" ../whole.pcap "${SETTINGS[@]}" >out 2>err </dev/null)
rc=$?
check "status 0, not killed by SIGXFSZ (got $rc)" test "$rc" -eq 0
check "alltrafic.txt is left as it was" cmp -s earlier alltrafic.txt
check "estim.txt kept the whole lines that fit below the limit" \
    eval 'fits 4096 ../ref/estim.txt | cmp -s - estim.txt'
check "zintr.txt and data.txt are those of the run without a limit" \
    eval 'cmp -s ../ref/zintr.txt zintr.txt && cmp -s ../ref/data.txt data.txt'
check "the console is that of the run without a limit" cmp -s ../ref/out out
want="trafcast-replay: cannot write alltrafic.txt: File too large; $LOST
trafcast-replay: cannot write estim.txt: File too large; $LOST"
if [ "$(cat err)" = "$want" ]; then
    check_passed "standard error: each full file reported once"
else
    check_failed "standard error: each full file reported once"
    sed 's/^/    got: /' err
fi
cd "$TMP" || exit 1

echo "console pipe closed early"
# One console line a second for over two hours: far more than a pipe holds, so most of the
# console text is written after head has gone.
SETTINGS=(1 2 1 1 2)
"$GENCAP" --station "$S" --seed 8 --start $T0 --seconds 8000 --rate 3 long.pcap ||
    { echo "FAILED: gencap"; exit 1; }
mkdir ref2 piped
(cd ref2 && timeout 120 "$REPLAY" ../long.pcap "${SETTINGS[@]}" >out 2>err </dev/null)
check "the run with a console file: status 0" test $? -eq 0
check "premise: its console text is over 256 KiB ($(wc -c <ref2/out) bytes)" \
    test "$(wc -c <ref2/out)" -gt 262144
cd piped || exit 1
timeout 120 "$REPLAY" ../long.pcap "${SETTINGS[@]}" 2>err </dev/null | head -c 10 >head.out
statuses=("${PIPESTATUS[@]}")
cd "$TMP" || exit 1
check "status 0, not killed by SIGPIPE (got ${statuses[0]})" test "${statuses[0]}" -eq 0
check "head got the first 10 bytes of the console" \
    eval 'head -c 10 ref2/out | cmp -s - piped/head.out'
for f in "${FILES[@]}"; do
    check "$f complete, identical to the run with a console file" cmp -s "ref2/$f" "piped/$f"
done
check "nothing on standard error" test ! -s piped/err

finish
