#!/usr/bin/env bash
# stations_replay_test.sh: several stations in one trafcast-replay command. Each station's
# directory holds exactly the files a replay of that station alone writes, the one metrics
# file holds every station's samples with each family's # HELP and # TYPE once, a station's
# run that fails makes the command fail with a line naming the station, and what cannot start
# is one line.
# Usage: bash tests/capture/stations_replay_test.sh BUILD_DIR

# shellcheck source=../script_lib.sh
# shellcheck disable=SC2317 # the helpers below run through check
. "$(dirname "$0")/../script_lib.sh"
REPLAY=$(program trafcast-replay) || exit 1
GENCAP=$(program gencap) || exit 1
make_tmpdir stations
# The runs' metrics files go to a private directory under TMPDIR, removed at the end.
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
samples() { grep -hv '^#' "$@" | sort; }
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
    for m in "${list[@]}"; do cat "one/$m/out"; done | sort >want.txt
    same_text "the console holds every station's console lines" got.txt want.txt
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
    check "no private metrics file left behind" test -z "$(ls -A "$TMPDIR")"
done

echo "the same directory twice is the same run again: files appended to"
"$REPLAY" --mac "$A" --mac "$B" --dir multi2 cap.pcap "${SETTINGS[@]}" >/dev/null 2>err
check "status 0" is "$?" 0
cat "one/$A/alltrafic.txt" "one/$A/alltrafic.txt" >want.txt
same_text "$A: its alltrafic.txt twice over" "multi2/$A/alltrafic.txt" want.txt

echo "a station's run that fails"
# A replay program beside a copy of trafcast-replay that fails for station B, as a run whose
# input or files fail would.
mkdir fake
cp "$REPLAY" fake/trafcast-replay.real
cat >fake/trafcast-replay <<EOS
#!/bin/sh
[ "\$1" = --mac ] && [ "\$2" = "$B" ] && { echo "run of $B fails" >&2; exit 3; }
exec "\$(dirname "\$0")/trafcast-replay.real" "\$@"
EOS
chmod +x fake/trafcast-replay
# The copy runs itself as the stations' runs: under the name trafcast-replay, the wrapper.
mkdir failing
fake/trafcast-replay.real --mac "$A" --mac "$B" --mac "$C" --dir failing cap.pcap \
    "${SETTINGS[@]}" >/dev/null 2>failing.err
check "status 1" is "$?" 1
check "a line names the failing station" grep -q "station $B: its run failed with status 3" failing.err
# starts_files DIR REF: each file of DIR is the start of REF's, whole lines only.
starts_files() {
    local f size
    for f in "${FILES[@]}"; do
        size=$(wc -c <"$1/$f" 2>/dev/null || echo 0)
        cmp -s -n "$size" "$1/$f" "$2/$f" 2>/dev/null || [ "$size" -eq 0 ] ||
            { echo "    $1/$f is not the start of $2/$f"; return 1; }
        [ "$size" -eq 0 ] || [ "$(tail -c 1 "$1/$f" | od -An -c | tr -d ' ')" = '\n' ] ||
            { echo "    $1/$f ends within a line"; return 1; }
    done
}
check "the other stations' files are the start of theirs alone, whole lines" \
    eval "starts_files 'failing/$A' 'one/$A' && starts_files 'failing/$C' 'one/$C'"

echo "what is refused"
expect_one_line_error "the same station twice" "station given twice" \
    "$REPLAY" --mac "$A" --mac "${A^^}" cap.pcap "${SETTINGS[@]}"
mkdir taken
touch "taken/$B"
expect_one_line_error "a station's directory that is a file" "taken/$B: Not a directory" \
    "$REPLAY" --mac "$A" --mac "$B" --dir taken cap.pcap "${SETTINGS[@]}"
check "no run was started for the stations before it" test -z "$(ls "taken/$A" 2>/dev/null)"

finish
