#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below run through check
# all_stations_test.sh: trafcast-replay --all-stations. Every unicast source of an IPv4 or IPv6
# frame becomes a station at its first frame: its own directory, console label and metrics
# series, its files exactly those of a --mac run of it from that frame on.
#  1. A generated capture: stations that send, one that only receives (never a station), group
#     addresses (never), an --ignore'd one, IPv6-only and IPv4 ones.
#  2. tcpdump's corpus captures: every source found, each station as its own run from its first
#     frame, promtool clean.
#  3. A MAC flood past --max-stations: the first N stations kept whole, one line once, the
#     frames of the stations left out counted in the metrics, memory bounded.
#  4. What is refused: --mac beside it, --max-stations or --ignore without it, a history file.
# Usage: bash tests/capture/all_stations_test.sh BUILD_DIR

# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
REPLAY=$(program trafcast-replay) || exit 1
GENCAP=$(program gencap) || exit 1
command -v python3 >/dev/null 2>&1 || skip "python3 is not installed"
SOURCES="python3 $(cd "$(dirname "$0")" && pwd)/pcap_sources.py"
root=$(cd "$(dirname "$0")/../.." && pwd)
CORPUS=$root/../shared/data/captures
# A worktree of its own: beside the main checkout, whose .git it shares.
if [[ ! -d $CORPUS ]] && common=$(git -C "$root" rev-parse --git-common-dir 2>/dev/null); then
    CORPUS=$(cd "$root" && cd "$common/.." && pwd)/../shared/data/captures
fi
make_tmpdir all-stations
mkdir gen flood

FILES=(alltrafic.txt zintr.txt data.txt estim.txt)
SETTINGS=(2 1 1 1 2)

# station_as_alone DIR MAC CAPTURE [OPTIONS...]: DIR/MAC holds what a replay of MAC alone
# writes from its first frame in CAPTURE on, and DIR's console lines behind "MAC " are that
# replay's console.
station_as_alone() {
    local dir=$1 mac=$2 cap=$3 f
    shift 3
    mkdir -p "alone/$dir/$mac"
    $SOURCES from "$cap" "$mac" "alone/$dir/$mac/cap.pcap" || return 1
    (cd "alone/$dir/$mac" && "$REPLAY" "$@" --mac "$mac" cap.pcap "${SETTINGS[@]}" >out 2>err) ||
        { echo "    the replay of $mac alone failed"; return 1; }
    for f in "${FILES[@]}"; do
        if [ -e "$dir/$mac/$f" ] || [ -e "alone/$dir/$mac/$f" ]; then
            cmp -s "$dir/$mac/$f" "alone/$dir/$mac/$f" || { echo "    $dir/$mac/$f differs"; return 1; }
        fi
    done
    grep "^$mac " "$dir.out" | cut -c19- | cmp -s - "alone/$dir/$mac/out" ||
        { echo "    $mac's console lines differ"; return 1; }
}

echo "== 1: a generated capture"
A=02:00:00:00:00:0a B=02:00:00:00:00:0b C=02:00:00:00:00:0c D=02:00:00:00:00:0d
R=02:00:00:00:00:99 # receives only
T=1700000000
{
    for s in $(seq 0 59); do
        t=$((T + s))
        echo "$t 0 $R $A $((100 + s * 7))"
        echo "$t 10 $A $D 900"
        echo "$t 20 ff:ff:ff:ff:ff:ff $B 300"
        echo "$t 30 $R 01:00:5e:00:00:01 200"
        [ "$s" -ge 20 ] && echo "$t 40 $R $C $((50 + s))"
        echo "$t 50 $A $D 600"
        echo "$t 60 $A $C 70 type=0806"
    done
} | "$GENCAP" --script gen.pcap || fail "gencap"
"$REPLAY" --all-stations --ignore "$D" --dir gen --metrics gen.prom gen.pcap "${SETTINGS[@]}" \
    >gen.out 2>gen.err
check "status 0, nothing on standard error" is "$? $(cat gen.err)" "0 "
check "a directory for each unicast sender but the ignored one" is "$(ls gen | tr '\n' ' ')" \
    "$A $B $C "
for m in "$A" "$B" "$C"; do
    check "$m: its files and console are its run alone's from its first frame" \
        station_as_alone gen "$m" gen.pcap
done
check "the metrics: a series of each station" \
    is "$(grep -c '^trafcast_info{' gen.prom)" 3
check "the metrics: three stations of the 64 the default allows, none left out" \
    eval 'grep -q "^trafcast_stations{interface=\"gen.pcap\"} 3$" gen.prom &&
          grep -q "^trafcast_stations_max{interface=\"gen.pcap\"} 64$" gen.prom &&
          grep -q "^trafcast_stations_left_out_frames_total{interface=\"gen.pcap\"} 0$" gen.prom'

