#!/usr/bin/env bash
# dir_and_bound_test.sh: --dir and --max-size of both front ends. Every file of a replay lands
# in the chosen directory (the metrics file where it was named); a bound crossed many times
# keeps every line from the start of the older generation on, in NAME.1 then NAME, never more
# than a file's share in either, and the reports read from them equal the unbounded run's over
# the same span. A directory that cannot take the files, and a size that is no size, are one
# line and status 1.
# Usage: bash tests/capture/dir_and_bound_test.sh BUILD_DIR

# shellcheck source=../script_lib.sh
# shellcheck disable=SC2317 # the helpers below run through check
. "$(dirname "$0")/../script_lib.sh"
REPLAY=$(program trafcast-replay) || exit 1
LIVE=$(program trafcast) || exit 1
GENCAP=$(program gencap) || exit 1
REPORT=$(program trafcast-report) || exit 1
make_tmpdir bound
chmod 0755 "$TMP"

FILES=(alltrafic.txt zintr.txt data.txt estim.txt)
SETTINGS=(2 3 2 2 3)
# Twenty minutes of traffic: alltrafic.txt alone is about 20 KB unbounded.
"$GENCAP" --seed 3 --seconds 1200 --rate 30 cap.pcap || { echo "FAILED: gencap"; exit 1; }
chmod 0644 cap.pcap

mkdir ref run
(cd ref && "$REPLAY" ../cap.pcap "${SETTINGS[@]}" >out 2>err) || fail "the unbounded replay failed"

echo "--dir and --max-size 4k: each generation at most 4000 / 8 = 500 bytes"
mkdir run/files
(cd run && "$REPLAY" --dir files --max-size 4k --metrics m.prom ../cap.pcap "${SETTINGS[@]}" \
    >out 2>err)
check "the bounded replay ends with status 0" is "$?" 0
check "nothing on standard error" test ! -s run/err
check "the console text is the unbounded run's" cmp -s ref/out run/out
check "the metrics file is where it was named" test -s run/m.prom
check "no file of the four in the working directory" \
    test -z "$(cd run && ls ./*.txt ./*.txt.1 2>/dev/null)"
check "no metrics file in the files' directory" test ! -e run/files/m.prom

# kept_span FILE: NAME.1 then NAME end the unbounded file exactly, and the file was rotated only
# when its next line would not fit.
kept_span() {
    local f=$1 kept
    kept=$(cat "run/files/$f.1" "run/files/$f")
    [ -s "run/files/$f.1" ] || { echo "    no $f.1"; return 1; }
    [ "$kept"$'\n' = "$(tail -c "$(($(wc -c <"run/files/$f.1") + $(wc -c <"run/files/$f")))" \
        "ref/$f")"$'\n' ] || { echo "    $f.1 and $f are not the end of the unbounded $f"; return 1; }
    local older newer first
    older=$(wc -c <"run/files/$f.1")
    newer=$(wc -c <"run/files/$f")
    first=$(head -n 1 "run/files/$f" | wc -c)
    ((older <= 500 && newer <= 500)) || { echo "    $f.1 $older, $f $newer bytes"; return 1; }
    ((older + first > 500)) || { echo "    $f.1 rotated with room for $first bytes more"; return 1; }
}
for f in "${FILES[@]}"; do
    check "$f: every line from $f.1's first on, in order, within the share" kept_span "$f"
done
check "alltrafic.txt rotated many times: its kept lines are a small part of the run" \
    test "$(cat run/files/alltrafic.txt.1 run/files/alltrafic.txt | wc -l)" -lt \
    "$(($(wc -l <ref/alltrafic.txt) / 5))"

# The report of the kept span: the unbounded estim.txt cut to the same lines.
mkdir span
tail -n "$(cat run/files/estim.txt.1 run/files/estim.txt | wc -l)" ref/estim.txt >span/estim.txt
"$REPORT" span >span.report 2>&1 || fail "trafcast-report on the cut file failed"
"$REPORT" run/files >run.report 2>&1
check "trafcast-report reads estim.txt.1 then estim.txt" is "$?" 0
check "its report equals the unbounded run's over the kept span" cmp -s span.report run.report

echo "what is refused: one line, status 1"
touch plain
# As root, an unwritable directory takes another user: nobody.
AS=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1; then
    AS=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all)
fi
mkdir locked
chmod 0555 locked
for prog in "$REPLAY" "$LIVE"; do
    name=${prog##*/}
    [ "$name" = trafcast ] && input=lo || input=cap.pcap
    expect_one_line_error "$name --dir missing" "no-such-dir" \
        "$prog" --dir no-such-dir "$input" "${SETTINGS[@]}"
    expect_one_line_error "$name --dir a regular file" "Not a directory" \
        "$prog" --dir plain "$input" "${SETTINGS[@]}"
    if [ "$(id -u)" -ne 0 ] || ((${#AS[@]} > 0)); then
        expect_one_line_error "$name --dir unwritable" "Permission denied" \
            "${AS[@]}" "$prog" --dir locked "$input" "${SETTINGS[@]}"
    fi
    expect_one_line_error "$name --max-size 12q" "malformed size" \
        "$prog" --max-size 12q "$input" "${SETTINGS[@]}"
    expect_one_line_error "$name --max-size 999" "at least 1k" \
        "$prog" --max-size 999 "$input" "${SETTINGS[@]}"
done
check "nothing was written by the refused runs" \
    test -z "$(ls -A locked; ls alltrafic.txt zintr.txt data.txt estim.txt 2>/dev/null)"

finish
