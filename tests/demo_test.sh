#!/usr/bin/env bash
# shellcheck shell=bash disable=SC2016 # the awk programs are in single quotes on purpose
# demo_test.sh: runs scripts/demo for 12 seconds of traffic with the programs of BUILD_DIR and
# checks what it leaves: exit status 0, no namespace of its own left behind, the four files with
# lines of the right shape and traffic that follows the demo's phases, the dashboard PNG and the
# accuracy report. Then scripts/run with trafcast's options on a veth pair: the options reach
# trafcast, and after the run it says where the files are and how to read them.
# Usage: bash tests/demo_test.sh BUILD_DIR   (root; exits 77 when it cannot run here)
# shellcheck source=e2e/netns_lib.sh disable=SC2317 # the helpers below run through check
. "$(dirname "$0")/e2e/netns_lib.sh"
top=$(cd "$(dirname "$0")/.." && pwd)

[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, capture)"
for tool in ip ping timeout mkfifo gnuplot; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
probe=trafcast-demoprobe-$$
ip netns add "$probe" 2>/dev/null || skip "cannot create a network namespace"
ip netns del "$probe"

make_tmpdir demotest

echo "== scripts/demo 12"
start=$(date +%s)
TRAFCAST_BUILD=$BUILD TRAFCAST_DEMO_OUT=$TMP/out timeout -k 5 90 bash "$top/scripts/demo" 12 \
    </dev/null >"$TMP/log" 2>&1
status=$?
took=$(($(date +%s) - start))
sed 's/^/  | /' "$TMP/log"
check "the demo exits with status 0 (got $status, after $took s)" test "$status" -eq 0
check "it took less than 40 s" test "$took" -lt 40

# The namespaces it names in its first line.
read -r ns_mon ns_sta < <(
    sed -n 's/^namespaces \([^ ]*\) (.*) and \([^ ]*\) (.*)$/\1 \2/p' "$TMP/log")
check "it names its two namespaces" test -n "${ns_mon:-}" -a -n "${ns_sta:-}"
listed=$(ip netns list | awk '{print $1}')
gone() { ! grep -qxF "$1" <<<"$listed"; }
check "namespace ${ns_mon:-?} is gone" gone "${ns_mon:-trafcast-demo-}"
check "namespace ${ns_sta:-?} is gone" gone "${ns_sta:-trafcast-demo-}"

dirs=("$TMP"/out/demo-*)
check "one run directory demo-YYYYmmdd-HHMMSS (got ${#dirs[@]})" \
    test "${#dirs[@]}" -eq 1 -a -d "${dirs[0]}"
