#!/usr/bin/env bash
# stations_replay_test.sh: several stations in one trafcast-replay command, in one process.
# Each station's directory holds exactly the files a replay of that station alone writes, its
# console lines are that replay's behind "MAC ", the one metrics file holds every station's
# samples with each family's # HELP and # TYPE once, a station whose files cannot be written
# loses only its own lines, and what cannot start is one line.
# Usage: bash tests/capture/stations_replay_test.sh BUILD_DIR

# shellcheck source=../script_lib.sh
# shellcheck disable=SC2317 # the helpers below run through check
. "$(dirname "$0")/../script_lib.sh"
REPLAY=$(program trafcast-replay) || exit 1
GENCAP=$(program gencap) || exit 1
make_tmpdir stations
# Nothing is left in TMPDIR.
export TMPDIR=$TMP/tmp
mkdir "$TMPDIR"

FILES=(alltrafic.txt zintr.txt data.txt estim.txt)
SETTINGS=(3 2 2 2 3)
A=$(build_station "$BUILD") || exit 1 # gencap's station: the busiest
B=02:00:00:00:00:01
C=02:00:00:00:00:02
# Five minutes of modelled traffic, then frames between the stations and refused header
# lengths, which every station's run reports.
"$GENCAP" --seed 11 --seconds 300 --rate 40 model.pcap || { echo "FAILED: gencap"; exit 1; }
T=1700000300
{
    echo "$T 0 $A $B 400"
    echo "$T 100 $B $C 500"
    echo "$T 200 $C $A 600 ihl=4"
    echo "$((T + 1)) 0 02:00:00:00:00:09 02:00:00:00:00:08 700 ihl=3"
    echo "$((T + 2)) 0 $B $A 800"
    echo "$((T + 4)) 0 $C $B 900"
} | "$GENCAP" --script tail.pcap || { echo "FAILED: gencap --script"; exit 1; }
# One file of both: the model's records, then the tail's (the same link type and header).
cat model.pcap <(tail -c +25 tail.pcap) >cap.pcap

# single DIR MAC: the replay of that station alone, in DIR.
single() {
    mkdir -p "$1"
    (cd "$1" && "$REPLAY" --mac "$2" --interface cap --metrics m.prom ../../cap.pcap \
        "${SETTINGS[@]}" >out 2>err)
}
same_files() {
    local f
    for f in "${FILES[@]}"; do
        cmp -s "$1/$f" "$2/$f" || { echo "    $1/$f and $2/$f differ"; return 1; }
    done
}
# The stations' samples: the capture's own are the one run's, labelled otherwise.
samples() { grep -hv -e '^#' -e '^trafcast_capture_' "$@" | sort; }
# same_text WHAT FILE-A FILE-B: a check that the two hold the same bytes.
same_text() {
    if cmp -s "$2" "$3"; then check_passed "$1"; else check_failed "$1"; diff "$2" "$3" | head -n 5; fi
}

for m in "$A" "$B" "$C"; do single "one/$m" "$m" || fail "the replay of $m alone failed"; done