echo "== 2: tcpdump's corpus captures"
if [ -d "$CORPUS" ]; then
    for cap in "$CORPUS"/*.pcap; do
        name=$(basename "$cap" .pcap)
        mkdir -p "$name"
        "$REPLAY" --all-stations --ipv6 --dir "$name" --metrics "$name.prom" "$cap" \
            "${SETTINGS[@]}" >"$name.out" 2>"$name.err"
        check "$name: status 0, nothing on standard error" is "$? $(cat "$name.err")" "0 "
        check "$name: a station for every unicast IPv4 or IPv6 source" \
            is "$(ls "$name" | sort | tr '\n' ' ')" "$($SOURCES list "$cap" | sort | tr '\n' ' ')"
        for m in $($SOURCES list "$cap"); do
            check "$name: $m as its run alone from its first frame" \
                station_as_alone "$name" "$m" "$cap" --ipv6
        done
        if command -v promtool >/dev/null 2>&1; then
            check "$name: promtool check metrics is clean" \
                eval "promtool check metrics <'$name.prom' >/dev/null 2>&1"
        fi
    done
else
    echo "  (no corpus at $CORPUS)"
fi

echo "== 3: a MAC flood past --max-stations"
# A sends first and goes on; 3000 frames then come from 3000 new sources, among A's.
{
    for s in $(seq 0 29); do
        t=$((T + s))
        echo "$t 0 $R $A $((100 + s * 3))"
        for i in $(seq 0 99); do
            n=$((s * 100 + i))
            printf '%d %d %s 02:01:%02x:%02x:%02x:%02x 60\n' "$t" $((i + 1)) "$R" \
                $((n >> 24 & 255)) $((n >> 16 & 255)) $((n >> 8 & 255)) $((n & 255))
        done
        echo "$t 500000 $R $A 800"
    done
} | "$GENCAP" --script flood.pcap || fail "gencap of the flood"
max=8
"$REPLAY" --all-stations --max-stations "$max" --dir flood --metrics flood.prom flood.pcap \
    "${SETTINGS[@]}" >flood.out 2>flood.err
check "status 0" is "$?" 0
check "$max stations, no more" is "$(ls flood | wc -l)" "$max"
check "one line said so, once" is "$(wc -l <flood.err)" 1
check "the line names the limit and the metric" \
    grep -q "^trafcast-replay: $max stations watched, the most --max-stations allows: .*(trafcast_stations_left_out_frames_total)$" flood.err
# A and the first 7 flood sources are stations: the other 2993 flood frames are left out.
check "the frames of the stations left out, counted" \
    grep -q "^trafcast_stations_left_out_frames_total{interface=\"flood.pcap\"} $((3000 - max + 1))$" flood.prom
check "nothing else lost: A's files and console are its run alone's" \
    station_as_alone flood "$A" flood.pcap
check "the metrics: $max stations' series" is "$(grep -c '^trafcast_info{' flood.prom)" "$max"
check "the metrics: the most stations, as given" \
    grep -q "^trafcast_stations_max{interface=\"flood.pcap\"} $max$" flood.prom

echo "== 4: what is refused"
expect_one_line_error "--mac beside --all-stations" "--mac goes without it" \
    "$REPLAY" --all-stations --mac "$A" gen.pcap "${SETTINGS[@]}"
expect_one_line_error "--max-stations alone" "--all-stations is missing for '--max-stations'" \
    "$REPLAY" --max-stations 4 gen.pcap "${SETTINGS[@]}"
expect_one_line_error "--ignore alone" "--all-stations is missing for '--ignore'" \
    "$REPLAY" --ignore "$A" gen.pcap "${SETTINGS[@]}"
for bad in 0 4097 x; do
    expect_one_line_error "--max-stations $bad" "the most stations is a whole number from 1 to 4096" \
        "$REPLAY" --all-stations --max-stations "$bad" gen.pcap "${SETTINGS[@]}"
done
# Refused with the usage line after it.
check "--all-stations with --stations: status 1" \
    eval '! "$REPLAY" --all-stations --stations gen.pcap >/dev/null 2>st.err &&
          head -n 1 st.err | grep -q "^trafcast-replay: --stations takes no other arguments$"'
check "--metrics-interval past a day: one line, status 1" \
    eval '! "$REPLAY" --metrics-interval 86401 gen.pcap "${SETTINGS[@]}" >/dev/null 2>mi.err &&
          [ "$(wc -l <mi.err)" = 1 ] && grep -q "the metrics interval is a whole number of seconds from 0 to 86400" mi.err'
expect_one_line_error "a history file" "with several stations give a directory" \
    "$REPLAY" --all-stations --history h.txt gen.pcap "${SETTINGS[@]}"

finish