dir=${dirs[0]}
[[ ${dir##*/} =~ ^demo-[0-9]{8}-[0-9]{6}$ ]]
check "the directory is named demo-YYYYmmdd-HHMMSS (${dir##*/})" test $? -eq 0

# lines FILE: number of lines; fields FILE N: every line has N fields.
lines() { wc -l <"$1" 2>/dev/null || echo 0; }
fields() { [ -s "$1" ] && awk -v n="$2" 'NF != n { bad = 1 } END { exit bad }' "$1"; }

# alltrafic.txt: offset, download, upload. About 12 seconds of traffic, at least 5 pings a
# second each way, offsets rising.
at=$dir/alltrafic.txt
check "alltrafic.txt has at least 10 lines (got $(lines "$at"))" test "$(lines "$at")" -ge 10
check "alltrafic.txt lines have 3 fields" fields "$at" 3
check "alltrafic.txt offsets start at 0 and rise" \
    awk 'NR == 1 && $1 != 0 { exit 1 } NR > 1 && $1 <= prev { exit 1 } { prev = $1 }' "$at"
check "at least 4000 bytes each way" \
    awk '{ dn += $2; up += $3 } END { exit !(dn >= 4000 && up >= 4000) }' "$at"

# zintr.txt: chunk key (a multiple of chunkint 2), mean upload, mean download. The first chunk
# is quiet (about 1-3 KB/s each way), the burst a little later tens of KB/s: the largest chunk
# mean of each direction is at least ten times its first.
zi=$dir/zintr.txt
check "zintr.txt has at least 4 lines (got $(lines "$zi"))" test "$(lines "$zi")" -ge 4
check "zintr.txt lines have 3 fields" fields "$zi" 3
check "zintr.txt keys are rising multiples of 2 from 2" \
    awk 'NR == 1 && $1 != 2 { exit 1 } $1 % 2 != 0 || (NR > 1 && $1 <= prev) { exit 1 }
         { prev = $1 }' "$zi"
check "the burst shows: largest chunk mean >= 10 x the first, both directions" \
    awk 'NR == 1 { u0 = $2; d0 = $3 } $2 > u { u = $2 } $3 > d { d = $3 }
         END { exit !(u0 > 0 && d0 > 0 && u >= 10 * u0 && d >= 10 * d0) }' "$zi"

# data.txt (15 fields) and estim.txt (19 fields): one line per moving-average tick, the first
# due at mavgint 4 x chunkint 2 = 8 s, the same offsets in both.
da=$dir/data.txt
es=$dir/estim.txt
check "data.txt has at least 1 line (got $(lines "$da"))" test "$(lines "$da")" -ge 1
check "data.txt lines have 15 fields" fields "$da" 15
check "estim.txt has at least 1 line (got $(lines "$es"))" test "$(lines "$es")" -ge 1
check "estim.txt lines have 19 fields" fields "$es" 19
check "data.txt and estim.txt hold the same offsets" \
    test "$(awk '{print $1}' "$da")" = "$(awk '{print $1}' "$es")"
check "the first tick is at offset 8 or later, a multiple of 2" \
    awk 'NR == 1 { exit !($1 >= 8 && $1 % 2 == 0) }' "$es"
# At a run's first tick every prediction is its SMA and every error 100.
check "estim.txt first tick: predictions equal the SMA, errors 100" \
    awk 'NR == 1 { for (i = 4; i <= 19; i += 4) if ($i != $2 || $(i + 1) != $3) exit 1
                   for (i = 6; i <= 19; i += 4) if ($i != 100 || $(i + 1) != 100) exit 1
                   exit 0 }' "$es"
check "console.txt starts with the start line" grep -q '^starttime [0-9]' "$dir/console.txt"

png=$dir/trafcast.png
check "trafcast.png starts with the PNG signature" \
    test "$(head -c 8 "$png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a
check "trafcast.png is more than a header (>= 5000 bytes)" \
    test "$(stat -c %s "$png" 2>/dev/null || echo 0)" -ge 5000

check "the report names the run and its ticks" \
    grep -Eq '^run [0-9]+ of [0-9]+: [0-9]+ ticks, offsets [0-9]+ to [0-9]+$' "$TMP/log"
check "the report has its header" \
    grep -Eq '^direction +method +count +median +mean +inf +nan$' "$TMP/log"
rows=$(grep -Ec '^(upload|download) +(extrapolation|plain|volatility|final|naive) ' "$TMP/log")
check "the report has 10 rows, 5 methods each way (got $rows)" test "$rows" -eq 10
check "report.txt holds the report" grep -Eq '^direction +method' "$dir/report.txt"
check "it says where the dashboard is" grep -qxF "dashboard: $png" "$TMP/log"

echo "== scripts/run with options"
E2E_NAME=run
e2e_setup
trap 'rc=$?; remove_tmpdir; (exit $rc); e2e_cleanup' EXIT
STATION=02:00:00:00:00:07
R=$E2E_TMP/run
mkdir -p "$R"
mkfifo "$R/in"
exec 3<>"$R/in"
(
    cd "$R" && TRAFCAST_BUILD=$BUILD exec timeout -k 2 40 ip netns exec "$E2E_NS" \
        bash "$top/scripts/run" --mac "$STATION" --metrics "$R/m.prom" "$E2E_MON" 2 4 2 2 3 \
        <"$R/in" >"$R/out" 2>"$R/err" 3>&-
) &
run_pid=$!
own "$run_pid"
E2E_TC_PID=$run_pid
e2e_wait_ready "$R/err" || e2e_die "scripts/run did not start trafcast"
# Frames to the station given with --mac, none to the built-in one: what is counted came
# through the option.
e2e_send --dst "$STATION" --src 02:00:00:00:00:99 --len 200 --count 20 --rate 10 >/dev/null
sleep 1.2
printf 'q\n' >&3
status=""
e2e_wait_exit 5 && status=$E2E_TC_STATUS
exec 3>&-
sed 's/^/  | /' "$R/err"
check "scripts/run --mac M --metrics FILE IFACE 2 4 2 2 3 ends with status 0 after q (got ${status:-none})" \
    test "${status:-1}" = 0
check "the frames to the station of --mac were counted (upload bytes in alltrafic.txt)" \
    awk '{ up += $3 } END { exit !(up >= 200) }' "$R/alltrafic.txt"
check "--metrics reached trafcast: its file names the station" \
    grep -q "^trafcast_info{.*station=\"$STATION\"" "$R/m.prom"
check "after the run it says where the files are" grep -qF "The files are in $R:" "$R/err"
check "and the readers' commands with their paths in the build" eval \
    'grep -qF "$(program trafcast-report) $R " "$R/err" &&
     grep -qF "$(program trafcast-plot) $R " "$R/err"'
check "scripts/run --help: trafcast's own usage, status 0" \
    eval 'TRAFCAST_BUILD=$BUILD bash "$top/scripts/run" --help | grep -q "^usage: trafcast"'
check "scripts/run --mac M with no interface: its usage line, status 2" eval \
    'TRAFCAST_BUILD=$BUILD bash "$top/scripts/run" --mac "$STATION" >/dev/null 2>"$R/usage.err";
     [ $? -eq 2 ] && grep -q "^usage: scripts/run \[trafcast options\] IFACE" "$R/usage.err"'

finish