for stations in "$A $B" "$A $B $C"; do
    read -r -a list <<<"$stations"
    n=${#list[@]}
    echo "$n stations in one command"
    args=()
    for m in "${list[@]}"; do args+=(--mac "$m"); done
    D=multi$n
    mkdir "$D"
    "$REPLAY" "${args[@]}" --dir "$D" --interface cap --metrics "$D.prom" cap.pcap \
        "${SETTINGS[@]}" >"$D.out" 2>"$D.err"
    check "status 0" is "$?" 0
    check "nothing on standard error" test ! -s "$D.err"
    check "a directory per station, nothing else" is "$(ls "$D")" "$(printf '%s\n' "${list[@]}" | sort)"
    for m in "${list[@]}"; do
        check "$m: its files are those of its replay alone" same_files "$D/$m" "one/$m"
    done
    sort "$D.out" >got.txt
    for m in "${list[@]}"; do sed "s/^/$m /" "one/$m/out"; done | sort >want.txt
    same_text "the console holds every station's console lines, each behind its MAC" got.txt want.txt
    # Each station's lines in the order of its own replay.
    for m in "${list[@]}"; do
        grep "^$m " "$D.out" | cut -c19- >got.txt
        same_text "$m: its console lines in its own order" got.txt "one/$m/out"
    done
    grep '^#' "$D.prom" >got.txt
    grep '^#' "one/$A/m.prom" >want.txt
    same_text "metrics: each family's # HELP and # TYPE once, in order" got.txt want.txt
    singles=()
    for m in "${list[@]}"; do singles+=("one/$m/m.prom"); done
    samples "$D.prom" >got.txt
    samples "${singles[@]}" >want.txt
    same_text "metrics: the samples of every station's own file" got.txt want.txt
    if command -v promtool >/dev/null 2>&1; then
        check "metrics: promtool check metrics is clean" \
            eval "promtool check metrics <'$D.prom' >/dev/null 2>&1"
    fi
    check "nothing left in TMPDIR" test -z "$(ls -A "$TMPDIR")"
done

echo "the same directory twice is the same run again: files appended to"
"$REPLAY" --mac "$A" --mac "$B" --dir multi2 cap.pcap "${SETTINGS[@]}" >/dev/null 2>err
check "status 0" is "$?" 0
cat "one/$A/alltrafic.txt" "one/$A/alltrafic.txt" >want.txt
same_text "$A: its alltrafic.txt twice over" "multi2/$A/alltrafic.txt" want.txt

echo "a station whose files cannot be written"
# B's alltrafic.txt a directory, C's zintr.txt read-only: each loses only those lines, reported
# once each; every other file of every station is its replay's alone.
mkdir -p "unwritable/$B/alltrafic.txt" "unwritable/$C"
: >"unwritable/$C/zintr.txt"
chmod 0444 "unwritable/$C/zintr.txt"
"$REPLAY" --mac "$A" --mac "$B" --mac "$C" --dir unwritable cap.pcap "${SETTINGS[@]}" \
    >/dev/null 2>unwritable.err
check "status 0" is "$?" 0
check "one line for B's alltrafic.txt" is "$(grep -c "unwritable/$B/alltrafic.txt" unwritable.err)" 1
check "one line for C's zintr.txt" is "$(grep -c "unwritable/$C/zintr.txt" unwritable.err)" 1
check "nothing else on standard error" is "$(wc -l <unwritable.err)" 2
check "$A: its files are those of its replay alone" same_files "unwritable/$A" "one/$A"
for f in zintr.txt data.txt estim.txt; do
    check "$B: $f as its replay alone" cmp -s "unwritable/$B/$f" "one/$B/$f"
done
for f in alltrafic.txt data.txt estim.txt; do
    check "$C: $f as its replay alone" cmp -s "unwritable/$C/$f" "one/$C/$f"
done
check "$C: its read-only zintr.txt left as it was" test ! -s "unwritable/$C/zintr.txt"

echo "a station's directory that is a symbolic link"
mkdir -p linked/elsewhere
ln -s elsewhere "linked/$B"
expect_one_line_error "refused at the start" "linked/$B: Is a symbolic link" \
    "$REPLAY" --mac "$A" --mac "$B" --dir linked cap.pcap "${SETTINGS[@]}"
check "nothing written through it" test -z "$(ls -A linked/elsewhere)"
check "nothing written for the station before it" test -z "$(ls -A "linked/$A" 2>/dev/null)"

echo "what is refused"
expect_one_line_error "the same station twice" "station given twice" \
    "$REPLAY" --mac "$A" --mac "${A^^}" cap.pcap "${SETTINGS[@]}"
mkdir taken
touch "taken/$B"
expect_one_line_error "a station's directory that is a file" "taken/$B: Not a directory" \
    "$REPLAY" --mac "$A" --mac "$B" --dir taken cap.pcap "${SETTINGS[@]}"
check "no run was started for the stations before it" test -z "$(ls "taken/$A" 2>/dev/null)"

finish
